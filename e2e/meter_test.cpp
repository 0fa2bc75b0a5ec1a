// The meter driver on the machine's serial port layer against z5sim's meter, through the
// pseudo-terminal z5sim links: the source level is set through the device's registers and
// read back by the meter on every range.

#include "instruments/meter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

#include "device/registers.h"
#include "e2e/process.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

using e2e::BinPath;
using e2e::Process;
using e2e::ProcessOptions;
using e2e::ScratchDir;
using Millis = std::chrono::milliseconds;

// Holds one z5sim per test. A test calls StartSim before it opens the device or the meter, because
// the two environment variables set there lead both of them to the simulator.
class MeterProcessTest : public testing::Test {
 protected:
  void StartSim(const std::vector<std::string>& extra) {
    ASSERT_TRUE(dir_.Write("bench.json", R"({"jig": true})"));
    ProcessOptions o;
    o.path = BinPath("z5sim");
    o.args = {"--scenario",   dir_.File("bench.json"),
              "--usb",        "127.0.0.1:0",
              "--net-port",   "0",
              "--timing",     "fast",
              "--meter-link", link_};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(sim_.Start(o, &error)) << error;
    std::string line;
    const std::regex meter(R"(^z5sim meter=(/dev/pts/\d+)$)");
    // The meter line names the pseudo-terminal, such as /dev/pts/4, and the link must point to
    // that same one.
    ASSERT_TRUE(sim_.WaitForLine(meter, Millis(10000), &line)) << sim_.Stderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, meter));
    EXPECT_EQ(std::filesystem::read_symlink(link_).string(), m[1].str());
    const std::regex ready(R"(^z5sim ready usb=(127\.0\.0\.1:\d+) )");
    ASSERT_TRUE(sim_.WaitForLine(ready, Millis(10000), &line)) << sim_.Stderr();
    ASSERT_TRUE(std::regex_search(line, m, ready));
    // Set in the test's own process, since the device library and the meter driver run inside it.
    // The final 1 replaces a value that is already there.
    ASSERT_EQ(setenv("TKM_USB_ENDPOINT", m[1].str().c_str(), 1), 0);
    ASSERT_EQ(setenv("TKTEST_METER_PORT", link_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("TKM_USB_ENDPOINT");
    unsetenv("TKTEST_METER_PORT");
    // The simulator may not be running if StartSim failed, and then there is no exit status to
    // check.
    if (sim_.running()) {
      EXPECT_EQ(sim_.Terminate(), 0) << sim_.Stderr();
    }
    EXPECT_FALSE(std::filesystem::is_symlink(link_));  // z5sim removes its link
  }

  // The order matters: link_ is built from dir_, and sim_, declared last, is destroyed before the
  // directory it uses.
  ScratchDir dir_;
  const std::string link_ = dir_.File("meter");
  Process sim_;
};

TEST_F(MeterProcessTest, ReadsTheSourceLevelSetThroughTheDeviceOnEveryRange) {
  StartSim({});
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);

  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  EXPECT_STREQ(meter.IdReply(), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  struct Point {
    int range;
    float setpoint;
    // With the attenuator the meter sees a twentieth of the setpoint: 1.6 / 20 = 0.08 and 0.15 /
    // 20 = 0.0075.
    bool low_level;  // through the jig's attenuator (divide by 20)
    double expected;
  };
  const Point points[] = {
      {0, 9.5f, false, 9.5},
      {1, -0.75f, false, -0.75},
      {2, 1.6f, true, 0.08},
      {3, 0.15f, true, 0.0075},
  };
  for (const Point& p : points) {
    ASSERT_EQ(WriteRegister2005(handle, p.low_level ? 0 : 1), 0);
    ASSERT_EQ(WriteFloatRegister(handle, 30014, p.setpoint), 0);
    meter.ConfigureRange(p.range);
    GetEnv()->SleepMs(200);
    meter.SetNumSamples(3);
    GetEnv()->SleepMs(100);
    // 99 is far from each expected value, so a reading that was not filled in fails the
    // comparison.
    double readings[3] = {99, 99, 99};
    meter.StartReading();
    bool done = false;
    const uint32_t start = GetEnv()->TickMs();
    while (!done) {
      meter.CollectReadings(readings, &done);
      if (!done) GetEnv()->SleepMs(10);
    }
    EXPECT_LT(GetEnv()->TickMs() - start, 5000u) << "range " << p.range << " timed out";
    // The tolerance scales with the range: 20 µV on range 0, 2 µV on range 1 and 0.2 µV on ranges
    // 2 and 3.
    const double range_volts = p.range == 0 ? 10 : p.range == 1 ? 1 : 0.1;
    for (double r : readings) {
      EXPECT_NEAR(r, p.expected, 2e-6 * range_volts) << "range " << p.range;
    }
  }
  meter.Close();
  EXPECT_EQ(TKM_Close(handle), 0);
}

// A meter that does not answer must make Open return kMeterNotFound with an empty id.
TEST_F(MeterProcessTest, ASilentMeterIsNotFound) {
  StartSim({"--meter-fault", "silent"});
  Meter meter;
  EXPECT_EQ(meter.Open(), kMeterNotFound);
  EXPECT_STREQ(meter.IdReply(), "");
  meter.Close();
}

}  // namespace
}  // namespace z5
