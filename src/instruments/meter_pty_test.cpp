// The meter driver on the machine's own serial ports, through a real pseudo-terminal, against
// the simulated meter served on its own thread (real time, fast meter timing).

#include "sim/meter_pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "instruments/meter.h"

namespace z5 {
namespace {

class MeterOnPtyTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::MeterScenario scenario;
    scenario.fast = true;
    model_ = std::make_unique<sim::MeterModel>(scenario, [this] { return volts_.load(); });
    std::string error;
    pty_ = sim::MeterPty::Create(model_.get(), "", &error);
    ASSERT_NE(pty_, nullptr) << error;
    thread_ = std::thread([this] { pty_->Serve(stop_); });
    ASSERT_EQ(setenv("TKTEST_METER_PORT", pty_->path().c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("TKTEST_METER_PORT");
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<double> volts_{0};
  std::unique_ptr<sim::MeterModel> model_;
  std::unique_ptr<sim::MeterPty> pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MeterOnPtyTest, OpensConfiguresAndCollects) {
  ASSERT_EQ(GetEnv(), DefaultEnv());
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  EXPECT_STREQ(meter.IdReply(), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");

  // A second port on the same line is refused while the meter holds it.
  Serial second(SerialPortSettings);
  EXPECT_FALSE(second.IsOpen());

  const double levels[2] = {4.5, -0.45};
  for (int range = 0; range < 2; ++range) {
    volts_ = levels[range];
    meter.ConfigureRange(range);
    GetEnv()->SleepMs(200);
    meter.SetNumSamples(3);
    GetEnv()->SleepMs(100);
    double readings[3] = {99, 99, 99};
    meter.StartReading();
    bool done = false;
    const uint32_t start = GetEnv()->TickMs();
    while (!done) {
      meter.CollectReadings(readings, &done);
      if (!done) GetEnv()->SleepMs(10);
      ASSERT_LT(GetEnv()->TickMs() - start, 22000u);
    }
    for (double r : readings) EXPECT_NEAR(r, levels[range], 1e-4) << "range " << range;
  }
  meter.Close();
}

}  // namespace
}  // namespace z5
