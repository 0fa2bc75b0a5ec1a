// The station configuration file "TKTestZ5.cfg": the site's network settings, one
// "key:value" line each, loaded once per run into a fixed table of 32 slots.
//
// Lines are taken as written: no trimming, comments or escapes; a CR LF line end reads as one
// newline, which stays at the end of the text value. Lines longer than 127 characters are read
// in pieces of 127, each a line of its own; lines after the 32nd are ignored. Lookups compare
// keys exactly and case-sensitively over all 32 slots and take the first match.
// The table is the run's `StationConfig` (run/run_state.h): each function takes the run whose
// table it loads or reads. Single-threaded.
#pragma once

#include <cstddef>
#include <string>

#include "run/run_state.h"

namespace z5 {

constexpr const char* kConfigFileName = "TKTestZ5.cfg";

// Fills the next slot from one line as read (newline included, at most 127 characters).
void ParseConfigLine(const char* line, ConfigEntry* entry);

// Loads "TKTestZ5.cfg" from the working directory into the run's table. 0 with *count = slots
// filled (0..32), or 1 when the file cannot be read (table and count unchanged).
int LoadStationConfig(RunState* run, int* count);
// Loads from text already read (the same rules); always fills from slot 0. Returns the count.
int LoadStationConfigText(RunState* run, const std::string& contents);

// 0 and the slot's text value copied into dest (128 bytes), or 1 (dest untouched).
int GetConfigText(const RunState& run, const char* key, char* dest);
// 0 and the slot's numeric value, or 1 (result untouched).
int GetConfigNumber(const RunState& run, const char* key, double* result);

}  // namespace z5
