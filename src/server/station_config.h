// The station configuration file "TKTestZ5.cfg": the site's network settings, one
// "key:value" line each, loaded once per run into a fixed table of 32 slots.
//
// Lines are taken as written: no trimming, comments or escapes; a CR LF line end reads as one
// newline, which stays at the end of the text value. Lines longer than 127 characters are read
// in pieces of 127, each a line of its own; lines after the 32nd are ignored. Lookups compare
// keys exactly and case-sensitively over all 32 slots and take the first match.
// The table is part of the run's state (run/run_state.h), emptied with it; single-threaded.
#pragma once

#include <cstddef>
#include <string>

namespace z5 {

constexpr int kConfigSlots = 32;
constexpr size_t kConfigTextSize = 128;
constexpr const char* kConfigFileName = "TKTestZ5.cfg";

struct ConfigEntry {
  char name[kConfigTextSize] = {};
  char text[kConfigTextSize] = {};
  double number = 0;
};

// The table as loaded (for tests and diagnostics).
const ConfigEntry* StationConfig();

// Fills the next slot from one line as read (newline included, at most 127 characters).
void ParseConfigLine(const char* line, ConfigEntry* entry);

// Loads "TKTestZ5.cfg" from the working directory. 0 with *count = slots filled (0..32), or 1
// when the file cannot be read (table and count unchanged).
int LoadStationConfig(int* count);
// Loads from text already read (the same rules); always fills from slot 0. Returns the count.
int LoadStationConfigText(const std::string& contents);

// 0 and the slot's text value copied into dest (128 bytes), or 1 (dest untouched).
int GetConfigText(const char* key, char* dest);
// 0 and the slot's numeric value, or 1 (result untouched).
int GetConfigNumber(const char* key, double* result);

}  // namespace z5
