/*
 * Sets up a simulated device, jig and meter for a test and takes them down again. Every
 * constructor ends in Start, which makes the fake Env first, then the device that lives on it, the
 * models installed on that device and last the meter that reads its jig. Input that does not parse
 * is reported as a test failure and setup carries on. The destructor resets the parts in a fixed
 * order, so a new part needs its place there too.
 */
#include "testing/bench.h"

#include <gtest/gtest.h>

#include "sim/analog_front_end.h"
#include "sim/network_model.h"
#include "tkm/tkm.h"

namespace z5test {

Bench::Bench() { Start(sim::Scenario()); }

Bench::Bench(const sim::Scenario& scenario) { Start(scenario); }

Bench::Bench(const std::string& scenario_json) {
  sim::Scenario scenario;
  std::string error;
  if (!sim::ParseScenario(scenario_json, "(bench scenario)", &scenario, &error)) {
    ADD_FAILURE() << error;
    scenario = sim::Scenario();
  }
  Start(scenario);
}

void Bench::Start(const sim::Scenario& scenario) {
  env_ = std::make_unique<z5::FakeEnv>();
  scoped_env_ = std::make_unique<z5::ScopedEnv>(env_.get());
  in_process_ = std::make_unique<sim::InProcessDevice>(env_.get(), scenario);
  firmware_ = sim::InstallFirmwareModel(&in_process_->device());
  sim::Z5Device* device = &in_process_->device();
  // The parsed result is dropped: this pass only turns a bad section into a test failure, and the
  // front end is installed either way.
  if (scenario.sections.contains("analog")) {
    sim::AnalogScenario analog;
    std::string error;
    if (!sim::ParseAnalogScenario(scenario.sections["analog"], &analog, &error)) {
      ADD_FAILURE() << scenario.file << ": " << error;
    }
  }
  sim::InstallAnalogFrontEnd(device);
  {
    std::string error;
    if (sim::InstallNetworkModel(device, &error) == nullptr) ADD_FAILURE() << error;
  }
  jig_ = sim::InstallJigModel(device);
  env_->SetSetting("TKM_USB_ENDPOINT", in_process_->usb_endpoint());

  sim::MeterScenario meter;
  if (scenario.sections.contains("meter")) {
    std::string error;
    if (!sim::ParseMeterScenario(scenario.sections["meter"], &meter, &error)) {
      ADD_FAILURE() << scenario.file << ": " << error;
    }
  }
  // The lambda holds a plain pointer to a device that in_process_ owns, so the meter must take no
  // reading once in_process_ is reset.
  meter_ =
      std::make_unique<sim::MeterModel>(meter, [device] { return device->JigSourceNodeVolts(); });
  env_->AddSerialPort(kMeterPort, [this] { return meter_->MakePeer(); });
  env_->SetSetting("TKTEST_METER_PORT", kMeterPort);
}

Bench::~Bench() {
  run_ = z5::RunState();  // the server link's socket belongs to the FakeEnv
  tkm::ResetLibraryForTesting();
  firmware_.reset();
  in_process_.reset();
  scoped_env_.reset();
  env_.reset();
  meter_.reset();  // after the Env, which may still hold a port open on it
}

std::string Bench::ScenarioDirectory() {
  // This is the path given to the compiler, so a relative one works only from the directory the
  // build used.
  std::string here = __FILE__;  // .../testing/bench.cpp
  const size_t slash = here.find_last_of('/');
  here = slash == std::string::npos ? std::string(".") : here.substr(0, slash);
  return here + "/../sim/scenarios";
}

sim::Scenario Bench::ScenarioFile(const std::string& name) {
  sim::Scenario scenario;
  std::string error;
  if (!sim::LoadScenarioFile(ScenarioDirectory() + "/" + name + ".json", &scenario, &error)) {
    ADD_FAILURE() << error;
    return sim::Scenario();
  }
  return scenario;
}

std::string Bench::ReadFlash(uint32_t address, size_t n) const {
  const sim::FlashModel& flash = in_process_->device().flash();
  // A range outside the flash gives an empty string and no test failure; the caller's comparison
  // has to catch it.
  if (!flash.InRange(address, n)) return std::string();
  return flash.ReadString(address, n);
}

}  // namespace z5test
