// A connection of the in-process station (on the FakeEnv) carried to a real server over
// loopback: each request the station sends is written to the server at port, and the server's
// reply line, within 5 s, handed back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/fake_env.h"

namespace z5::e2e {

class LoopbackRelay : public z5::StreamPeer {
 public:
  explicit LoopbackRelay(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackRelay() override {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
    if (fd_ < 0 || send(fd_, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    // One reply line, within 5 s.
    while (reply->find('\n') == std::string::npos) {
      pollfd p = {fd_, POLLIN, 0};
      char buffer[512];
      if (poll(&p, 1, 5000) != 1) return false;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      reply->append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

}  // namespace z5::e2e
