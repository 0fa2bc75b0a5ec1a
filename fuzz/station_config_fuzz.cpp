// Arbitrary bytes as the station configuration file. The table must hold exactly the lines
// of the file as a 128-byte line reader cuts them (CR LF read as one newline), each slot's
// texts zero-terminated inside their buffers, at most 32 slots, and lookups must find the
// first slot of each name. A dotted address of four small numbers reads as its 32-bit value,
// a plain decimal text as the C library reads it.
//
// When the first byte is 0xFF there is no file: the load must fail and leave the table as it
// was. A first byte from 0x80 to 0xBF maps the rest onto the characters of such files, and
// one from 0xC0 to 0xFE makes lines of the usual shapes from the rest.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "run/run_state.h"
#include "server/station_config.h"
#include "testing/fake_env.h"

namespace {

using fuzz::Check;

// The file as lines: CR LF pairs made one newline, then cut after every newline and after
// every 127 characters, whichever comes first.
std::vector<std::string> ReaderLines(const std::string& contents) {
  std::string text;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents.compare(i, 2, "\r\n") == 0) continue;
    text += contents[i];
  }
  std::vector<std::string> lines;
  std::string line;
  // Lines past the 32nd are never read; one more shows that they were left out.
  for (size_t i = 0; i < text.size() && lines.size() <= static_cast<size_t>(z5::kConfigSlots);
       ++i) {
    line += text[i];
    if (text[i] == '\n' || line.size() == z5::kConfigTextSize - 1) {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool Terminated(const char* field) { return std::memchr(field, '\0', z5::kConfigTextSize); }

// "a.b.c.d" of decimal numbers 0..255, the last one possibly followed by a newline.
bool DottedAddress(const std::string& text, double* value) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  uint32_t v = 0;
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t end = pos;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    if (end == pos || end - pos > 3) return false;
    const int part = std::atoi(t.substr(pos, end - pos).c_str());
    if (part > 255) return false;
    v = (v << 8) | static_cast<uint32_t>(part);
    ++parts;
    if (parts < 4) {
      if (end >= t.size() || t[end] != '.') return false;
      pos = end + 1;
    } else if (end != t.size()) {
      return false;
    }
  }
  *value = v;
  return true;
}

// Digits, signs, points and exponents only, with at most one point, then maybe a newline.
bool PlainDecimal(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.empty()) return false;
  int points = 0;
  for (char c : t) {
    if (c == '.') ++points;
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return points <= 1;
}

void CheckTable(const z5::RunState& run, const std::vector<std::string>& lines, int count) {
  Check(count >= 0 && count <= z5::kConfigSlots, "slot count outside 0..32");
  const size_t want =
      lines.size() < static_cast<size_t>(z5::kConfigSlots) ? lines.size() : z5::kConfigSlots;
  Check(static_cast<size_t>(count) == want, "slot count is not the number of lines");
  const z5::ConfigEntry* table = run.StationConfig;
  for (int i = 0; i < z5::kConfigSlots; ++i) {
    const z5::ConfigEntry& e = table[i];
    Check(Terminated(e.name) && Terminated(e.text), "slot text not terminated in its buffer");
    if (i >= count) {
      Check(e.name[0] == '\0' && e.text[0] == '\0' && e.number == 0, "slot past the count filled");
      continue;
    }
    // The line as a C text (a NUL byte ends it), split at its first colon.
    const std::string line = lines[i].c_str();
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    const std::string text = colon == std::string::npos ? "" : line.substr(colon + 1);
    Check(name == e.name, "slot name is not the line's text before its colon");
    Check(text == e.text, "slot text is not the line's text after its colon");

    double address = 0;
    if (DottedAddress(text, &address)) {
      Check(e.number == address, "dotted address read wrong");
      fuzz::Tally::Count("dotted address");
    } else if (PlainDecimal(text) && std::count(text.begin(), text.end(), '.') != 3) {
      const double expected = std::strtod(text.c_str(), nullptr);
      Check(e.number == expected || (std::isnan(e.number) && std::isnan(expected)),
            "decimal value read wrong");
      fuzz::Tally::Count("decimal value");
    }
  }
  // Every name finds its first slot; a name that is in no slot finds nothing.
  for (int i = 0; i < count; ++i) {
    int first = 0;
    while (std::strcmp(table[first].name, table[i].name) != 0) ++first;
    char dest[z5::kConfigTextSize];
    std::memset(dest, 0x5A, sizeof dest);
    Check(z5::GetConfigText(run, table[i].name, dest) == 0, "a loaded name not found");
    Check(std::memcmp(dest, table[first].text, z5::kConfigTextSize) == 0,
          "lookup did not give the first slot of the name");
    double number = -1;
    Check(z5::GetConfigNumber(run, table[i].name, &number) == 0, "a loaded name has no number");
    Check(number == table[first].number || (std::isnan(number) && std::isnan(table[first].number)),
          "number lookup did not give the first slot of the name");
  }
  std::string absent = "absent";
  for (int i = 0; i < z5::kConfigSlots; ++i) {
    if (absent == table[i].name) {
      absent += "!";
      i = -1;
    }
  }
  char dest[z5::kConfigTextSize];
  std::memset(dest, 0x5A, sizeof dest);
  double number = -1;
  Check(z5::GetConfigText(run, absent.c_str(), dest) == 1 && dest[0] == 0x5A &&
            dest[z5::kConfigTextSize - 1] == 0x5A,
        "a missing name found, or its buffer changed");
  Check(z5::GetConfigNumber(run, absent.c_str(), &number) == 1 && number == -1,
        "a missing name has a number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  std::string contents(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] >= 0xC0 && data[0] < 0xFF) {
    // Lines of the shapes the station reads: name, colon, then an address, a number or raw
    // bytes, each from the input.
    fuzz::Input in(data + 1, size - 1);
    contents.clear();
    while (!in.empty()) {
      const uint8_t shape = in.Byte();
      contents += "Key" + std::to_string(shape & 7) + ":";
      if ((shape >> 3) % 3 == 0) {
        for (int part = 0; part < 4; ++part) {
          if (part > 0) contents += '.';
          contents += std::to_string(in.Byte() | ((shape & 0x80) ? 0x100 : 0));
        }
      } else if ((shape >> 3) % 3 == 1) {
        contents += std::to_string(static_cast<int32_t>(in.U32()) / 1000.0);
      } else {
        contents += in.Bytes(in.Byte() % 140);
      }
      contents += (shape & 0x40) ? "\r\n" : "\n";
    }
  } else if (size > 0 && data[0] >= 0x80 && data[0] < 0xFF) {
    // Most random bytes make no configuration line; these map each byte to the characters
    // the file is made of, so that names, values, addresses and line ends are common.
    static const char kAlphabet[] = "0123456789..:\n\n\r -+xeE_abIPSD\t\x00";
    for (size_t i = 1; i < size; ++i) contents[i] = kAlphabet[data[i] % (sizeof kAlphabet - 1)];
    contents.erase(0, 1);
  }

  if (size > 0 && data[0] == 0xFF) {
    // No file: whatever was loaded before stays.
    z5::RunState run;
    const int before_count = z5::LoadStationConfigText(&run, "Kept:1.2.3.4\nOther:5\n");
    std::vector<z5::ConfigEntry> before(run.StationConfig, run.StationConfig + z5::kConfigSlots);
    int count = -1;
    Check(z5::LoadStationConfig(&run, &count) == 1, "a missing file loaded");
    Check(count == -1 && before_count == 2, "count changed by a failed load");
    Check(
        std::memcmp(before.data(), run.StationConfig, sizeof(z5::ConfigEntry) * before.size()) == 0,
        "table changed by a failed load");
    return 0;
  }

  env.AddFile(z5::kConfigFileName, contents);
  z5::RunState run;  // a fresh run: every slot empty
  int count = -1;
  Check(z5::LoadStationConfig(&run, &count) == 0, "a readable file not loaded");
  const std::vector<std::string> lines = ReaderLines(contents);
  CheckTable(run, lines, count);
  if (count == z5::kConfigSlots) fuzz::Tally::Count("table full");

  // Each line through the single-line parser gives the slot the file load gave.
  for (int i = 0; i < count; ++i) {
    z5::ConfigEntry entry;
    std::memset(entry.name, 0x5A, sizeof entry.name);
    std::memset(entry.text, 0x5A, sizeof entry.text);
    entry.number = -1;
    z5::ParseConfigLine(lines[i].c_str(), &entry);
    const z5::ConfigEntry& slot = run.StationConfig[i];
    Check(
        std::strcmp(entry.name, slot.name) == 0 && std::strcmp(entry.text, slot.text) == 0 &&
            (entry.number == slot.number || (std::isnan(entry.number) && std::isnan(slot.number))),
        "single line parsed unlike the same line in a file");
  }
  return 0;
}
