// Arbitrary report lines through the test server: the request line is read by the server's
// parser, a "test" or "qtest" report is stored, and what "show" prints for the device is
// checked. Each stored report must add one report and exactly its lines, and the text shown
// must hold every line (as a row of name, status and details when it has that form) escaped (no
// byte outside printable ASCII, line ends and blanks but as \xNN, backslashes doubled), so that no
// stored byte can reach a terminal as it came; reading the escapes back must give the line.
//
// Input: a control byte (bit 0 "qtest" instead of "test"), then the body that goes between the
// braces. What an input stored is deleted after it, so that show has one run to print.

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "testserver/store/database.h"
#include "testserver/wire/protocol.h"

namespace {

using fuzz::Check;

// The text ShownText escaped, read back; false when it holds what ShownText never writes.
bool Unescape(const std::string& shown, std::string* text) {
  text->clear();
  for (size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c != '\\') {
      text->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 < shown.size() && shown[i + 1] == '\\') {
      text->push_back('\\');
      ++i;
    } else if (i + 3 < shown.size() && shown[i + 1] == 'x') {
      text->push_back(static_cast<char>(std::strtol(shown.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// One in-memory database serves every input: opening one costs far more than an input. After
// each input a second connection to it (the database is shared by name) deletes what the input
// stored, so the store does not grow: a growing one would make every input dearer, and make the
// fuzzing engine look for a leak after each input that allocated more than it freed.
struct Store {
  sqlite3* cleaner = nullptr;
  std::unique_ptr<tktest::Database> db;
  int64_t session = 0;  // one station's session serves every input
};

Store* TheStore() {
  static Store* store = [] {
    auto* s = new Store;
    // Before SQLite's first use in the process: file names may be URIs. SQLite's own memory is
    // made cheap to come by, as nothing here needs it counted or each page of it allocated on
    // its own: no memory statistics, database pages from one block, and more small allocations
    // served from each connection's own pool.
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    int page_header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &page_header) == SQLITE_OK) {
      const int page = 4096 + page_header, pages = 2048;
      static std::vector<char> page_block(static_cast<size_t>(page) * pages);
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, page_block.data(), page, pages);
    }
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 512, 2048);
    const char* uri = "file:server_report_fuzz?mode=memory&cache=shared";
    Check(sqlite3_open_v2(uri, &s->cleaner,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                          nullptr) == SQLITE_OK,
          "cannot open the shared in-memory database");
    std::string error;
    s->db = tktest::Database::Open(uri, &error);
    Check(s->db != nullptr, "cannot open the store on the shared in-memory database");
    // The store must be the database the cleaner sees, not a file of that name.
    Check(sqlite3_exec(s->cleaner, "SELECT count(*) FROM reports", nullptr, nullptr, nullptr) ==
              SQLITE_OK,
          "the store is not the shared in-memory database");
    Check(s->db->StartSession("TKTestZ5 1.00 TKTJ:00001702", "127.0.0.1:1", 0, &s->session),
          "session");
    return s;
  }();
  return store;
}

void ForgetReports(Store* s) {
  Check(sqlite3_exec(s->cleaner, "DELETE FROM report_lines; DELETE FROM reports;", nullptr, nullptr,
                     nullptr) == SQLITE_OK,
        "cannot delete the input's report");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.Byte();
  const char* keyword = (control & 1) ? "qtest" : "test";
  Store* store = TheStore();
  tktest::Database* db = store->db.get();
  const uint64_t serial = 470010002u;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(serial));
  const std::string line = std::string(keyword) + " 0x" + hex + " {" + in.Rest() + "}";

  const tktest::Request request = tktest::ParseRequest(line);
  if (request.kind != tktest::RequestKind::kTest &&
      request.kind != tktest::RequestKind::kQuickTest) {
    fuzz::Tally::Count("not a report");
    return 0;
  }
  Check(request.device_serial == serial, "serial misread");
  Check(db->StoreReport(store->session, keyword, serial, request.body, request.lines, 0), "store");
  bool read = false;
  const std::vector<tktest::StoredReport> stored = db->ReportsOfDevice(serial, 2, &read);
  Check(read && stored.size() == 1, "not one report stored");
  Check(stored[0].kind == keyword, "the report stored as another kind");
  Check(stored[0].lines == request.lines, "not every line stored as it came");

  std::string shown;
  Check(db->Describe(serial, &shown), "show found nothing");
  for (unsigned char c : shown) {
    Check(c == '\n' || (c >= 0x20 && c <= 0x7E), "show printed a raw byte");
  }
  for (const std::string& l : request.lines) {
    const std::string escaped = tktest::ShownText(l);
    std::string back;
    Check(Unescape(escaped, &back) && back == l, "escaped text does not read back");
    // A summary line "name : status : details" is shown as a row, its three parts in columns.
    const size_t first = l.find(" : ");
    const size_t second = first == std::string::npos ? first : l.find(" : ", first + 3);
    if (second == std::string::npos) {
      Check(shown.find(escaped) != std::string::npos, "a stored line is not shown");
    } else {
      for (const std::string& part :
           {l.substr(0, first), l.substr(first + 3, second - first - 3), l.substr(second + 3)}) {
        Check(shown.find(tktest::ShownText(part)) != std::string::npos,
              "a part of a stored line is not shown");
      }
    }
  }
  ForgetReports(store);
  fuzz::Tally::Count(request.lines.empty() ? "empty report" : "report");
  return 0;
}
