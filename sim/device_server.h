// The simulated device on real TCP sockets, driven by an EventLoop: one listener per
// interface (the USB endpoint, the Ethernet and WiFi addresses), a ModbusSession per
// connection. A listener is open only while its interface is reachable: during a restart (and
// for WiFi on the standard edition, Ethernet while powered off) connections are refused, and a
// restart closes every open connection. The USB endpoint serves one station at a time: while a
// connection holds it, its listener is closed, so a second station's open is refused as a
// device that another program has open is, and the station reports no device. POSIX only; not
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/event_loop.h"
#include "sim/modbus_session.h"

namespace sim {

class DeviceServer {
 public:
  static constexpr int kMaxConnections = 32;

  DeviceServer(EventLoop* loop, Z5Device* device);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds host:port for iface (port 0: a free port) and reports the port bound. The
  // listener is opened now when the interface is reachable, else when it becomes so; the
  // port is reserved by binding it once here. 0, or errno.
  int AddInterface(Interface iface, const std::string& host, int port, int* bound_port);

  // Brings listeners and connections in line with the device (restart, reachability).
  void Update();
  int open_connections() const { return static_cast<int>(connections_.size()); }

 private:
  struct Listener {
    Interface iface;
    std::string host;
    int port;
    int fd = -1;
  };
  struct Connection {
    int fd;
    std::unique_ptr<ModbusSession> session;
    std::string out;
    bool closing = false;
    Interface iface = Interface::kUsb;
  };

  int OpenListener(Listener* listener);
  void CloseListener(Listener* listener);
  // Opens or closes each listener as its interface is reachable or not (and the USB one as no
  // connection holds the device or one does).
  void UpdateListeners();
  bool UsbHeld() const;
  void Accept(Listener* listener);
  void OnConnection(int fd, short revents);
  void Flush(Connection* c);
  void Close(int fd);

  EventLoop* loop_;
  Z5Device* device_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::map<int, Connection> connections_;
  uint64_t epoch_;
  int timer_ = 0;
  bool stopping_ = false;
};

}  // namespace sim
