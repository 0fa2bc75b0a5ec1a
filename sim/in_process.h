// A simulated device attached to a FakeEnv: it listens on the USB endpoint and on its Ethernet
// and WiFi addresses (port net_port), runs on the FakeEnv's virtual clock, and serves every
// connection with its own ModbusSession. No sockets and no threads are involved.
//
// A connection is refused while the device restarts or when its interface is unreachable, and
// on USB while another connection holds the device (one station at a time, as a device in use
// is not found by a second program); the device lives as long as the last connection that
// refers to it.
#pragma once

#include <memory>
#include <string>

#include "sim/device.h"
#include "sim/scenario.h"
#include "testing/fake_env.h"

namespace sim {

struct InProcessUsbClaims;

class InProcessDevice {
 public:
  static constexpr const char* kDefaultUsbHost = "127.0.0.1";
  static constexpr int kDefaultUsbPort = 5020;

  InProcessDevice(z5::FakeEnv* env, const Scenario& scenario,
                  const std::string& usb_host = kDefaultUsbHost, int usb_port = kDefaultUsbPort,
                  int net_port = 502, Timing timing = Timing::kReal);
  ~InProcessDevice();
  InProcessDevice(const InProcessDevice&) = delete;
  InProcessDevice& operator=(const InProcessDevice&) = delete;

  Z5Device& device() { return *device_; }
  // "host:port", the value for TKM_USB_ENDPOINT.
  std::string usb_endpoint() const;

 private:
  void ListenOn(const std::string& host, int port, Interface iface);

  z5::FakeEnv* env_;
  std::shared_ptr<Z5Device> device_;
  std::shared_ptr<InProcessUsbClaims> usb_claims_;
  std::string usb_host_;
  int usb_port_;
  int net_port_;
};

}  // namespace sim
