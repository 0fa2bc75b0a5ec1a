/*
 * Runs a real Server on a loopback port and talks to it through StationClient as stations would,
 * then checks three things: the replies, the rows left in the store and the text of the log. The
 * fixture prepares a scratch database and a config; a test adjusts config_ first, calls
 * StartServer, and connects or logs in its clients. Expected values build on each other, since a
 * fresh pool hands out its lowest serial and MAC first, so a reply also tells whether an earlier
 * request used a value up. The log arrives on another thread and is read through Log(), which
 * flushes it first.
 */
#include "testserver/protocol/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/server_databases.h"
#include "testserver/protocol/client.h"
#include "testserver/store/database.h"

namespace tktest {
namespace {

constexpr uint32_t kPassword = 0x1234ABCD;
// 470010002 in hex, the first serial a fresh pool hands out; Describe takes the same number in
// decimal. Requests carry all 16 digits, while the reply to "serial" is the short "0x1c03c892",
// which a report may not use.
const std::string kSerialHex = "0x000000001c03c892";

// 41 points "Const<i>:<i>.125000000"; the first values can be given instead.
std::string CalLine(const std::vector<std::string>& first_values = {}) {
  std::string line = "cal " + kSerialHex + " {";
  for (size_t i = 0; i < 41; ++i) {
    if (i > 0) line += ";";
    line += "Const" + std::to_string(i) + ":" +
            (i < first_values.size() ? first_values[i] : std::to_string(i) + ".125000000");
  }
  return line + "}";
}

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

// Every conversation runs on both stores: an SQLite file and a PostgreSQL database.
class ServerTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  // A skip or a failed ASSERT_ here keeps the test body from running, but TearDown still runs and
  // must cope with members that were never set.
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // A writable array, because mkdtemp puts the name it chose over the X's.
    char dir[] = "/tmp/tktest_server_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, "server", &error)) << error;
    config_.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test runs can go side by side; Connect asks
    // the server which one it got.
    config_.port = 0;
    config_.password = kPassword;
    // Called on the log's thread while the test's thread may be reading log_, hence the lock.
    config_.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line + "\n";
    };
  }
  void TearDown() override {
    StopServer();
    std::error_code ec;
    // dir_ is still empty if SetUp stopped before making the directory.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Opens the same database each time, so StopServer followed by StartServer is a restart with the
  // stored rows kept. A failed ASSERT_ in this helper leaves the helper only; the test that called
  // it goes on.
  void StartServer() {
    std::string error;
    db_ = Database::Open(database_.where(), &error);
    ASSERT_NE(db_, nullptr) << error;
    server_ = std::make_unique<Server>(config_, db_.get());
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void StopServer() {
    // The server works on a plain pointer to the database, so it is stopped and destroyed before
    // db_. Calling this twice does no harm, which TearDown relies on after a test that stopped the
    // server itself.
    if (server_) server_->Stop();
    server_.reset();
    db_.reset();
  }
  bool Connect(StationClient* c) { return c->Connect("127.0.0.1", server_->port()); }
  void LogIn(StationClient* c) {
    ASSERT_TRUE(Connect(c));
    ASSERT_EQ(c->Request(StationClient::LoginLine(kPassword)), "200");
  }
  // Rows a station's requests can add. Sessions are left out, so the sum stays 0 after a login
  // alone.
  int64_t Stored() {
    return db_->CountRows("serials") + db_->CountRows("macs") + db_->CountRows("reports") +
           db_->CountRows("cal_sets");
  }
  // What the server has logged so far (its log is written by a thread of its own).
  std::string Log() {
    // Flushed before log_mu_ is taken: the sink needs that mutex, and holding it here would stall
    // the log until the flush timed out. EXPECT_ is used because ASSERT_ cannot return from a
    // function with a result.
    if (server_) {
      EXPECT_TRUE(server_->FlushLog(5000));
    }
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  std::string dir_;
  ScratchDatabase database_;
  ServerConfig config_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_P(ServerTest, NothingIsServedBeforeALogin) {
  StartServer();
  StationClient c;
  ASSERT_TRUE(Connect(&c));
  for (const std::string& line :
       {std::string("serial"), std::string("mac"), "test " + kSerialHex + " {A;B}",
        "qtest " + kSerialHex + " {}", CalLine(), std::string("bogus")}) {
    // Even "bogus" gets 401 and not 404: whether the connection has logged in is settled before
    // the command is looked at.
    EXPECT_EQ(c.Request(line), "401") << line;
  }
  EXPECT_EQ(Stored(), 0);
  ASSERT_EQ(c.Request(StationClient::LoginLine(kPassword)), "200");
  // The first value of the pool, so the refused "serial" above used none up.
  EXPECT_EQ(c.Request("serial"), "200 0x1c03c892");
  EXPECT_EQ(c.Request("mac"), "200 0x025a35002001");
}

TEST_P(ServerTest, WrongPasswordIsRefusedLoggedAndClosed) {
  StartServer();
  StationClient c;
  ASSERT_TRUE(Connect(&c));
  EXPECT_EQ(c.Request(StationClient::LoginLine(0xDEADBEEF)), "403");
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_EQ(db_->CountRows("sessions"), 0);

  StationClient good;
  // A good login as well, so that the search below also covers a line logged about the right
  // password.
  LogIn(&good);
  const std::string log = Log();
  EXPECT_NE(log.find("wrong password"), std::string::npos) << log;
  // Both passwords in either case, and the tag in front of them, which would show up if the login
  // line were logged as it came.
  for (const char* secret : {"DEADBEEF", "deadbeef", "1234ABCD", "1234abcd", "PW:"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
}

TEST_P(ServerTest, StationNamesReachTheLogWithoutControlCharacters) {
  StartServer();
  StationClient c;
  ASSERT_TRUE(Connect(&c));
  // The wrong password is what brings the name into the log. A carriage return alone does not end
  // a line: the whole text gets a single reply.
  EXPECT_EQ(c.Request("ID Evil\x1b[2J\rX 0.64 TKTJ:00001702 PW:00000001"), "403");
  const std::string log = Log();
  EXPECT_NE(log.find("Evil?[2J?X"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_P(ServerTest, BadLinesGetTheirCodeStoreNothingAndTheConnectionGoesOn) {
  StartServer();
  StationClient c;
  LogIn(&c);
  // The 16000 letters alone are more than the longest line served, 15999 bytes with its CR LF.
  const std::string too_long = "test " + kSerialHex + " {" + std::string(16000, 'x') + "}";
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"", "404"},
      {"hello world", "404"},
      {"serial please", "400"},
      {"test 0x1c03c892 {A}", "400"},
      {"test " + kSerialHex + " A;B", "400"},
      {"cal " + kSerialHex + " {A:1.0}", "400"},
      {too_long, "413"},
  };
  for (const Case& k : cases) {
    // One reply for each line, the empty one included, all over the same connection.
    EXPECT_EQ(c.Request(k.line), k.reply) << k.line.substr(0, 60);
  }
  EXPECT_EQ(Stored(), 0);
  // A line exactly as long as the largest request a station sends (its 16000-byte buffer, the
  // terminating NUL included: 15999 bytes with CR LF) is served; one byte more is not.
  std::string largest = "test " + kSerialHex + " {";
  // The 3 are the closing brace and CR LF. The text so far has 25 bytes, so 15971 letters follow:
  // 25 + 15971 + 1 + 2 = 15999.
  largest += std::string(15999 - largest.size() - 3, 'y') + "}";
  ASSERT_EQ(largest.size() + 2, 15999u);
  EXPECT_EQ(c.Request(largest), "200");
  // The stray "z" also spoils the form of the line, yet the reply is 413 and not 400: length is
  // judged first.
  EXPECT_EQ(c.Request(largest + "z"), "413");
  EXPECT_EQ(db_->CountRows("reports"), 1);
  // Still the first serial: storing a report for a number does not take it from the pool.
  EXPECT_EQ(c.Request("serial"), "200 0x1c03c892");
}

TEST_P(ServerTest, AnOverlongLineSentInPiecesIsSkippedToItsEnd) {
  StartServer();
  StationClient c;
  LogIn(&c);
  const std::string chunk(5000, 'q');
  // 25000 bytes without a line end, well past the limit before the line is over.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Send(chunk));
  ASSERT_TRUE(c.Send("serial\r\nserial\r\n"));  // the first "serial" ends the long line
  std::string reply;
  ASSERT_TRUE(c.ReadLine(&reply));
  // One 413 for the whole long line, however many pieces it came in; a second one would turn up in
  // the next read.
  EXPECT_EQ(reply, "413");
  ASSERT_TRUE(c.ReadLine(&reply));
  EXPECT_EQ(reply, "200 0x1c03c892");
  // One row: the "serial" at the end of the long line was skipped with it and not carried out.
  EXPECT_EQ(db_->CountRows("serials"), 1);
}

TEST_P(ServerTest, ReportsAndCalibrationPointsAreStoredAsSent) {
  StartServer();
  StationClient c;
  LogIn(&c);
  // A line is split at " : " into name, result and details. The colon in "New Serial: 470010002"
  // has no space before it and stays in the details.
  EXPECT_EQ(c.Request("test " + kSerialHex +
                      " {Open Tarvik : Passed : ok;Serial Number : "
                      "Passed : New Serial: 470010002}"),
            "200");
  EXPECT_EQ(c.Request("qtest " + kSerialHex + " {}"), "200");
  EXPECT_EQ(c.Request(CalLine()), "200");
  std::string text;
  ASSERT_TRUE(db_->Describe(470010002, &text));
  EXPECT_NE(text.find("     1  Open Tarvik                 Passed      ok\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("     2  Serial Number               Passed      New Serial: 470010002\n"),
            std::string::npos);
  EXPECT_NE(text.find("qtest report"), std::string::npos);
  EXPECT_NE(text.find("     0  Const0              0.125000000\n"), std::string::npos);
  EXPECT_NE(text.find("    40  Const40             40.125000000\n"), std::string::npos);
  EXPECT_NE(text.find("TKTestZ5 0.64 TKTJ:00001702"), std::string::npos);
  // Both from the "test" report; the empty braces of the "qtest" give a report without lines.
  EXPECT_EQ(db_->CountRows("report_lines"), 2);
  EXPECT_EQ(db_->CountRows("cal_points"), 41);
  // Nothing is stored for the next serial, so there is nothing to describe.
  EXPECT_FALSE(db_->Describe(470010003, &text));
}

// A calibration that went wrong gives constants that "%.09f" writes as nan or inf; they are
// the record of that run and are kept as sent.
TEST_P(ServerTest, CalibrationPointsThatAreNoNumbersAreStoredAsSent) {
  StartServer();
  StationClient c;
  LogIn(&c);
  // Only Const0 to Const3 are replaced; Const4 keeps its plain 4.125000000 and is checked below
  // with them.
  EXPECT_EQ(c.Request(CalLine({"nan", "-nan", "inf", "-inf"})), "200");
  EXPECT_EQ(db_->CountRows("cal_points"), 41);
  std::string text;
  ASSERT_TRUE(db_->Describe(470010002, &text));
  for (const char* shown :
       {"     0  Const0              nan\n", "     1  Const1              -nan\n",
        "     2  Const2              inf\n", "     3  Const3              -inf\n",
        "     4  Const4              4.125000000\n"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  }
}

TEST_P(ServerTest, ShowListsRunsNewestFirstEachWithItsLinesAsRows) {
  StartServer();
  StationClient c;
  LogIn(&c);
  ASSERT_EQ(c.Request("serial"), "200 0x1c03c892");
  ASSERT_EQ(c.Request("mac"), "200 0x025a35002001");
  ASSERT_EQ(c.Request("test " + kSerialHex + " {Open Tarvik : Passed : first run}"), "200");
  ASSERT_EQ(c.Request(CalLine()), "200");
  ASSERT_EQ(c.Request("qtest " + kSerialHex + " {}"), "200");
  // Three lines, not four: the semicolon in "evil; with" is followed by a space and does not
  // split. A line without " : " is kept whole in the first column.
  ASSERT_EQ(c.Request("test " + kSerialHex +
                      " {no separators here;Open Tarvik : Passed : second run;Device Name : "
                      "Warning : Z5\x1b[2J\\evil; with a semicolon}"),
            "200");
  std::string text;
  ASSERT_TRUE(db_->Describe(470010002, &text));
  const size_t second = text.find("second run");
  const size_t quick = text.find("qtest report");
  const size_t first = text.find("first run");
  // Only this one needs the check. npos is the largest size_t, so a missing "second run" or "qtest
  // report" fails a comparison below, while a missing "first run" would pass them.
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(second, quick);
  EXPECT_LT(quick, first);
  EXPECT_NE(text.find("handed out"), std::string::npos);
  EXPECT_NE(text.find("  02:5A:35:00:20:01 handed out"), std::string::npos) << text;
  // An escape byte is shown as \x1B and a backslash doubled, so a backslash that was sent cannot
  // be taken for the start of an escape.
  EXPECT_NE(text.find(", 3 lines:\n"
                      "     #  -TEST-                      -RESULT-    -DETAILS-\n"
                      "     1  no separators here\n"
                      "     2  Open Tarvik                 Passed      second run\n"
                      "     3  Device Name                 Warning     Z5\\x1B[2J\\\\evil; with a "
                      "semicolon\n"),
            std::string::npos)
      << text;
  // The "qtest" with empty braces is listed too, with its count and no rows.
  EXPECT_NE(text.find(", 0 lines:\n"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// A station's name is text from the wire: what the server shows of it cannot drive a terminal.
TEST_P(ServerTest, AStationNameIsShownEscaped) {
  StartServer();
  StationClient c;
  ASSERT_TRUE(Connect(&c));
  char login[80];
  // Written by hand to put control characters into the name. ESC ] 0 ; text BEL is the sequence
  // that sets a terminal's window title.
  std::snprintf(login, sizeof(login), "ID Z5\x1b]0;x\x07 0.64 TKTJ:00001702 PW:%08X", kPassword);
  ASSERT_EQ(c.Request(login), "200");
  ASSERT_EQ(c.Request("serial"), "200 0x1c03c892");
  std::string text;
  ASSERT_TRUE(db_->Describe(470010002, &text));
  const std::string handed_out = db_->DescribeHandedOut();
  // The name is shown in two places, the description of one serial and the list of those handed
  // out, and both have to escape it.
  for (const std::string& shown : {text, handed_out}) {
    EXPECT_NE(shown.find("to Z5\\x1B]0;x\\x07 0.64 TKTJ:00001702 at 127.0.0.1:"), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x07'), std::string::npos);
  }
}

// The pool of one server is not the whole factory: a board serialised elsewhere, or one still
// on its default serial at a bench that does not serialise, is reported and kept all the same.
TEST_P(ServerTest, ReportsOfSerialsNotHandedOutHereAreKeptAndShownAsSuch) {
  StartServer();
  StationClient c;
  LogIn(&c);
  // 0x1c03c890 is 470010000, two below the first serial of the pool.
  EXPECT_EQ(c.Request("qtest 0x000000001c03c890 {Serial Number : Warning : Default Serial: "
                      "470010000}"),
            "200");
  std::string text;
  ASSERT_TRUE(db_->Describe(470010000, &text));
  EXPECT_NE(text.find("Serial number:\n  not handed out by this server\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Default Serial: 470010000"), std::string::npos);
}

// A report that loses its connection before its line end, or that a line feed inside one of
// its lines splits in two, is refused whole; the other stations are served throughout.
TEST_P(ServerTest, ACutOffOrSplitReportStoresNothingAndOtherStationsGoOn) {
  StartServer();
  StationClient other;
  LogIn(&other);
  {
    StationClient c;
    LogIn(&c);
    // No line end is sent, and the client goes out of scope right after, which ends the connection
    // in the middle of the request.
    ASSERT_TRUE(c.Send("test " + kSerialHex + " {Open Tarvik : Passed : ok;Serial Nu"));
  }
  // The server notices the lost connection in its own time, so the log is polled every 10 ms for
  // up to about 5 s.
  for (int waited = 0; Log().find("unfinished request") == std::string::npos && waited < 5000;
       waited += 10) {
    usleep(10000);
  }
  // 25 bytes up to and including the brace, 25 for the first line, the semicolon, and 9 for
  // "Serial Nu" make 60.
  EXPECT_NE(Log().find("dropped an unfinished request (60 bytes)"), std::string::npos) << Log();
  EXPECT_EQ(other.Request("serial"), "200 0x1c03c892");

  // The line feed ends the request early. The first half has no closing brace and gets 400;
  // "bench;B}" is then a line of its own with an unknown command and gets 404.
  ASSERT_TRUE(other.Send("test " + kSerialHex + " {Device Name : Passed : Z5\nbench;B}\r\n"));
  std::string reply;
  ASSERT_TRUE(other.ReadLine(&reply));
  EXPECT_EQ(reply, "400");
  ASSERT_TRUE(other.ReadLine(&reply));
  EXPECT_EQ(reply, "404");
  EXPECT_EQ(db_->CountRows("reports"), 0);
  EXPECT_EQ(db_->CountRows("report_lines"), 0);
  EXPECT_EQ(other.Request("qtest " + kSerialHex + " {A}"), "200");
}

// A database that refuses a line or a point half-way leaves neither the report nor any of its
// lines, and the station hears 500.
TEST_P(ServerTest, AReportTheDatabaseCannotStoreWholeLeavesNothing) {
  StartServer();
  // Each store has its own trigger syntax, but the effect is the same. idx counts from 0, so 1 is
  // the second line of a report and 40 the last of the 41 points.
  const std::string refuse =
      GetParam() == ServerBackend::kSqlite
          ? "CREATE TRIGGER no_second_line BEFORE INSERT ON report_lines WHEN NEW.idx = 1 BEGIN "
            "SELECT RAISE(ABORT, 'full'); END;"
            "CREATE TRIGGER no_last_point BEFORE INSERT ON cal_points WHEN NEW.idx = 40 BEGIN "
            "SELECT RAISE(ABORT, 'full'); END;"
          : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
            "EXCEPTION 'full'; END $$;"
            "CREATE TRIGGER no_second_line BEFORE INSERT ON report_lines FOR EACH ROW WHEN "
            "(NEW.idx = 1) EXECUTE FUNCTION refuse();"
            "CREATE TRIGGER no_last_point BEFORE INSERT ON cal_points FOR EACH ROW WHEN "
            "(NEW.idx = 40) EXECUTE FUNCTION refuse();";
  std::string error;
  // Run after StartServer, since a trigger needs its table to exist.
  ASSERT_TRUE(database_.Exec(refuse, &error)) << error;
  StationClient c;
  LogIn(&c);
  // "A" goes in before "B" is refused, so the zero counts below show that it was taken back. The
  // calibration fails as late as it can, after 40 points.
  EXPECT_EQ(c.Request("test " + kSerialHex + " {A;B;C}"), "500");
  EXPECT_EQ(c.Request(CalLine()), "500");
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(db_->CountRows("report_lines"), 0);
  EXPECT_EQ(db_->CountRows("cal_points"), 0);
  // One line has only idx 0 and passes the trigger: the failures before it left the store usable
  // on the same connection.
  EXPECT_EQ(c.Request("test " + kSerialHex + " {A}"), "200");
  EXPECT_EQ(db_->CountRows("report_lines"), 1);
}

TEST_P(ServerTest, ThirtyTwoStationsAllocatingAtOnceGetDistinctValues) {
  StartServer();
  constexpr int kStations = 32;
  constexpr int kEach = 10;
  std::mutex mu;
  std::vector<std::string> serials;
  std::vector<std::string> macs;
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) {
    threads.emplace_back([&] {
      StationClient c;
      // A station that cannot connect or log in just returns; the 320 replies expected below then
      // fall short and fail the test.
      if (!Connect(&c) || c.Request(StationClient::LoginLine(kPassword)) != "200") return;
      for (int i = 0; i < kEach; ++i) {
        std::string serial = c.Request("serial");
        std::string mac = c.Request("mac");
        // Taken only after both replies are in, so that the stations' requests really overlap.
        std::lock_guard<std::mutex> lock(mu);
        serials.push_back(serial);
        macs.push_back(mac);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct_serials(serials.begin(), serials.end());
  std::set<std::string> distinct_macs(macs.begin(), macs.end());
  EXPECT_EQ(serials.size(), size_t{kStations * kEach});
  EXPECT_EQ(distinct_serials.size(), size_t{kStations * kEach});
  EXPECT_EQ(distinct_macs.size(), size_t{kStations * kEach});
  // The set would count one empty reply, from a lost connection, as one more distinct value.
  EXPECT_EQ(distinct_serials.count(""), 0u);
  // The values are the first ones of each pool, with no gaps.
  std::vector<uint64_t> values = db_->AllocatedValues("serials");
  ASSERT_EQ(values.size(), size_t{kStations * kEach});
  EXPECT_EQ(values.front(), 470010002u);
  // 320 different values from 470010002 to 470010321 leave no room for a gap.
  EXPECT_EQ(values.back(), 470010002u + kStations * kEach - 1);
}

// Several servers on one database (each with its own connection, as separate machines would
// have) draw from one pool at once: no value reaches two stations, and the pool is used from
// its start without a gap.
TEST_P(ServerTest, ServersSharingOneDatabaseNeverHandOutAValueTwice) {
  constexpr int kServers = 4;
  constexpr int kStationsEach = 8;
  constexpr int kEach = 10;
  // Declared before servers and so destroyed after them, as each server uses its database through
  // a plain pointer.
  std::vector<std::unique_ptr<Database>> dbs;
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < kServers; ++i) {
    std::string error;
    dbs.push_back(Database::Open(database_.where(), &error));
    ASSERT_NE(dbs.back(), nullptr) << error;
    servers.push_back(std::make_unique<Server>(config_, dbs.back().get()));
    ASSERT_TRUE(servers.back()->Start(&error)) << error;
  }
  std::mutex mu;
  std::vector<std::string> serials;
  std::vector<std::string> macs;
  std::vector<std::thread> threads;
  for (int s = 0; s < kServers * kStationsEach; ++s) {
    // The port is worked out here, on the test's thread, and kept in the lambda. Reading s inside
    // the thread would race with the loop. Stations 0, 4, 8 and so on go to the first server, 8 to
    // each.
    threads.emplace_back([&, port = servers[static_cast<size_t>(s % kServers)]->port()] {
      StationClient c;
      if (!c.Connect("127.0.0.1", port) ||
          c.Request(StationClient::LoginLine(kPassword)) != "200") {
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        std::string serial = c.Request("serial");
        std::string mac = c.Request("mac");
        std::lock_guard<std::mutex> lock(mu);
        serials.push_back(serial);
        macs.push_back(mac);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The servers are stopped before the pools are read, so nothing can still be handing out values.
  for (auto& server : servers) server->Stop();
  constexpr size_t kTotal = size_t{kServers} * kStationsEach * kEach;
  ASSERT_EQ(serials.size(), kTotal);
  for (const std::vector<std::string>* replies : {&serials, &macs}) {
    std::set<std::string> distinct(replies->begin(), replies->end());
    EXPECT_EQ(distinct.size(), kTotal);
    // A refusal such as "507" received once would pass as a distinct reply, so the form is checked
    // too.
    for (const std::string& reply : distinct) EXPECT_EQ(reply.rfind("200 0x", 0), 0u) << reply;
  }
  // Any one of the connections shows the values of all four servers, as the database is shared.
  std::vector<uint64_t> values = dbs[0]->AllocatedValues("serials");
  ASSERT_EQ(values.size(), kTotal);
  EXPECT_EQ(values.front(), 470010002u);
  EXPECT_EQ(values.back(), 470010002u + kTotal - 1);
  EXPECT_EQ(dbs[0]->AllocatedValues("macs").size(), kTotal);
}

// A station's text is kept byte for byte: control bytes, NUL and bytes that are no UTF-8.
TEST_P(ServerTest, EveryByteOfAReportIsKeptAsSent) {
  StartServer();
  StationClient c;
  LogIn(&c);
  // The length is given because the text holds a NUL, which would end it after 3 bytes. 0xFF never
  // occurs in UTF-8, and 0xC3 would need a continuation byte where "(" follows.
  const std::string details("ok\x01\x00\xff\xc3(", 7);
  EXPECT_EQ(c.Request("test " + kSerialHex + " {Device Name : Passed : " + details + "}"), "200");
  std::string text;
  ASSERT_TRUE(db_->Describe(470010002, &text));
  EXPECT_NE(text.find("     1  Device Name                 Passed      ok\\x01\\x00\\xFF\\xC3(\n"),
            std::string::npos)
      << text;
}

TEST_P(ServerTest, AllocationGoesOnAfterARestartAndStopsAtThePoolsEnd) {
  // Both ends belong to the pool: three serials here and a single MAC below.
  config_.serials = {470010002, 470010004};
  config_.macs = {kDefaultMac + 1, kDefaultMac + 1};
  StartServer();
  {
    StationClient c;
    LogIn(&c);
    EXPECT_EQ(c.Request("serial"), "200 0x1c03c892");
    EXPECT_EQ(c.Request("mac"), "200 0x025a35002001");
    EXPECT_EQ(c.Request("mac"), "507");
  }
  StopServer();
  StartServer();
  StationClient c;
  LogIn(&c);
  // Goes on from what the database holds: the value given out before the restart is not repeated.
  EXPECT_EQ(c.Request("serial"), "200 0x1c03c893");
  EXPECT_EQ(c.Request("serial"), "200 0x1c03c894");
  EXPECT_EQ(c.Request("serial"), "507");
  EXPECT_EQ(c.Request("mac"), "507");
  // One before the restart and two after it; the refused request added no row.
  EXPECT_EQ(db_->CountRows("serials"), 3);
  EXPECT_NE(Log().find("pool exhausted"), std::string::npos);
}

TEST_P(ServerTest, AnIdleConnectionIsClosed) {
  // Far below the 5 s that WaitClosed allows, so a slow machine does not fail the test.
  config_.idle_timeout_ms = 150;
  StartServer();
  StationClient c;
  LogIn(&c);
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_NE(Log().find("idle"), std::string::npos);
}

TEST_P(ServerTest, StationsBeyondTheLimitAreTurnedAway) {
  config_.max_connections = 1;
  StartServer();
  StationClient first;
  LogIn(&first);
  StationClient second;
  ASSERT_TRUE(Connect(&second));
  std::string reply;
  // The reply comes without a request, as soon as the connection is made.
  ASSERT_TRUE(second.ReadLine(&reply));
  EXPECT_EQ(reply, "503");
  EXPECT_TRUE(second.WaitClosed(5000));
  EXPECT_EQ(first.Request("serial"), "200 0x1c03c892");
}

// A stranger's connection is closed at the login deadline; a station that logged in is not.
TEST_P(ServerTest, AConnectionThatDoesNotLogInInTimeIsClosed) {
  // Long enough for the station to log in and short enough to wait for.
  config_.login_timeout_ms = 300;
  StartServer();
  StationClient station;  // connected first, so its deadline has passed once the stranger's has
  LogIn(&station);
  StationClient stranger;
  ASSERT_TRUE(Connect(&stranger));
  // Being answered is not being logged in: the 401 does not save the connection.
  EXPECT_EQ(stranger.Request("serial"), "401");
  EXPECT_TRUE(stranger.WaitClosed(5000));
  EXPECT_EQ(station.Request("serial"), "200 0x1c03c892");
  EXPECT_NE(Log().find("no login within 300 ms"), std::string::npos) << Log();
}

TEST_P(ServerTest, ConnectionsNotLoggedInMakeRoomForStations) {
  config_.max_connections = 4;  // at most 2 connections not logged in
  StartServer();
  StationClient s1, s2, s3;
  ASSERT_TRUE(Connect(&s1));
  ASSERT_TRUE(Connect(&s2));
  ASSERT_TRUE(Connect(&s3));  // a third stranger: the oldest goes
  EXPECT_TRUE(s1.WaitClosed(5000));
  EXPECT_EQ(s2.Request("serial"), "401");
  StationClient a, b, c, d;
  LogIn(&a);  // two strangers are connected: the older one makes room
  EXPECT_TRUE(s2.WaitClosed(5000));
  // s3 and a are left, so b makes three and c fills the fourth slot. Each one logs in before the
  // next connects, so there are never more than two strangers and s3 stays.
  LogIn(&b);  // slots are free: nobody is closed
  LogIn(&c);
  EXPECT_EQ(s3.Request("serial"), "401");
  LogIn(&d);  // every slot taken: the last stranger makes room
  EXPECT_TRUE(s3.WaitClosed(5000));
  StationClient e;  // only stations that have logged in are left
  ASSERT_TRUE(Connect(&e));
  std::string reply;
  ASSERT_TRUE(e.ReadLine(&reply));
  EXPECT_EQ(reply, "503");
  std::set<std::string> serials;
  // Four different serials show that every station that had logged in is still connected and
  // served; a closed one would give an empty reply.
  for (StationClient* station : {&a, &b, &c, &d}) serials.insert(station->Request("serial"));
  EXPECT_EQ(serials.size(), 4u);
  EXPECT_EQ(serials.count(""), 0u);
  EXPECT_NE(Log().find("which had not logged in, to make room"), std::string::npos) << Log();
}

TEST_P(ServerTest, WrongPasswordsShutTheirAddressOutButNotOthers) {
  // The first wrong password is free and the second shuts the address out, for ten minutes, which
  // the test does not outlast.
  config_.login_throttle.free_failures = 1;
  config_.login_throttle.first_shut_out_ms = 600000;
  StartServer();
  for (uint32_t guess : {0x11111111u, 0x22222222u}) {
    StationClient c;
    // The third argument is the address the client connects from. Any 127.x.x.x address is local
    // on Linux, so one machine can play several peers.
    ASSERT_TRUE(c.Connect("127.0.0.1", server_->port(), "127.0.0.5"));
    EXPECT_EQ(c.Request(StationClient::LoginLine(guess)), "403");
    EXPECT_TRUE(c.WaitClosed(5000));
  }
  StationClient shut_out;  // even the right password is not looked at
  ASSERT_TRUE(shut_out.Connect("127.0.0.1", server_->port(), "127.0.0.5"));
  EXPECT_EQ(shut_out.Request(StationClient::LoginLine(kPassword)), "429");
  EXPECT_TRUE(shut_out.WaitClosed(5000));
  StationClient other;
  ASSERT_TRUE(other.Connect("127.0.0.1", server_->port(), "127.0.0.6"));
  EXPECT_EQ(other.Request(StationClient::LoginLine(kPassword)), "200");
  // Only the login from the other address opened a session.
  EXPECT_EQ(db_->CountRows("sessions"), 1);
  const std::string log = Log();
  size_t wrong_lines = 0;
  // Searching on from at + 1 finds each occurrence once. Two guesses got 403, but the log is to
  // hold these words a single time.
  for (size_t at = log.find("wrong password"); at != std::string::npos;
       at = log.find("wrong password", at + 1)) {
    ++wrong_lines;
  }
  EXPECT_EQ(wrong_lines, 1u) << log;
}

// What only a database server can do to a store: drop its connection.
class PostgresServerTest : public ServerTest {};

// The database server ends the store's connection (a restart, an administrator): the server
// connects again at the next request, which is served, and no value is handed out twice.
TEST_P(PostgresServerTest, AConnectionTheDatabaseDroppedIsMadeAgain) {
  StartServer();
  StationClient c;
  LogIn(&c);
  ASSERT_EQ(c.Request("serial"), "200 0x1c03c892");
  std::string error;
  std::vector<std::vector<std::string>> ended;
  // Run over a connection other than the store's. The store's connection is found by its
  // application name, which is the schema's name, and the query leaves out its own process.
  ASSERT_TRUE(
      database_.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                      "application_name = '" +
                          database_.schema() + "' AND pid <> pg_backend_pid()",
                      &ended, &error))
      << error;
  // Exactly one row, and true: the store had one connection and it was ended. Without this check
  // the test could pass with the connection intact.
  ASSERT_EQ(ended, (std::vector<std::vector<std::string>>{{"t"}})) << "the store's connection";
  // The value right after the first, so the broken connection neither repeated a serial nor cost
  // one.
  EXPECT_EQ(c.Request("serial"), "200 0x1c03c893");
  EXPECT_EQ(c.Request("mac"), "200 0x025a35002001");
  EXPECT_EQ(c.Request("test " + kSerialHex + " {A : Passed : after the break}"), "200");
  EXPECT_EQ(db_->CountRows("serials"), 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, PostgresServerTest, ::testing::Values(ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           // Becomes part of the test's name, where googletest takes only letters,
                           // digits and underscores.
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

INSTANTIATE_TEST_SUITE_P(Stores, ServerTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
}  // namespace tktest
