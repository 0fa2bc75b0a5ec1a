// Connections and request handling of the test server (POSIX sockets, one thread each).

#include "testserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace tktest {

// Serves stations over TCP with one acceptor thread and one thread per connection. Received bytes
// are cut into lines, each line is parsed and answered from the Database, and its reply goes out
// before the next line is handled. A wake pipe shared by every poll ends the threads at shutdown.
// Finished connections stay in a list until the acceptor, or Stop, joins their threads. Login
// state belongs to its connection and is touched by that connection's thread alone, so it needs no
// lock.
struct Server::Connection {
  int fd = -1;
  std::string peer;
  std::thread thread;
  // Set by the connection's thread as its last act and read by the acceptor, hence atomic; once
  // true, a join returns almost at once.
  std::atomic<bool> done{false};
  bool logged_in = false;
  // Means nothing until logged_in is true; from then on it ties allocations and reports to the
  // login.
  int64_t session = 0;
  std::string station;
};

namespace {

// Loops because send may accept only part of the data. Any error but EINTR, the send time-out
// included, ends it silently; a broken connection then shows up at the next recv in Serve.
void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string PeerText(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Server::Server(ServerConfig config, Database* db) : config_(std::move(config)), db_(db) {}

Server::~Server() { Stop(); }

void Server::Log(const std::string& raw) {
  // Station names come from the wire: no control character reaches the log.
  std::string text = raw;
  for (char& ch : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be replaced
    // as well, spoiling UTF-8 text.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  }
  // Held across the callback too, which is what serialises its calls.
  std::lock_guard<std::mutex> lock(log_mu_);
  if (config_.log) {
    config_.log(text);
    return;
  }
  char stamp[32];
  time_t t = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  std::cerr << "tktest_server " << stamp << " " << text << std::endl;
}

bool Server::Start(std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(config_.port));
  // The range is checked before the narrowed port is used: 70000 would otherwise wrap to 4464 and
  // listen there.
  if (config_.port < 0 || config_.port > 65535 ||
      inet_pton(AF_INET, config_.host.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address and port: " + config_.host + ":" + std::to_string(config_.port);
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted server bind again while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 128) != 0) {
    *error = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " +
             std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof(addr);
  // With port 0 the system picks the port, so the real one is read back for port().
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe must exist before the acceptor starts, as AcceptLoop and Serve both poll its read
  // end.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
  // Start that failed or never ran.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // The byte is never read, so the pipe stays readable and this one write wakes the acceptor and
  // every connection thread. stopping_ is set first, so whoever wakes sees it.
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  // The acceptor goes first: after this join no connection can be added to the list taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    // A thread in the middle of a request finishes it and sends the reply before it sees the
    // wake-up.
    if (c->thread.joinable()) c->thread.join();
  }
  // Closed only after all joins, since the threads poll these descriptors until they end.
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
}

void Server::ReapFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second limit lets finished threads be reaped even when no station connects.
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    ReapFinished();
    if (r <= 0 || fds[1].revents != 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounds how long a peer that stops reading can block a send, including the busy reply below,
    // which the acceptor sends itself.
    timeval send_timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    // A peer that is gone (power cut, cable pulled) is noticed within about two minutes.
    int keepalive = 1;
    // 60 s of silence, then 6 probes 10 s apart: 60 + 6 * 10 = 120 s.
    int idle_s = 60;
    int interval_s = 10;
    int probes = 6;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof(keepalive));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof(idle_s));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof(interval_s));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    std::string peer = PeerText(addr);
    // Only this thread raises active_, so the count cannot grow between this check and the
    // increment; connections ending meanwhile only lower it.
    if (active_.load() >= config_.max_connections) {
      Log("refused " + peer + ": too many stations connected");
      SendAll(fd, FormatReply(kReplyBusy));
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = peer;
    // The list owns the connection from here on and erases it only after joining its thread, so
    // the pointer stays valid for the thread's whole life.
    Connection* raw = c.get();
    // Counted before the thread starts, so its decrement cannot come first.
    ++active_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(std::move(c));
      raw->thread = std::thread([this, raw] {
        Serve(raw);
        close(raw->fd);
        // The place is free as soon as the socket is closed, without waiting for the reaping.
        --active_;
        raw->done = true;
      });
    }
  }
}

void Server::Serve(Connection* c) {
  std::string pending;
  bool discarding = false;  // the rest of a line that was too long
  char buffer[4096];
  while (!stopping_) {
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The wait starts anew after each receipt, so even part of a line counts as activity.
    int r = poll(fds, 2, config_.idle_timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (r == 0) {
      Log("closed " + c->peer + ": idle for " + std::to_string(config_.idle_timeout_ms) + " ms");
      return;
    }
    ssize_t n = recv(c->fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only a whole line is a request: a report cut off by the closed connection is dropped
      // whole, and nothing of it is stored.
      if (!pending.empty()) {
        Log("dropped an unfinished request (" + std::to_string(pending.size()) + " bytes) from " +
            c->peer + ": the connection closed before its line end");
      }
      return;
    }
    size_t start = 0;
    const size_t size = static_cast<size_t>(n);
    // One recv may hold several lines or a piece of one. For "ab\ncd" the first pass handles "ab"
    // and sets start to 3; the second finds no LF, keeps "cd" in pending and waits for more.
    while (start < size) {
      const char* lf = static_cast<const char*>(std::memchr(buffer + start, '\n', size - start));
      size_t end = lf ? static_cast<size_t>(lf - buffer) : size;
      if (discarding) {
        if (lf) discarding = false;
        start = end + 1;
        continue;
      }
      pending.append(buffer + start, end - start);
      start = end + 1;
      // With its LF the line would be longer than the largest request.
      if (pending.size() >= kMaxRequestBytes) {
        Log("refused a request from " + c->peer + ": longer than " +
            std::to_string(kMaxRequestBytes) + " bytes");
        SendAll(c->fd, FormatReply(kReplyTooLong));
        pending.clear();
        // If the LF was already in this chunk, the next line starts right after it; otherwise
        // input is skipped up to the next LF.
        discarding = lf == nullptr;
        continue;
      }
      if (!lf) break;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      std::string reply;
      bool keep = HandleLine(c, pending, &reply);
      pending.clear();
      SendAll(c->fd, reply);
      if (!keep) return;
    }
  }
}

// Login is handled first, everything else needs logged_in. Only a wrong password returns false;
// database failures and refused requests are answered and leave the connection open for another
// try.
bool Server::HandleLine(Connection* c, const std::string& line, std::string* reply) {
  Request r = ParseRequest(line);
  if (r.kind == RequestKind::kLogin) {
    char code[16];
    std::snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(r.login.station_code));
    std::string station = r.login.name + " " + r.login.version + " TKTJ:" + code;
    // Checked before StartSession, so a refused login leaves no session in the database.
    if (r.login.password != config_.password) {
      Log("refused the login of " + station + " at " + c->peer + ": wrong password");
      *reply = FormatReply(kReplyWrongPassword);
      return false;
    }
    int64_t session = 0;
    if (!db_->StartSession(station, c->peer, Now(), &session)) {
      Log("database failure at the login of " + station + " at " + c->peer);
      *reply = FormatReply(kReplyInternal);
      return true;
    }
    // Set only once the session is stored. A later login on the same connection replaces session
    // and station, and what follows is booked to the new one.
    c->logged_in = true;
    c->session = session;
    c->station = station;
    Log("login of " + station + " at " + c->peer + " (session " + std::to_string(session) + ")");
    *reply = FormatReply(kReplyOk);
    return true;
  }
  // Comes before the switch, so even malformed or unknown requests get this reply until login.
  if (!c->logged_in) {
    Log("refused a request from " + c->peer + ": not logged in");
    *reply = FormatReply(kReplyNotLoggedIn);
    return true;
  }
  const std::string who = c->station + " at " + c->peer;
  switch (r.kind) {
    case RequestKind::kSerial:
    case RequestKind::kMac: {
      const bool serial = r.kind == RequestKind::kSerial;
      uint64_t value = 0;
      AllocResult a = serial ? db_->AllocateSerial(c->session, config_.serials, Now(), &value)
                             : db_->AllocateMac(c->session, config_.macs, Now(), &value);
      // The value is already committed here. If the reply is lost, that number stays used and the
      // next request gets a higher one.
      if (a == AllocResult::kOk) {
        Log(std::string(serial ? "serial " + std::to_string(value) : "MAC " + FormatMac(value)) +
            " to " + who);
        *reply = FormatValueReply(value, serial ? 8 : 12);
      } else if (a == AllocResult::kExhausted) {
        Log(std::string(serial ? "serial" : "MAC") + " pool exhausted; refused " + who);
        *reply = FormatReply(kReplyExhausted);
      } else {
        Log(std::string("database failure allocating a ") + (serial ? "serial" : "MAC") + " for " +
            who);
        *reply = FormatReply(kReplyInternal);
      }
      return true;
    }
    case RequestKind::kTest:
    case RequestKind::kQuickTest: {
      const char* kind = r.kind == RequestKind::kTest ? "test" : "qtest";
      if (db_->StoreReport(c->session, kind, r.device_serial, r.body, r.lines, Now())) {
        Log(std::string(kind) + " report of " + std::to_string(r.device_serial) + " (" +
            std::to_string(r.lines.size()) + " lines) from " + who);
        *reply = FormatReply(kReplyOk);
      } else {
        Log(std::string("database failure storing a ") + kind + " report from " + who);
        *reply = FormatReply(kReplyInternal);
      }
      return true;
    }
    case RequestKind::kCal:
      if (db_->StoreCal(c->session, r.device_serial, r.points, Now())) {
        Log("calibration points of " + std::to_string(r.device_serial) + " from " + who);
        *reply = FormatReply(kReplyOk);
      } else {
        Log("database failure storing calibration points from " + who);
        *reply = FormatReply(kReplyInternal);
      }
      return true;
    case RequestKind::kMalformed:
      Log("refused a malformed request from " + who);
      *reply = FormatReply(kReplyMalformed);
      return true;
    default:
      Log("refused an unknown request from " + who);
      *reply = FormatReply(kReplyUnknown);
      return true;
  }
}

}  // namespace tktest
