// The TestSequencer: one run of the station's test list with the results table on the
// console.

#include "station/sequencer.h"

#include <cstring>

#include "core/text.h"
#include "platform/env.h"

namespace z5 {
namespace {

constexpr int kDeviceTypeZ5 = 2;
constexpr int kFatalStopRows = 3;  // a Fatal result in the first rows ends the run
// The column widths of the results table. The head line in PrintResultsTable and TableLine in the
// run record's test are laid out to match, so they change together.
constexpr int kNameWidth = 28;
constexpr int kStatusWidth = 12;

// One integer each: the run's length in seconds.
const char* const kClosingMessages[] = {
    "\r\nGeeeze, how long was that?... %i seconds.\r\n",
    "\r\nOMG can I have that %i seconds of my life back.\r\n",
    "\r\nCommon 1587 I've been sittin here for %i seconds.\r\n",
    "\r\nHope you weren't holding your breath, that took %i seconds!\r\n",
    "\r\nThe watched Tarvik never boils!... errr tests... or something. %i seconds\r\n",
};
constexpr int kClosingMessageCount =
    static_cast<int>(sizeof(kClosingMessages) / sizeof(kClosingMessages[0]));

void PrintBlanks(Env* env, size_t n) {
  static const char kBlanks[] = "                                ";
  while (n > 0) {
    // One less than the array's size, because its terminating zero is not printed. Wider gaps take
    // several writes.
    size_t chunk = n < sizeof(kBlanks) - 1 ? n : sizeof(kBlanks) - 1;
    env->ConsoleWrite(kBlanks, chunk);
    n -= chunk;
  }
}

// Prints text literally, followed by blanks up to width (none when it is already as wide).
void PrintPadded(Env* env, const char* text, size_t width) {
  size_t n = std::strlen(text);
  env->ConsoleWrite(text, n);
  if (n < width) PrintBlanks(env, width - n);
}

}  // namespace

// The context gets pointers to this object's own members, so it is usable only while the sequencer
// lives and stays in place. They are set before the builder runs, as the builder receives the
// context.
TestSequencer::TestSequencer(const StationProfile& profile) : profile_(profile) {
  context_.Profile = &profile_;
  context_.Measurements = &measurements_;
  context_.Run = &run_;
  context_.DeviceType = kDeviceTypeZ5;
  context_.StationMask = profile_.station_mask;

  TestListBuilder builder = FindTestListProvider(kDeviceTypeZ5);
  if (builder != nullptr) {
    builder(&context_, list_, &title_);
  } else {
    context_.TestCount = 0;
    // No list means no report row to go on at after a Fatal.
    context_.ReportIndex = -1;
  }

  CopyText(overall_result_, "Not yet run");
  PrintResultsTable();

  context_.DeviceHandle = 0;
  context_.UsbHandle = 0;
  context_.EthernetHandle = 0;
  context_.WifiHandle = 0;
  // A null line marks a row without a summary; FormatSummaryLine sets the pointer once the row has
  // finished.
  for (const char*& line : context_.SummaryLine) line = nullptr;
}

// The watch stays on after RunTests returns, so it also covers the writing of the record and
// FinishAbortedRun.
TestSequencer::~TestSequencer() {
  if (watching_) GetEnv()->WatchInterrupts(false);
}

int TestSequencer::RunTests() {
  Env* env = GetEnv();
  env->SeedRandom(static_cast<unsigned>(env->CalendarTime()));
  env->WatchInterrupts(true);
  watching_ = true;
  CopyText(overall_result_, "** In Progress **");
  int64_t start = env->CalendarTime();
  start_time_ = start;
  // Row times come from this tick, the run's length from the calendar. Unsigned subtraction stays
  // right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  const uint32_t start_tick = env->TickMs();
  bool passed = true;
  running_ = true;

  int count = context_.TestCount;
  int i = 0;
  while (i < count) {
    TestEntry& entry = list_[i];
    // An interrupt between rows counts against the row about to start, though its function was
    // never called.
    if (RunInterrupted()) {
      aborted_row_ = i;
      break;
    }
    // Set before the table is printed and the observer called, so both show this row as running.
    entry.status = kRunning;
    PrintResultsTable();
    if (row_start_observer_) row_start_observer_(*this);

    measurements_.SetRow(i);
    const uint32_t row_tick = env->TickMs();
    entry.function(&context_);
    timing_[i].ran = true;
    timing_[i].start_ms = row_tick - start_tick;
    timing_[i].duration_ms = env->TickMs() - row_tick;
    // Anything recorded after this belongs to no row.
    measurements_.SetRow(-1);
    // Remembered here because a later row may close the handle.
    if (context_.UsbHandle != 0) device_opened_ = true;
    // Both conditions are needed: kAborted without a pending interrupt is handled as an ordinary
    // result and fails the run.
    if (context_.EL == kAborted && env->PendingInterrupt() != kNoInterrupt) {
      aborted_row_ = i;  // the row stopped for an interrupt
      break;
    }

    CopyText(entry.details, context_.Msg);
    entry.status = context_.EL;
    FormatSummaryLine(i);
    if (context_.EL != kPassed) passed = false;

    if (context_.EL == kFatal) {
      if (i < kFatalStopRows) break;
      // After a later Fatal the run jumps to the report row. With a Fatal at row 5 and the report
      // at 9, rows 6 to 8 are skipped and the loop goes on at 9. A report row that is next or
      // already past needs no jump.
      int report = context_.ReportIndex;
      if (report > i + 1) {
        for (int j = i + 1; j < report; ++j) {
          list_[j].status = kSkipped;
          CopyText(list_[j].details, "Skipped");
        }
        i = report;
        continue;
      }
    }
    ++i;
  }

  int64_t end = env->CalendarTime();
  end_time_ = end;
  if (aborted_row_ >= 0) {
    // The run stops here: the row and every row after it are aborted (rows skipped after a
    // Fatal all lie before the row the run goes on at). The table and the operator wait for the
    // record.
    aborted_ = true;
    interrupt_kind_ = env->PendingInterrupt();
    passed_ = false;
    running_ = false;
    for (int j = aborted_row_; j < count; ++j) {
      if (list_[j].status != kSkipped) {
        list_[j].status = kNotRun;
        CopyText(list_[j].details, "Aborted");
        row_aborted_[j] = true;
      }
    }
    CopyText(overall_result_, "** Failed **");
    // Returns without the final table or the network cleanup. FinishAbortedRun does both, after
    // the caller has written the record.
    return 0;
  }
  passed_ = passed;
  running_ = false;
  CopyText(overall_result_, passed ? "** Passed **" : "** Failed **");
  PrintResultsTable();

  int messages = profile_.closing_message_count;
  // A count outside 1 to 5 means the whole list, which also keeps the remainder below from
  // dividing by zero.
  if (messages < 1 || messages > kClosingMessageCount) messages = kClosingMessageCount;
  int pick = env->Random() % messages;
  // A remainder takes the sign of its dividend: -7 % 5 is -2, which becomes 2, so the index stays
  // in range.
  if (pick < 0) pick = -pick;
  env->Printf(kClosingMessages[pick], static_cast<int>(end - start));

  env->NetCleanup();
  return 0;
}

// An empty record_path leaves out the line that names the record.
void TestSequencer::FinishAbortedRun(const std::string& record_path) {
  Env* env = GetEnv();
  PrintResultsTable();
  const char* by = interrupt_kind_ == kInterruptByOperator ? "by Ctrl-C" : "by a request to end";
  const char* row =
      aborted_row_ >= 0 && aborted_row_ < context_.TestCount ? list_[aborted_row_].name : "";
  env->Printf(
      "\r\nRun aborted %s during \"%s\": that row and the rows after it did not finish.\r\n", by,
      row);
  if (!record_path.empty()) {
    env->Printf("Run record: %s (verdict Aborted; tktest_server import stores it)\r\n",
                record_path.c_str());
  }
  env->Print("Power-cycle the Z5 before it is tested again.\r\n");
  env->NetCleanup();
}

// Prints the whole table again each time, after 20 line breaks that push the last one up the
// console.
void TestSequencer::PrintResultsTable() {
  Env* env = GetEnv();
  for (int k = 0; k < 20; ++k) env->Print("\r\n");
  env->Printf("TKTest %0.02f, ", profile_.framework_version);
  env->Print(title_);
  env->Print("\r\nOverall Result:           ");
  env->Print(overall_result_);
  env->Print("\r\n\r\n");
  env->Print("-TEST-                      -RESULT-    -DETAILS-\r\n");
  for (int i = 0; i < context_.TestCount; ++i) {
    const TestEntry& entry = list_[i];
    env->Print(" ");
    PrintPadded(env, entry.name, kNameWidth);
    PrintPadded(env, StatusText(entry.status), kStatusWidth);
    env->Print(entry.details);
    env->Print("\r\n");
  }
}

// Builds a line such as "Measuring : Passed : measured" in the row's own buffer and points the
// context at it, so the text lasts as long as the sequencer.
void TestSequencer::FormatSummaryLine(int row) {
  if (row < 0 || row >= kMaxTests) return;
  char* line = summary_[row];
  const TestEntry& entry = list_[row];
  CopyText(line, sizeof(summary_[row]), entry.name);
  AppendText(line, sizeof(summary_[row]), " : ");
  AppendText(line, sizeof(summary_[row]), StatusText(entry.status));
  AppendText(line, sizeof(summary_[row]), " : ");
  AppendText(line, sizeof(summary_[row]), entry.details);
  context_.SummaryLine[row] = line;
}

}  // namespace z5
