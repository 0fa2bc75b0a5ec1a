// Run records that reach the server on their own: "tktest_server --records DIR" (repeatable)
// looks into each directory (a share the stations write their TKTEST_RECORD_DIR to) every
// poll interval and stores every complete record it finds, once per run id, as "import" does.
//
// Only names ending ".json" are read (a station's "<run id>.running" and ".tmp" files are not
// records). A file that is not a whole, valid record (half copied, edited, of another schema)
// is skipped and named in the log with the reason, and read again only once it changes; a
// record is stored in one transaction or not at all. A file is named only once it has stayed
// the same from one poll to the next: one that is still being copied in is read again, not
// reported. A directory that cannot be read (a share that is briefly unreachable) is said
// once, again when the reason changes, and once more when it can be read again; the server
// goes on. Nothing in the directory is changed. A
// file is read again only when its size or time changes, so a directory of many records costs
// one listing per poll. Several servers on one database may watch the same share: the run id
// is the key of what is stored, so each record is stored once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testserver/store/database.h"

namespace tktest {

constexpr int kRecordPollDefaultMs = 2000;
constexpr size_t kRecordsPerPollMax = 1000;  // the rest waits for the next poll

struct RecordScan {
  int stored = 0;
  int already_stored = 0;
  int skipped = 0;  // not a valid record, or unreadable
  int failed = 0;   // the database refused it (tried again next poll)
  int waiting = 0;  // not a record yet, but changed since the last poll (read again next poll)
};

class RecordWatcher {
 public:
  // log receives one line per record stored or skipped (without a line end).
  RecordWatcher(Database* db, std::vector<std::string> dirs, int poll_ms,
                std::function<void(const std::string&)> log);
  ~RecordWatcher();
  RecordWatcher(const RecordWatcher&) = delete;
  RecordWatcher& operator=(const RecordWatcher&) = delete;

  // One look into every directory, now (the thread calls it each poll; tests call it alone).
  RecordScan ScanOnce(int64_t now);
  void Start();
  void Stop();

 private:
  struct Seen {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
  };
  void ImportFile(const std::string& dir, const std::filesystem::path& path, const Seen& seen,
                  int64_t now, RecordScan* scan, bool* done);
  // Says a directory's state when it differs from the last poll's ("" when it could be read).
  void DirState(const std::string& dir, const std::string& problem);

  Database* db_;
  std::vector<std::string> dirs_;
  int poll_ms_;
  std::function<void(const std::string&)> log_;
  std::map<std::string, Seen> seen_;       // the files handled, as they were then
  std::map<std::string, Seen> unsettled_;  // files not a record at the last poll, as they were
  std::map<std::string, std::string> dir_problem_;  // why a directory could not be read last time
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tktest
