// The TestSequencer: builds the station's test list, runs each test with the shared
// TestContext, keeps the results table on the console, applies the Fatal rules, and ends the
// run with the verdict and a closing line. One object per run, owning that run's state
// (RunState, handed to the rows as the context's Run); single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/measurements.h"
#include "core/profile.h"
#include "core/test_status.h"
#include "run/run_state.h"

namespace z5 {

// Exit statuses of an interrupted run, as a shell reports a program ended by SIGINT or SIGTERM.
constexpr int kExitInterrupted = 130;
constexpr int kExitTerminated = 143;

struct TestEntry {
  const char* name = nullptr;  // a catalogue literal, never copied
  int status = kNotRun;
  char details[200] = {};
  TestFunction function = nullptr;
};

// When a row ran, for the run record: milliseconds from the start of the run (the tick count,
// so a change of the calendar clock does not move it) and how long its test took.
struct RowTiming {
  bool ran = false;
  uint32_t start_ms = 0;
  uint32_t duration_ms = 0;
};

using TestListBuilder = int (*)(TestContext* ctx, TestEntry* list, const char** title);

struct TestListProvider {
  const char* name;
  int device_type;
  TestListBuilder builder;  // nullptr ends the table
};

// The provider table: one row, "GetTestList", device type 2.
extern const TestListProvider kTestListProviders[];
// The builder for device_type, or nullptr when none was found.
TestListBuilder FindTestListProvider(int device_type);

// Fills list, ctx->TestCount, ctx->ReportIndex and *title from ctx->StationMask and
// ctx->Profile's catalogues. Always 0.
int GetTestList(TestContext* ctx, TestEntry* list, const char** title);

class TestSequencer {
 public:
  explicit TestSequencer(const StationProfile& profile);
  // Stops watching interrupts, if RunTests began and its caller did not stop it.
  ~TestSequencer();
  TestSequencer(const TestSequencer&) = delete;
  TestSequencer& operator=(const TestSequencer&) = delete;

  // Runs the list. Interrupts are watched from its start (Env::WatchInterrupts); the caller
  // stops watching once the run record is written. An interrupt noticed before a row or by a
  // row that stops for it (EL kAborted) ends the run there: that row and every row after it
  // that had not run are aborted (row_aborted), and RunTests returns without the last table and the
  // closing line, so that the record can be written first (FinishAbortedRun then tells the
  // operator).
  int RunTests();
  // Called as each row starts (its status Running, the rows before it finished), so that the
  // run's progress can be kept where others read it; nothing the run shows depends on it.
  void SetRowStartObserver(std::function<void(const TestSequencer&)> observer) {
    row_start_observer_ = std::move(observer);
  }
  // After an interrupted run: the last table (aborted rows show "-" and "Aborted"), then
  // "Run aborted ..." naming what interrupted it and the row it stopped in, and the run
  // record's path (record_path empty: it was not written, and the caller said why).
  void FinishAbortedRun(const std::string& record_path);
  void PrintResultsTable();
  void FormatSummaryLine(int row);

  TestContext& context() { return context_; }
  const TestContext& context() const { return context_; }
  const TestEntry& entry(int i) const { return list_[i]; }
  const char* overall_result() const { return overall_result_; }
  const char* program_title() const { return title_; }
  // After RunTests: the verdict was "** Passed **"; some row opened the device on USB.
  bool passed() const { return passed_; }
  bool device_opened() const { return device_opened_; }
  // True from the start of RunTests until its verdict is known.
  bool running() const { return running_; }
  // After RunTests: the run was interrupted (its verdict is "Aborted"), by which kind of
  // interrupt (InterruptKind), the list position of the row it stopped in (-1 when not), and
  // whether row i is one of the aborted rows (that one and the rows after it that had not run;
  // the table shows them "-" with the details "Aborted").
  bool aborted() const { return aborted_; }
  bool row_aborted(int i) const { return aborted_ && i >= aborted_row_ && row_aborted_[i]; }
  int interrupt_kind() const { return interrupt_kind_; }
  int aborted_row() const { return aborted_row_; }
  // After RunTests: calendar times (seconds) of its start and end, each row's timing, and the
  // measurements the rows made.
  int64_t start_time() const { return start_time_; }
  int64_t end_time() const { return end_time_; }
  const RowTiming& timing(int i) const { return timing_[i]; }
  const RunMeasurements& measurements() const { return measurements_; }
  // The run's state the rows were handed (configuration table, calibration results, server
  // link); it lives as long as the sequencer.
  const RunState& run_state() const { return run_; }
  const StationProfile& profile() const { return profile_; }

 private:
  const StationProfile& profile_;
  TestContext context_;
  TestEntry list_[kMaxTests];
  char summary_[kMaxTests][200] = {};
  char overall_result_[200] = {};
  const char* title_ = "";
  bool passed_ = false;
  bool device_opened_ = false;
  bool running_ = false;
  std::function<void(const TestSequencer&)> row_start_observer_;
  bool aborted_ = false;
  bool watching_ = false;
  int interrupt_kind_ = 0;
  int aborted_row_ = -1;
  bool row_aborted_[kMaxTests] = {};
  int64_t start_time_ = 0;
  int64_t end_time_ = 0;
  RowTiming timing_[kMaxTests];
  RunMeasurements measurements_;
  RunState run_;
};

// The station program's entry: places the console, shows and sets the library settings, refuses
// settings that do not parse (status kExitSettingsRefused, no device touched), runs the
// sequencer and waits for Enter. Returns the exit status: 0, or with TKTEST_EXIT_STATUS=verdict
// 0 for "** Passed **", 1 for "** Failed **" and 2 when no device was opened; an interrupted run
// writes its record first, then tells the operator, skips the Enter prompt and ends with
// kExitInterrupted (Ctrl-C) or kExitTerminated (SIGTERM, SIGHUP, the console closed) whatever
// TKTEST_EXIT_STATUS says.
int StationMain(const StationProfile& profile);

}  // namespace z5
