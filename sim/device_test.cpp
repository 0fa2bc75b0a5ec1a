/*
 * Drives the simulated device through register items on a clock that moves only when a test adds
 * to now_. The fixture's helpers turn 32-bit values and flash operations into items and pass the
 * device's exception code back unchanged. A restart ends lazily, so after moving the clock a test
 * has to make a call that ticks the device, such as Reachable or restarting, before it looks at
 * reported_serial, Reg or U32, which show the register store as it stands. Tests that need another
 * scenario replace the default device through Make.
 */
#include "sim/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/z5_constants.h"
#include "sim/cal_record.h"

namespace sim {
namespace {

// A device on a hand-driven clock, used through its item interface.
class DeviceTest : public ::testing::Test {
 protected:
  // Replaces the device but leaves now_ alone. The last argument is 2026-01-01 00:00:00 UTC, the
  // calendar time at which the clock reads 0.
  void Make(const Scenario& scenario = Scenario()) {
    device_ = std::make_unique<Z5Device>(
        scenario, [this] { return now_; }, 1767225600);
  }
  void SetUp() override { Make(); }

  int Write32(uint16_t address, uint32_t v) {
    // Most significant byte first: 0x12345678 goes out as 12 34 56 78, so the register at address
    // gets 0x1234 and the next one 0x5678.
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return device_->WriteItem(Interface::kUsb, address, 2, b);
  }
  int Read32(uint16_t address, uint32_t* v) {
    uint8_t b[4];
    const int rc = device_->ReadItem(Interface::kUsb, address, 2, b);
    *v = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    return rc;
  }
  // The flash window as the station uses it.
  int ReadChunk(uint32_t key, uint32_t address, std::string* out) {
    // The key and the read pointer are latched by separate writes before the data is read. The
    // first refusal is returned, and out changes only when all three steps succeed.
    if (int rc = Write32(61800, key)) return rc;
    if (int rc = Write32(61810, address)) return rc;
    uint8_t b[32];
    const int rc = device_->ReadItem(Interface::kUsb, 61812, 16, b);
    if (rc == 0) out->assign(reinterpret_cast<char*>(b), 32);
    return rc;
  }
  int WriteChunk(uint32_t key, uint32_t address, const std::string& data) {
    if (int rc = Write32(61800, key)) return rc;
    // Address and data travel in one item: 2 data bytes make a 6-byte frame, a count of 3. The
    // data length has to be even, because the count is in whole registers.
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
      frame[static_cast<size_t>(i)] = static_cast<char>(address >> (24 - 8 * i));
    frame += data;
    return device_->WriteItem(Interface::kUsb, 61830, static_cast<uint16_t>(frame.size() / 2),
                              reinterpret_cast<const uint8_t*>(frame.data()));
  }
  int Erase(uint32_t key, uint32_t page) {
    if (int rc = Write32(61800, key)) return rc;
    // Writing the page's start address is itself the erase command, so the key has to be latched
    // before it.
    return Write32(61820, page);
  }

  uint64_t now_ = 0;
  std::unique_ptr<Z5Device> device_;
};

constexpr uint32_t kIdKey = z5::kIdentityRegion.key;
constexpr uint32_t kId = z5::IdentityPageAddress;

// The second write lands on a page that was not erased: 0F AND 3C gives 0C, and F0 AND 3C gives
// 30. The two bytes after them were never written and still read FF.
TEST_F(DeviceTest, FlashWritesOnlyClearBitsAndEraseSetsAllOnes) {
  ASSERT_EQ(WriteChunk(kIdKey, kId, std::string("\x0F\xF0", 2)), 0);
  ASSERT_EQ(WriteChunk(kIdKey, kId, std::string("\x3C\x3C", 2)), 0);
  std::string got;
  ASSERT_EQ(ReadChunk(kIdKey, kId, &got), 0);
  EXPECT_EQ(got.substr(0, 4), std::string("\x0C\x30\xFF\xFF", 4));  // AND of both writes
  ASSERT_EQ(Erase(kIdKey, kId), 0);
  ASSERT_EQ(ReadChunk(kIdKey, kId, &got), 0);
  EXPECT_EQ(got, std::string(32, '\xFF'));
  EXPECT_EQ(device_->flash().erase_count(kId), 1);
}

TEST_F(DeviceTest, EveryFlashOperationNeedsTheKeyOfTheRegionItTouches) {
  struct Case {
    const char* what;
    uint32_t key;
    uint32_t address;
  };
  const Case cases[] = {
      {"calibration key on identity page", z5::CalRecordKey, kId},
      {"identity key on calibration page", kIdKey, z5::CalibrationPageAddress},
      {"no key", 0, kId},
      {"address outside every region", kIdKey, 0x300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    EXPECT_EQ(ReadChunk(c.key, c.address, &got), kIllegalValue);
    EXPECT_EQ(WriteChunk(c.key, c.address, std::string(2, '\0')), kIllegalValue);
    EXPECT_EQ(Erase(c.key, c.address), kIllegalValue);
  }
  // Checked before the loop below, whose erases succeed and would raise the count. Zero here shows
  // that a refused operation did not touch the flash at all.
  EXPECT_EQ(device_->flash().total_erases(), 0);
  EXPECT_EQ(device_->flash().total_programs(), 0);
  // Every region opens with its own key.
  for (const z5::FlashRegion& r : z5::kAllFlashRegions) {
    std::string got;
    EXPECT_EQ(ReadChunk(r.key, r.start, &got), 0) << std::hex << r.start;
    // The region's end is inclusive, so this is the start of its last page: an end of 0x3FFF gives
    // 0x4000 - 0x1000 = 0x3000.
    EXPECT_EQ(Erase(r.key, r.end + 1 - 4096), 0) << std::hex << r.start;
  }
}

TEST_F(DeviceTest, WindowRegistersReadBackAndRefuseMalformedOperations) {
  uint32_t v = 0;
  // The latch takes any value; a key is judged only when an operation uses it.
  ASSERT_EQ(Write32(61800, 0x12345678), 0);
  ASSERT_EQ(Write32(61810, 0x3C3020), 0);
  ASSERT_EQ(Read32(61800, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  ASSERT_EQ(Read32(61810, &v), 0);
  EXPECT_EQ(v, 0x3C3020u);
  EXPECT_EQ(Erase(kIdKey, kId + 16), kIllegalValue);                           // not a page start
  // 0x400000 is 4 MB, the first address past the flash. It is refused as an address, while a key
  // or page start that does not fit is refused as a value.
  EXPECT_EQ(Erase(kIdKey, 0x400000), kIllegalAddress);                         // beyond the flash
  EXPECT_EQ(WriteChunk(kIdKey, kId, std::string(34, '\0')), kIllegalAddress);  // 34 > 32 bytes
  // A chunk that runs from the identity page into the calibration page needs two keys.
  EXPECT_EQ(WriteChunk(kIdKey, z5::CalibrationPageAddress - 2, std::string(4, '\0')),
            kIllegalValue);
  // The read pointer does not move by itself: the same 32 bytes come back.
  ASSERT_EQ(WriteChunk(kIdKey, kId, "ab"), 0);
  std::string first, second;
  ASSERT_EQ(ReadChunk(kIdKey, kId, &first), 0);
  uint8_t b[32];
  // Reads the data registers directly, without ReadChunk, which would set the pointer again and
  // hide any movement.
  ASSERT_EQ(device_->ReadItem(Interface::kUsb, 61812, 16, b), 0);
  second.assign(reinterpret_cast<char*>(b), 32);
  EXPECT_EQ(first, second);
}

TEST_F(DeviceTest, FailingPageRefusesEraseAndWriteButReads) {
  Scenario s;
  s.flash_fail_pages = {kId};
  Make(s);
  EXPECT_EQ(Erase(kIdKey, kId), kDeviceFailure);
  // The failing page is listed by its start address, and an offset of 8 still falls inside it.
  EXPECT_EQ(WriteChunk(kIdKey, kId + 8, std::string(4, '\0')), kDeviceFailure);
  std::string got;
  EXPECT_EQ(ReadChunk(kIdKey, kId, &got), 0);
  EXPECT_EQ(Erase(kIdKey, kId + 4096), kIllegalValue);  // the next page is another region
  // Its own key opens the neighbouring page, so the failure stays confined to the listed one.
  EXPECT_EQ(Erase(z5::CalRecordKey, z5::CalibrationPageAddress), 0);
}

TEST_F(DeviceTest, NewBoardReportsDefaultsAndIdentityFromFlashOnlyAfterRestart) {
  EXPECT_EQ(device_->reported_serial(), 470010000u);
  EXPECT_EQ(device_->reported_mac(), z5::DefaultMac);
  // The station writes the serial record (little-endian marker, 0, serial) and a MAC record.
  const std::string serial_record("\x31\x52\x4E\x53\0\0\0\0\x39\x30\x03\x1C", 12);  // 0x1C033039
  ASSERT_EQ(WriteChunk(kIdKey, kId, serial_record), 0);
  // Unlike the serial, the MAC is stored most significant byte first, after two zero bytes that
  // fill it up to 8.
  ASSERT_EQ(WriteChunk(kIdKey, kId + 0x14, std::string("\0\0\x02\x5A\x35\x00\x20\x07", 8)), 0);
  EXPECT_EQ(device_->reported_serial(), 470010000u) << "reported before the restart";

  ASSERT_EQ(Write32(61994, 0), 0);  // soft reset
  EXPECT_FALSE(device_->Reachable(Interface::kUsb));
  // The soft reset takes 3000 ms: at 2999 the device is still away, and one more millisecond
  // brings it back.
  now_ += 2999;
  EXPECT_TRUE(device_->restarting());
  now_ += 1;
  // This call also performs the boot. reported_serial below only reads the register store, so
  // without a ticking call first it would still show the old serial.
  EXPECT_TRUE(device_->Reachable(Interface::kUsb));
  EXPECT_EQ(device_->reported_serial(), 0x1C033039u);
  EXPECT_EQ(device_->reported_mac(), 0x025A35002007u);
  uint32_t v = 0;
  ASSERT_EQ(Read32(61800, &v), 0);
  EXPECT_EQ(v, 0u) << "the key latch is cleared by the restart";
}

TEST_F(DeviceTest, SettingsOutliveARestartAndVolatileRegistersReturnToPowerUp) {
  Scenario s;
  s.edition = 1;
  // Starts with the factory setting off, so that the 1 read from 49000 after the restart can only
  // come from the key written below.
  s.startup_factory = false;
  Make(s);
  std::string name("Bench_0042");
  name.resize(40, '\0');
  ASSERT_EQ(
      device_->WriteItem(Interface::kUsb, 60500, 20, reinterpret_cast<const uint8_t*>(name.data())),
      0);
  ASSERT_EQ(Write32(61504, 1800000000), 0);
  ASSERT_EQ(Write32(49004, z5::FactoryKey), 0);
  const uint8_t one[2] = {0, 1};
  ASSERT_EQ(device_->WriteItem(Interface::kUsb, 48005, 1, one), 0);
  ASSERT_EQ(Write32(30014, 0x40800000), 0);  // 4.0

  ASSERT_EQ(Write32(61994, 0), 0);
  now_ += 3000;
  ASSERT_TRUE(device_->Reachable(Interface::kUsb));

  uint8_t read[40];
  ASSERT_EQ(device_->ReadItem(Interface::kUsb, 60500, 20, read), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(read), 40), name);
  uint32_t v = 0;
  ASSERT_EQ(Read32(61500, &v), 0);
  // The clock was set to 1800000000 at time 0 and 3000 ms have passed, which gives 1800000003.
  EXPECT_EQ(v, 1800000003u) << "the clock ran on through the restart";
  ASSERT_EQ(Read32(49000, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(device_->Reg(48005), 0);
  EXPECT_EQ(device_->U32(30014), 0u);
  EXPECT_EQ(device_->Reg(48003), 1) << "Ethernet powered at start";
}

// A power cycle on demand (z5sim's SIGUSR1): the device is off for its power-up time, then
// reports the identity its flash holds; volatile registers start afresh, the flash and the
// settings it keeps stay; open connections belong to the old epoch.
TEST_F(DeviceTest, PowerCycleBootsFromFlashAfterItsOffTimeAndKeepsSettings) {
  const std::string serial_record("\x31\x52\x4E\x53\0\0\0\0\x39\x30\x03\x1C", 12);
  ASSERT_EQ(WriteChunk(kIdKey, kId, serial_record), 0);
  std::string name("Bench_0007");
  name.resize(40, '\0');
  ASSERT_EQ(
      device_->WriteItem(Interface::kUsb, 60500, 20, reinterpret_cast<const uint8_t*>(name.data())),
      0);
  ASSERT_EQ(Write32(30014, 0x40800000), 0);  // a volatile register: 4.0
  // A copy of the whole flash, so that the comparison after the boot would catch a change in any
  // page, not just the identity page.
  const std::string flash_before = device_->flash().ReadString(0, FlashModel::kSize);
  const uint64_t epoch = device_->epoch();
  ASSERT_EQ(device_->reported_serial(), 470010000u) << "written, not yet restarted";

  EXPECT_EQ(device_->PowerCycle(), 5000u);
  // The epoch changes as the power goes off, not at the later boot, so sessions opened before are
  // dead during the off time too.
  EXPECT_NE(device_->epoch(), epoch);
  EXPECT_FALSE(device_->Reachable(Interface::kUsb));
  now_ += 4999;
  EXPECT_TRUE(device_->restarting());
  now_ += 1;
  EXPECT_TRUE(device_->Reachable(Interface::kUsb));
  EXPECT_EQ(device_->reported_serial(), 0x1C033039u);
  EXPECT_EQ(device_->U32(30014), 0u);
  uint8_t read[40];
  ASSERT_EQ(device_->ReadItem(Interface::kUsb, 60500, 20, read), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(read), 40), name);
  EXPECT_EQ(device_->flash().ReadString(0, FlashModel::kSize), flash_before);
  EXPECT_EQ(device_->power_cycles(), 1);
  // A power cycle has its own counter and leaves the restart count at 0.
  EXPECT_EQ(device_->restarts(), 0);

  Scenario fast;
  device_ = std::make_unique<Z5Device>(
      fast, [this] { return now_; }, 1767225600, Timing::kFast);
  // Fast timing cuts the 5000 ms off time to a tenth.
  EXPECT_EQ(device_->PowerCycle(), 500u);
}

TEST_F(DeviceTest, RebootCommandNeedsTheRebootKey) {
  // Both halves of the value have to match: here the upper half is wrong and the lower right, in
  // the next line the reverse.
  EXPECT_EQ(Write32(61998, 0x12340014), kIllegalValue);
  EXPECT_EQ(Write32(61998, 0x5A350015), kIllegalValue);
  EXPECT_EQ(device_->restarts(), 0);
  const uint64_t epoch = device_->epoch();
  EXPECT_EQ(Write32(61998, 0x5A350014), 0);
  EXPECT_EQ(device_->restarts(), 1);
  EXPECT_NE(device_->epoch(), epoch);
  // Only an upper bound: the test asks that the reboot be over by 5000 ms, not how long it takes.
  now_ += 5000;
  EXPECT_FALSE(device_->restarting());
}

TEST_F(DeviceTest, ProvisionedScenarioFillsIdentityCalibrationAndSettings) {
  Scenario s;
  s.edition = 1;
  s.serial = 470012345;
  s.mac = 0x025A35002045;
  s.name = "My_Z5_2345";
  s.calibration = CalState::kGood;
  s.clock_offset_s = -37;
  s.startup_factory = false;
  Make(s);
  EXPECT_EQ(device_->reported_serial(), 470012345u);
  // The 6-byte MAC fills four registers, with two zero bytes in front.
  EXPECT_EQ(device_->Bytes(60020, 4), std::string("\0\0\x02\x5A\x35\x00\x20\x45", 8));
  EXPECT_FLOAT_EQ(device_->Float(60000), 7.0f);
  EXPECT_EQ(device_->U32(60010) & 1, 1u);
  const auto slots = DecodeCalRecord(device_->flash().ReadString(z5::CalibrationPageAddress, 256));
  EXPECT_FLOAT_EQ(slots[32], 13200.0f);
  EXPECT_FLOAT_EQ(slots[16], static_cast<float>(0.00031580578));  // HR slots on the Pro
  EXPECT_EQ(slots[41], 0.0f);

  uint8_t name[40];
  ASSERT_EQ(device_->ReadItem(Interface::kUsb, 60500, 20, name), 0);
  // Building the string from a bare pointer relies on the zero padding after the 10-character name
  // in its 40-byte field.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "My_Z5_2345");

  uint32_t v = 0;
  ASSERT_EQ(Read32(61500, &v), 0);
  EXPECT_EQ(v, 1767225600u - 37u);
  now_ += 2000;
  // Setting the clock replaces the scenario's -37 s offset. The 2 s before this write do not count
  // and the 2 s after it do, hence 1800000002 below.
  ASSERT_EQ(Write32(61504, 1800000000), 0);
  now_ += 2000;
  ASSERT_EQ(Read32(61500, &v), 0);
  EXPECT_EQ(v, 1800000002u);

  ASSERT_EQ(Read32(49000, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(Write32(49004, 0x12345678), kIllegalValue);
  ASSERT_EQ(Write32(49004, z5::FactoryKey), 0);
  ASSERT_EQ(Read32(49000, &v), 0);
  EXPECT_EQ(v, 1u);
}

// The two record pages as a scenario describes them, and as the station writes them: both
// are kept through a restart and reported in the final state.
TEST_F(DeviceTest, RecordPagesComeFromTheScenarioAndOutliveARestart) {
  Scenario s;
  s.manufacturing_record = "Z5 Manufacturing Info:\r\n  made before\r\n";
  // Each entry has a 512-byte slot in the page. The first is short and gets 500 bytes of zero
  // padding after its 12 characters; the second fills its slot exactly, leaving no room for a
  // terminator.
  s.calibration_log = {"newest entry", std::string(512, 'x')};
  Make(s);
  const std::string log = device_->flash().ReadString(z5::CalibrationLogPageAddress, 4096);
  EXPECT_EQ(log.substr(0, 512), "newest entry" + std::string(500, '\0'));
  EXPECT_EQ(log.substr(512, 512), std::string(512, 'x'));
  EXPECT_EQ(log.substr(1024), std::string(3072, '\0'));

  std::string entry = "Z5 Calibration Info:\r\n  run 2\r\n";
  // The text is 31 characters, so one zero byte brings it to 32, the largest chunk the flash
  // window accepts.
  entry.resize(32, '\0');
  ASSERT_EQ(Write32(61800, z5::kCalibrationLogRegion.key), 0);
  // Without the erase the new text would be ANDed with the old entry, since programming can only
  // clear bits. It also removes the second old entry, so the final state lists just one.
  ASSERT_EQ(Write32(61820, z5::CalibrationLogPageAddress), 0);  // erase, then write the entry
  ASSERT_EQ(WriteChunk(z5::kCalibrationLogRegion.key, z5::CalibrationLogPageAddress, entry), 0);
  ASSERT_EQ(Write32(61998, (uint32_t{z5::RebootKey} << 16) | 20), 0);  // reboot
  now_ += 10000;
  ASSERT_TRUE(device_->Reachable(Interface::kUsb));
  EXPECT_EQ(device_->flash().ReadString(z5::CalibrationLogPageAddress, 32), entry);
  EXPECT_EQ(device_->flash().ReadString(z5::ManufacturingPageAddress, 39),
            "Z5 Manufacturing Info:\r\n  made before\r\n");

  const nlohmann::json state = nlohmann::json::parse(device_->StateJson());
  EXPECT_EQ(state["manufacturing"]["text"], "Z5 Manufacturing Info:\r\n  made before\r\n");
  EXPECT_EQ(state["calibration_log"]["entries"],
            nlohmann::json::array({"Z5 Calibration Info:\r\n  run 2\r\n"}));
}

TEST_F(DeviceTest, StandardEditionHasNoClockAndNoWifi) {
  // Starts at 1 so that the 0 expected below has to come from the read. The clock write before it
  // is accepted, yet the clock still reads 0.
  uint32_t v = 1;
  ASSERT_EQ(Write32(61504, 1800000000), 0);
  ASSERT_EQ(Read32(61500, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(device_->Reachable(Interface::kWifi));
  EXPECT_TRUE(device_->Reachable(Interface::kEthernet));
  const uint8_t off[2] = {0, 0};
  ASSERT_EQ(device_->WriteItem(Interface::kUsb, 48003, 1, off), 0);
  EXPECT_FALSE(device_->Reachable(Interface::kEthernet)) << "Ethernet powered off";
}

TEST_F(DeviceTest, UnknownAndReadOnlyRegistersAreRefused) {
  uint8_t b[4] = {0, 0, 0, 0};
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 12345, 2, b), kIllegalAddress);
  EXPECT_EQ(device_->WriteItem(Interface::kUsb, 60000, 2, b), kIllegalAddress);
  // Two registers from 65535 would need address 65536, which does not fit in 16 bits.
  EXPECT_EQ(device_->ReadItem(Interface::kUsb, 65535, 2, b), kIllegalAddress);
  uint32_t code = 0;
  ASSERT_EQ(Read32(49600, &code), 0);
  EXPECT_EQ(code, InterfaceCode(Interface::kUsb));
  // The same register gives another answer on another interface: 10 over USB, 11 over Ethernet.
  // The code is big-endian, so the 11 is in the last byte.
  ASSERT_EQ(device_->ReadItem(Interface::kEthernet, 49600, 2, b), 0);
  EXPECT_EQ(b[3], 11);
}

TEST_F(DeviceTest, HooksServeTheirRangeAndTheLatestWins) {
  int writes = 0;
  device_->AddRegisterHook(61996, 61997, nullptr,
                           [&](const Access&, uint16_t, uint16_t, const uint8_t*) {
                             ++writes;
                             return 0;
                           });
  EXPECT_EQ(Write32(61996, 0x5A350020), 0);
  EXPECT_EQ(writes, 1);
  uint32_t v = 0;
  // With no read function in the hook, the read falls through to the register store, where these
  // addresses are not declared.
  EXPECT_EQ(Read32(61996, &v), kIllegalAddress) << "a write-only hook does not serve reads";
  device_->AddRegisterHook(
      60004, 60005,
      [](const Access&, uint16_t, uint16_t, uint8_t* data) {
        // The hook supplies bytes in wire order; 3F 80 00 00 is the float 1.0, and Read32
        // reassembles it as 0x3F800000.
        std::memcpy(data, "\x3F\x80\x00\x00", 4);
        return 0;
      },
      nullptr);
  ASSERT_EQ(Read32(60004, &v), 0);
  EXPECT_EQ(v, 0x3F800000u);
}

TEST_F(DeviceTest, JigSourceNodeFollowsSetPointAndAttenuator) {
  device_->SetFloat(30014, 4.0f);
  device_->SetReg(2005, 1);
  EXPECT_DOUBLE_EQ(device_->JigSourceNodeVolts(), 4.0);
  // With the attenuator register at 0 the set-point is divided by 20: 4.0 / 20 = 0.2.
  device_->SetReg(2005, 0);
  EXPECT_DOUBLE_EQ(device_->JigSourceNodeVolts(), 0.2);
  Scenario s;
  s.jig_present = false;
  Make(s);
  // The same set-point and attenuator values that gave 4.0 above, so the 0 comes from the absent
  // jig alone.
  device_->SetFloat(30014, 4.0f);
  device_->SetReg(2005, 1);
  EXPECT_DOUBLE_EQ(device_->JigSourceNodeVolts(), 0.0);
}

}  // namespace
}  // namespace sim
