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
// a disk after a power cut, sees the whole record or none. While the run goes, the same record
// as far as the run has come ("verdict": "Running") is kept as "<run id>.running" in the same
// directory, rewritten as each row starts, for the station's panel; it is removed once the
// record is in place. Its name is made only of the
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

// "<run id>.running": the record of a run that is still going.
std::string RunningRecordFileName(const std::string& run_id);

// The record of a run as JSON text: of a finished run, or of one still going (its "end" and
// "duration_s" null, its "verdict" "Running", the running row's status "Running").
// record_path (where it is written) goes into the explanation of a row whose results did not
// reach the server.
std::string RunRecordJson(const TestSequencer& run, const std::string& run_id,
                          double library_version, const std::string& record_path = "");

// One run's record on the disk, under one run id: its progress while it goes, then the record.
class RunRecorder {
 public:
  // Reads TKTEST_RECORD_DIR and picks the run id.
  explicit RunRecorder(double library_version);
  // Writes "<run id>.running" (a temporary file, then renamed); a failure changes nothing of
  // the run and is not shown, as the finished record reports its own.
  void WriteProgress(const TestSequencer& run);
  // As WriteRunRecord, then removes the progress file.
  int WriteFinal(const TestSequencer& run, std::string* path, std::string* error);
  const std::string& run_id() const { return run_id_; }

 private:
  double library_version_;
  std::string dir_;
  std::string run_id_;
  bool dir_made_ = false;
  bool progress_written_ = false;
};

// Writes text to path through path + ".tmp" and a rename, so a reader sees the old or the new
// text whole. A rename refused because a reader has path open (Windows) is tried again for
// about half a second. 0 on success; otherwise the Env's code and *error in words, and no
// temporary file is left behind.
int WriteFileWhole(const std::string& path, const std::string& text, std::string* error);

// Writes the record of a finished run into the record directory (made when missing, one
// level). 0 and *path on success; otherwise the Env's code, *path, and *error saying what
// failed, in words. A failed write leaves no file behind.
int WriteRunRecord(const TestSequencer& run, double library_version, std::string* path,
                   std::string* error);

}  // namespace z5
