// The test server: accepts stations on a TCP address, one thread per connection, and serves
// the station protocol against the Database.
//
// A connection must log in with the server's password before anything else is served; until
// then every other request is refused with 401 and has no effect. A wrong password is refused
// with 403, logged without the password (once per burst of them), and the connection is
// closed; repeated wrong passwords shut their address, its network or every address that has
// not logged in lately out for a growing time (LoginThrottle), during which their logins get
// 429. A connection that has not logged in within the login
// time-out is closed, and connections not logged in hold at most half of the slots: when a new
// connection finds no slot free, the oldest connection not logged in, of the address that has
// the most of them, is closed to make room, so a station with the password always gets in
// unless every slot belongs to a logged-in station (then 503). A connection that sends nothing
// for the idle time-out is closed. When the process runs out of file descriptors, accepting
// pauses briefly (logged once) while the connected stations go on being served.
//
// The log (ServerLog) is written by a thread of its own through a bounded queue, outside every
// lock of the server: a log nobody reads drops lines (and says how many) instead of stopping
// the server. What a connection that has not logged in causes is summarised per address.
//
// Start/Stop are called from one thread; the log callback is called on the log's thread, one
// line at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testserver/protocol/server_log.h"
#include "testserver/store/database.h"
#include "testserver/wire/login_throttle.h"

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
  // A station logs in as soon as it has connected; a connection that has not within this time
  // is a stranger holding a slot.
  int login_timeout_ms = 10000;
  int max_connections = 256;
  LoginThrottlePolicy login_throttle;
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
  // Waits until the lines logged so far are written, at most timeout_ms; false if not.
  bool FlushLog(int timeout_ms) { return log_->Flush(timeout_ms); }

 private:
  struct Connection;
  // Events that can come in floods: the first of every stretch of kQuietLogMs is logged, the
  // others are counted and their number logged at the end of the stretch.
  struct QuietLog {
    std::mutex mu;
    int64_t stretch_end = 0;
    int64_t unlogged = 0;
  };
  void AcceptLoop();
  // Finds the new connection a slot (closing a connection that has not logged in, when need
  // be) and starts serving it; false when every slot belongs to a logged-in station.
  bool Admit(int fd, const std::string& address, const std::string& peer);
  void Serve(Connection* c);
  // Handles one complete line; false ends the connection.
  bool HandleLine(Connection* c, const std::string& line, std::string* reply);
  bool HandleLogin(Connection* c, const Request& r, std::string* reply);
  void Log(const std::string& text);
  // A line that connection c causes: summarised per address while c has not logged in.
  void LogFrom(const Connection* c, const std::string& text);
  // True when this event of the kind is to be logged in full.
  bool LogQuietly(QuietLog* q);
  // Logs how many events of the kind went unlogged in a stretch that is over.
  void FlushQuietLog(QuietLog* q, const std::string& what);
  void ReapFinished();

  ServerConfig config_;
  Database* db_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards connections_ and each connection's fd, logged_in and evicted
  std::list<std::unique_ptr<Connection>> connections_;
  std::unique_ptr<ServerLog> log_;
  LoginThrottle throttle_;
  QuietLog evictions_;
  QuietLog login_timeouts_;
  QuietLog busy_refusals_;
};

}  // namespace tktest
