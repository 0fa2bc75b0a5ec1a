/*
 * Polls a list of directories on a background thread and imports each new or changed .json run
 * record into the database. ScanOnce does one pass: it picks the candidate files and hands them to
 * ImportFile, whose done flag decides whether a file is remembered in seen_ or read again next
 * poll. The maps seen_, unsettled_ and dir_problem_ carry state between passes without a lock,
 * since mu_ covers only stop_, so two passes must not overlap.
 */
#include "testserver/watch/record_watcher.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

#include "testserver/import/run_import.h"

namespace tktest {

namespace fs = std::filesystem;

RecordWatcher::RecordWatcher(Database* db, std::vector<std::string> dirs, int poll_ms,
                             std::function<void(const std::string&)> log)
    : db_(db), dirs_(std::move(dirs)), poll_ms_(poll_ms), log_(std::move(log)) {}

RecordWatcher::~RecordWatcher() { Stop(); }

void RecordWatcher::Start() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      // The scan runs unlocked so that Stop can set stop_ meanwhile. The wait tests stop_ before
      // sleeping, so a stop raised during a scan is not missed.
      lock.unlock();
      ScanOnce(static_cast<int64_t>(std::time(nullptr)));
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(poll_ms_), [this] { return stop_; });
    }
  });
}

void RecordWatcher::Stop() {
  {
    // The lock must be released before the join, because the thread needs mu_ to see stop_ and
    // leave its loop.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordWatcher::DirState(const std::string& dir, const std::string& problem) {
  // A directory not seen before starts with an empty problem, so a first successful open logs
  // nothing; after that only a changed problem is logged.
  std::string& last = dir_problem_[dir];
  if (problem == last) return;
  if (problem.empty()) {
    log_("records: the directory " + dir + " can be read again; its records are stored");
  } else {
    log_("records: cannot read the directory " + dir + ": " + problem +
         "; the server goes on and tries again every poll (a share that is not mounted or not"
         " reachable? the records wait there until it is)");
  }
  last = problem;
}

RecordScan RecordWatcher::ScanOnce(int64_t now) {
  RecordScan scan;
  size_t read = 0;
  for (const std::string& dir : dirs_) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      DirState(dir, ec.message());
      continue;
    }
    DirState(dir, "");
    for (; it != fs::directory_iterator() && read < kRecordsPerPollMax; it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = path.filename().string();
      // The length test also drops a file named just ".json"; "a.json", at six characters, passes.
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      std::error_code file_ec;
      if (!it->is_regular_file(file_ec)) continue;
      Seen now_seen;
      now_seen.size = it->file_size(file_ec);
      if (file_ec) continue;
      now_seen.time = it->last_write_time(file_ec);
      if (file_ec) continue;
      const std::string key = path.string();
      auto found = seen_.find(key);
      if (found != seen_.end() && found->second.size == now_seen.size &&
          found->second.time == now_seen.time) {
        continue;
      }
      // The limit is shared by all directories and counts only files handed to ImportFile.
      // Unchanged files cost nothing, so a backlog continues on later polls.
      ++read;
      bool done = false;
      ImportFile(dir, path, now_seen, now, &scan, &done);
      if (done) seen_[key] = now_seen;
    }
    if (ec) DirState(dir, ec.message());
  }
  return scan;
}

void RecordWatcher::ImportFile(const std::string& dir, const fs::path& path, const Seen& seen,
                               int64_t now, RecordScan* scan, bool* done) {
  const std::string file = path.string();
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::string error;
  if (in) {
    // Asking for one byte past the limit makes an oversized file show as a text longer than
    // kMaxRunRecordBytes. A shorter file ends in eof, which is not treated as a read error below.
    text.resize(kMaxRunRecordBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
  }
  ImportedRun run;
  bool ok = false;
  if (!in && !in.eof()) {
    error = std::string("cannot read it: ") + std::strerror(errno);
  } else {
    ok = ParseRunRecord(text, &run, &error);
  }
  if (!ok) {
    // A file still being copied in changes from poll to poll: it is named only once it has
    // stayed as it is.
    auto last = unsettled_.find(file);
    // With 400 bytes at the first poll, then 900, then 900 with the same time, the file waits
    // twice and is skipped on the third.
    if (last == unsettled_.end() || last->second.size != seen.size ||
        last->second.time != seen.time) {
      unsettled_[file] = seen;
      ++scan->waiting;
      return;
    }
    unsettled_.erase(last);
    log_("records: " + file + ": skipped, nothing of it stored: " + error +
         " (not a whole run record as a station writes it; read again when it changes)");
    ++scan->skipped;
    *done = true;
    return;
  }
  unsettled_.erase(file);
  switch (db_->ImportRun(run, file, text, now, dir)) {
    case ImportResult::kStored:
      log_("records: " + file + ": run " + run.run_id + " stored (" + run.kind + " report of " +
           std::to_string(run.serial) + ", " + std::to_string(run.lines.size()) + " lines, " +
           std::to_string(run.measurements.size()) + " measurements)");
      ++scan->stored;
      *done = true;
      break;
    case ImportResult::kAlreadyStored:
      ++scan->already_stored;
      *done = true;
      break;
    // done stays false, so the unchanged file is read again.
    case ImportResult::kFailed:
      log_("records: " + file + ": not stored: database failure (tried again next poll)");
      ++scan->failed;
      break;
  }
}

}  // namespace tktest
