// A library handle outlives a restart of its device: the station keeps using the same handle
// after "Reset" and after an upgrade restarts the device.

#include <gtest/gtest.h>

#include "device/registers.h"
#include "testing/bench.h"
#include "tkm/tkm.h"

namespace {

TEST(DeviceRestart, TheSameHandleReachesTheDeviceAgainAfterItRestarted) {
  z5test::Bench bench;
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  float product = 0;
  ASSERT_EQ(z5::ReadFloatRegister(handle, 60000, &product), 0);

  bench.device().Restart(2000);
  const uint64_t restarted_at = bench.env().NowMs();
  ASSERT_EQ(z5::ReadFloatRegister(handle, 60000, &product), 0);
  EXPECT_FLOAT_EQ(product, 7.0f);
  // The exchange waited for the device to come back, not longer than the reconnect bound.
  EXPECT_GE(bench.env().NowMs() - restarted_at, 2000u);
  EXPECT_LE(bench.env().NowMs() - restarted_at, 8000u);
}

TEST(DeviceRestart, AWriteIsNotLostWhenTheDeviceRestartedBeforeIt) {
  z5test::Bench bench;
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  bench.device().Restart(1000);
  ASSERT_EQ(z5::WriteU16Register(handle, 2005, 1), 0);
  EXPECT_EQ(bench.Reg(2005), 1);
}

}  // namespace
