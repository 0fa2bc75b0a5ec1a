// The explanation beside a row's code: for every row that did not pass, one plain sentence
// saying what was tried (the address and port, the file and directory, the setting, the serial
// port) and what to do, for the run record (`explanation`) and TKM_log.txt.
//
// The row's own texts on the console stay as they are. The sentence is derived from the row's
// name, status and details, the run around it (the row whose Fatal skipped it, the connection
// the rows use) and the settings the row used; what a row said itself (core/explanation.h)
// stands first. README's table of codes is the reference these sentences point to.
#pragma once

#include <string>

#include "station/sequencer.h"

namespace z5 {

// A record_path saying that the record could not be written (the console and the log say why).
inline constexpr const char* kRecordNotWritten = "(run record not written)";

// The explanation of row i of a run (finished, or as far as it got); "" for a row that passed
// (or ran and is still running). record_path, when known, is where the run record goes: a row
// whose results did not reach the server says so, with the command that stores it later.
std::string ExplainRow(const TestSequencer& run, int i, const std::string& record_path);

// Writes one line to TKM_log.txt for every row that did not pass: its name, status, details
// and explanation.
void LogExplanations(const TestSequencer& run, const std::string& record_path);

}  // namespace z5
