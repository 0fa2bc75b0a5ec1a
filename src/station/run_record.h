// The run record: one JSON file per station run, for programs to read (and for
// "tktest_server import" to store when the server was away during the run).
//
// It holds the program and its versions, the station profile and mask, the start and end
// times, the device's identity as the rows learned it (serial, MAC, edition, firmware and
// bootloader versions), the jig, every row with its status, message (as the table shows it),
// start and duration, the rows' measurements and the verdict. docs/run-record.md describes
// the schema. Secrets (the server password, the WiFi password) are never part of it.
//
// The file is written whole to a temporary name and then renamed into place, so a reader, and
// a disk after a power cut, sees the whole record or none. Its name is made only of the
// device's serial number (a number), the start time and a random run id, so no outside text
// can choose where it goes; the directory is the TKTEST_RECORD_DIR setting, default "runs".
#pragma once

#include <cstdint>
#include <string>

#include "station/sequencer.h"

namespace z5 {

constexpr const char* kRunRecordDirDefault = "runs";
constexpr int kRunRecordSchemaVersion = 1;

// 16 lower-case hexadecimal digits from the system's random source.
std::string NewRunId();

// "<serial>_<yyyymmddThhmmssZ>_<run id>.json"; a serial of 0 (never read) is "unknown".
std::string RunRecordFileName(uint64_t serial, int64_t start_time, const std::string& run_id);

// The record of a finished run as JSON text.
std::string RunRecordJson(const TestSequencer& run, const std::string& run_id,
                          double library_version);

// Writes the record of a finished run into the record directory (made when missing, one
// level). 0 and *path on success; otherwise the Env's code, *path, and *error saying what
// failed, in words. A failed write leaves no file behind.
int WriteRunRecord(const TestSequencer& run, double library_version, std::string* path,
                   std::string* error);

}  // namespace z5
