// "Connect to TKTest Server", "Serial Number" and "Ethernet MAC" against a scripted device and
// a scripted server.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/z5_constants.h"
#include "server/server_link.h"
#include "station/profiles.h"
#include "testing/scripted_server_peer.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

// Drives the three provisioning rows one at a time and judges each by its context result, its
// console marks, the requests the server saw and the bytes left in flash. The fixture serves one
// shared script that tests refill between logins. Connect must come before any row that asks the
// server for a value, because it uses up the login reply, opens the device and clears the console.
// The two outcome tests are tables whose cases share one device, so each case first restores the
// flash and the profile.
constexpr uint32_t kErased = 0xFFFFFFFF;
constexpr uint32_t kSerialRecord = 0x3C3000;
// 20 bytes after the serial record and in the same 4096-byte page, so a write of either record has
// to carry the other one over unchanged.
constexpr uint32_t kMacRecord = 0x3C3014;

// The fixture keeps its own pointer to the script after handing it to the server, so a test can
// change the replies and read the requests while the server is in use.
class ProvisioningTest : public testing_support::ScriptedZ5Test {
 protected:
  ProvisioningTest() {
    script_ = std::make_shared<ServerScript>();
    ServeScript(&env_, "127.0.0.1", 5001, script_);
    env_.SetSetting("TKTEST_SERVER_PASSWORD", "C0FFEE");
    UseProfile(kCalibrationProfile);
  }

  // Stores the four serial bytes lowest first at offset 8 and leaves the first eight bytes of the
  // record as they are. 470010002 is 0x1C03C892 and is stored as 92 C8 03 1C.
  void StoreSerial(uint32_t serial) {
    uint8_t* p = device_.flash().data() + kSerialRecord + 8;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(serial >> (8 * i));
  }
  // Returns a copy, so a result taken before a row runs stays valid as a snapshot to compare with
  // afterwards.
  std::string Flash(uint32_t address, size_t n) {
    return std::string(reinterpret_cast<const char*>(device_.flash().data()) + address, n);
  }
  // Logs in with the first reply, then serves the others.
  void Connect(std::vector<std::string> replies) {
    // Replies are used in order, so the login's goes in front. Clearing the old requests makes
    // requests[0] the login and requests[1] the row's own.
    replies.insert(replies.begin(), "200\r\n");
    script_->replies = replies;
    script_->requests.clear();
    TestConnectServer(&ctx_);
    // A failed assertion here leaves only this helper; the calling test goes on and fails further
    // down as well.
    ASSERT_EQ(ctx_.EL, kPassed);
    OpenDevice();
    // The rows' marks are compared with the whole console text, so whatever the login and the open
    // printed has to go first.
    env_.ClearConsole();
  }
  // The device gives the MAC as eight bytes, highest first, with the address in the last six. For
  // 0x025A35002001, bytes[2] is 0x02 and bytes[7] is 0x01. The leading 0xAA and 0xBB are filler
  // that must not show up in any message.
  void SetMac(uint64_t mac) {
    uint8_t bytes[8] = {0xAA, 0xBB};
    for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
    device_.SetBytes(60020, bytes, 8);
  }

  std::shared_ptr<ServerScript> script_;
};

TEST_F(ProvisioningTest, ConnectLogsInWithThePasswordSetting) {
  TestConnectServer(&ctx_);
  EXPECT_EQ(ctx_.EL, kPassed);
  EXPECT_STREQ(ctx_.Msg, "Connected to Server");
  ASSERT_NE(ctx_.ServerConn, nullptr);
  ASSERT_EQ(script_->requests.size(), 1u);
  // The password goes out as eight hex digits, so C0FFEE is padded to 00C0FFEE.
  EXPECT_EQ(script_->requests[0], "ID TKTestZ5 0.64 TKTJ:00001702 PW:00C0FFEE\r\n");
  // The password must not be echoed to the console.
  EXPECT_EQ(env_.ConsoleOutput().find("C0FFEE"), std::string::npos);
}

TEST_F(ProvisioningTest, ConnectFailures) {
  script_->replies = {"403\r\n"};
  TestConnectServer(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Connection Error (403)");
  EXPECT_NE(ctx_.ServerConn, nullptr);

  env_.ClearSetting("TKTEST_SERVER_PASSWORD");
  // Counted before the call to show that a missing password ends the row with 9103 before any
  // connection is made.
  const int before = env_.ConnectionsAccepted("127.0.0.1", 5001);
  TestConnectServer(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Connection Error (9103)");
  EXPECT_NE(ctx_.ServerConn, nullptr);
  EXPECT_EQ(env_.ConnectionsAccepted("127.0.0.1", 5001), before);

  env_.SetSetting("TKTEST_SERVER_PASSWORD", "C0FFEE");
  env_.StopListening("127.0.0.1", 5001);
  TestConnectServer(&ctx_);
  EXPECT_STREQ(ctx_.Msg, "Connection Error (3)");
}

TEST_F(ProvisioningTest, SerialNumberOutcomes) {
  struct Case {
    const char* name;
    // kErased leaves the flash bytes at 0xFF; any other value goes in through StoreSerial.
    uint32_t stored;
    uint32_t device;
    uint32_t mask_off;  // bits taken from the calibration-bench mask
    // Null means that the row must decide without asking the server for a serial.
    const char* reply;
    int el;
    std::string msg;
    // The numbered points the row prints on its way; the last one tells which exit it took. 6 is
    // an accepted serial, 7 a default board left as it is, 8 a missing server bit, 9 no value from
    // the server, 15 a value out of range and 14 a finished write.
    const char* marks;
    // The context takes the new serial only after a successful write; otherwise it keeps what the
    // device reported.
    uint64_t device_serial;
  } cases[] = {
      {"assigned", 470010001, 470010001, 0, nullptr, kPassed, "Serial Number: 470010001",
       "SN DB: 1 2 3 4 6", 470010001},
      {"erased flash, odd device", kErased, 470012000, 0, nullptr, kFatal,
       "Power cycle the Z5 and try again. 2470012000", "SN DB: 1 2 3 4 16", 470012000},
      {"written, not restarted", 470012000, 470010000, 0, nullptr, kFatal,
       "Power cycle the Z5 and try again.", "SN DB: 1 2 3 4 5", 470010000},
      {"flash read gave zeros", 0, 470010001, 0, nullptr, kFatal,
       "Power cycle the Z5 and try again.", "SN DB: 1 2 3 4 5", 470010001},
      {"not serializing", kErased, 470010000, kMaskNewSerial, nullptr, kWarning,
       "Default Serial: 470010000", "SN DB: 1 2 3 4 7", 470010000},
      {"no server link", kErased, 470010000, kMaskServer, nullptr, kFatal,
       "Must Report to Serialize", "SN DB: 1 2 3 4 8", 470010000},
      {"lowest", kErased, 470010000, 0, "200 0x1c03c892\r\n", kPassed, "New Serial: 470010002",
       "SN DB: 1 2 3 4 9 10 11 12 14", 470010002},
      {"highest, default in flash", 470010000, 470010000, 0, "200 0x1C9C5F10\r\n", kPassed,
       "New Serial: 480010000", "SN DB: 1 2 3 4 9 10 11 12 14", 480010000},
      {"below range", kErased, 470010000, 0, "200 0x1c03c891\r\n", kFatal,
       "SN System Failure: 470010001", "SN DB: 1 2 3 4 9 10 15", 470010000},
      {"above range", kErased, 470010000, 0, "200 0x1C9C5F11\r\n", kFatal,
       "SN System Failure: 480010001", "SN DB: 1 2 3 4 9 10 15", 470010000},
      {"high half ignored", kErased, 470010000, 0, "200 0x7000000001c03c892\r\n", kPassed,
       "New Serial: 470010002", "SN DB: 1 2 3 4 9 10 11 12 14", 470010002},
      {"no value", kErased, 470010000, 0, "200\r\n", kFatal, "Failed to get SN from TKTS (9102)",
       "SN DB: 1 2 3 4 9", 470010000},
      {"refused", kErased, 470010000, 0, "507\r\n", kFatal, "Failed to get SN from TKTS (507)",
       "SN DB: 1 2 3 4 9", 470010000},
      // A device that reports no serial at all is a default board.
      {"device and flash erased", kErased, kErased, 0, "200 0x1c03c893\r\n", kPassed,
       "New Serial: 470010003", "SN DB: 1 2 3 4 9 10 11 12 14", 470010003},
      {"device erased, flash given", 470012000, kErased, 0, nullptr, kFatal,
       "Power cycle the Z5 and try again.", "SN DB: 1 2 3 4 5", kErased},
      // Flash and device agree on a serial one below the lowest assigned one.
      {"agreeing below assigned", 470009999, 470009999, 0, nullptr, kFatal,
       "Power cycle the Z5 and try again. 2470009999", "SN DB: 1 2 3 4 16", 470009999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one flash image. 64 bytes cover both records, so nothing written by an
    // earlier case is left.
    std::fill(device_.flash().begin() + kSerialRecord, device_.flash().begin() + kSerialRecord + 64,
              0xFF);
    if (c.stored != kErased) StoreSerial(c.stored);
    const std::string before = Flash(kSerialRecord, 4096);
    device_.SetU32(60028, c.device);
    UseProfile(kCalibrationProfile);
    // With no reply in the case a spare one is still scripted, so the request count below, not a
    // lack of replies, shows that the row kept silent.
    Connect({c.reply ? c.reply : "200\r\n"});
    // Cleared after the login, so "no server link" has a working connection and fails on the mask
    // bit alone.
    ctx_.StationMask &= ~c.mask_off;
    TestSerialNumber(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el);
    EXPECT_EQ(std::string(ctx_.Msg), c.msg);
    EXPECT_EQ(env_.ConsoleOutput(), c.marks);
    EXPECT_EQ(ctx_.DeviceSerial, c.device_serial);
    EXPECT_EQ(script_->requests.size(), c.reply ? 2u : 1u);
    if (c.el == kPassed && c.reply) {
      const uint32_t s = static_cast<uint32_t>(c.device_serial);
      // The record is a four-byte mark, four zero bytes and the serial, lowest byte first.
      const uint8_t record[12] = {0x31,
                                  0x52,
                                  0x4E,
                                  0x53,
                                  0,
                                  0,
                                  0,
                                  0,
                                  static_cast<uint8_t>(s),
                                  static_cast<uint8_t>(s >> 8),
                                  static_cast<uint8_t>(s >> 16),
                                  static_cast<uint8_t>(s >> 24)};
      EXPECT_EQ(Flash(kSerialRecord, 12), std::string(reinterpret_cast<const char*>(record), 12));
      // The other 4084 bytes of the page must come through the write unchanged, the MAC record's
      // place among them.
      EXPECT_EQ(Flash(kSerialRecord + 12, 4084), before.substr(12));
    } else {
      // An outcome without a new serial must leave the whole page as it was.
      EXPECT_EQ(Flash(kSerialRecord, 4096), before);
    }
  }
}

// The same mismatch as "written, not restarted" in the table, but under this profile the message
// ends in 2 and the console stays empty. No login is made, so the script must see no request at
// all.
TEST_F(ProvisioningTest, SerialNumberInTheQuickBuildPrintsNoMarks) {
  StoreSerial(470012000);
  device_.SetU32(60028, 470010000);
  UseProfile(kQuickProfile);
  OpenDevice();
  TestSerialNumber(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Power cycle the Z5 and try again. 2");
  EXPECT_EQ(env_.ConsoleOutput(), "");

  // Erasing the 12 record bytes removes the mismatch and leaves a plain default board, which is
  // only a warning here.
  std::fill(device_.flash().begin() + kSerialRecord, device_.flash().begin() + kSerialRecord + 12,
            0xFF);
  TestSerialNumber(&ctx_);
  EXPECT_EQ(ctx_.EL, kWarning);
  EXPECT_STREQ(ctx_.Msg, "Default Serial: 470010000");
  EXPECT_TRUE(script_->requests.empty());
}

TEST_F(ProvisioningTest, SerialNumberDeviceFailures) {
  Connect({"200 0x1c03c892\r\n"});
  device_.SetU32(60028, 470010000);
  // The server has already given a serial when the write fails, so the marks end in 13 and
  // DeviceSerial stays at the default.
  device_.FailOn(61830, {.exception = 4});
  TestSerialNumber(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  // rfind from position 0 is a prefix test; the code after the bracket is left open.
  EXPECT_EQ(std::string(ctx_.Msg).rfind("Failed to write SN (", 0), 0u) << ctx_.Msg;
  EXPECT_EQ(env_.ConsoleOutput(), "SN DB: 1 2 3 4 9 10 11 12 13");
  EXPECT_EQ(ctx_.DeviceSerial, 470010000u);

  // This read comes before the stored serial is judged, so the marks stop at 3.
  device_.FailOn(60028, {.exception = 2});
  env_.ClearConsole();
  TestSerialNumber(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_EQ(std::string(ctx_.Msg).rfind("Comm Error: (", 0), 0u) << ctx_.Msg;
  EXPECT_EQ(env_.ConsoleOutput(), "SN DB: 1 2 3");
}

// Flash and device agree, so a good read would pass as in "assigned". The failed read counts as a
// stored zero and takes the same exit as "flash read gave zeros", not a communication error.
TEST_F(ProvisioningTest, AFailedIdentityReadLeavesAStoredSerialOfZero) {
  StoreSerial(470010001);
  device_.SetU32(60028, 470010001);
  OpenDevice();
  device_.FailOn(61812, {.exception = 4});  // the flash read window
  TestSerialNumber(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Power cycle the Z5 and try again.");
  EXPECT_EQ(env_.ConsoleOutput(), "SN DB: 1 2 3 4 5");
  EXPECT_EQ(ctx_.DeviceSerial, 470010001u);
}

// A MAC above the default is accepted unless it is all ones, one below it is refused, and only the
// default itself leads to a request for a new one.
TEST_F(ProvisioningTest, MacOutcomes) {
  struct Case {
    const char* name;
    uint64_t mac;
    uint32_t mask_off;
    const char* reply;
    int el;
    const char* msg;
  } cases[] = {
      {"one above default", DefaultMac + 1, 0, nullptr, kPassed, "MAC: 02.5A.35.00.20.01"},
      {"display", 0x0A0B0C0D0E0FULL, 0, nullptr, kPassed, "MAC: 0A.0B.0C.0D.0E.0F"},
      {"all ones", 0xFFFFFFFFFFFFULL, 0, nullptr, kFatal, "MAC system failure: FF.FF.FF.FF.FF.FF"},
      {"below default", DefaultMac - 1, 0, nullptr, kFatal,
       "MAC system failure: 02.5A.35.00.1F.FF"},
      {"not assigning", DefaultMac, kMaskNewMac, nullptr, kWarning,
       "Default MAC: 02.5A.35.00.20.00"},
      {"no server link", DefaultMac, kMaskServer, nullptr, kFatal, "Must Report to Update MAC"},
      {"written", DefaultMac, 0, "200 0x025a35002001\r\n", kPassed,
       "MAC Written: 02.5A.35.00.20.01"},
      {"low 48 bits", DefaultMac, 0, "200 0xFFFF025A35ABCDEF\r\n", kPassed,
       "MAC Written: 02.5A.35.AB.CD.EF"},
      {"refused", DefaultMac, 0, "507\r\n", kFatal, "Failed to get MAC from TKTS"},
      {"no value", DefaultMac, 0, "200\r\n", kFatal, "Failed to get MAC from TKTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(device_.flash().begin() + kSerialRecord, device_.flash().begin() + kSerialRecord + 64,
              0xFF);
    // A value other than 0xFF shows whether the gap is really carried over and not just left
    // erased.
    device_.flash()[kSerialRecord + 12] = 0x12;  // bytes 12..19 belong to neither record
    const std::string before = Flash(kSerialRecord, 4096);
    SetMac(c.mac);
    UseProfile(kCalibrationProfile);
    Connect({c.reply ? c.reply : "200\r\n"});
    ctx_.StationMask &= ~c.mask_off;
    TestEthernetMac(&ctx_);
    EXPECT_EQ(ctx_.EL, c.el);
    EXPECT_STREQ(ctx_.Msg, c.msg);
    EXPECT_EQ(script_->requests.size(), c.reply ? 2u : 1u);
    if (c.reply) {
      EXPECT_EQ(script_->requests[1], "mac\r\n");
    }
    if (c.el == kPassed && c.reply) {
      // Reads the expected bytes back from the message text. Each takes two digits and a
      // separator, so byte 2 of "02.5A.35.00.20.01" starts at 6 and gives 0x35.
      std::string shown = c.msg + std::strlen("MAC Written: ");
      // Two zero bytes come before the six address bytes and fill the record to eight.
      std::string record(2, '\0');
      for (int i = 0; i < 6; ++i) {
        record += static_cast<char>(std::stoi(shown.substr(3 * i, 2), nullptr, 16));
      }
      EXPECT_EQ(Flash(kMacRecord, 8), record);
      EXPECT_EQ(Flash(kSerialRecord, 20), before.substr(0, 20));
      // Bytes 28 to 127 of the page, just after the MAC record, must be unchanged too.
      EXPECT_EQ(Flash(kMacRecord + 8, 100), before.substr(0x14 + 8, 100));
    } else {
      EXPECT_EQ(Flash(kSerialRecord, 4096), before);
    }
  }
}

TEST_F(ProvisioningTest, MacDeviceFailures) {
  SetMac(DefaultMac);
  Connect({"200 0x025a35002001\r\n"});
  device_.FailOn(61830, {.exception = 4});
  TestEthernetMac(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_STREQ(ctx_.Msg, "Write Failed: 02.5A.35.00.20.01");

  // The MAC read fails before the server is needed, so the second call needs no further reply.
  device_.FailOn(60020, {.exception = 2});
  TestEthernetMac(&ctx_);
  EXPECT_EQ(ctx_.EL, kFatal);
  EXPECT_EQ(std::string(ctx_.Msg).rfind("Comm Error: (", 0), 0u) << ctx_.Msg;
}

}  // namespace
}  // namespace z5
