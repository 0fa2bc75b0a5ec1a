// A station run that reports to the test server and whose run record the same server takes from
// its share (--records) is one run on the server: the record is stored onto the station's
// report (its times, its measurements, its run id), not as a second report, so the overview,
// the yields, the Pareto and the run list count the run once and show how long it took from the
// record. The station runs in-process on the simulated bench (virtual clock, its clock minutes
// behind the server's) with its server connection relayed to the real server over loopback; the
// server's store and record watcher are the real ones, on SQLite and on PostgreSQL.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/loopback_relay.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testing/server_databases.h"
#include "testserver/import/run_import.h"
#include "testserver/protocol/server.h"
#include "testserver/store/database.h"
#include "testserver/watch/record_watcher.h"
#include "testserver/web/view_index.h"

namespace {

using testing_support::ScratchDatabase;
using testing_support::ServerBackend;

constexpr int64_t kStationClockBehind = 7 * 60;  // the station PC's clock, behind the server's

class ReportedRecordTest : public ::testing::TestWithParam<ServerBackend> {
 protected:
  void SetUp() override {
    const std::string unavailable = testing_support::ServerBackendUnavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    char dir[] = "/tmp/tktest_reported_record_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    share_ = dir_ + "/share";
    std::filesystem::create_directory(share_);
    std::string error;
    ASSERT_TRUE(database_.Create(GetParam(), dir_, "one_run", &error)) << error;
    db_ = tktest::Database::Open(database_.where(), &error);
    ASSERT_NE(db_, nullptr) << error;
    tktest::ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.password = 0xC0DE;
    config.log = [](const std::string&) {};
    server_ = std::make_unique<tktest::Server>(config, db_.get());
    ASSERT_TRUE(server_->Start(&error)) << error;
    watcher_ = std::make_unique<tktest::RecordWatcher>(db_.get(), std::vector<std::string>{share_},
                                                       50, [](const std::string&) {});
  }
  void TearDown() override {
    watcher_.reset();
    if (server_) server_->Stop();
    server_.reset();
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One final-bench run of the scenario, reporting to the server; its record is put into the
  // share as a station writes it (a temporary name, then renamed). The record's text.
  std::string FinalRun(const std::string& scenario_name, const std::string& device_name) {
    sim::Scenario scenario = z5test::Bench::ScenarioFile(scenario_name);
    scenario.name = device_name;
    z5test::Bench bench(scenario);
    z5::FakeEnv& env = bench.env();
    env.SetCalendarTime(static_cast<int64_t>(std::time(nullptr)) - kStationClockBehind);
    const int port = server_->port();
    env.Listen("127.0.0.1", 5001,
               [port] { return std::make_unique<z5::e2e::LoopbackRelay>(port); });
    env.SetSetting("TKTEST_SERVER_PASSWORD", "C0DE");
    env.AddFile("TKTestZ5.cfg",
                "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0."
                "0\nWireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\n"
                "Ethernet_DHCP:0\n");
    sim::ImageSpec recovery;
    recovery.version = 1.01f;
    recovery.second_version = 1.01f;
    env.AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
    env.AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(1000));
    z5::StationMain(z5::kFinalProfile);
    std::vector<z5::DirEntry> entries;
    EXPECT_EQ(env.ListDirectory("runs", &entries), 0);
    EXPECT_EQ(entries.size(), 1u);
    if (entries.size() != 1) return "";
    std::string text;
    EXPECT_TRUE(env.GetFile("runs/" + entries[0].name, &text));
    std::ofstream(share_ + "/" + entries[0].name + ".tmp", std::ios::binary) << text;
    std::filesystem::rename(share_ + "/" + entries[0].name + ".tmp",
                            share_ + "/" + entries[0].name);
    return text;
  }

  std::string dir_;
  std::string share_;
  ScratchDatabase database_;
  std::unique_ptr<tktest::Database> db_;
  std::unique_ptr<tktest::Server> server_;
  std::unique_ptr<tktest::RecordWatcher> watcher_;
};

// A board that passes and one whose Ethernet never comes up (the run goes on to its report), each
// device's name holding what a report line cannot carry as it is (";", "}"): each run is one
// report, its record stored onto it, and the view counts two runs, one failure.
TEST_P(ReportedRecordTest, AReportedRunWhoseRecordArrivesIsOneRunThatKnowsHowLongItTook) {
  tktest::RunIndex index(db_.get(), {470010002, 470019999}, {0x025A35002001ULL, 0x025A35FFFFFFULL});
  const std::string passed = FinalRun("provisioned_standard", "Z5;line}1");
  const std::string failed = FinalRun("fault_ethernet_never_up", "Z5;line}2");
  ASSERT_FALSE(passed.empty());
  ASSERT_FALSE(failed.empty());
  const nlohmann::json records[] = {nlohmann::json::parse(passed), nlohmann::json::parse(failed)};
  ASSERT_EQ(records[0]["verdict"], "Passed") << passed;
  ASSERT_EQ(records[1]["verdict"], "Failed") << failed;
  ASSERT_EQ(db_->CountRows("reports"), 2) << "each run reported once by the station";
  // The view reads the station's reports before their records arrive.
  ASSERT_TRUE(index.Refresh());

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const tktest::RecordScan scan = watcher_->ScanOnce(now);
  EXPECT_EQ(scan.stored, 2);
  EXPECT_EQ(scan.skipped + scan.failed, 0);
  EXPECT_EQ(db_->CountRows("reports"), 2) << "a record of a reported run is no second run";
  EXPECT_EQ(db_->CountRows("imported_runs"), 2);
  EXPECT_EQ(db_->CountRows("run_times"), 2);

  bool ok = false;
  const std::vector<tktest::StoredReport> stored = db_->ReportsOfDevice(470012346, 10, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(stored.size(), 2u);
  std::vector<tktest::StoredMeasurement> measured = db_->MeasurementsAfter(0, 100000, &ok);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(measured.empty());
  for (const tktest::StoredMeasurement& m : measured) {
    EXPECT_TRUE(m.report == stored[0].id || m.report == stored[1].id) << m.name;
    EXPECT_EQ(m.station.rfind("127.0.0.1:", 0), 0u) << "the run's station, as its report says";
  }
  // Once per run id: the same records again change nothing.
  for (const nlohmann::json& r : records) {
    tktest::ImportedRun run;
    std::string error;
    ASSERT_TRUE(tktest::ParseRunRecord(r.dump(), &run, &error)) << error;
    EXPECT_EQ(db_->ImportRun(run, "again.json", r.dump(), now + 1),
              tktest::ImportResult::kAlreadyStored);
  }
  EXPECT_EQ(db_->CountRows("reports"), 2);
  EXPECT_EQ(db_->CountRows("measurements"), static_cast<int64_t>(measured.size()));

  ASSERT_TRUE(index.Refresh());
  const int64_t today = tktest::DayOf(now);
  tktest::OverviewFigures o = index.Overview(today - 1, today, {}, 1, today);
  const auto final_bench = static_cast<size_t>(tktest::Bench::kFinal);
  EXPECT_EQ(o.runs_in_period, 2);
  EXPECT_EQ(o.period_totals[final_bench].runs, 2);
  EXPECT_EQ(o.period_totals[final_bench].passed, 1);
  EXPECT_EQ(o.period_totals[final_bench].first_runs, 1);  // one device, its first run
  EXPECT_EQ(o.today_benches[final_bench].runs, 2);
  EXPECT_EQ(o.today_benches[final_bench].devices, 1);
  EXPECT_EQ(o.failures_in_period, 1);
  ASSERT_EQ(o.pareto.size(), 1u);
  EXPECT_EQ(o.pareto[0].row, "Ethernet test");
  EXPECT_EQ(o.pareto[0].failures, 1);
  ASSERT_EQ(o.runs.size(), 2u);
  EXPECT_EQ(o.runs_stored, 2);
  // Newest first: the failed run, then the passed one, each as long as its record says.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(o.runs[i].run.duration, records[1 - i]["duration_s"].get<int64_t>()) << i;
    EXPECT_EQ(o.runs[i].run.duration_s, records[1 - i]["duration_s"].get<int64_t>()) << i;
    EXPECT_EQ(o.runs[i].address, "127.0.0.1");
  }
  tktest::RunFilter all;
  all.from_day = today - 1;
  all.to_day = today;
  const tktest::RunList list = index.Runs(all, 0, 100);
  EXPECT_EQ(list.matching, 2);
  EXPECT_EQ(index.MatchingRuns(today - 1, today, {}).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReportedRecordTest,
                         ::testing::Values(ServerBackend::kSqlite, ServerBackend::kPostgres),
                         [](const ::testing::TestParamInfo<ServerBackend>& param) {
                           return std::string(testing_support::ServerBackendName(param.param));
                         });

}  // namespace
