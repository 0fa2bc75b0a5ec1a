// The server's log thread, its bounded queue and the summaries of lines from strangers.

#include "testserver/protocol/server_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

namespace tktest {

// State shared by the ServerLog and its detached thread, held through a shared_ptr so that it
// lasts as long as either of them. sink, stamp and the two limits are set before the thread starts
// and only read afterwards; the fields from queue on are guarded by mu.
struct ServerLog::Writer {
  std::function<void(const std::string&)> sink;
  bool stamp = false;  // standard error: each line gets the time it was handed in
  size_t max_lines = 0;
  size_t max_bytes = 0;

  std::mutex mu;
  std::condition_variable wake;  // lines to write, or the end
  std::condition_variable idle;  // lines written, or the writer finished
  std::deque<std::string> queue;
  // Size of the lines in queue only. A batch the thread has taken no longer counts, so a full
  // queue's worth can wait in the sink while another builds up here.
  size_t bytes = 0;
  int64_t dropped_unsaid = 0;  // dropped since the last note about it
  int64_t dropped_total = 0;
  uint64_t queued = 0;   // lines ever queued
  uint64_t written = 0;  // lines ever written
  bool stop = false;
  bool finished = false;

  // Under mu.
  void Push(std::string line) {
    bytes += line.size();
    queue.push_back(std::move(line));
    ++queued;
  }

  static void Run(const std::shared_ptr<Writer>& w) {
    std::unique_lock<std::mutex> lock(w->mu);
    for (;;) {
      // A stop alone does not end the loop: lines still queued at that moment are written first,
      // and the next pass finds the queue empty.
      w->wake.wait(lock, [&] { return w->stop || !w->queue.empty(); });
      if (w->queue.empty()) break;  // stopped, and everything written
      std::deque<std::string> batch;
      // Taking the whole queue in one swap lets the sink run without mu, so a slow sink does not
      // block Write.
      batch.swap(w->queue);
      w->bytes = 0;
      lock.unlock();
      for (const std::string& line : batch) w->sink(line);
      lock.lock();
      // Counted once the whole batch is through, so a Flush waiting for a line in its middle
      // returns after its last line.
      w->written += batch.size();
      w->idle.notify_all();
    }
    w->finished = true;
    w->idle.notify_all();
  }
};

namespace {

std::string Clean(const std::string& raw) {
  std::string text = raw;
  for (char& ch : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, pass for
    // less than 0x20 and be replaced.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  }
  return text;
}

std::string Stamped(const std::string& text) {
  char stamp[32];
  const time_t t = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string("tktest_server ") + stamp + " " + text;
}

void ToStandardError(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ServerLog::ServerLog(std::function<void(const std::string&)> sink, ServerLogLimits limits)
    : limits_(limits), writer_(std::make_shared<Writer>()) {
  // Read before the next line moves sink away.
  writer_->stamp = !sink;
  writer_->sink = sink ? std::move(sink) : ToStandardError;
  writer_->max_lines = limits_.max_queued_lines;
  writer_->max_bytes = limits_.max_queued_bytes;
  // Started last, so the thread sees the fields above complete without taking mu.
  std::thread([w = writer_] { Writer::Run(w); }).detach();
}

ServerLog::~ServerLog() {
  // Ends every stretch whatever its time. It has to come before stop is set, since Write discards
  // lines after that.
  Sweep(INT64_MAX);
  std::unique_lock<std::mutex> lock(writer_->mu);
  if (writer_->dropped_unsaid > 0) {
    const std::string note = std::to_string(writer_->dropped_unsaid) +
                             " log lines dropped: the log was not read fast enough";
    // Pushed without a look at the limits, so the last count of drops is said even when the queue
    // is full.
    writer_->Push(writer_->stamp ? Stamped(note) : note);
    writer_->dropped_unsaid = 0;
  }
  writer_->stop = true;
  writer_->wake.notify_one();
  // The writer owns its state: if the sink holds it beyond the wait, it finishes alone.
  writer_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return writer_->finished; });
}

void ServerLog::Write(const std::string& text) {
  Writer& w = *writer_;
  std::string line = w.stamp ? Stamped(Clean(text)) : Clean(text);
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.stop) return;
  // A single line longer than max_bytes is dropped even when the queue is empty.
  if (w.queue.size() >= w.max_lines || w.bytes + line.size() > w.max_bytes) {
    ++w.dropped_unsaid;
    ++w.dropped_total;
    return;
  }
  if (w.dropped_unsaid > 0) {
    const std::string note =
        std::to_string(w.dropped_unsaid) + " log lines dropped: the log was not read fast enough";
    w.Push(w.stamp ? Stamped(note) : note);
    w.dropped_unsaid = 0;
  }
  w.Push(std::move(line));
  w.wake.notify_one();
}

std::string ServerLog::Summary(const std::string& from, const Stretch& s, int64_t stretch_ms) {
  // Whole seconds: a stretch of 10000 ms reads "within 10 s", and a remainder is cut off.
  return std::to_string(s.counted) + " more lines from " + from + " (not logged in) within " +
         std::to_string(stretch_ms / 1000) + " s";
}

void ServerLog::WriteFrom(const std::string& address, const std::string& text, int64_t now_ms) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Stretch* s = &others_;
    std::string from = "other addresses";
    auto it = addresses_.find(address);
    if (it == addresses_.end() && addresses_.size() < limits_.max_addresses) {
      it = addresses_.emplace(address, Stretch{}).first;
    }
    if (it != addresses_.end()) {
      s = &it->second;
      from = address;
    }
    // A new entry has end 0, so its first line opens a stretch. With 10 s stretches, one opened at
    // 0 ends at 10000, and a line at exactly 10000 belongs to the next; the old summary is queued
    // ahead of it.
    if (now_ms >= s->end) {
      if (s->counted > 0) lines.push_back(Summary(from, *s, limits_.stretch_ms));
      *s = Stretch{now_ms + limits_.stretch_ms, 0, 0};
    }
    // Runs on its own clock, apart from the stretches of single addresses. It needs no summary: a
    // line refused by this bound is counted under its address or under the others.
    if (now_ms >= all_.end) all_ = Stretch{now_ms + limits_.stretch_ms, 0, 0};
    if (s->written < limits_.lines_per_address && all_.written < limits_.stranger_lines) {
      ++s->written;
      ++all_.written;
      lines.push_back(text);
    } else {
      ++s->counted;
    }
  }
  // Written after mu_ is released, so the two mutexes are never held together.
  for (const std::string& line : lines) Write(line);
}

void ServerLog::Sweep(int64_t now_ms) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      if (now_ms < it->second.end) {
        ++it;
        continue;
      }
      if (it->second.counted > 0)
        lines.push_back(Summary(it->first, it->second, limits_.stretch_ms));
      // Forgetting the address frees its place in the table for a new one.
      it = addresses_.erase(it);
    }
    if (now_ms >= others_.end) {
      if (others_.counted > 0) {
        lines.push_back(Summary("other addresses", others_, limits_.stretch_ms));
      }
      others_ = Stretch{};
    }
  }
  for (const std::string& line : lines) Write(line);
}

bool ServerLog::Flush(int timeout_ms) {
  Writer& w = *writer_;
  std::unique_lock<std::mutex> lock(w.mu);
  // Fixed on entry, so lines queued during the wait do not prolong it. Dropped lines were never
  // queued and are not waited for.
  const uint64_t target = w.queued;
  return w.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return w.written >= target || w.finished;
  }) && w.written >= target;
}

int64_t ServerLog::dropped() const {
  std::lock_guard<std::mutex> lock(writer_->mu);
  return writer_->dropped_total;
}

}  // namespace tktest
