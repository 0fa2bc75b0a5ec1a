/*
 * Connects a simulated device to a FakeEnv by registering a factory for each of its three
 * endpoints. When a client connects, the factory either refuses with nullptr or returns a peer
 * that passes received bytes to its own ModbusSession. All factories and peers share one set of
 * USB claims, which is how a new USB connection learns that another is still open.
 */
#include "sim/in_process.h"

#include <set>

#include "sim/modbus_session.h"

namespace sim {

class InProcessSessionPeer;

// The USB connections the device holds: it serves one station at a time, as a device that a
// program has opened is in use for any other.
struct InProcessUsbClaims {
  std::set<const InProcessSessionPeer*> held;
  bool Taken() const;
};

class InProcessSessionPeer final : public z5::StreamPeer {
 public:
  InProcessSessionPeer(std::shared_ptr<Z5Device> device, Interface iface,
                       std::shared_ptr<InProcessUsbClaims> claims)
      : device_(std::move(device)), session_(device_.get(), iface), claims_(std::move(claims)) {
    if (iface == Interface::kUsb) claims_->held.insert(this);
  }
  // Erasing again after OnClientClose, or for a network peer that was never inserted, does
  // nothing.
  ~InProcessSessionPeer() override { claims_->held.erase(this); }

  bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
    return session_.OnBytes(data, n, reply);
  }
  void OnClientClose() override { claims_->held.erase(this); }
  bool IsOpen() const override { return session_.Alive(); }

 private:
  // Declared before session_, which is built from device_.get() and is destroyed first.
  std::shared_ptr<Z5Device> device_;
  ModbusSession session_;
  std::shared_ptr<InProcessUsbClaims> claims_;
};

// A connection the device dropped (a restart) holds it no longer.
bool InProcessUsbClaims::Taken() const {
  // A dropped peer may still be in the set, so membership alone does not count as taken.
  for (const InProcessSessionPeer* peer : held) {
    if (peer->IsOpen()) return true;
  }
  return false;
}

InProcessDevice::InProcessDevice(z5::FakeEnv* env, const Scenario& scenario,
                                 const std::string& usb_host, int usb_port, int net_port,
                                 Timing timing)
    : env_(env),
      usb_claims_(std::make_shared<InProcessUsbClaims>()),
      usb_host_(usb_host),
      usb_port_(usb_port),
      net_port_(net_port) {
  // Calendar time at virtual millisecond 0: a calendar of 1000 s at 5000 ms gives 995.
  const int64_t epoch_at_zero = env->CalendarTime() - static_cast<int64_t>(env->NowMs() / 1000);
  device_ = std::make_shared<Z5Device>(
      scenario, [env] { return env->NowMs(); }, epoch_at_zero, timing);
  ListenOn(usb_host_, usb_port_, Interface::kUsb);
  ListenOn(scenario.ethernet_address, net_port_, Interface::kEthernet);
  ListenOn(scenario.wifi_address, net_port_, Interface::kWifi);
}

InProcessDevice::~InProcessDevice() {
  env_->StopListening(usb_host_, usb_port_);
  env_->StopListening(device_->scenario().ethernet_address, net_port_);
  env_->StopListening(device_->scenario().wifi_address, net_port_);
}

std::string InProcessDevice::usb_endpoint() const {
  return usb_host_ + ":" + std::to_string(usb_port_);
}

void InProcessDevice::ListenOn(const std::string& host, int port, Interface iface) {
  // A weak pointer, so that a registered listener does not keep the device alive; connections do
  // that through their peers.
  std::weak_ptr<Z5Device> weak = device_;
  std::shared_ptr<InProcessUsbClaims> claims = usb_claims_;
  env_->Listen(host, port, [weak, iface, claims]() -> std::unique_ptr<z5::StreamPeer> {
    std::shared_ptr<Z5Device> device = weak.lock();
    if (device == nullptr || !device->Reachable(iface)) return nullptr;
    if (iface == Interface::kUsb && claims->Taken()) return nullptr;
    return std::make_unique<InProcessSessionPeer>(device, iface, claims);
  });
}

}  // namespace sim
