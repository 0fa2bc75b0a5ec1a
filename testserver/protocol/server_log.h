// The test server's log. Lines are handed in from any thread and written by a thread of the
// log's own, through a bounded queue: a log that nobody reads (a full pipe on standard error)
// holds up no station and no lock. When the queue is full a line is dropped and counted, and
// the next line that finds room is preceded by "N log lines dropped: ...".
//
// Lines that a connection which has not logged in causes are summarised per peer address: in
// each stretch (10 s) the first few lines of an address, and a bounded number over every
// address, are written whole; the others are counted and written as "N more lines from ADDRESS
// ..." when the stretch is over. The table of addresses is bounded; addresses beyond it are
// counted together ("from other addresses"), so a flood of lines, of connections or of
// addresses makes the log grow by a bounded amount a stretch.
//
// Every byte below 0x20 and 0x7F is written as "?": texts from the wire cannot steer a
// terminal. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tktest {

struct ServerLogLimits {
  size_t max_queued_lines = 4096;
  size_t max_queued_bytes = 1 << 20;
  int64_t stretch_ms = 10000;
  int lines_per_address = 5;    // written whole per address and stretch
  int stranger_lines = 200;     // written whole per stretch over every address
  size_t max_addresses = 1024;  // addresses counted one by one at once
};

class ServerLog {
 public:
  // sink receives each line without its line end, one at a time, on the log's thread; an empty
  // sink writes "tktest_server <UTC time> <line>" lines to standard error.
  explicit ServerLog(std::function<void(const std::string&)> sink, ServerLogLimits limits = {});
  // Writes what is queued, waiting at most 1 s for a sink that does not take it; a writer still
  // held up after that is left to finish alone (it owns what it needs).
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Queues a line; never waits for the sink.
  void Write(const std::string& text);
  // A line caused by a connection from address that has not logged in, at now_ms (a steady
  // clock): written whole or counted.
  void WriteFrom(const std::string& address, const std::string& text, int64_t now_ms);
  // Writes the summaries of the stretches that are over by now_ms and forgets those addresses.
  void Sweep(int64_t now_ms);
  // Waits until every line queued so far has been written, at most timeout_ms; false if not.
  bool Flush(int timeout_ms);
  // Lines dropped so far because the queue was full.
  int64_t dropped() const;

 private:
  struct Writer;
  struct Stretch {
    int64_t end = 0;
    int written = 0;
    int64_t counted = 0;
  };
  static std::string Summary(const std::string& from, const Stretch& s, int64_t stretch_ms);

  ServerLogLimits limits_;
  std::shared_ptr<Writer> writer_;
  std::mutex mu_;  // the stretches; never held while writing
  std::map<std::string, Stretch> addresses_;
  Stretch others_;  // addresses beyond the table
  Stretch all_;     // the whole lines of every address in this stretch
};

}  // namespace tktest
