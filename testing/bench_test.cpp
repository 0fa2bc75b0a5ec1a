// The in-process bench through the device library, as station tests use it.
#include "testing/bench.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/test_status.h"
#include "device/z5_constants.h"
#include "station/explanation.h"
#include "station/profiles.h"
#include "station/sequencer.h"
#include "tkm/tkm.h"

namespace z5test {
namespace {

// Builds a feedback frame by hand (the station's own frame code is what other tests check).
struct Frame {
  uint8_t bytes[TKM_FRAME_BUFFER_SIZE] = {0, 0, 0, 0, 0, 0, 0, 76};
  size_t at = 8;
  void Read(uint16_t address, uint8_t count) { Entry(0, address, count); }
  void Write32(uint16_t address, uint32_t v) {
    Entry(1, address, 2);
    for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void Entry(uint8_t write, uint16_t address, uint8_t count) {
    bytes[at++] = write;
    bytes[at++] = static_cast<uint8_t>(address >> 8);
    bytes[at++] = static_cast<uint8_t>(address);
    bytes[at++] = count;
  }
  int Send(int handle) {
    bytes[4] = static_cast<uint8_t>((at - 6) >> 8);
    bytes[5] = static_cast<uint8_t>(at - 6);
    int error_address = 0;
    return TKM_MBFBComm(handle, 0, bytes, &error_address);
  }
  uint32_t U32At(size_t offset) const {
    return static_cast<uint32_t>(bytes[offset]) << 24 | bytes[offset + 1] << 16 |
           bytes[offset + 2] << 8 | bytes[offset + 3];
  }
};

int OpenUsb() {
  int handle = 0;
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  return handle;
}

TEST(BenchTest, LibraryReachesTheDeviceOnUsbAndReadsIdentity) {
  Bench bench(Bench::ScenarioFile("provisioned_pro"));
  const int handle = OpenUsb();
  Frame f;
  f.Read(60000, 2);
  f.Read(60010, 2);
  f.Read(60028, 2);
  ASSERT_EQ(f.Send(handle), 0);
  float product_id;
  const uint32_t bits = f.U32At(8);
  std::memcpy(&product_id, &bits, 4);
  EXPECT_EQ(product_id, 7.0f);
  EXPECT_EQ(f.U32At(12) & 1, 1u);
  EXPECT_EQ(f.U32At(16), 470012345u);
}

TEST(BenchTest, RefusedFlashKeyArrivesAsDeviceException) {
  Bench bench;
  const int handle = OpenUsb();
  Frame f;
  f.Write32(61800, z5::CalRecordKey);
  f.Write32(61820, z5::IdentityPageAddress);
  EXPECT_EQ(f.Send(handle), TKM_errDeviceExceptionBase + 3);
  EXPECT_EQ(bench.device().flash().total_erases(), 0);
}

TEST(BenchTest, SameHandleWorksAgainAfterTheDeviceRestarts) {
  Bench bench;
  const int handle = OpenUsb();
  // The station's write of a serial record, then a soft reset.
  Frame key;
  key.Write32(61800, z5::kIdentityRegion.key);
  key.Entry(1, 61830, 8);
  const uint8_t record[16] = {0x00, 0x3C, 0x30, 0x00, 0x31, 0x52, 0x4E, 0x53,
                              0,    0,    0,    0,    0x42, 0x30, 0x03, 0x1C};
  std::memcpy(key.bytes + key.at, record, sizeof record);
  key.at += sizeof record;
  ASSERT_EQ(key.Send(handle), 0);
  Frame reset;
  reset.Write32(61994, 0);
  ASSERT_EQ(reset.Send(handle), 0);
  EXPECT_TRUE(bench.device().restarting());
  const uint64_t before = bench.env().NowMs();

  Frame serial;
  serial.Read(60028, 2);
  ASSERT_EQ(serial.Send(handle), 0);
  EXPECT_EQ(serial.U32At(8), 0x1C033042u) << "the serial reported after the restart";
  EXPECT_GE(bench.env().NowMs() - before, 3000u) << "the library waited for the restart";
  EXPECT_EQ(bench.device().restarts(), 1);
}

TEST(BenchTest, DeviceHasItsFirmwareModelAndObeysOnlyTheRestartCommand) {
  Bench bench;
  const int handle = OpenUsb();
  Frame wrong;
  wrong.Write32(61996, static_cast<uint32_t>(z5::RebootKey) << 16 | 0x0021);
  EXPECT_EQ(wrong.Send(handle), TKM_errDeviceExceptionBase + 3);
  EXPECT_FALSE(bench.device().restarting());

  Frame restart;
  restart.Write32(61996, static_cast<uint32_t>(z5::RebootKey) << 16 | 0x0020);
  ASSERT_EQ(restart.Send(handle), 0);
  EXPECT_TRUE(bench.device().restarting());
  EXPECT_EQ(bench.firmware().restarts(), 1);
  bench.device().FinishRestart();
  // No valid image in the flash of a new board: it keeps the version it had.
  EXPECT_FALSE(bench.firmware().running().has_value());
  EXPECT_EQ(bench.Float(60004), 0.9310f);
}

TEST(BenchTest, EthernetAndWifiAddressesKnowTheirInterface) {
  Bench bench(Bench::ScenarioFile("provisioned_pro"));
  int h = 0;
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", "127.0.0.3", &h), TKM_errNoDevice)
      << "WiFi accepts connections only once the device has joined the network";
  // Join the bench's network with a fixed address: the device's own WiFi address.
  const int usb = OpenUsb();
  Frame join;
  join.Entry(1, 49325, 25);
  std::memcpy(join.bytes + join.at, "Z5Bench", 7);
  join.at += 50;
  join.Entry(1, 49350, 25);
  std::memcpy(join.bytes + join.at, "z5bench-wifi", 12);
  join.at += 50;
  join.Write32(49250, 0x7F000003);
  join.Write32(49400, 1);
  ASSERT_EQ(join.Send(usb), 0);
  bench.env().AdvanceMs(10000);
  struct Case {
    const char* address;
    uint32_t code;
  };
  for (const Case& c : {Case{"127.0.0.2", 11}, Case{"127.0.0.3", 12}}) {
    int handle = 0;
    ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", c.address, &handle), 0) << c.address;
    Frame f;
    f.Read(49600, 2);
    ASSERT_EQ(f.Send(handle), 0);
    EXPECT_EQ(f.U32At(8), c.code);
    TKM_Close(handle);
  }
}

// The USB endpoint serves one station at a time: while one holds the device, another finds
// none (as a device a program has open is not found by a second one); its network interfaces
// stay open to anyone, and once the first closes, or the device drops it in a restart, the
// device is free again.
TEST(BenchTest, UsbServesOneStationAtATime) {
  Bench bench(Bench::ScenarioFile("provisioned_standard"));
  const int first = OpenUsb();
  int second = 0;
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &second), TKM_errNoDevice);
  int ethernet = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctTCP", "127.0.0.2", &ethernet), 0);
  Frame over_ethernet;
  over_ethernet.Read(49600, 2);
  EXPECT_EQ(over_ethernet.Send(ethernet), 0);
  Frame still;
  still.Read(60028, 2);
  EXPECT_EQ(still.Send(first), 0) << "the first station keeps its device";
  TKM_Close(first);
  const int again = OpenUsb();
  // A restart drops the holder's connection: the device is free for whoever opens it first.
  Frame reset;
  reset.Write32(61994, 0);
  ASSERT_EQ(reset.Send(again), 0);
  bench.env().AdvanceMs(20000);
  int after_restart = 0;
  EXPECT_EQ(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &after_restart), 0);
  TKM_Close(ethernet);
}

// A second station started on a device another one holds reports no device, not a fault of
// the board.
TEST(BenchTest, ASecondStationOnAHeldDeviceFindsNoDevice) {
  Bench bench(Bench::ScenarioFile("provisioned_standard"));
  const int holder = OpenUsb();
  z5::TestSequencer run(z5::kQuickProfile);
  run.RunTests();
  EXPECT_EQ(run.entry(1).status, z5::kFatal);
  EXPECT_STREQ(run.entry(1).details, "No Tarviks found (1227)");
  EXPECT_EQ(run.entry(2).status, z5::kNotRun);
  EXPECT_NE(z5::ExplainRow(run, 1, "").find("one station at a time"), std::string::npos);
  TKM_Close(holder);
}

TEST(BenchTest, HungDeviceGivesTimeOutNotAHang) {
  Bench bench(R"({"faults": {"stop_answering_after": 1}})");
  const int handle = OpenUsb();
  Frame first;
  first.Read(60000, 2);
  ASSERT_EQ(first.Send(handle), 0);
  Frame second;
  second.Read(60000, 2);
  EXPECT_EQ(second.Send(handle), TKM_errTimeout);
}

TEST(BenchTest, ScenarioFilesAllParse) {
  for (const char* name :
       {"new_board", "provisioned_pro", "provisioned_standard", "fault_identity_page_fails",
        "fault_stops_answering", "fault_bad_calibration", "fault_main_oscillator"}) {
    SCOPED_TRACE(name);
    sim::Scenario s;
    std::string error;
    EXPECT_TRUE(
        sim::LoadScenarioFile(Bench::ScenarioDirectory() + "/" + name + ".json", &s, &error))
        << error;
  }
}

}  // namespace
}  // namespace z5test
