/*
 * Turns scenario JSON into a Scenario struct, checking kinds and ranges on the way, and converts
 * the MAC and IPv4 texts it meets into numbers. LoadScenarioFile reads the bytes and hands them to
 * ParseScenario, which gives the parsed root to a Parser. Parser::Top picks a branch by key and
 * calls a helper for nested objects, and a failed check leaves its message through Fail and sends
 * false back up the chain. Values collect in a local Scenario, so the caller's struct changes only
 * once the whole text has been accepted and the jig's supply drifted.
 */
#include "sim/scenario.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace sim {

// The closing nullptr is the only end mark: IsSection walks until it meets it, so new names go
// before it. The extern declaration in the header gives this const array external linkage.
const char* const kScenarioSections[] = {"meter",   "firmware_images", "analog", "dio",
                                         "network", "stream",          nullptr};

namespace {

using nlohmann::json;

// Holds the file name and the error target, so a check needs only the value, its field name and a
// destination. Field names grow on the way down, as in "faults.flash_fail_pages[2]", so the
// message points at the exact element.
class Parser {
 public:
  // The error pointer is kept, not copied, and Fail writes through it unchecked: it must be
  // non-null and outlive the parser.
  Parser(const std::string& file, std::string* error) : file_(file), error_(error) {}

  // Returns false so that a check can report and leave in one statement. A later call replaces the
  // earlier message, which Top uses to give "jig" a wider one.
  bool Fail(const std::string& field, const std::string& what) {
    *error_ = file_ + ": field \"" + field + "\": " + what;
    return false;
  }

  // Both bounds are inclusive, and whole JSON numbers pass too. The range test is negated as a
  // whole so that a NaN would fail it; *out is written only on success.
  bool Number(const json& j, const std::string& field, double lo, double hi, double* out) {
    if (!j.is_number()) return Fail(field, "must be a number");
    const double v = j.get<double>();
    if (!(v >= lo && v <= hi)) return Fail(field, "out of range");
    *out = v;
    return true;
  }

  // Takes a JSON whole number or "0x" text, so 7.0 is refused as a float. Callers pass bounds that
  // fit their target field, which is what keeps their narrowing casts from losing bits.
  bool Integer(const json& j, const std::string& field, int64_t lo, int64_t hi, int64_t* out) {
    int64_t v = 0;
    if (j.is_number_integer()) {
      v = j.get<int64_t>();
    } else if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(field, "out of range");
      }
      v = static_cast<int64_t>(u);
    } else if (j.is_string()) {  // hexadecimal "0x..." for addresses and codes
      const std::string s = j.get<std::string>();
      // 3 to 18 characters means "0x" and 1 to 16 digits. Sixteen digits fill 64 bits exactly, so
      // the loop below cannot overflow u.
      if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
        return Fail(field, "must be an integer or \"0x\" hexadecimal text");
      }
      uint64_t u = 0;
      for (size_t i = 2; i < s.size(); ++i) {
        const char c = s[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return Fail(field, "must be an integer or \"0x\" hexadecimal text");
        // "0x1F" runs 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
        u = u * 16 + static_cast<uint64_t>(d);
      }
      // From "0x8000000000000000" up the value has no int64_t form, so it is refused before the
      // cast.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(field, "out of range");
      }
      v = static_cast<int64_t>(u);
    } else {
      return Fail(field, "must be an integer");
    }
    if (v < lo || v > hi) return Fail(field, "out of range");
    *out = v;
    return true;
  }

  bool Bool(const json& j, const std::string& field, bool* out) {
    if (!j.is_boolean()) return Fail(field, "must be true or false");
    *out = j.get<bool>();
    return true;
  }

  bool Text(const json& j, const std::string& field, std::string* out) {
    if (!j.is_string()) return Fail(field, "must be text");
    *out = j.get<std::string>();
    return true;
  }

  // Stores the text as written and uses ParseIpv4 only as a test. A bad address has already
  // reached *out when this fails, which does no harm because ParseScenario then drops the whole
  // local Scenario.
  bool Address(const json& j, const std::string& field, std::string* out) {
    uint32_t ignored = 0;
    if (!Text(j, field, out)) return false;
    if (!ParseIpv4(*out, &ignored)) return Fail(field, "must be a dotted IPv4 address");
    return true;
  }

  // Visits only the keys present, so absent ones keep the defaults from Scenario. nlohmann::json
  // sorts object keys, so with several mistakes the one reported is the first by key, not by place
  // in the file.
  bool Top(const json& root, Scenario* s) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      const std::string& k = it.key();
      const json& v = it.value();
      double d = 0;
      int64_t i = 0;
      if (k == "edition") {
        // A string here must be one of the two names; a raw register value has to be a JSON
        // number. "pro" and 1 both give 1.
        if (v.is_string()) {
          const std::string e = v.get<std::string>();
          if (e == "pro") {
            s->edition = 1;
          } else if (e == "standard") {
            s->edition = 0;
          } else {
            return Fail(k, "must be \"pro\", \"standard\" or a register value");
          }
        } else {
          if (!Integer(v, k, 0, 0xFFFFFFFF, &i)) return false;
          s->edition = static_cast<uint32_t>(i);
        }
      } else if (k == "product_id" || k == "firmware" || k == "bootloader" || k == "wifi_version") {
        if (!Number(v, k, -1e6, 1e6, &d)) return false;
        // The last arm takes whatever the others did not match, so a name added to the condition
        // above needs its own arm or it would land in wifi_version.
        float* target = k == "product_id"   ? &s->product_id
                        : k == "firmware"   ? &s->firmware
                        : k == "bootloader" ? &s->bootloader
                                            : &s->wifi_version;
        *target = static_cast<float>(d);
      } else if (k == "serial") {
        // null leaves the optional empty, the same state as an absent field.
        if (v.is_null()) {
          s->serial.reset();
        } else {
          if (!Integer(v, k, 0, 0xFFFFFFFF, &i)) return false;
          s->serial = static_cast<uint32_t>(i);
        }
      } else if (k == "mac") {
        if (v.is_null()) {
          s->mac.reset();
        } else {
          std::string text;
          uint64_t mac = 0;
          if (!Text(v, k, &text)) return false;
          if (!ParseMac(text, &mac)) return Fail(k, "must look like \"02:5A:35:00:20:10\"");
          s->mac = mac;
        }
      } else if (k == "name") {
        if (v.is_null()) {
          s->name.reset();
        } else {
          std::string text;
          if (!Text(v, k, &text)) return false;
          // size() counts bytes, not letters: 40 bytes fill the 20 registers of
          // kDeviceNameRegisters at two bytes each.
          if (text.size() > 40) return Fail(k, "longer than 40 characters");
          s->name = text;
        }
      } else if (k == "clock_offset_s") {
        if (!Integer(v, k, -(int64_t{1} << 40), int64_t{1} << 40, &i)) return false;
        s->clock_offset_s = i;
      } else if (k == "diagnostic_code") {
        if (!Integer(v, k, 0, 0xFFFF, &i)) return false;
        s->diagnostic_code = static_cast<uint16_t>(i);
      } else if (k == "startup_factory") {
        if (!Bool(v, k, &s->startup_factory)) return false;
      } else if (k == "calibration") {
        std::string c;
        if (!Text(v, k, &c)) return false;
        if (c == "blank") {
          s->calibration = CalState::kBlank;
        } else if (c == "good") {
          s->calibration = CalState::kGood;
        } else if (c == "bad") {
          s->calibration = CalState::kBad;
        } else {
          return Fail(k, "must be \"blank\", \"good\" or \"bad\"");
        }
      } else if (k == "manufacturing_record") {
        std::string text;
        if (!Text(v, k, &text)) return false;
        if (text.size() > 1024) return Fail(k, "longer than 1024 characters");
        s->manufacturing_record = text;
      } else if (k == "calibration_log") {
        if (!v.is_array()) return Fail(k, "must be a list of entry texts, newest first");
        // 8 entries of 512 bytes make 4096, exactly one flash page.
        if (v.size() > 8) return Fail(k, "more than 8 entries");
        for (size_t n = 0; n < v.size(); ++n) {
          const std::string f = k + "[" + std::to_string(n) + "]";
          std::string text;
          if (!Text(v[n], f, &text)) return false;
          if (text.size() > 512) return Fail(f, "longer than 512 characters");
          s->calibration_log.push_back(text);
        }
      } else if (k == "jig") {
        if (v.is_object()) {
          s->jig_present = true;
          // Keys the object leaves out keep the defaults of Scenario::Jig.
          if (!JigObject(v, s)) return false;
        } else if (!Bool(v, k, &s->jig_present)) {
          return Fail(k, "must be true, false or an object");
        }
      } else if (k == "ethernet") {
        if (!Ethernet(v, s)) return false;
      } else if (k == "wifi") {
        if (!Wifi(v, s)) return false;
      } else if (k == "faults") {
        if (!Faults(v, s)) return false;
      } else if (IsSection(k)) {
        if (!v.is_object()) return Fail(k, "must be an object");
        // Only the outer kind is checked; the contents go on unexamined for the section's owner to
        // judge.
        s->sections[k] = v;
      } else if (k == "description" || k == "comment") {
        // Notes for human readers: checked to be text, then not stored.
        if (!v.is_string()) return Fail(k, "must be text");
      } else {
        return Fail(k, "unknown field");
      }
    }
    return true;
  }

 private:
  static bool IsSection(const std::string& k) {
    for (const char* const* p = kScenarioSections; *p != nullptr; ++p) {
      if (k == *p) return true;
    }
    return false;
  }

  bool Ethernet(const json& v, Scenario* s) {
    if (!v.is_object()) return Fail("ethernet", "must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string f = "ethernet." + it.key();
      int64_t i = 0;
      if (it.key() == "address") {
        if (!Address(it.value(), f, &s->ethernet_address)) return false;
      } else if (it.key() == "dhcp") {
        // Takes a whole 16-bit register value, while power below is limited to 0 or 1.
        if (!Integer(it.value(), f, 0, 0xFFFF, &i)) return false;
        s->ethernet_dhcp = static_cast<uint16_t>(i);
      } else if (it.key() == "power") {
        if (!Integer(it.value(), f, 0, 1, &i)) return false;
        s->ethernet_power = static_cast<uint16_t>(i);
      } else {
        return Fail(f, "unknown field");
      }
    }
    return true;
  }

  bool Wifi(const json& v, Scenario* s) {
    if (!v.is_object()) return Fail("wifi", "must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string f = "wifi." + it.key();
      if (it.key() == "address") {
        if (!Address(it.value(), f, &s->wifi_address)) return false;
      } else {
        return Fail(f, "unknown field");
      }
    }
    return true;
  }

  bool JigObject(const json& v, Scenario* s) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string f = "jig." + it.key();
      int64_t i = 0;
      if (it.key() == "type") {
        if (!Integer(it.value(), f, 0, 0xFFFF, &i)) return false;
        s->jig.type = static_cast<uint16_t>(i);
      } else if (it.key() == "code" || it.key() == "code_lines") {
        if (!Integer(it.value(), f, 0, it.key() == "code" ? 0xFF : 0x1F, &i)) return false;
        if (it.key() == "code") {
          s->jig.code = static_cast<uint8_t>(i);
        } else {
          s->jig.code_lines = static_cast<uint8_t>(i);
        }
      } else if (it.key() == "supply_volts") {
        if (!Number(it.value(), f, 0, 30, &s->jig.supply_volts)) return false;
      } else if (it.key() == "ambient_k") {
        if (!Number(it.value(), f, 200, 400, &s->jig.ambient_k)) return false;
      } else if (it.key() == "drift") {
        if (!JigDrift(it.value(), f, s)) return false;
      } else {
        return Fail(f, "unknown field");
      }
    }
    return true;
  }

  // Only records the drift settings. ParseScenario applies them later, when supply_volts is sure
  // to have been read.
  bool JigDrift(const json& v, const std::string& field, Scenario* s) {
    if (!v.is_object()) return Fail(field, "must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string f = field + "." + it.key();
      int64_t i = 0;
      if (it.key() == "supply_volts_per_boot") {
        if (!Number(it.value(), f, -1, 1, &s->jig.drift_volts_per_boot)) return false;
      } else if (it.key() == "boot") {
        // The limit also keeps the boot product in DriftedSupplyVolts, about 2.7e15 at most, well
        // inside int64_t.
        if (!Integer(it.value(), f, 0, 1000000, &s->jig.drift_boot)) return false;
      } else if (it.key() == "noise_volts") {
        if (!Number(it.value(), f, 0, 1, &s->jig.drift_noise_volts)) return false;
      } else if (it.key() == "seed") {
        if (!Integer(it.value(), f, 0, 0xFFFFFFFF, &i)) return false;
        s->jig.drift_seed = static_cast<uint32_t>(i);
      } else {
        return Fail(f, "unknown field");
      }
    }
    return true;
  }

  bool DioShorts(const json& v, const std::string& f, Scenario* s) {
    if (!v.is_array()) return Fail(f, "must be a list of line pairs");
    for (size_t n = 0; n < v.size(); ++n) {
      const std::string fn = f + "[" + std::to_string(n) + "]";
      if (!v[n].is_array() || v[n].size() != 2) return Fail(fn, "must be a pair of lines");
      int64_t a = 0;
      int64_t b = 0;
      if (!Integer(v[n][0], fn, 0, 22, &a) || !Integer(v[n][1], fn, 0, 22, &b)) return false;
      if (a == b) return Fail(fn, "a line cannot be shorted to itself");
      // Pairs keep the file's order, and a repeated pair is stored again.
      s->dio_shorts.emplace_back(static_cast<int>(a), static_cast<int>(b));
    }
    return true;
  }

  bool Faults(const json& v, Scenario* s) {
    if (!v.is_object()) return Fail("faults", "must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string f = "faults." + it.key();
      int64_t i = 0;
      if (it.key() == "flash_fail_pages") {
        if (!it.value().is_array()) return Fail(f, "must be a list of page addresses");
        for (size_t n = 0; n < it.value().size(); ++n) {
          const std::string fn = f + "[" + std::to_string(n) + "]";
          if (!Integer(it.value()[n], fn, 0, 0x3FFFFF, &i)) return false;
          // 0x3C3000 passes; 0x3C3800 leaves a remainder of 2048 and is refused.
          if (i % 4096 != 0) return Fail(fn, "not the start of a 4096-byte page");
          s->flash_fail_pages.push_back(static_cast<uint32_t>(i));
        }
      } else if (it.key() == "stop_answering_after") {
        // 0 is a real setting, no answered exchange at all, and differs from the default -1, which
        // a file cannot state.
        if (!Integer(it.value(), f, 0, int64_t{1} << 40, &i)) return false;
        s->stop_answering_after = i;
      } else if (it.key() == "dio_shorts") {
        if (!DioShorts(it.value(), f, s)) return false;
      } else if (it.key() == "dead_dac") {
        if (!Integer(it.value(), f, 0, 1, &i)) return false;
        s->dead_dac = static_cast<int>(i);
      } else if (it.key() == "supply_amps") {
        if (!Number(it.value(), f, 0, 5, &s->supply_amps)) return false;
      } else if (it.key() == "rail_plus_volts" || it.key() == "rail_minus_volts") {
        double* rail = it.key() == "rail_plus_volts" ? &s->rail_plus_volts : &s->rail_minus_volts;
        if (!Number(it.value(), f, -30, 30, rail)) return false;
      } else if (it.key() == "device_temp_k") {
        // Number needs a plain double, so the value passes through t; the optional stays empty
        // when the key is absent.
        double t = 0;
        if (!Number(it.value(), f, 200, 450, &t)) return false;
        s->device_temp_k = t;
      } else {
        return Fail(f, "unknown field");
      }
    }
    return true;
  }

  std::string file_;
  std::string* error_;
};

}  // namespace

// With 5.05 V, -0.03 V per boot and boot 4 the result is 5.05 - 0.12 = 4.93 V; noise_volts of
// 0.002 then puts it between 4.928 and 4.932.
double DriftedSupplyVolts(const Scenario::Jig& jig) {
  double volts = jig.supply_volts + jig.drift_volts_per_boot * static_cast<double>(jig.drift_boot);
  if (jig.drift_noise_volts > 0) {
    // mt19937's sequence is the same on every platform; the first number of (seed, boot).
    std::mt19937 draw(jig.drift_seed ^ static_cast<uint32_t>(jig.drift_boot * 2654435761u));
    const double unit = static_cast<double>(draw()) / 4294967295.0;  // 0..1
    // Maps 0..1 onto -1..1 before scaling: a unit of 0.75 adds half of drift_noise_volts.
    volts += (2 * unit - 1) * jig.drift_noise_volts;
  }
  return volts;
}

bool ParseScenario(const std::string& text, const std::string& file_name, Scenario* out,
                   std::string* error) {
  // With exceptions off, bad JSON comes back as a discarded value, tested next, instead of a
  // throw.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    *error = file_name + ": not valid JSON";
    return false;
  }
  if (!root.is_object()) {
    *error = file_name + ": the scenario must be a JSON object";
    return false;
  }
  Scenario s;
  s.file = file_name;
  Parser parser(file_name, error);
  if (!parser.Top(root, &s)) return false;
  // Must follow Top, because "drift" sorts before "supply_volts" and is visited first. It
  // overwrites the base voltage, so calling DriftedSupplyVolts again on the finished jig would
  // drift it twice.
  s.jig.supply_volts = DriftedSupplyVolts(s.jig);
  *out = std::move(s);
  return true;
}

bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  // An empty file adds no characters and ends in ParseScenario as "not valid JSON".
  text << in.rdbuf();
  // The limit is 1048576 bytes, and a file of exactly that size is accepted.
  if (text.str().size() > (1u << 20)) {
    *error = path + ": larger than 1 MB";
    return false;
  }
  return ParseScenario(text.str(), path, out, error);
}

// 17 characters are six digit pairs and five colons. Either letter case is accepted, and *mac is
// written only when the whole text fits.
bool ParseMac(const std::string& text, uint64_t* mac) {
  if (text.size() != 17) return false;
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) {
    uint64_t byte = 0;
    for (int k = 0; k < 2; ++k) {
      // Pair i starts at 3 * i, and its colon sits at 3 * i + 2; the last pair has none.
      const char c = text[static_cast<size_t>(i * 3 + k)];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      byte = byte * 16 + static_cast<uint64_t>(d);
    }
    if (i < 5 && text[static_cast<size_t>(i * 3 + 2)] != ':') return false;
    // The first pair ends up in the top byte: "02:5A:35:00:20:10" gives 0x025A35002010.
    v = v << 8 | byte;
  }
  *mac = v;
  return true;
}

// Writes upper case whatever ParseMac was given, and ignores bits above the low 48.
std::string FormatMac(uint64_t mac) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                static_cast<unsigned>(mac >> 40 & 0xFF), static_cast<unsigned>(mac >> 32 & 0xFF),
                static_cast<unsigned>(mac >> 24 & 0xFF), static_cast<unsigned>(mac >> 16 & 0xFF),
                static_cast<unsigned>(mac >> 8 & 0xFF), static_cast<unsigned>(mac & 0xFF));
  return text;
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
  uint32_t v = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (pos >= text.size()) return false;
    uint32_t n = 0;
    size_t digits = 0;
    // Reads up to four digits so that a too long number is seen and refused below, while n stays
    // at 9999 or less and cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      n = n * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || n > 255) return false;
    v = v << 8 | n;
    if (part < 3) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  // Refuses anything after the fourth number, such as a port or a trailing space.
  if (pos != text.size()) return false;
  *address = v;
  return true;
}

}  // namespace sim
