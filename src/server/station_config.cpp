// Loading and looking up the station configuration table.

#include "server/station_config.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace z5 {
namespace {

// A configuration file is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

void BoundedCopy(char* dest, const char* src, size_t n) {
  if (n > kConfigTextSize - 1) n = kConfigTextSize - 1;
  std::memcpy(dest, src, n);
  dest[n] = '\0';
}

// The C library's decimal integer conversion of one segment, kept within 32 bits.
uint32_t SegmentValue(const char* begin, const char* end) {
  char segment[kConfigTextSize];
  BoundedCopy(segment, begin, static_cast<size_t>(end - begin));
  long long v = std::strtoll(segment, nullptr, 10);
  return static_cast<uint32_t>(v);
}

// The decimal floating-point conversion: like atof, but a hexadecimal form reads only its
// leading 0 (the conversion stops at the x).
double DecimalValue(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return 0.0;
  return std::strtod(text, nullptr);
}

int FindSlot(const RunState& run, const char* key) {
  for (int i = 0; i < kConfigSlots; ++i) {
    if (std::strcmp(run.StationConfig[i].name, key) == 0) return i;
  }
  return -1;
}

}  // namespace

void ParseConfigLine(const char* line, ConfigEntry* entry) {
  *entry = ConfigEntry{};
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr) {
    BoundedCopy(entry->name, line, std::strlen(line));
    return;
  }
  BoundedCopy(entry->name, line, static_cast<size_t>(colon - line));
  BoundedCopy(entry->text, colon + 1, std::strlen(colon + 1));

  const char* text = entry->text;
  int dots = 0;
  uint32_t accumulator = 0;
  const char* segment = text;
  for (const char* p = text;; ++p) {
    if (*p == '.' || *p == '\0') {
      accumulator = (accumulator << 8) | SegmentValue(segment, p);
      if (*p == '\0') break;
      ++dots;
      segment = p + 1;
    }
  }
  if (text[0] != '\0' && text[1] == 'x') {
    entry->number = 0;
  } else if (dots == 3) {
    entry->number = static_cast<double>(accumulator);
  } else {
    entry->number = DecimalValue(text);
  }
}

int LoadStationConfigText(RunState* run, const std::string& contents) {
  // Text mode: a CR LF pair reads as one newline.
  std::string text;
  text.reserve(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') continue;
    text += contents[i];
  }
  int count = 0;
  size_t pos = 0;
  while (count < kConfigSlots && pos < text.size()) {
    // One line as a 128-byte line reader gives it: up to and including the newline, at most
    // 127 characters.
    size_t n = 0;
    while (pos + n < text.size() && n < kConfigTextSize - 1) {
      ++n;
      if (text[pos + n - 1] == '\n') break;
    }
    char line[kConfigTextSize];
    BoundedCopy(line, text.data() + pos, n);
    pos += n;
    ParseConfigLine(line, &run->StationConfig[count]);
    ++count;
  }
  return count;
}

int LoadStationConfig(RunState* run, int* count) {
  std::string contents;
  if (GetEnv()->ReadFile(kConfigFileName, kMaxConfigFileBytes, &contents) != 0) return 1;
  int n = LoadStationConfigText(run, contents);
  if (count) *count = n;
  return 0;
}

int GetConfigText(const RunState& run, const char* key, char* dest) {
  int i = FindSlot(run, key);
  if (i < 0) return 1;
  std::memcpy(dest, run.StationConfig[i].text, kConfigTextSize);
  return 0;
}

int GetConfigNumber(const RunState& run, const char* key, double* result) {
  int i = FindSlot(run, key);
  if (i < 0) return 1;
  *result = run.StationConfig[i].number;
  return 0;
}

}  // namespace z5
