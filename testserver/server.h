// The test server: accepts stations on a TCP address, one thread per connection, and serves
// the station protocol against the Database.
//
// A connection must log in with the server's password before anything else is served; until
// then every other request is refused with 401 and has no effect. A wrong password is refused
// with 403, logged without the password, and the connection is closed. A connection that
// sends nothing for the idle time-out is closed. Start/Stop are called from one thread; the
// log callback may be called from any connection's thread (calls are serialised).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testserver/database.h"

namespace tktest {

// 02:5A:35:00:20:00, the MAC every new board carries; the pool lies above it.
constexpr uint64_t kDefaultMac = 0x025A35002000ULL;

struct ServerConfig {
  std::string host = "0.0.0.0";
  int port = 5001;  // 0: any free port (see Server::port())
  uint32_t password = 0;
  // A station keeps one connection for its whole run and is quiet for many minutes between the
  // rows that use it (image loading, the network tests, calibration), then sends its reports:
  // the time-out must outlast such a stretch. A station that went away without closing its
  // connection is found sooner by TCP keep-alive.
  int idle_timeout_ms = 3600000;
  int max_connections = 256;
  Pool serials = {470010002, 480010000};
  Pool macs = {kDefaultMac + 1, 0x025A35FFFFFFULL};
  // Where the server's log lines go (never a password); default stderr.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  Server(ServerConfig config, Database* db);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts accepting. False and *error when the address cannot be used.
  bool Start(std::string* error);
  // The port it listens on (after Start).
  int port() const { return port_; }
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

  int active_connections() const { return active_.load(); }

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(Connection* c);
  // Handles one complete line; false ends the connection.
  bool HandleLine(Connection* c, const std::string& line, std::string* reply);
  void Log(const std::string& text);
  void ReapFinished();

  ServerConfig config_;
  Database* db_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
  std::mutex log_mu_;
};

}  // namespace tktest
