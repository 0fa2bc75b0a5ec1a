// The meter's serial connection: which port it opens and what it says when it cannot.

#include "instruments/serial.h"

#include <gtest/gtest.h>

#include "platform/serial_impl.h"
#include "testing/fake_env.h"

namespace z5 {
namespace {

// Opens fail with a chosen code and remember what was asked for.
class FailingSerialEnv : public FakeEnv {
 public:
  // Never touches the port pointer, so the Serial ends up not open whatever code is returned.
  int OpenSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>*) override {
    opened = name;
    asked = settings;
    return code;
  }
  int code = 0;
  std::string opened;
  SerialSettings asked;
};

// One code from the Env and the exact console text it must produce.
struct FailureCase {
  int code;
  const char* console;
};

TEST(SerialTest, EachFailureHasItsMessageAndLeavesThePortNotOpen) {
  const FailureCase cases[] = {
      {2, "ERROR: Could not open COMX: (char *), 2\r\n"},
      {kEnvInUse, "ERROR: Could not open COMX: (char *), 9009\r\n"},
      {kSerialTimeoutsFailed, "ERROR: Could not set com port time-outs"},
      {kSerialSettingsFailed, "ERROR: Could not set com port parameters"},
  };
  for (const FailureCase& c : cases) {
    FailingSerialEnv env;
    ScopedEnv scoped(&env);
    env.SetSetting("TKTEST_METER_PORT", "COMX:");
    env.code = c.code;
    Serial serial(SerialPortSettings);
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(env.ConsoleOutput(), c.console);
    char buffer[8];
    EXPECT_EQ(serial.Write("*IDN?\n", 6), 0);
    // -1 tells a port that is not open from an open one with nothing to read, which gives 0. Write
    // makes no such difference and returns 0.
    EXPECT_EQ(serial.Read(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(serial.BytesWaiting(), -1);
  }
}

TEST(SerialTest, OpensTheFirstSystemPortWithTheMeterLineSettings) {
  FailingSerialEnv env;
  ScopedEnv scoped(&env);
  env.code = kEnvNotFound;
  // No port setting is made here, so the name must come from the system list.
  Serial serial(SerialPortSettings);
  EXPECT_EQ(env.opened, OsSerialPortName(0));
  EXPECT_EQ(env.opened, MeterPortNames()[0]);
  EXPECT_EQ(env.ConsoleOutput(),
            "ERROR: Could not open " + OsSerialPortName(0) + " (char *), 9005\r\n");
  // The settings must reach the Env unchanged, as nothing further down is there to correct them.
  EXPECT_EQ(env.asked.baud, 9600);
  EXPECT_EQ(env.asked.data_bits, 8);
  EXPECT_EQ(env.asked.parity, 'N');
  EXPECT_EQ(env.asked.stop_bits, 2);
  EXPECT_TRUE(env.asked.hardware_handshake);
}

TEST(SerialTest, EightPortNamesInOrder) {
  const auto& names = MeterPortNames();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(names[i], OsSerialPortName(i));
  EXPECT_NE(names[0], names[1]);
}

// A line that accepts writes and never delivers a byte.
class NullPeer final : public SerialPeer {
 public:
  void OnWrite(const uint8_t*, size_t, uint64_t) override {}
  size_t Collect(uint64_t, size_t, std::string*) override { return 0; }
  size_t Pending(uint64_t) override { return 0; }
};

TEST(SerialTest, ASecondSerialOnTheSamePortFailsUntilTheFirstIsGone) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  env.SetSetting("TKTEST_METER_PORT", "COM1:");
  env.AddSerialPort("COM1:", [] { return std::make_unique<NullPeer>(); });
  auto first = std::make_unique<Serial>(SerialPortSettings);
  EXPECT_TRUE(first->IsOpen());
  char buffer[4];
  EXPECT_EQ(first->Read(buffer, sizeof(buffer)), 0);  // nothing has arrived: at once, empty
  {
    // The refused Serial is destroyed at the end of this block, and that must not release the port
    // held by first.
    Serial second(SerialPortSettings);
    EXPECT_FALSE(second.IsOpen());
  }
  // Destroying the holder frees the port; the third open succeeds only because of this.
  first.reset();
  Serial third(SerialPortSettings);
  EXPECT_TRUE(third.IsOpen());
}

}  // namespace
}  // namespace z5
