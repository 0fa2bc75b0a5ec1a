// Arbitrary scenario files for the simulated bench. The parser must never throw or crash; it
// must refuse bad input with a message that names the file (and leave the caller's scenario
// as it was), and what it accepts must lie within the bounds of each field. An accepted
// scenario written back as JSON must parse to the same scenario. The address and MAC
// helpers must agree with a plain reading of their forms.
//
// The first input byte picks the text: raw bytes (0-63), or a JSON object made from the rest
// of the input with the scenario's own fields, values of every JSON kind, and now and then
// an unknown field (64-255); above 191 one byte of the text is then changed or the text is
// cut short.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/meter_model.h"
#include "sim/scenario.h"

namespace {

using fuzz::Check;
using nlohmann::json;

// ParseScenario gets this name, and the checks hold the parser to it: an accepted scenario carries
// it in its file field, and a refusal starts with it followed by a colon and a space.
const char* const kFileName = "bench.json";

// A short text: printable ASCII, a MAC, a dotted address, a hex number, or a known word.
std::string Text(fuzz::Input* in) {
  // Remainders 4 and 5 share the default branch, so printable text is twice as likely as each of
  // the other forms.
  const uint8_t kind = in->Byte();
  switch (kind % 6) {
    case 0:
      // The mask keeps 48 bits, the widest MAC that CheckBounds allows.
      return sim::FormatMac(in->U64() & 0xFFFFFFFFFFFFULL);
    case 1:
      // A byte divisible by 3 makes the first part 300, above the limit of 255, so refused
      // addresses turn up beside well-formed ones.
      return std::to_string(in->Byte() % 3 == 0 ? 300 : in->Byte()) + "." +
             std::to_string(in->Byte()) + "." + std::to_string(in->Byte()) + "." +
             std::to_string(in->Byte());
    case 2: {
      static const char kHex[] = "0123456789abcdefABCDEFxg";
      std::string s = "0x";
      // Zero to 19 digits follow the prefix, so the number may be empty or wider than 64 bits, and
      // the x and g in the set spoil some. The - 1 keeps the string's closing NUL out of the
      // choice.
      for (int n = in->Byte() % 20; n > 0; --n) s += kHex[in->Byte() % (sizeof kHex - 1)];
      return s;
    }
    case 3: {
      static const char* const kWords[] = {"pro",    "standard",  "blank", "good",
                                           "bad",    "",          "PRO",   "none",
                                           "silent", "short_idn", "stops", "noisy"};
      return kWords[in->Byte() % (sizeof kWords / sizeof kWords[0])];
    }
    default: {
      std::string s;
      for (int n = in->Byte() % 48; n > 0; --n) s += static_cast<char>(0x20 + in->Byte() % 95);
      return s;
    }
  }
}

// Object and Value call each other, so one needs declaring first. The default kind of -1 stands
// here and may not be repeated at the definition.
json Value(fuzz::Input* in, int depth, int kind = -1);

// Draws up to five fields, each with a key and a value. A key drawn twice keeps its later value,
// so the object may end up with fewer fields than draws.
json Object(fuzz::Input* in, int depth, const char* const* keys, size_t n_keys) {
  json o = json::object();
  for (int n = in->Byte() % 6; n > 0; --n) {
    const uint8_t k = in->Byte();
    // One key byte decides everything about the field. With the 25 top keys, 167 has remainder 7
    // by 16, so it is no free text; 167 % 25 = 17 picks "meter", and its top bit is set, so the
    // value below is forced to kind 8, an object.
    const std::string key = k % 16 == 15 ? Text(in) : keys[k % n_keys];
    // Fields that hold objects mostly get one.
    const bool holds_object = key == "ethernet" || key == "wifi" || key == "faults" ||
                              key == "meter" || key == "analog" || key == "network";
    o[key] = holds_object && (k & 0x80) ? Value(in, depth + 1, 8) : Value(in, depth + 1);
  }
  return o;
}

// A JSON value of the given kind (0-9), or of a kind from the input.
json Value(fuzz::Input* in, int depth, int kind) {
  // A kind taken from the input keeps its whole byte, because the boolean case reads a bit above
  // the remainder: 1 gives false, and 21, also remainder 1 but with bit 0x10 set, gives true.
  if (kind < 0) kind = in->Byte();
  switch (kind % 10) {
    case 0:
      return nullptr;
    case 1:
      return (kind & 0x10) != 0;
    case 2:
      // The shift of 0 to 63 places spreads the values over all magnitudes while keeping the sign,
      // so small numbers that a field may accept are drawn as well as huge ones.
      return static_cast<int64_t>(in->U64()) >> (in->Byte() % 64);
    case 3:
      // Unsigned, so numbers above the largest int64_t are reached too.
      return in->U64() >> (in->Byte() % 64);
    case 4:
      // The divisor runs from 1 to 10 to the 11th, giving fractions as well as whole numbers:
      // 12345 with exponent 3 becomes 12.345.
      return static_cast<int32_t>(in->U32()) / std::pow(10.0, in->Byte() % 12);
    case 5:
    case 6:
      return Text(in);
    case 7: {
      json a = json::array();
      if (depth < 4) {
        for (int n = in->Byte() % 5; n > 0; --n) {
          // The mask leaves multiples of 4096 below 0x400000, which is what CheckBounds asks of a
          // failing flash page: 0x345678 becomes 0x345000. Half the elements are made this way, so
          // that some page lists can be accepted; the others are of any kind.
          a.push_back(in->Byte() % 2 ? json(static_cast<int64_t>(in->U32() & 0x3FF000))
                                     : Value(in, depth + 1));
        }
      }
      return a;
    }
    // Remainders 8 and 9 land here, and so does the kind 8 that Object passes for fields that hold
    // objects.
    default: {
      // The keys of the inner objects: interfaces, faults and the meter section.
      static const char* const kInner[] = {
          "address", "dhcp", "power",      "flash_fail_pages",    "stop_answering_after",
          "present", "idn",  "cal_string", "stop_after_readings", "noise_ppm",
          "seed",    "fault"};
      // Each level down adds one to the depth, and from depth 4 on arrays and objects come out
      // empty. This ends the recursion between Value and Object whatever the input says.
      return depth < 4 ? Object(in, depth, kInner, sizeof kInner / sizeof kInner[0])
                       : json::object();
    }
  }
}

// Object picks from this list by remainder, so adding or moving an entry changes which fields an
// already saved input produces.
const char* const kTopKeys[] = {"edition",
                                "product_id",
                                "firmware",
                                "bootloader",
                                "wifi_version",
                                "serial",
                                "mac",
                                "name",
                                "clock_offset_s",
                                "diagnostic_code",
                                "startup_factory",
                                "calibration",
                                "manufacturing_record",
                                "jig",
                                "ethernet",
                                "wifi",
                                "faults",
                                "meter",
                                "firmware_images",
                                "analog",
                                "dio",
                                "network",
                                "stream",
                                "description",
                                "comment"};

// The scenario written back in its own JSON form.
json ToJson(const sim::Scenario& s) {
  json j = json::object();
  j["edition"] = s.edition;
  // A float widens to double exactly, so the written number still stands for the same float when
  // it is read back.
  j["product_id"] = static_cast<double>(s.product_id);
  j["firmware"] = static_cast<double>(s.firmware);
  j["bootloader"] = static_cast<double>(s.bootloader);
  j["wifi_version"] = static_cast<double>(s.wifi_version);
  // An unset serial, MAC or name is written as null, and the parser must read that as unset again
  // or Same fails.
  j["serial"] = s.serial ? json(*s.serial) : json(nullptr);
  j["mac"] = s.mac ? json(sim::FormatMac(*s.mac)) : json(nullptr);
  j["name"] = s.name ? json(*s.name) : json(nullptr);
  j["clock_offset_s"] = s.clock_offset_s;
  j["diagnostic_code"] = s.diagnostic_code;
  j["startup_factory"] = s.startup_factory;
  j["calibration"] = s.calibration == sim::CalState::kBlank  ? "blank"
                     : s.calibration == sim::CalState::kGood ? "good"
                                                             : "bad";
  // Unlike the fields above, an unset record is left out instead of written as null.
  if (s.manufacturing_record) j["manufacturing_record"] = *s.manufacturing_record;
  j["jig"] = s.jig_present;
  j["ethernet"] = {
      {"address", s.ethernet_address}, {"dhcp", s.ethernet_dhcp}, {"power", s.ethernet_power}};
  j["wifi"] = {{"address", s.wifi_address}};
  json faults = {{"flash_fail_pages", s.flash_fail_pages}};
  // The value -1 means no limit was given. It is left out, and the second parse must arrive at -1
  // by itself.
  if (s.stop_answering_after >= 0) faults["stop_answering_after"] = s.stop_answering_after;
  j["faults"] = faults;
  // Sections go back to the top level under their own keys. They are copied last, so one that
  // shared a name with a field above would replace it.
  for (auto it = s.sections.begin(); it != s.sections.end(); ++it) j[it.key()] = it.value();
  return j;
}

// NaN is unequal to itself, so a plain comparison would call two NaN values different.
bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Compares what ToJson writes; the file name is left out. A new scenario field belongs in both
// functions, otherwise the round trip does not test it.
bool Same(const sim::Scenario& a, const sim::Scenario& b) {
  return a.edition == b.edition && SameFloat(a.product_id, b.product_id) &&
         SameFloat(a.firmware, b.firmware) && SameFloat(a.bootloader, b.bootloader) &&
         SameFloat(a.wifi_version, b.wifi_version) && a.serial == b.serial && a.mac == b.mac &&
         a.name == b.name && a.clock_offset_s == b.clock_offset_s &&
         a.diagnostic_code == b.diagnostic_code && a.startup_factory == b.startup_factory &&
         a.calibration == b.calibration && a.manufacturing_record == b.manufacturing_record &&
         a.jig_present == b.jig_present && a.ethernet_address == b.ethernet_address &&
         a.ethernet_dhcp == b.ethernet_dhcp && a.ethernet_power == b.ethernet_power &&
         a.wifi_address == b.wifi_address && a.flash_fail_pages == b.flash_fail_pages &&
         a.stop_answering_after == b.stop_answering_after && a.sections == b.sections;
}

// Four decimal numbers of 1 to 3 digits, each at most 255, joined by dots, nothing else.
bool PlainIpv4(const std::string& text, uint32_t* value) {
  uint32_t v = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    // The scan takes at most four digits: enough to see that a number is too long, as in
    // "1234.1.1.1", without running through a long row of digits.
    const size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start || pos - start > 3) return false;
    // One to three digits are certain here, so stoul can neither throw nor overflow. It reads base
    // 10, so "010" is 10, not octal 8.
    const uint32_t n = static_cast<uint32_t>(std::stoul(text.substr(start, pos - start)));
    if (n > 255) return false;
    v = v << 8 | n;
    // The length is tested before the character is read, and the increment steps over the dot to
    // the next number.
    if (part < 3 && (pos >= text.size() || text[pos++] != '.')) return false;
  }
  *value = v;
  return pos == text.size();
}

void CheckBounds(const sim::Scenario& s) {
  Check(s.file == kFileName, "scenario does not name its file");
  // A NaN fails this too, since both comparisons are false for it.
  for (float f : {s.product_id, s.firmware, s.bootloader, s.wifi_version}) {
    Check(f >= -1e6f && f <= 1e6f, "version outside its range");
  }
  Check(!s.name || s.name->size() <= 40, "name longer than 40");
  Check(!s.manufacturing_record || s.manufacturing_record->size() <= 1024,
        "manufacturing record longer than 1024");
  Check(!s.mac || *s.mac <= 0xFFFFFFFFFFFFULL, "MAC wider than 48 bits");
  // Needed as an argument only; the check is about the form of the two addresses.
  uint32_t ip = 0;
  Check(PlainIpv4(s.ethernet_address, &ip) && PlainIpv4(s.wifi_address, &ip),
        "interface address is not a dotted address");
  Check(s.ethernet_power <= 1, "Ethernet power other than 0 or 1");
  Check(s.clock_offset_s >= -(int64_t{1} << 40) && s.clock_offset_s <= int64_t{1} << 40,
        "clock offset out of range");
  for (uint32_t page : s.flash_fail_pages) {
    // The last page that passes is 0x3FF000.
    Check(page <= 0x3FFFFF && page % 4096 == 0, "failing page is not a page of the flash");
  }
  Check(s.stop_answering_after == -1 ||
            (s.stop_answering_after >= 0 && s.stop_answering_after <= int64_t{1} << 40),
        "exchange count out of range");
  Check(s.sections.is_object(), "sections not an object");
  for (auto it = s.sections.begin(); it != s.sections.end(); ++it) {
    bool known = false;
    // The list of known sections ends with a null pointer.
    for (const char* const* p = sim::kScenarioSections; *p != nullptr; ++p) {
      known = known || it.key() == *p;
    }
    Check(known && it.value().is_object(), "section that is not a known object");
  }
}

// The meter's section as the bench reads it: refused with a message or within its bounds.
void CheckMeterSection(const json& section) {
  sim::MeterScenario meter;
  // The marker shows whether the parser touched the message: success must clear it, and a refusal
  // must replace it with text of its own.
  std::string error = "stale";
  if (sim::ParseMeterScenario(section, &meter, &error)) {
    Check(error.empty(), "accepted meter section with an error message");
    Check(meter.noise_ppm >= 0, "meter noise below zero");
    fuzz::Tally::Count("meter section accepted");
  } else {
    Check(!error.empty() && error != "stale", "meter section refused silently");
    fuzz::Tally::Count("meter section refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string text;
  if (mode < 64) {
    text = in.Rest();
  } else {
    const json root = Object(&in, 0, kTopKeys, sizeof kTopKeys / sizeof kTopKeys[0]);
    try {
      // The section is checked as a JSON value, before the text is damaged below, and it may be of
      // any kind, not just an object.
      if (root.contains("meter")) CheckMeterSection(root["meter"]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      Check(false, "the meter section parser threw");
    }
    // With the replace handler, a string that is not valid UTF-8 does not make dump throw, which
    // matters because this call is outside the try blocks.
    text = root.dump(-1, ' ', false, json::error_handler_t::replace);
    if (mode > 191 && !text.empty()) {
      // The text is not empty here, so the remainder is defined and the position lies inside it.
      // An odd mode cuts the text there, possibly down to nothing; an even one overwrites that
      // byte.
      const size_t at = in.U16() % text.size();
      if (mode & 1) {
        text.resize(at);
      } else {
        text[at] = static_cast<char>(in.Byte());
      }
    }
  }

  // The address helper on the start of the text (raw inputs reach every form).
  uint32_t ip = 0;
  uint32_t plain = 0;
  // The longest dotted address has 15 characters, so 20 leave room for trailing characters that
  // must be refused.
  const std::string probe = text.substr(0, 20);
  const bool parsed = sim::ParseIpv4(probe, &ip);
  // Both readings must agree on refusal as well; the values are compared only when the address was
  // accepted.
  Check(parsed == PlainIpv4(probe, &plain) && (!parsed || ip == plain), "dotted address misread");

  try {
    sim::Scenario out;
    // These two values mark the output, so that a refusal which wrote to it shows up below.
    out.file = "untouched";
    out.serial = 12345;
    std::string error;
    const bool ok = sim::ParseScenario(text, kFileName, &out, &error);
    if (!ok) {
      // The prefix is the ten characters of the name plus two, "bench.json: ", and the next check
      // wants at least one character after it.
      Check(error.compare(0, std::string(kFileName).size() + 2, std::string(kFileName) + ": ") == 0,
            "refusal without a message naming the file");
      Check(error.size() > std::string(kFileName).size() + 2, "refusal with an empty message");
      Check(out.file == "untouched" && out.serial == 12345u, "refused scenario changed the output");
      fuzz::Tally::Count(error.find("field \"") != std::string::npos ? "refused: a field"
                                                                     : "refused: the text");
      return 0;
    }
    CheckBounds(out);
    sim::Scenario again;
    std::string again_error;
    // The bounds were checked first, so a refusal here means that parser and ToJson disagree about
    // a scenario already found in range.
    Check(sim::ParseScenario(ToJson(out).dump(), kFileName, &again, &again_error),
          "scenario written back is refused");
    Check(Same(out, again), "scenario written back reads differently");
    fuzz::Tally::Count("accepted and read back");
    uint64_t mac = 0;
    if (out.mac) {
      Check(sim::ParseMac(sim::FormatMac(*out.mac), &mac) && mac == *out.mac,
            "MAC does not survive its text");
    }
  } catch (const std::exception& e) {
    // The try block also covers ToJson, dump and the second parse, so the printed text helps to
    // tell which step threw.
    std::fprintf(stderr, "exception: %s\n", e.what());
    Check(false, "the scenario parser threw");
  }
  return 0;
}
