#include "run/run_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "server/server_link.h"
#include "server/station_config.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "testing/fake_env.h"

namespace z5 {
namespace {

// The server's side of one connection, telling the test when the station closed it.
class ClosingWatcher : public StreamPeer {
 public:
  explicit ClosingWatcher(int* closes) : closes_(closes) {}
  bool OnReceive(const uint8_t*, size_t, std::string* reply) override {
    *reply = "200\r\n";
    return true;
  }
  void OnClientClose() override { ++*closes_; }

 private:
  int* closes_;
};

// A fresh state is a fresh run: every record as at program start.
TEST(RunStateTest, AFreshStateHoldsNothingOfAnotherRun) {
  RunState used;
  ASSERT_EQ(LoadStationConfigText(&used, "SSID:Bench\nEthernet_DHCP:1\n"), 2);
  ASSERT_NE(NewRunServerLink(&used), nullptr);
  used.NewCalConstants[0] = 1.5f;
  used.NewCalConstants[kCalRecordSlots - 1] = -2.0f;
  std::strcpy(used.CalResultText, "Cal Good");
  std::strcpy(used.AccuracyResultText, "Accuracy Good");

  const RunState fresh;
  char text[kConfigTextSize] = "untouched";
  EXPECT_EQ(GetConfigText(fresh, "SSID", text), 1);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(GetConfigText(used, "SSID", text), 0);
  EXPECT_STREQ(text, "Bench\n");
  for (const ConfigEntry& e : fresh.StationConfig) {
    EXPECT_STREQ(e.name, "");
    EXPECT_STREQ(e.text, "");
    EXPECT_EQ(e.number, 0);
  }
  EXPECT_EQ(fresh.ServerLinkOwner, nullptr);
  for (float c : fresh.NewCalConstants) EXPECT_EQ(c, 0.0f);
  EXPECT_STREQ(fresh.CalResultText, "");
  EXPECT_STREQ(fresh.AccuracyResultText, "");
}

// The run's state owns the server link: the link the rows are handed is its member, a second
// connect replaces it, and the connection is closed once (when replaced or when the state goes,
// not before), so a test's FakeEnv outlives no socket.
TEST(RunStateTest, OwnsTheServerLinkAndClosesItWhenItGoes) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  int closes = 0;
  env.Listen("127.0.0.1", 5001, [&closes] { return std::make_unique<ClosingWatcher>(&closes); });
  env.SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");
  {
    RunState run;
    TestContext ctx;
    ctx.Profile = &kCalibrationProfile;
    ctx.StationMask = kCalibrationProfile.station_mask;
    ctx.Run = &run;
    TestConnectServer(&ctx);
    ASSERT_EQ(ctx.EL, kPassed) << ctx.Msg;
    EXPECT_EQ(ctx.ServerConn, run.ServerLinkOwner.get());
    ASSERT_TRUE(ctx.ServerConn->has_socket());
    TestConnectServer(&ctx);  // a second connect: a fresh link, the first one closed
    ASSERT_EQ(ctx.EL, kPassed) << ctx.Msg;
    EXPECT_EQ(ctx.ServerConn, run.ServerLinkOwner.get());
    EXPECT_EQ(closes, 1);

    RunState moved = std::move(run);  // ownership moves with the state, nothing closes
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(moved.ServerLinkOwner.get(), ctx.ServerConn);
  }
  EXPECT_EQ(closes, 2);
}

// The sequencer hands its own state to every row, and each sequencer has its own: what one
// run loaded is not there for the next.
TEST(RunStateTest, EachSequencerHandsItsOwnStateToTheRows) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  auto first = std::make_unique<TestSequencer>(kQuickProfile);
  auto second = std::make_unique<TestSequencer>(kQuickProfile);
  ASSERT_NE(first->context().Run, nullptr);
  EXPECT_EQ(first->context().Run, &first->run_state());
  EXPECT_NE(first->context().Run, second->context().Run);

  env.AddFile(kConfigFileName, "SSID:Bench\n");
  TestContext ctx = first->context();  // a copy that points at the first run's state
  TestReadConfigFile(&ctx);
  char text[kConfigTextSize] = {};
  EXPECT_EQ(GetConfigText(first->run_state(), "SSID", text), 0);
  EXPECT_EQ(GetConfigText(second->run_state(), "SSID", text), 1);
}

}  // namespace
}  // namespace z5
