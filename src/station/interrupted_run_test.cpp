// Interrupted runs on the in-process benches: an interrupt (Ctrl-C, SIGTERM) raised in the middle
// of each long row stops the run there within a bounded time, leaves a run record with the
// verdict "Aborted" in which the row and the rows after it are aborted, tells the operator and
// the log, ends with the exit status of an interrupted run and leaves every record page of the
// device's flash written whole.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "calibration/cal_constants.h"
#include "core/test_status.h"
#include "device/z5_constants.h"
#include "sim/firmware_image_writer.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"
#include "tkm/log.h"

namespace z5 {
namespace {

using Json = nlohmann::json;
using z5test::Bench;

constexpr uint32_t kInterruptNewSerial = 0x1c03c892;  // 470010002

// The pages the station writes whole (UpdateFlashPage): identity, calibration record,
// manufacturing record, calibration log.
constexpr uint32_t kWholeWritePages[] = {IdentityPageAddress, kCalRecordAddress,
                                         ManufacturingPageAddress, CalibrationLogPageAddress};

// The files and the test server a station finds on the bench.
void PrepareInterruptBench(Bench* bench, std::shared_ptr<ServerScript> server) {
  FakeEnv& env = bench->env();
  ServeScript(&env, "127.0.0.1", 5001, std::move(server));
  env.SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
  env.AddFile("TKTestZ5.cfg",
              "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:127.0.0.3\nWireless_SubNet:255.0.0.0\n"
              "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\n"
              "Ethernet_DHCP:0\n");
  sim::ImageSpec recovery;
  recovery.version = 1.01f;
  recovery.second_version = 1.01f;
  env.AddFile("Z5recovery_10100.bin", sim::BuildImageFile(recovery));
  env.AddFile("PackedWebPages.bin", sim::BuildWebPagesFile(40000));
}

std::shared_ptr<ServerScript> InterruptProvisioningServer() {
  auto server = std::make_shared<ServerScript>();
  server->replies = {"200\r\n", "200 0x1c03c892\r\n", "200 0x025a35002001\r\n", "200\r\n",
                     "200\r\n"};
  return server;
}

Json OnlyAbortedRecord(Bench& bench) {
  std::vector<DirEntry> entries;
  EXPECT_EQ(bench.env().ListDirectory("runs", &entries), 0);
  EXPECT_EQ(entries.size(), 1u);
  if (entries.size() != 1) return Json();
  std::string text;
  EXPECT_TRUE(bench.env().GetFile("runs/" + entries[0].name, &text));
  return Json::parse(text);
}

// Whether the last results table printed shows the row Running.
bool LastTableShowsRunning(const std::string& console, const std::string& name) {
  const size_t head = console.rfind("-TEST-");
  if (head == std::string::npos) return false;
  std::string line = " " + name;
  if (line.size() < 29) line.resize(29, ' ');
  return console.find(line + "Running", head) != std::string::npos;
}

struct InterruptCase {
  const char* bench;     // cal, final, short
  const char* scenario;  // sim/scenarios/ name
  const char* row;       // the row during which the interrupt comes
  int after_steps;       // device exchanges and sleeps of the row before it comes
  int max_steps_after;   // the row must notice it within this many more
  bool row_finishes;     // a row that cannot stop half-way (it writes what the server gave)
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.bench << " " << c.row; }

class InterruptedRunTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptedRunTest, StopsWithinBoundsAndLeavesAnAbortedRecordAndWholePages) {
  const InterruptCase& c = GetParam();
  Bench bench(Bench::ScenarioFile(c.scenario));
  auto server = InterruptProvisioningServer();
  PrepareInterruptBench(&bench, server);
  FakeEnv& env = bench.env();
  tkm::ResetLog();

  uint64_t bytes_before[4];
  for (int p = 0; p < 4; ++p)
    bytes_before[p] = bench.device().flash().programmed_bytes(kWholeWritePages[p]);

  int steps = 0;
  int steps_after = 0;
  bool raised = false;
  uint64_t raised_at_ms = 0;
  auto step = [&] {
    if (raised) {
      ++steps_after;
      return;
    }
    if (!LastTableShowsRunning(env.ConsoleOutput(), c.row) || ++steps < c.after_steps) return;
    env.RaiseInterrupt(kInterruptByOperator);
    raised = true;
    raised_at_ms = env.NowMs();
  };
  env.SetSendHook(step);
  env.SetSleepHook([&](uint64_t) { step(); });

  StationProfile profile = std::string(c.bench) == "cal"     ? kCalibrationProfile
                           : std::string(c.bench) == "final" ? kFinalProfile
                                                             : kQuickProfile;
  if (std::string(c.bench) == "short") profile.station_mask = 0x400;
  const int status = StationMain(profile);
  env.SetSendHook(nullptr);
  env.SetSleepHook(nullptr);

  ASSERT_TRUE(raised) << "the row never ran: "
                      << env.ConsoleOutput().substr(env.ConsoleOutput().rfind("Overall"));
  EXPECT_EQ(status, kExitInterrupted);
  EXPECT_LE(steps_after, c.max_steps_after) << "noticed late";
  EXPECT_LE(env.NowMs() - raised_at_ms, 3000u) << "noticed late";

  const Json record = OnlyAbortedRecord(bench);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["verdict"], "Aborted");
  EXPECT_EQ(record["overall_result"], "** Failed **");
  const Json& rows = record["rows"];
  size_t at = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]["name"] == c.row) at = i;
  }
  ASSERT_LT(at, rows.size());
  const size_t first_aborted = c.row_finishes ? at + 1 : at;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string status_text = rows[i]["status"];
    if (i < first_aborted) {
      EXPECT_NE(status_text, "Aborted") << rows[i]["name"];
    } else if (status_text != "Skipped") {
      EXPECT_EQ(status_text, "Aborted") << rows[i]["name"];
      EXPECT_EQ(rows[i]["status_code"], 7);
      EXPECT_EQ(rows[i]["message"], "Aborted");
      EXPECT_NE(rows[i]["explanation"].get<std::string>().find("the run was interrupted (Ctrl-C)"),
                std::string::npos)
          << rows[i]["explanation"];
      // The row that was stopped ran for a while; the rows after it never started.
      EXPECT_EQ(rows[i]["start_ms"].is_null(), i != at) << rows[i]["name"];
    }
  }
  if (c.row_finishes) {
    EXPECT_EQ(rows[at]["status"], "Passed") << rows[at]["message"];
  }

  // The operator: the last table shows the aborted rows as not run, then says what happened,
  // where the record is and what to do; there is no Enter prompt.
  const std::string& console = env.ConsoleOutput();
  const size_t tail = console.rfind("-TEST-");
  ASSERT_NE(tail, std::string::npos);
  const std::string last = console.substr(tail);
  std::string aborted_line = " " + rows[first_aborted]["name"].get<std::string>();
  aborted_line.resize(std::max<size_t>(aborted_line.size(), 29), ' ');
  EXPECT_NE(last.find(aborted_line + "-           Aborted\r\n"), std::string::npos) << last;
  EXPECT_NE(last.find(std::string("Run aborted by Ctrl-C during \"") +
                      rows[first_aborted]["name"].get<std::string>() + "\""),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("Run record: runs/"), std::string::npos) << last;
  EXPECT_NE(last.find("Power-cycle the Z5"), std::string::npos);
  EXPECT_EQ(console.find("Press Enter key to contine"), std::string::npos);
  std::string log;
  ASSERT_TRUE(env.GetFile(tkm::kLogFileName, &log));
  EXPECT_NE(log.find("run aborted by Ctrl-C"), std::string::npos) << log;
  EXPECT_FALSE(env.watching_interrupts());
  EXPECT_EQ(env.interrupts_handled(), 1);

  // The device: every record page written during the run was written whole.
  for (int p = 0; p < 4; ++p) {
    const uint64_t written =
        bench.device().flash().programmed_bytes(kWholeWritePages[p]) - bytes_before[p];
    EXPECT_EQ(written % 4096, 0u) << std::hex << kWholeWritePages[p];
  }
  // The provisioning the server answered reached the device whole, and the record says so.
  if (std::string(c.bench) == "cal" && record["device"]["serial"] == kInterruptNewSerial) {
    const std::string id = bench.ReadFlash(IdentityPageAddress, 0x1C);
    EXPECT_EQ(static_cast<uint8_t>(id[8]) | static_cast<uint8_t>(id[9]) << 8 |
                  static_cast<uint8_t>(id[10]) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(id[11])) << 24,
              kInterruptNewSerial);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LongRows, InterruptedRunTest,
    testing::Values(
        InterruptCase{"cal", "new_board", "Calibrate", 300, 4, false},
        InterruptCase{"cal", "new_board", "Test AIn Accuracy", 40, 4, false},
        InterruptCase{"cal", "new_board", "AIn Noise (16b counts)", 100, 2, false},
        InterruptCase{"cal", "new_board", "DIO Jig Test", 3, 1, false},
        InterruptCase{"cal", "new_board", "Load Recovery Image", 20, 130, false},
        InterruptCase{"cal", "new_board", "Serial Number", 2, 300, true},
        InterruptCase{"cal", "new_board", "Ethernet MAC", 1, 300, true},
        InterruptCase{"final", "provisioned_standard", "DIO Short Test", 5, 2, false},
        InterruptCase{"final", "provisioned_standard", "Load web pages", 200, 130, false},
        InterruptCase{"cal", "calibration_pro", "WiFi Test", 5, 3, false},
        InterruptCase{"short", "provisioned_standard", "Test DIO Operation", 500, 200, false}));

// An interrupt that comes while "Calibrate" writes its record waits for the whole page: the row
// ends as it would have, and the run stops before the next row.
TEST(InterruptedRunFlashTest, AnInterruptDuringTheRecordWriteWaitsForTheWholePage) {
  Bench bench(Bench::ScenarioFile("new_board"));
  PrepareInterruptBench(&bench, InterruptProvisioningServer());
  FakeEnv& env = bench.env();
  const sim::FlashModel& flash = bench.device().flash();
  const int programs_before = flash.program_count(kCalRecordAddress);
  bool raised = false;
  env.SetSendHook([&] {
    if (!raised && flash.program_count(kCalRecordAddress) > programs_before) {
      env.RaiseInterrupt(kInterruptToEnd);  // after the first chunk of the page
      raised = true;
    }
  });
  EXPECT_EQ(StationMain(kCalibrationProfile), kExitTerminated);
  env.SetSendHook(nullptr);
  ASSERT_TRUE(raised);

  EXPECT_EQ(flash.programmed_bytes(kCalRecordAddress) % 4096, 0u);
  float constants[kCalRecordSlots] = {};
  const std::string page = bench.ReadFlash(kCalRecordAddress, kCalRecordSize);
  DecodeCalRecord(reinterpret_cast<const uint8_t*>(page.data()), constants);
  EXPECT_EQ(FirstFailingCalConstant(constants, false), -1);

  const Json record = OnlyAbortedRecord(bench);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["verdict"], "Aborted");
  bool seen = false;
  for (const Json& row : record["rows"]) {
    if (row["name"] == "Calibrate") {
      EXPECT_EQ(row["status"], "Passed");
      EXPECT_EQ(row["message"], "Cal Constants Written");
      seen = true;
    } else if (seen) {
      EXPECT_EQ(row["status"], "Aborted") << row["name"];
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_NE(env.ConsoleOutput().find("Run aborted by a request to end during \"Reset\""),
            std::string::npos);
}

}  // namespace
}  // namespace z5
