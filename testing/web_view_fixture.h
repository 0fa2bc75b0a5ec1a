// The web view's tests on a store of their own: a scratch database on the test's backend (the
// parameter, see server_databases.h) opened as tktest_server opens it, the calls by which a
// station fills it (a session, a serial, a MAC, a report), and a view started on it that the
// test asks as the transport would. The view is stopped, the database closed and the scratch
// directory removed after every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/server_databases.h"
#include "testserver/store/database.h"
#include "testserver/web/http_view.h"

namespace testing_support {

class WebViewFixture : public ::testing::TestWithParam<ServerBackend> {
 protected:
  // The scratch directory is /tmp/<dir_name>_XXXXXX; the database in it is called db_name.
  WebViewFixture(std::string dir_name, std::string db_name)
      : dir_name_(std::move(dir_name)), db_name_(std::move(db_name)) {}

  // Skips the test where its backend cannot be used here. A test of its own that sets up more
  // calls this first and returns when it skipped or failed (StoreReady()).
  void SetUp() override {
    const std::string unavailable = ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::string pattern = "/tmp/" + dir_name_ + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, db_name_, &error)) << error;
    db_ = tktest::Database::Open(database_.where(), &error);
    ASSERT_NE(db_, nullptr) << error;
  }
  void TearDown() override {
    if (view_) view_->Stop();
    view_.reset();
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // After SetUp: whether the store is there to be filled (not skipped, nothing failed).
  bool StoreReady() const { return !IsSkipped() && !HasFatalFailure() && db_ != nullptr; }

  // A station's login from 127.0.0.1 at time; its session.
  int64_t Session(const std::string& station, int64_t time) {
    int64_t s = 0;
    EXPECT_TRUE(db_->StartSession(station, "127.0.0.1:40001", time, &s));
    return s;
  }
  // The next serial of the factory's pool, handed out to session at time.
  uint64_t Serial(int64_t session, int64_t time) {
    uint64_t v = 0;
    EXPECT_EQ(db_->AllocateSerial(session, {470010002, 480010000}, time, &v),
              tktest::AllocResult::kOk);
    return v;
  }
  // The next MAC of the factory's pool, handed out to session at time.
  uint64_t Mac(int64_t session, int64_t time) {
    uint64_t v = 0;
    EXPECT_EQ(db_->AllocateMac(session, {0x025A35002001ULL, 0x025A35FFFFFFULL}, time, &v),
              tktest::AllocResult::kOk);
    return v;
  }
  // A report of kind ("test", "qtest") on serial, its lines sent as one body as a station sends
  // them.
  void Report(int64_t session, const char* kind, uint64_t serial,
              const std::vector<std::string>& lines, int64_t time) {
    std::string body;
    for (const std::string& l : lines) body += (body.empty() ? "" : ";") + l;
    ASSERT_TRUE(db_->StoreReport(session, kind, serial, body, lines, time));
  }

  // What the started view answers to a GET of path with query from the loopback address.
  tktest::WebResponse Answer(const std::string& path, const tktest::WebFields& query) {
    tktest::WebRequest req;
    req.method = "GET";
    req.path = path;
    req.query = query;
    req.peer = "127.0.0.1";
    return view_->Answer(req);
  }

  std::string dir_;
  ScratchDatabase database_;
  std::unique_ptr<tktest::Database> db_;
  std::unique_ptr<tktest::HttpView> view_;

 private:
  const std::string dir_name_;
  const std::string db_name_;
};

}  // namespace testing_support
