// "Startup DAQ Settings", "Device Name" and "System Time" against a scripted device.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/z5_constants.h"
#include "station/profiles.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;
using testing_support::ScriptedZ5Test;

// Runs the three checks directly against a scripted device and judges them by the result in EL,
// the text in Msg and the register traffic the device recorded. A test first scripts registers,
// serial, edition or mask bits, then calls the check on the shared context. Failures are injected
// per address with FailOn, and the expected comm error is 1240 plus the scripted exception, so
// exception 2 shows as 1242. The clock tests also run on virtual time, which moves the scripted
// clock on once it has been set.
class StartupSettingsTest : public ScriptedZ5Test {};

TEST_F(StartupSettingsTest, FactorySettingsAreLeftAlone) {
  device_.SetU32(49000, 1);
  UseProfile(kCalibrationProfile);
  // The restore is permitted here, so the absent write shows that the value 1 ends the check
  // before the mask is looked at.
  ctx_.StationMask |= kMaskRestoreFactory;
  OpenDevice();
  TestStartupSettings(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Factory settings detected");
  EXPECT_TRUE(device_.WritesTo(49004).empty());
}

TEST_F(StartupSettingsTest, OtherSettingsWarnWithoutTheRestoreBit) {
  device_.SetU32(49000, 0);
  OpenDevice();
  TestStartupSettings(&ctx_);
  EXPECT_EQ(ctx_.EL, kWarning);
  EXPECT_STREQ(ctx_.Msg, "non-Factory settings detected");
  EXPECT_TRUE(device_.WritesTo(49004).empty());
}

TEST_F(StartupSettingsTest, TheRestoreBitWritesTheFactoryKeyOnce) {
  // Both 16-bit halves are 1, so a comparison of just one of the two registers would take this for
  // factory settings.
  device_.SetU32(49000, 0x00010001);  // anything but 1 is not factory
  ctx_.StationMask |= kMaskRestoreFactory;
  OpenDevice();
  TestStartupSettings(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Changed to factory settings");
  const auto writes = device_.WritesTo(49004);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].count, 2);
  EXPECT_EQ(writes[0].U32(), FactoryKey);
  // Not confirmed by a second read.
  int reads = 0;
  // Adds 1 for each recorded read of 49000; writes and other addresses add 0.
  for (const auto& i : device_.items()) reads += !i.write && i.address == 49000;
  EXPECT_EQ(reads, 1);
}

TEST_F(StartupSettingsTest, FailedReadIsACommError) {
  device_.FailOn(49000, {.exception = 2});
  OpenDevice();
  TestStartupSettings(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
}

class DeviceNameTest : public ScriptedZ5Test {
 protected:
  // Names longer than 40 bytes are cut and shorter ones are filled up with the fill byte. No
  // terminator is added, so a 40-character name reaches the check without a zero byte.
  void SetName(const std::string& name, uint8_t fill = 0) {
    uint8_t bytes[40];
    std::memset(bytes, fill, sizeof(bytes));
    std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), 40));
    device_.SetBytes(60500, bytes, 40);
  }
  // Each of the 20 registers holds two characters, the first in the high byte. The result is 40
  // characters long with its padding, so what it is compared with must be padded too.
  std::string NameOnDevice() {
    std::string out;
    for (int r = 0; r < 20; ++r) {
      out += static_cast<char>(device_.U16(60500 + r) >> 8);
      out += static_cast<char>(device_.U16(60500 + r) & 0xFF);
    }
    return out;
  }
};

// The last case works because the check subtracts '0' from each character without testing for
// digits: "23:5" gives 2000 + 300 + 10 * 10 + 5 = 2405, the last four digits of its serial.
TEST_F(DeviceNameTest, MatchingNamesAreKept) {
  const struct {
    const char* name;
    uint64_t serial;
  } cases[] = {
      {"My_Z5_2345", 470012345},
      {"Bench_2345", 470012345},  // only positions 6 to 9 are compared
      {"My_Z5_0007", 470010007},
      // The four characters are weighed as they stand, digits or not: ':' counts as ten.
      {"Line__23:5", 470012405},
  };
  OpenDevice();
  for (const auto& c : cases) {
    SetName(c.name);
    ctx_.DeviceSerial = c.serial;
    TestDeviceName(&ctx_);
    EXPECT_EQ(ctx_.EL, kPassed);
    EXPECT_EQ(std::string(ctx_.Msg), std::string("Name: ") + c.name);
  }
  // Checked after the loop, so one stray write in any of the cases fails the test.
  EXPECT_TRUE(device_.WritesTo(60500).empty());
}

// All 40 bytes are text, so the check has to supply the terminating zero itself; its buffer has a
// 41st byte for it.
TEST_F(DeviceNameTest, AFortyCharacterNameIsShownWhole) {
  const std::string name = "Line3_2345_abcdefghijklmnopqrstuvwxyz0123";
  ASSERT_EQ(name.size(), 41u);
  SetName(name.substr(0, 40));
  ctx_.DeviceSerial = 470012345;
  OpenDevice();
  TestDeviceName(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_EQ(std::string(ctx_.Msg), "Name: " + name.substr(0, 40));
}

// The first two cases are rejected by their first byte, 0xFF or 0, whatever the digits say. "Z5"
// passes that test, but its positions 6 to 9 are zero bytes, each weighed as -48, which makes
// -53328 and not the serial's 0.
TEST_F(DeviceNameTest, OtherNamesAreRewrittenToTheDefault) {
  const struct {
    std::string name;
    uint8_t fill;
    uint64_t serial;
    const char* written;
  } cases[] = {
      {"", 0xFF, 470010007, "My_Z5_0007"},            // blank
      {"", 0x00, 470012345, "My_Z5_2345"},            // empty
      {"My_Z5_2346", 0x00, 470012345, "My_Z5_2345"},  // another device's name
      {"Z5", 0x00, 0, "My_Z5_0000"},                  // no serial yet
  };
  OpenDevice();
  for (const auto& c : cases) {
    SetName(c.name, c.fill);
    ctx_.DeviceSerial = c.serial;
    // The device keeps its record of writes through the whole loop, so each case is measured as
    // one write more than before.
    const size_t writes_before = device_.WritesTo(60500).size();
    TestDeviceName(&ctx_);
    EXPECT_EQ(ctx_.EL, kPassed);
    EXPECT_EQ(std::string(ctx_.Msg), std::string("Name: ") + c.written);
    const auto writes = device_.WritesTo(60500);
    ASSERT_EQ(writes.size(), writes_before + 1);
    // All 20 registers are written even for a ten-character name, so nothing of a longer old name
    // is left behind it.
    EXPECT_EQ(writes.back().count, 20);
    std::string expected(c.written);
    expected.resize(40, '\0');  // padded with zero bytes up to 40
    EXPECT_EQ(std::string(writes.back().data.begin(), writes.back().data.end()), expected);
    EXPECT_EQ(NameOnDevice(), expected);
  }
}

// The blank name is needed for the first half: a matching name would end the check before the
// write that is scripted to fail. The error text also replaces the "Name: " message already begun.
TEST_F(DeviceNameTest, FailedReadOrWriteIsACommError) {
  SetName("", 0xFF);
  ctx_.DeviceSerial = 470010007;
  OpenDevice();
  device_.FailOn(60500, {.exception = 3}, /*nth=*/2);  // the write
  TestDeviceName(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1243)");

  device_.FailOn(60500, {.exception = 2});
  TestDeviceName(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");
}

class SystemTimeTest : public ScriptedZ5Test {
 protected:
  SystemTimeTest() {
    env_.SetCalendarTime(kStationClock);
    // The device's clock takes the value written to 61504 and runs on with the virtual time.
    device_.write_hook = [this](const ScriptedZ5::Item& item) {
      if (item.write && item.address == 61504) {
        set_value_ = item.U32();
        set_at_ms_ = env_.NowMs();
        clock_set_ = true;
      }
    };
  }
  // Until the check has written 61504 the register keeps its scripted value. Afterwards it is the
  // written value plus the whole seconds of virtual time passed since, so 2000 ms add 2.
  void Tick() {
    if (clock_set_) {
      device_.SetU32(61500, set_value_ + static_cast<uint32_t>((env_.NowMs() - set_at_ms_) / 1000));
    }
  }
  static constexpr int64_t kStationClock = 1767225600;
  uint32_t set_value_ = 0;
  uint64_t set_at_ms_ = 0;
  bool clock_set_ = false;
};

TEST_F(SystemTimeTest, StandardEditionHasNoClock) {
  UseProfile(kCalibrationProfile);  // would set it on a Pro
  ctx_.ProEdition = 0;
  OpenDevice();
  TestSystemTime(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "RTC not present; Pro only");
  EXPECT_TRUE(device_.WritesTo(61504).empty());
}

// The difference is device minus station, so a clock that is 75 seconds slow shows as -75.
TEST_F(SystemTimeTest, WithoutTheClockBitTheDifferenceIsShown) {
  device_.SetU32(61500, static_cast<uint32_t>(kStationClock - 75));
  ctx_.ProEdition = 1;
  OpenDevice();
  TestSystemTime(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Z5: 1767225525, delta: -75");
  EXPECT_TRUE(device_.WritesTo(61504).empty());
}

TEST_F(SystemTimeTest, CalibrationBenchSetsTheClockAndShowsTheReadBack) {
  device_.SetU32(61500, static_cast<uint32_t>(kStationClock + 12));
  UseProfile(kCalibrationProfile);
  ctx_.ProEdition = 1;
  OpenDevice();
  const uint64_t start_ms = env_.NowMs();
  // The clock register moves only when this hook runs during a sleep; without it the read-back
  // would still show the old 1767225612.
  env_.SetSleepHook([this](uint64_t) { Tick(); });
  TestSystemTime(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  const auto writes = device_.WritesTo(61504);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].U32(), static_cast<uint32_t>(kStationClock));
  EXPECT_GE(env_.NowMs() - start_ms, 2000u);
  // The delta is the one measured before setting, 12 seconds fast. The read-back is the station's
  // 1767225600 plus the two seconds the check waits.
  EXPECT_STREQ(ctx_.Msg, "delta: 12 . Set to: 1767225602");
}

TEST_F(SystemTimeTest, FailedReadsAreCommErrors) {
  ctx_.ProEdition = 1;
  OpenDevice();
  device_.FailOn(61500, {.exception = 2}, /*nth=*/1);
  TestSystemTime(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1242)");

  // The second run needs the bit that lets the check set the clock, otherwise it would end after
  // its first read and never reach the failing one.
  UseProfile(kCalibrationProfile);
  device_.FailOn(61500, {.exception = 4}, /*nth=*/2);  // the read after setting the clock
  TestSystemTime(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Comm Error: (1244)");
  // The single write belongs to the second run: the first one failed on its opening read, before
  // anything could be set.
  EXPECT_EQ(device_.WritesTo(61504).size(), 1u);
}

}  // namespace
}  // namespace z5
