/*
 * Speaks just enough HTTP over one TCP socket for a test to send raw bytes and inspect the
 * answers. Connect opens fd_, Send writes to it, and Status and Closed both pull bytes through
 * Read, which appends to in_ and sets closed_ when the stream ends. Status cuts one answer at a
 * time off the front of in_, so answers that arrive together are handed out by successive calls.
 */
#include "testing/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testing_support {
namespace {

using RawClock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit; at 0 it still picks up data that
// has already arrived.
int MillisLeft(RawClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RawClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawHttpClient::Connect(int port, const std::string& source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
}

bool RawHttpClient::Send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which would end the test process.
    const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

int RawHttpClient::Status(int timeout_ms, bool body) {
  const auto deadline = RawClock::now() + std::chrono::milliseconds(timeout_ms);
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Read(MillisLeft(deadline))) return 0;
  }
  head_ = in_.substr(0, end + 4);
  size_t length = 0;
  const size_t at = head_.find("Content-Length: ");
  if (at != std::string::npos && body) length = std::strtoul(head_.c_str() + at + 16, nullptr, 10);
  while (in_.size() < end + 4 + length) {
    if (!Read(MillisLeft(deadline))) return 0;
  }
  body_ = in_.substr(end + 4, length);
  in_.erase(0, end + 4 + length);
  // The code starts after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404;
  // any other version gives 0.
  return head_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head_.c_str() + 9) : 0;
}

bool RawHttpClient::Closed(int timeout_ms) {
  const auto deadline = RawClock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_ && Read(MillisLeft(deadline))) in_.clear();
  return closed_;
}

bool RawHttpClient::Read(int timeout_ms) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (timeout_ms < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace testing_support
