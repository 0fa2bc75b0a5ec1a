// POSIX serial ports, on a real pseudo-terminal.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/serial_impl.h"

namespace z5 {
namespace {

// Each test gets its own pseudo-terminal pair. The test holds the master end and plays the device
// on the line, while the port under test opens the other end by the name in path_.
class PosixSerialTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // grantpt and unlockpt have to come first, since the other end cannot be opened while it is
    // locked. ptsname may return a static buffer, so the name is copied into path_ at once.
    path_ = ptsname(master_);
  }
  // Runs after the test body has returned, so the ports held in its local variables are already
  // closed when the master goes.
  void TearDown() override { close(master_); }

  // Reads from the master what the port wrote, waiting at most a second.
  std::string ReadMaster(size_t n) {
    std::string got;
    // The bytes may come in pieces, so reading goes on until n have been gathered. A time-out or a
    // failed read ends the loop with what there is, and the caller's comparison then fails instead
    // of the test hanging.
    while (got.size() < n) {
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      char buffer[64];
      ssize_t r = read(master_, buffer, sizeof(buffer));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }
  // Waits until the port sees n bytes waiting, at most a second.
  int WaitForBytes(SerialPort* port, int n) {
    int waiting = 0;
    // 100 looks 10 ms apart make up the second. A failed count of -1 is also below n, so it is
    // simply tried again, and the last count is what the caller compares.
    for (int i = 0; i < 100 && (waiting = port->BytesWaiting()) < n; ++i) usleep(10000);
    return waiting;
  }

  int master_ = -1;
  std::string path_;
  SerialSettings settings_;
};

TEST_F(PosixSerialTest, RawLineAtTheMeterSettings) {
  // A second look at the same terminal, opened first: the port's open is exclusive.
  int fd = open(path_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenOsSerialPort(path_, settings_, &port), 0);
  ASSERT_NE(port, nullptr);
  termios t;
  // Line settings belong to the terminal and not to one descriptor, so fd shows what the port set
  // through its own.
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // CSTOPB set means two stop bits.
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & PARENB, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(PosixSerialTest, ReadsReturnAtOnceWithWhatHasArrived) {
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenOsSerialPort(path_, settings_, &port), 0);
  char buffer[64];
  EXPECT_EQ(port->BytesWaiting(), 0);
  // An empty queue gives 0 and not -1: VMIN 0 and VTIME 0 make the read return with nothing.
  EXPECT_EQ(port->Read(buffer, sizeof(buffer)), 0);

  const std::string reply = "+1.23456789E+00\r\n";
  ASSERT_EQ(write(master_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  // The reply is 15 characters plus CR LF, 17 bytes in all. The wait gives them time to pass from
  // the master to the port's input queue.
  EXPECT_EQ(WaitForBytes(port.get(), 17), 17);
  // A read shorter than the queue must leave the rest in place: 17 - 10 = 7 bytes for the next
  // one.
  EXPECT_EQ(port->Read(buffer, 10), 10);
  EXPECT_EQ(port->BytesWaiting(), 7);
  ASSERT_EQ(port->Read(buffer + 10, sizeof(buffer) - 10), 7);
  EXPECT_EQ(std::string(buffer, 17), reply);  // CR LF arrive untranslated

  EXPECT_EQ(port->Write("*IDN?\n", 6), 6);
  // With output processing left on, the line feed could arrive as CR LF; the exact match shows
  // that Write's bytes pass unchanged.
  EXPECT_EQ(ReadMaster(6), "*IDN?\n");
}

TEST_F(PosixSerialTest, OpenIsExclusiveUntilThePortIsClosed) {
  std::unique_ptr<SerialPort> first;
  ASSERT_EQ(OpenOsSerialPort(path_, settings_, &first), 0);
  std::unique_ptr<SerialPort> second;
  EXPECT_EQ(OpenOsSerialPort(path_, settings_, &second), EBUSY);
  EXPECT_EQ(second, nullptr);
  // Destroying the port clears the terminal's exclusive flag and closes the descriptor, which
  // drops the lock. The master stays open here, so the terminal itself lives on between the two
  // opens.
  first.reset();
  EXPECT_EQ(OpenOsSerialPort(path_, settings_, &second), 0);
}

TEST(PosixSerialOpenTest, FailuresGiveTheirCodes) {
  std::unique_ptr<SerialPort> port;
  SerialSettings settings;
  // A failed open hands back errno itself.
  EXPECT_EQ(OpenOsSerialPort("/dev/no-such-meter-port", settings, &port), ENOENT);
  // A device that is not a terminal opens, but takes no time-outs.
  EXPECT_EQ(OpenOsSerialPort("/dev/null", settings, &port), kSerialTimeoutsFailed);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(OsSerialPortName(0), "/dev/ttyS0");
  EXPECT_EQ(OsSerialPortName(7), "/dev/ttyS7");
}

TEST(PosixSerialOpenTest, UnusableLineSettingsAreRefused) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  SerialSettings settings;
  // This speed is not in the port's speed table. The time-outs are set before the line, so the
  // open gets past them and fails with the settings code.
  settings.baud = 12345;
  std::unique_ptr<SerialPort> port;
  EXPECT_EQ(OpenOsSerialPort(ptsname(master), settings, &port), kSerialSettingsFailed);
  EXPECT_EQ(port, nullptr);
  close(master);
}

}  // namespace
}  // namespace z5
