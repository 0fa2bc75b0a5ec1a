// Connections and request handling of the test server (POSIX sockets, one thread each).

#include "testserver/protocol/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>

namespace tktest {

struct Server::Connection {
  int fd = -1;          // -1 once closed (under mu_)
  std::string address;  // the peer's IPv4 address
  std::string peer;     // address:port
  int64_t accepted_ms = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  bool logged_in = false;  // under mu_
  bool evicted = false;    // under mu_: closed to make room before it logged in
  int64_t session = 0;
  std::string station;
};

namespace {

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string AddressText(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
  return ip;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long accepting pauses after it failed for want of descriptors (or memory) before it
// tries again; the connections waiting meanwhile stay in the listen queue.
constexpr int kAcceptPauseMs = 250;
// The stretch over which a flood of one kind of event is logged as one line and a count.
constexpr int64_t kQuietLogMs = 10000;

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Server::Server(ServerConfig config, Database* db)
    : config_(std::move(config)),
      db_(db),
      log_(std::make_unique<ServerLog>(config_.log)),
      throttle_(config_.login_throttle) {}

Server::~Server() { Stop(); }

// Station names come from the wire: the log writes no control character of them.
void Server::Log(const std::string& text) { log_->Write(text); }

void Server::LogFrom(const Connection* c, const std::string& text) {
  if (c->logged_in) {
    log_->Write(text);
  } else {
    log_->WriteFrom(c->address, text, SteadyMs());
  }
}

bool Server::Start(std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(config_.port));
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
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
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
  if (listen_fd_ < 0) return;
  stopping_ = true;
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
  log_->Flush(1000);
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

bool Server::LogQuietly(QuietLog* q) {
  const int64_t now = SteadyMs();
  std::lock_guard<std::mutex> lock(q->mu);
  if (now >= q->stretch_end) {
    q->stretch_end = now + kQuietLogMs;
    return true;
  }
  ++q->unlogged;
  return false;
}

void Server::FlushQuietLog(QuietLog* q, const std::string& what) {
  int64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (SteadyMs() < q->stretch_end || q->unlogged == 0) return;
    unlogged = q->unlogged;
    q->unlogged = 0;
  }
  Log("and " + std::to_string(unlogged) + " more " + what + " within " +
      std::to_string(kQuietLogMs / 1000) + " s");
}

void Server::AcceptLoop() {
  int64_t paused_until = 0;       // accepting waits until then (steady ms)
  bool out_of_resources = false;  // since the last accept that failed for want of them
  int64_t next_sweep = 0;
  while (!stopping_) {
    const int64_t now = SteadyMs();
    const bool paused = now < paused_until;
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int r = poll(fds, paused ? 1 : 2, paused ? static_cast<int>(paused_until - now) : 1000);
    if (r < 0 && errno != EINTR) break;
    ReapFinished();
    if (SteadyMs() >= next_sweep) {  // once a second, however many connections come
      next_sweep = SteadyMs() + 1000;
      for (const std::string& line : throttle_.Sweep(SteadyMs())) Log(line);
      log_->Sweep(SteadyMs());
      FlushQuietLog(&evictions_, "connections that had not logged in closed to make room");
      FlushQuietLog(&login_timeouts_, "connections closed for not logging in");
      FlushQuietLog(&busy_refusals_, "connections refused: too many stations connected");
    }
    if (r <= 0 || fds[0].revents != 0 || paused) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      // The listener stays readable while the failure lasts: waiting here instead of polling
      // again at once keeps the loop from spinning, and the stations already connected are
      // served by their own threads meanwhile.
      if (!out_of_resources) {
        Log(std::string("cannot accept connections: ") + std::strerror(err) +
            (OutOfResources(err) ? " (out of file descriptors or memory)" : "") +
            "; accepting pauses and is tried again every " + std::to_string(kAcceptPauseMs) +
            " ms, connected stations are still served");
        out_of_resources = true;
      }
      paused_until = SteadyMs() + kAcceptPauseMs;
      continue;
    }
    if (out_of_resources) {
      Log("accepting connections again");
      out_of_resources = false;
    }
    timeval send_timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    // A peer that is gone (power cut, cable pulled) is noticed within about two minutes.
    int keepalive = 1;
    int idle_s = 60;
    int interval_s = 10;
    int probes = 6;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof(keepalive));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof(idle_s));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof(interval_s));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    const std::string address = AddressText(addr);
    const std::string peer = address + ":" + std::to_string(ntohs(addr.sin_port));
    if (!Admit(fd, address, peer)) {
      if (LogQuietly(&busy_refusals_)) Log("refused " + peer + ": too many stations connected");
      SendAll(fd, FormatReply(kReplyBusy));
      close(fd);
    }
  }
}

bool Server::Admit(int fd, const std::string& address, const std::string& peer) {
  // Connections not logged in may hold this many slots; the others are kept for stations
  // that have logged in.
  const int stranger_slots = config_.max_connections > 1 ? config_.max_connections / 2 : 1;
  std::string evicted_peer;
  Connection* raw = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int open = 0;
    int strangers = 0;
    std::map<std::string, int> strangers_at;
    for (const auto& c : connections_) {
      if (c->fd < 0 || c->evicted) continue;
      ++open;
      if (!c->logged_in) {
        ++strangers;
        ++strangers_at[c->address];
      }
    }
    if (open >= config_.max_connections || strangers >= stranger_slots) {
      // The oldest connection not logged in of the address holding the most of them: a
      // crowd from one address makes room out of its own, and a station that has just
      // connected (the newest) is the last to go.
      Connection* victim = nullptr;
      int most = 0;
      for (const auto& c : connections_) {
        if (c->fd < 0 || c->evicted || c->logged_in) continue;
        const int n = strangers_at[c->address];
        if (n > most) {  // connections_ is in the order of acceptance: the first is the oldest
          most = n;
          victim = c.get();
        }
      }
      if (victim == nullptr) return false;
      victim->evicted = true;
      shutdown(victim->fd, SHUT_RDWR);  // its thread sees the end of the stream and closes it
      evicted_peer = victim->peer;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->address = address;
    c->peer = peer;
    c->accepted_ms = SteadyMs();
    raw = c.get();
    connections_.push_back(std::move(c));
    try {
      raw->thread = std::thread([this, raw] {
        Serve(raw);
        {
          std::lock_guard<std::mutex> closing(mu_);
          close(raw->fd);
          raw->fd = -1;
        }
        --active_;
        raw->done = true;
      });
    } catch (const std::system_error&) {
      connections_.pop_back();  // no thread to serve it: refused like a full server
      return false;
    }
    ++active_;
  }
  if (!evicted_peer.empty() && LogQuietly(&evictions_)) {
    Log("closed " + evicted_peer + ", which had not logged in, to make room for " + peer);
  }
  return true;
}

void Server::Serve(Connection* c) {
  std::string pending;
  bool discarding = false;  // the rest of a line that was too long
  char buffer[4096];
  const int64_t login_deadline = c->accepted_ms + config_.login_timeout_ms;
  while (!stopping_) {
    int wait_ms = config_.idle_timeout_ms;
    bool waiting_for_login = false;
    if (!c->logged_in) {  // written only by this thread
      const int64_t left = login_deadline - SteadyMs();
      if (left <= 0) {
        if (LogQuietly(&login_timeouts_)) {
          Log("closed " + c->peer + ": no login within " +
              std::to_string(config_.login_timeout_ms) + " ms");
        }
        return;
      }
      if (left < wait_ms) {
        wait_ms = static_cast<int>(left);
        waiting_for_login = true;
      }
    }
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (r == 0) {
      if (waiting_for_login) continue;  // the deadline above closes it
      Log("closed " + c->peer + ": idle for " + std::to_string(config_.idle_timeout_ms) + " ms");
      return;
    }
    ssize_t n = recv(c->fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only a whole line is a request: a report cut off by the closed connection is dropped
      // whole, and nothing of it is stored.
      if (!pending.empty()) {
        LogFrom(c, "dropped an unfinished request (" + std::to_string(pending.size()) +
                       " bytes) from " + c->peer + ": the connection closed before its line end");
      }
      return;
    }
    size_t start = 0;
    const size_t size = static_cast<size_t>(n);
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
        LogFrom(c, "refused a request from " + c->peer + ": longer than " +
                       std::to_string(kMaxRequestBytes) + " bytes");
        SendAll(c->fd, FormatReply(kReplyTooLong));
        pending.clear();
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

bool Server::HandleLogin(Connection* c, const Request& r, std::string* reply) {
  char code[16];
  std::snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(r.login.station_code));
  std::string station = r.login.name + " " + r.login.version + " TKTJ:" + code;
  const LoginThrottle::Outcome outcome =
      throttle_.Attempt(c->address, r.login.password == config_.password, SteadyMs());
  if (!outcome.burst_summary.empty()) Log(outcome.burst_summary);
  for (const std::string& note : outcome.notes) Log(note);
  if (outcome.verdict == LoginThrottle::Verdict::kShutOut) {
    // Counted in the burst's summary, not logged one by one.
    *reply = FormatReply(kReplyShutOut);
    return false;
  }
  if (outcome.verdict == LoginThrottle::Verdict::kWrongPassword) {
    if (outcome.burst_started) {
      LogFrom(c, "refused the login of " + station + " at " + c->peer +
                     ": wrong password (further wrong logins from " + c->address +
                     " are counted, and shut it out for a growing time)");
    }
    *reply = FormatReply(kReplyWrongPassword);
    return false;
  }
  // Logged in from here on, so that no new connection takes its slot while the session is
  // stored; a connection closed to make room just before its login came stays closed.
  const bool was_logged_in = c->logged_in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c->evicted) return false;
    c->logged_in = true;
  }
  int64_t session = 0;
  if (!db_->StartSession(station, c->peer, Now(), &session)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->logged_in = was_logged_in;
    }
    Log("database failure at the login of " + station + " at " + c->peer);
    *reply = FormatReply(kReplyInternal);
    return true;
  }
  c->session = session;
  c->station = station;
  Log("login of " + station + " at " + c->peer + " (session " + std::to_string(session) + ")");
  *reply = FormatReply(kReplyOk);
  return true;
}

bool Server::HandleLine(Connection* c, const std::string& line, std::string* reply) {
  Request r = ParseRequest(line);
  if (r.kind == RequestKind::kLogin) return HandleLogin(c, r, reply);
  if (!c->logged_in) {
    LogFrom(c, "refused a request from " + c->peer + ": not logged in");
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
