#include "testserver/protocol/server_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tktest {
namespace {

// A sink that keeps what it is given, and can be held up (a log nobody reads).
class HeldSink {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::unique_lock<std::mutex> lock(mu_);
      held_cv_.wait(lock, [&] { return !held_; });
      lines_.push_back(line);
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    held_cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;
  std::vector<std::string> lines_;
};

size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// A sink that takes nothing holds up no caller: lines beyond the queue are dropped and
// counted, and once the sink takes lines again the count is said before the next line.
TEST(ServerLogTest, AStalledSinkNeverHoldsUpAWriterAndTheDropsAreCounted) {
  HeldSink sink;
  ServerLogLimits limits;
  limits.max_queued_lines = 100;
  ServerLog log(sink.Sink(), limits);
  sink.Hold();
  log.Write("first");  // taken by the writer, which is then held up in the sink
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) log.Write("line " + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));  // no write waited for the sink
  EXPECT_FALSE(log.Flush(50));
  // The queue holds 100 lines (a note about drops may take one of them), and the writer may
  // have taken up to 100 more with "first".
  const int64_t dropped = log.dropped();
  EXPECT_GE(dropped, 20000 - 200);
  EXPECT_LE(dropped, 20000 - 99);
  sink.Release();
  ASSERT_TRUE(log.Flush(5000));
  log.Write("after");
  ASSERT_TRUE(log.Flush(5000));
  const std::vector<std::string> lines = sink.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "after");
  // Every drop is said (more than once when the writer took lines while they were dropped),
  // the last just before "after"; every other line is one written as it came.
  const std::string note = " log lines dropped: the log was not read fast enough";
  int64_t said = 0;
  size_t notes = 0;
  for (const std::string& l : lines) {
    if (l.size() > note.size() && l.compare(l.size() - note.size(), note.size(), note) == 0) {
      said += std::stoll(l);
      ++notes;
    }
  }
  EXPECT_EQ(said, dropped);
  EXPECT_NE(lines[lines.size() - 2].find(note), std::string::npos);
  EXPECT_EQ(lines.size() + static_cast<size_t>(dropped), 20000u + 2 + notes);
}

TEST(ServerLogTest, ControlCharactersAreWrittenAsQuestionMarks) {
  HeldSink sink;
  ServerLog log(sink.Sink());
  log.Write(std::string("Evil\x1b[2J\r\n\x7f") + '\0' + "X");
  ASSERT_TRUE(log.Flush(5000));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Evil?[2J????X"});
}

// Lines from addresses that have not logged in: a few per address and stretch whole, the rest
// counted and summed up when the stretch is over; addresses beyond the table together.
TEST(ServerLogTest, LinesFromStrangersAreSummarisedPerAddressAndBounded) {
  HeldSink sink;
  ServerLogLimits limits;
  limits.stretch_ms = 10000;
  limits.lines_per_address = 3;
  limits.stranger_lines = 50;
  limits.max_addresses = 4;
  ServerLog log(sink.Sink(), limits);
  for (int i = 0; i < 10000; ++i) log.WriteFrom("127.0.0.7", "refused " + std::to_string(i), i);
  log.Write("a station's line");  // never summarised
  log.WriteFrom("127.0.0.7", "in the next stretch", 10000);
  ASSERT_TRUE(log.Flush(5000));
  std::vector<std::string> lines = sink.lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"refused 0", "refused 1", "refused 2", "a station's line",
                                      "9997 more lines from 127.0.0.7 (not logged in) within 10 s",
                                      "in the next stretch"}));
}

// A flood from 5000 addresses: at most the bound of whole lines a stretch over all of them,
// one summary for each address of the table and one for the others.
TEST(ServerLogTest, AFloodFromManyAddressesGrowsTheLogByABoundedAmount) {
  HeldSink sink;
  ServerLogLimits limits;
  limits.lines_per_address = 3;
  limits.stranger_lines = 50;
  limits.max_addresses = 100;
  ServerLog log(sink.Sink(), limits);
  for (int a = 0; a < 5000; ++a) {
    const std::string address = "10.0." + std::to_string(a / 250) + "." + std::to_string(a % 250);
    for (int k = 0; k < 3; ++k) log.WriteFrom(address, "x", 0);
  }
  log.Sweep(9999);
  ASSERT_TRUE(log.Flush(5000));
  EXPECT_EQ(sink.lines().size(), 50u);  // nothing summed up before the stretch is over
  log.Sweep(10000);
  ASSERT_TRUE(log.Flush(5000));
  const std::vector<std::string> lines = sink.lines();
  EXPECT_EQ(CountStarting(lines, "x"), 50u);
  // 16 addresses wrote their 3 lines whole, the 17th two of them: 84 of the table's 100 and
  // the others have lines to sum up.
  EXPECT_EQ(lines.size(), 50u + 84u + 1u);
  EXPECT_EQ(CountStarting(lines, "3 more lines from 10.0.0."), 83u);
  EXPECT_EQ(CountStarting(lines, "1 more lines from 10.0.0.16 "), 1u);
  EXPECT_EQ(lines.back(), "14700 more lines from other addresses (not logged in) within 10 s");
}

}  // namespace
}  // namespace tktest
