// The blocking test client of the station protocol.

#include "testserver/protocol/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace tktest {
namespace {

// Never negative, because poll takes a negative time-out as "wait for ever". Less than a
// millisecond left becomes 0, which makes poll look once without waiting.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

StationClient::~StationClient() { Close(); }

bool StationClient::Connect(const std::string& host, int port) { return Connect(host, port, ""); }

// Closes an earlier connection first, so the object can be used again. Addresses must be numeric
// IPv4; inet_pton resolves no names, so "localhost" fails.
bool StationClient::Connect(const std::string& host, int port, const std::string& source) {
  Close();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // The source address must be bound before connect. The port stays 0, which lets the system
  // choose a free one.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      Close();
      return false;
    }
  }
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Close();
    return false;
  }
  return true;
}

void StationClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Bytes left from the old connection must not be read as replies on the next one.
  buffered_.clear();
}

bool StationClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// The buffer is searched before polling: if "A\r\nB\r\n" arrives at once, the first call returns A
// and the next returns B without waiting. The deadline is set once, so slowly trickling bytes
// cannot extend it, and an unfinished line stays buffered after a time-out.
bool StationClient::ReadLine(std::string* line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    size_t lf = buffered_.find('\n');
    if (lf != std::string::npos) {
      *line = buffered_.substr(0, lf);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffered_.erase(0, lf + 1);
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// Takes the next line in order, so an unread earlier reply would be returned first. An empty reply
// line looks the same as none.
std::string StationClient::Request(const std::string& line, int timeout_ms) {
  std::string reply;
  if (!Send(line + "\r\n") || !ReadLine(&reply, timeout_ms)) return "";
  return reply;
}

bool StationClient::WaitClosed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    // A reset counts as closed too. The socket on this side stays open until Close.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string StationClient::LoginLine(uint32_t password) {
  char line[80];
  // The password is padded to eight upper-case digits: 0x1A2B gives PW:00001A2B. Request adds the
  // CR LF.
  std::snprintf(line, sizeof(line), "ID TKTestZ5 0.64 TKTJ:00001702 PW:%08X", password);
  return line;
}

}  // namespace tktest
