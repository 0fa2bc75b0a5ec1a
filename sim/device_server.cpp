/*
 * Puts the simulated device on non-blocking TCP sockets: received bytes pass through the
 * connection's ModbusSession, whose answers queue in an output string that is sent as the socket
 * takes it. The server keeps the last device epoch it acted on; when the device shows another one,
 * all connections are closed and the listeners are evaluated again. A timer makes that comparison
 * when no traffic does. Loop callbacks hold raw pointers to the server and its listeners, so they
 * have to be removed before either goes away.
 */
#include "sim/device_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sim {

namespace {

// With no traffic, the end of a restart is noticed only at the next tick, so a listener reopens up
// to about 20 ms after the device is back.
constexpr uint64_t kUpdateIntervalMs = 20;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

DeviceServer::DeviceServer(EventLoop* loop, Z5Device* device)
    : loop_(loop), device_(device), epoch_(device->epoch()) {
  timer_ = loop_->AddTimer(kUpdateIntervalMs, [this] {
    Update();
    return true;
  });
}

DeviceServer::~DeviceServer() {
  // Set before any Close, which would otherwise reopen the USB listener in the middle of teardown.
  stopping_ = true;
  loop_->CancelTimer(timer_);
  while (!connections_.empty()) Close(connections_.begin()->first);
  for (auto& l : listeners_) CloseListener(l.get());
}

int DeviceServer::AddInterface(Interface iface, const std::string& host, int port,
                               int* bound_port) {
  auto listener = std::make_unique<Listener>();
  listener->iface = iface;
  listener->host = host;
  listener->port = port;
  // Opens even for an unreachable interface, so a bad address fails at once and port 0 becomes a
  // fixed number that later reopenings bind again.
  if (int rc = OpenListener(listener.get())) return rc;
  *bound_port = listener->port;
  if (!device_->Reachable(iface) || (iface == Interface::kUsb && UsbHeld())) {
    CloseListener(listener.get());
  }
  listeners_.push_back(std::move(listener));
  return 0;
}

int DeviceServer::OpenListener(Listener* l) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(l->port));
  if (inet_pton(AF_INET, l->host.c_str(), &address.sin_addr) != 1) return EINVAL;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int one = 1;
  // Lets a reopened listener bind its port while connections from before the restart linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    const int rc = errno;
    close(fd);
    return rc;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  l->port = ntohs(address.sin_port);
  SetNonBlocking(fd);
  l->fd = fd;
  loop_->AddFd(fd, POLLIN, [this, l](short) { Accept(l); });
  return 0;
}

void DeviceServer::CloseListener(Listener* l) {
  if (l->fd < 0) return;
  // Removed from the loop before close, since the kernel may give the same number to the next
  // socket.
  loop_->RemoveFd(l->fd);
  close(l->fd);
  l->fd = -1;
}

void DeviceServer::Update() {
  device_->Tick();
  if (device_->epoch() != epoch_) {  // restarted: every connection drops
    epoch_ = device_->epoch();
    while (!connections_.empty()) Close(connections_.begin()->first);
  }
  UpdateListeners();
}

bool DeviceServer::UsbHeld() const {
  for (const auto& [fd, c] : connections_) {
    if (c.iface == Interface::kUsb) return true;
  }
  return false;
}

void DeviceServer::UpdateListeners() {
  for (auto& l : listeners_) {
    const bool reachable =
        device_->Reachable(l->iface) && !(l->iface == Interface::kUsb && UsbHeld());
    if (reachable && l->fd < 0) {
      // On failure fd stays -1, so the next call tries again.
      if (int rc = OpenListener(l.get())) {
        std::fprintf(stderr, "z5sim: cannot listen again on %s:%d (%d); retrying\n",
                     l->host.c_str(), l->port, rc);
      }
    } else if (!reachable && l->fd >= 0) {
      CloseListener(l.get());
    }
  }
}

void DeviceServer::Accept(Listener* l) {
  for (;;) {
    const int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const bool usb = l->iface == Interface::kUsb;
    // Checked again here because a client can sit in the backlog while the state changes.
    if (!device_->Reachable(l->iface) || open_connections() >= kMaxConnections ||
        (usb && UsbHeld())) {
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection c{fd, std::make_unique<ModbusSession>(device_, l->iface), std::string(), false,
                 l->iface};
    connections_.emplace(fd, std::move(c));
    loop_->AddFd(fd, POLLIN, [this, fd](short revents) { OnConnection(fd, revents); });
    if (usb) {  // held now: the next station is refused until this one lets go
      CloseListener(l);
      // The listener's fd is now -1, so the loop cannot go on accepting.
      return;
    }
  }
}

void DeviceServer::OnConnection(int fd, short revents) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  if ((revents & POLLOUT) != 0) Flush(&c);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.closing) {
    uint8_t buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(fd);
      return;
    }
    if (n > 0 && !c.session->OnBytes(buffer, static_cast<size_t>(n), &c.out)) c.closing = true;
    // A request that restarted the device: its listeners close before the answer goes out, so
    // that a station that has the answer cannot connect to a device that is not there yet.
    if (device_->epoch() != epoch_) UpdateListeners();
    Flush(&c);
  }
  if (c.closing && c.out.empty()) {
    Close(fd);
    return;
  }
  // Comes last because Update closes this connection too, leaving c dangling.
  if (device_->epoch() != epoch_) Update();
}

// Sends what the socket takes: of 300 queued bytes with 200 accepted, 100 wait for POLLOUT. A hard
// error empties the queue and sets closing, which leaves the actual close to the caller, so c
// stays valid here.
void DeviceServer::Flush(Connection* c) {
  while (!c->out.empty()) {
    const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      c->out.clear();
      c->closing = true;
      break;
    }
    c->out.erase(0, static_cast<size_t>(n));
  }
  loop_->SetFdEvents(c->fd, c->out.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT));
}

void DeviceServer::Close(int fd) {
  auto it = connections_.find(fd);
  const bool usb = it != connections_.end() && it->second.iface == Interface::kUsb;
  loop_->RemoveFd(fd);
  close(fd);
  connections_.erase(fd);
  if (usb && !stopping_) UpdateListeners();  // the device is free again
}

}  // namespace sim
