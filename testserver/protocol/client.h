// A minimal blocking client of the station protocol, for the server's tests, benchmarks and
// checks: connect, send a line, read one reply line. Every wait is bounded. Not the station's
// client (that one lives with the station); this one shares nothing with it.
#pragma once

#include <cstdint>
#include <string>

namespace tktest {

class StationClient {
 public:
  StationClient() = default;
  ~StationClient();
  StationClient(const StationClient&) = delete;
  StationClient& operator=(const StationClient&) = delete;

  bool Connect(const std::string& host, int port);
  // The same from a local address of the caller's choice (e.g. 127.0.0.5 on loopback), so a
  // test can be stations at several addresses.
  bool Connect(const std::string& host, int port, const std::string& source);
  void Close();
  // Sends the bytes as they are (add the CR LF yourself).
  bool Send(const std::string& bytes);
  // One reply line without its CR LF; false on close, error or time-out.
  bool ReadLine(std::string* line, int timeout_ms = 5000);
  // Sends line + CR LF and reads the reply; "" when none came.
  std::string Request(const std::string& line, int timeout_ms = 5000);
  // True when the server closes the connection within timeout_ms (pending bytes are skipped).
  bool WaitClosed(int timeout_ms);
  // "ID TKTestZ5 0.64 TKTJ:00001702 PW:<password>"
  static std::string LoginLine(uint32_t password);

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace tktest
