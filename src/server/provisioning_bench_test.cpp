// A new board provisioned on the simulated bench: the records the rows write are the ones the
// device reports after its restart, and a board written but not yet restarted is caught.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/context.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "server/server_link.h"
#include "station/profiles.h"
#include "testing/bench.h"
#include "testing/scripted_server_peer.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

TEST(ProvisioningBenchTest, NewBoardGetsItsSerialAndMacAndReportsThemAfterARestart) {
  z5test::Bench bench(std::string(R"({"serial": null, "mac": null})"));
  auto script = std::make_shared<ServerScript>();
  script->replies = {"200\r\n", "200 0x1c03c892\r\n", "200 0x025a35002001\r\n"};
  ServeScript(&bench.env(), "127.0.0.1", 5001, script);
  bench.env().SetSetting("TKTEST_SERVER_PASSWORD", "5A5A");

  TestContext ctx;
  ctx.Run = &bench.run();
  ctx.Profile = &kCalibrationProfile;
  ctx.StationMask = kCalibrationProfile.station_mask;
  TestConnectServer(&ctx);
  ASSERT_EQ(ctx.EL, kPassed) << ctx.Msg;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &ctx.DeviceHandle), 0);

  TestSerialNumber(&ctx);
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "New Serial: 470010002");
  EXPECT_EQ(ctx.DeviceSerial, 470010002u);
  TestEthernetMac(&ctx);
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "MAC Written: 02.5A.35.00.20.01");
  EXPECT_EQ(bench.ReadFlash(0x3C3000, 12),
            std::string("\x31\x52\x4E\x53\0\0\0\0\x92\xC8\x03\x1C", 12));
  EXPECT_EQ(bench.ReadFlash(0x3C3014, 8), std::string("\0\0\x02\x5A\x35\x00\x20\x01", 8));

  // Tested again before a power cycle: the device still reports the default serial.
  TestSerialNumber(&ctx);
  EXPECT_EQ(ctx.EL, kFatal);
  EXPECT_STREQ(ctx.Msg, "Power cycle the Z5 and try again.");

  bench.device().Restart(bench.device().RestartMs(2000));
  bench.env().SleepMs(5000);
  ASSERT_FALSE(bench.device().restarting());
  // The next run opens the device afresh.
  TKM_Close(ctx.DeviceHandle);
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &ctx.DeviceHandle), 0);
  TestSerialNumber(&ctx);
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "Serial Number: 470010002");
  TestEthernetMac(&ctx);
  EXPECT_EQ(ctx.EL, kPassed);
  EXPECT_STREQ(ctx.Msg, "MAC: 02.5A.35.00.20.01");
  EXPECT_EQ(script->requests.size(), 3u);  // login, serial, mac: nothing asked twice
}

}  // namespace
}  // namespace z5
