// An in-process bench for station tests: a FakeEnv (virtual clock, no sockets), a simulated
// Z5 built from a scenario with its firmware model installed (restart command, the version of
// the image it runs), listening on the USB endpoint and on its Ethernet and WiFi addresses,
// TKM_USB_ENDPOINT set to reach it, and the FakeEnv installed as the station's Env
// for the life of the bench. A bench holds a fresh run's state (run(), for the contexts of the
// rows a test runs by hand) and, on destruction, lets it go and resets the device library
// (every handle closed) before the device and the Env go away.
//
//   Bench bench(R"({"edition": "pro", "serial": 470012345, "calibration": "good"})");
//   ... run station code: it finds the device with TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", ...)
//   EXPECT_EQ(bench.ReadFlash(0x3C3000, 12), ...);
//
// The bench's HP 34401A (sim/meter_model.h, from the scenario's "meter" section) sits on an
// in-memory serial port named by TKTEST_METER_PORT and measures the jig's source node, in the
// real timing of the instrument on the virtual clock.
//
// A scenario text that does not parse fails the current test (ADD_FAILURE) and the bench
// runs the default scenario, so a test never runs against a device it did not ask for
// without saying so. Scenario files of sim/scenarios/ are reached by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"
#include "run/run_state.h"
#include "sim/device.h"
#include "sim/firmware_model.h"
#include "sim/in_process.h"
#include "sim/jig_model.h"
#include "sim/meter_model.h"
#include "sim/scenario.h"
#include "testing/fake_env.h"

namespace z5test {

class Bench {
 public:
  // The default scenario: a healthy new standard board in a jig.
  Bench();
  explicit Bench(const sim::Scenario& scenario);
  // JSON scenario text (see sim/scenario.h).
  explicit Bench(const std::string& scenario_json);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // A scenario file of sim/scenarios/ by its name without ".json", e.g. "provisioned_pro".
  static sim::Scenario ScenarioFile(const std::string& name);
  static std::string ScenarioDirectory();

  z5::FakeEnv& env() { return *env_; }
  // The run's state for rows run by hand on this bench (TestContext::Run); a station run by a
  // TestSequencer on the bench has a state of its own.
  z5::RunState& run() { return run_; }
  sim::Z5Device& device() { return in_process_->device(); }
  // The device's firmware model (installed once, as z5sim installs it).
  sim::FirmwareModel& firmware() { return *firmware_; }
  // The jig and the DACs (installed once, as z5sim installs them).
  sim::JigModel& jig() { return *jig_; }
  std::string usb_endpoint() const { return in_process_->usb_endpoint(); }
  // The meter on the bench's serial port.
  sim::MeterModel& meter() { return *meter_; }
  static constexpr const char* kMeterPort = "/dev/ttyBenchMeter";

  // What the device holds, read directly (no Modbus, no keys, no counts).
  std::string ReadFlash(uint32_t address, size_t n) const;
  uint16_t Reg(uint16_t address) { return device().Reg(address); }
  uint32_t U32(uint16_t address) { return device().U32(address); }
  float Float(uint16_t address) { return device().Float(address); }
  // The device's final state as JSON text (Z5Device::StateJson).
  std::string StateJson() { return device().StateJson(); }

 private:
  void Start(const sim::Scenario& scenario);

  std::unique_ptr<z5::FakeEnv> env_;
  std::unique_ptr<z5::ScopedEnv> scoped_env_;
  std::unique_ptr<sim::InProcessDevice> in_process_;
  std::shared_ptr<sim::FirmwareModel> firmware_;
  std::shared_ptr<sim::JigModel> jig_;
  std::unique_ptr<sim::MeterModel> meter_;
  z5::RunState run_;
};

}  // namespace z5test
