// A client for the web view's tests that writes whatever bytes it is given (a request that
// breaks the rules, a body, a header at a time) from a loopback address of its choice and
// reads what comes back. Every wait is bounded.
#pragma once

#include <string>

namespace testing_support {

class RawHttpClient {
 public:
  RawHttpClient() = default;
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Connects to 127.0.0.1:port from source (any 127.x.y.z address is this machine's).
  bool Connect(int port, const std::string& source = "127.0.0.1");
  // False once the server has closed (or reset) the connection.
  bool Send(const std::string& bytes);
  // The status of the next answer (read whole: its head, and its body unless body is false,
  // as for a HEAD), or 0 when none comes in time or the connection closes first.
  int Status(int timeout_ms = 5000, bool body = true);
  // The last answer's head and body.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  // True when the server closes the connection within timeout_ms (what it sends is skipped;
  // 0 looks once, without waiting).
  bool Closed(int timeout_ms = 5000);

 private:
  bool Read(int timeout_ms);

  int fd_ = -1;
  std::string in_;
  std::string head_;
  std::string body_;
  bool closed_ = false;
};

}  // namespace testing_support
