// Serial ports on POSIX: a termios port in raw mode whose reads return at once.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/serial_impl.h"

namespace z5 {
namespace {

class PosixSerialPort final : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override {
    // The exclusive flag belongs to the terminal, not to this descriptor: clear it so that
    // the port can be opened again while another process (a simulator) still holds it.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  int Write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
      ssize_t w = write(fd_, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return done > 0 ? static_cast<int>(done) : -1;
      }
      done += static_cast<size_t>(w);
    }
    return static_cast<int>(done);
  }

  int Read(void* buffer, size_t capacity) override {
    if (capacity == 0) return 0;
    for (;;) {
      ssize_t r = read(fd_, buffer, capacity);
      if (r >= 0) return static_cast<int>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  // termios keeps no latched line error to clear; the input-queue count is all there is.
  int BytesWaiting() override {
    int count = 0;
    if (ioctl(fd_, FIONREAD, &count) != 0) return -1;
    return count;
  }

 private:
  int fd_;
};

bool SpeedConstant(int baud, speed_t* speed) {
  struct Pair {
    int baud;
    speed_t speed;
  };
  static const Pair kSpeeds[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                 {9600, B9600},   {19200, B19200},  {38400, B38400},
                                 {57600, B57600}, {115200, B115200}};
  for (const Pair& p : kSpeeds) {
    if (p.baud == baud) {
      *speed = p.speed;
      return true;
    }
  }
  return false;
}

// Time-outs: a read returns at once with what has arrived (VMIN 0, VTIME 0); writes block
// until the bytes are queued, as they never time out. The descriptor goes back to blocking
// mode, O_NONBLOCK having served only to open without waiting for a carrier.
bool SetTimeouts(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool SetLine(int fd, const SerialSettings& s) {
  speed_t speed;
  if (!SpeedConstant(s.baud, &speed)) return false;
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  // Raw binary transfer: no translation, echo, signals or software flow control.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  switch (s.data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    case 8:
      t.c_cflag |= CS8;
      break;
    default:
      return false;
  }
  if (s.parity == 'E') t.c_cflag |= PARENB;
  if (s.parity == 'O') t.c_cflag |= PARENB | PARODD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cflag |= CREAD | CLOCAL;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  if (s.hardware_handshake) {
    // Windows' DTR and RTS "handshake" lowers both lines when its input queue fills and raises
    // them again when it drains, while output is never held back. termios has no such mode:
    // CRTSCTS would also hold our output on CTS, which the instrument may not drive. The
    // closest is to raise DTR and RTS for the life of the port (the instrument sees a ready
    // station) and let the kernel's input queue, far larger than any reply, absorb the rest.
    // Pseudo-terminals have no modem lines; that failure is harmless and ignored.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
  }
  return true;
}

}  // namespace

std::string OsSerialPortName(int index) { return "/dev/ttyS" + std::to_string(index); }

int OpenOsSerialPort(const std::string& name, const SerialSettings& settings,
                     std::unique_ptr<SerialPort>* port) {
  port->reset();
  int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  // Exclusive use: the advisory lock holds against every opener that asks for it, this
  // process included; TIOCEXCL also refuses plain opens by other unprivileged processes.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = (errno == EWOULDBLOCK) ? EBUSY : errno;
    close(fd);
    return code;
  }
  if (!SetTimeouts(fd)) {
    close(fd);
    return kSerialTimeoutsFailed;
  }
  if (!SetLine(fd, settings)) {
    close(fd);
    return kSerialSettingsFailed;
  }
  ioctl(fd, TIOCEXCL);
  *port = std::make_unique<PosixSerialPort>(fd);
  return 0;
}

}  // namespace z5
