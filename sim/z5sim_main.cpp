// z5sim: the simulated bench as a process.
//
//   z5sim --scenario FILE [--usb HOST:PORT] [--net-port PORT] [--state-out FILE]
//         [--timing real|fast] [--meter-link PATH] [--meter-fault NAME] [--flash FILE]
//
// The device listens on the USB endpoint (default 127.0.0.1:5020; port 0 picks a free port)
// and on the Ethernet and WiFi addresses of the scenario (default 127.0.0.2 and 127.0.0.3) on
// the net port (default 502; 0 picks a free port, the same for both). Once it listens it prints
// exactly one line on standard output, then flushes it:
//
//   z5sim ready usb=HOST:PORT eth=HOST:PORT wifi=HOST:PORT
//
// Just before it, a line names the simulated meter's pseudo-terminal, the station's meter port
// (TKTEST_METER_PORT); --meter-link also links it at PATH. The meter's behaviour comes from the
// scenario's "meter" section; --meter-fault silent|short_idn|stops|noisy|none overrides it:
//
//   z5sim meter=/dev/pts/N
//
// --flash FILE keeps the device's flash in FILE (4 MB, raw) from one z5sim to the next, so that
// one simulated device can go through several benches: when FILE exists the device powers up
// from it instead of the scenario's identity and calibration records, and at the end its whole
// flash is written back to FILE. Everything else (edition, versions, name, faults) still comes
// from the scenario.
//
// SIGUSR1 power-cycles the device (Z5Device::PowerCycle: connections drop, it is off for the
// power-up time, then boots from its flash) and prints "z5sim power cycle: off for N ms", then
// "z5sim powered up serial=N" once it answers again.
//
// SIGTERM or SIGINT end it cleanly: a restart in progress is completed, the final state is written
// to the --state-out file (as JSON, replaced atomically) and the exit status is 0. A bad command
// line or scenario ends it with status 2 and a message on standard error naming what is wrong; a
// port that cannot be bound with status 3; a --state-out or --flash file that cannot be written
// (checked before the device starts, and again at the end) with status 4.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/analog_front_end.h"
#include "sim/device.h"
#include "sim/device_server.h"
#include "sim/event_loop.h"
#include "sim/firmware_model.h"
#include "sim/jig_model.h"
#include "sim/meter_model.h"
#include "sim/meter_pty.h"
#include "sim/network_model.h"
#include "sim/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: z5sim --scenario FILE [--usb HOST:PORT] [--net-port PORT] [--state-out FILE] "
    "[--timing real|fast] [--meter-link PATH] [--meter-fault NAME] [--flash FILE]\n";

constexpr const char* kHelp =
    "\n"
    "The simulated bench: a virtual Z5 in its jig and a virtual HP 34401A meter.\n"
    "  --scenario FILE    the bench to simulate (sim/scenarios/*.json); required\n"
    "  --usb HOST:PORT    the endpoint that plays the USB-attached device\n"
    "                     (default 127.0.0.1:5020; port 0 picks a free port)\n"
    "  --net-port PORT    the port of the scenario's Ethernet and WiFi addresses (default 502,\n"
    "                     which needs root; 0 picks a free port)\n"
    "  --state-out FILE   where the final state is written as JSON when z5sim ends\n"
    "  --timing real|fast fast shortens the device's own delays (default real)\n"
    "  --meter-link PATH  also link the meter's pseudo-terminal at PATH\n"
    "  --meter-fault NAME silent, short_idn, stops, noisy or none (overrides the scenario)\n"
    "  --flash FILE       power up from the flash saved in FILE when it exists; save it there "
    "at the end\n"
    "Prints \"z5sim meter=PATH\", then \"z5sim ready usb=... eth=... wifi=...\" once it listens.\n"
    "SIGUSR1 power-cycles the device (kill -USR1 PID, or tools/bench power-cycle): it prints\n"
    "\"z5sim power cycle: off for N ms\", then \"z5sim powered up serial=N\".\n"
    "SIGTERM or SIGINT end it. Exit status: 0, 2 bad command line or scenario, 3 cannot listen\n"
    "or make the terminal, 4 the --state-out or --flash file cannot be written (checked before\n"
    "the device starts).\n";

struct Options {
  std::string scenario;
  std::string usb_host = "127.0.0.1";
  int usb_port = 5020;
  int net_port = 502;
  std::string state_out;
  std::string flash_file;
  sim::Timing timing = sim::Timing::kReal;
  std::string meter_link;
  std::string meter_fault;
};

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      std::exit(0);
    }
    static const char* const kOptions[] = {"--scenario",   "--usb",        "--net-port",
                                           "--state-out",  "--flash",      "--timing",
                                           "--meter-link", "--meter-fault"};
    if (std::none_of(std::begin(kOptions), std::end(kOptions),
                     [&arg](const char* option) { return arg == option; })) {
      *error = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = "missing value after " + arg;
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--scenario") {
      o->scenario = value;
    } else if (arg == "--usb") {
      const size_t colon = value.rfind(':');
      uint32_t ignored = 0;
      if (colon == std::string::npos || !sim::ParseIpv4(value.substr(0, colon), &ignored) ||
          !ParsePort(value.substr(colon + 1), &o->usb_port)) {
        *error = "--usb must be HOST:PORT with a dotted IPv4 host, not \"" + value + "\"";
        return false;
      }
      o->usb_host = value.substr(0, colon);
    } else if (arg == "--net-port") {
      if (!ParsePort(value, &o->net_port)) {
        *error = "--net-port must be a port number, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--state-out") {
      o->state_out = value;
    } else if (arg == "--flash") {
      o->flash_file = value;
    } else if (arg == "--timing") {
      if (value == "real") {
        o->timing = sim::Timing::kReal;
      } else if (value == "fast") {
        o->timing = sim::Timing::kFast;
      } else {
        *error = "--timing must be real or fast, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--meter-link") {
      o->meter_link = value;
    } else if (arg == "--meter-fault") {
      sim::MeterScenario probe;
      if (!sim::ApplyMeterFault(value, &probe)) {
        *error =
            "--meter-fault must be silent, short_idn, stops, noisy or none, not \"" + value + "\"";
        return false;
      }
      o->meter_fault = value;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (o->scenario.empty()) {
    *error = "--scenario FILE is required";
    return false;
  }
  return true;
}

// The saved flash image at path: true with *image filled, or true with *image empty when there
// is no file yet; false when the file cannot be read or has the wrong size.
bool ReadFlashFile(const std::string& path, std::string* image, std::string* error) {
  image->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    *error = "cannot read the flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  image->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || image->size() != sim::FlashModel::kSize) {
    *error = "the flash file " + path + " does not hold " + std::to_string(sim::FlashModel::kSize) +
             " bytes but " + std::to_string(image->size()) +
             " (name a file that z5sim --flash saved, or a new path to start from the scenario)";
    return false;
  }
  return true;
}

bool WriteState(const std::string& path, const std::string& state) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << state;
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Checks before the device starts that the file of what z5sim keeps at the end can be written,
// so that a mistyped directory is said now and not after the whole session, when the state or
// the flash would be lost. It writes the temporary file WriteState writes, and removes it.
bool CanWriteAtTheEnd(const std::string& option, const std::string& path) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::app);
    if (!out) {
      const int err = errno;
      std::fprintf(stderr,
                   "z5sim: %s %s cannot be written: %s (name a file in a directory that exists "
                   "and that you may write)\n",
                   option.c_str(), path.c_str(), std::strerror(err));
      return false;
    }
  }
  std::remove(temp.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "z5sim: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  sim::Scenario scenario;
  if (!sim::LoadScenarioFile(options.scenario, &scenario, &error)) {
    std::fprintf(stderr, "z5sim: %s\n", error.c_str());
    if (access(options.scenario.c_str(), F_OK) != 0) {
      std::fprintf(stderr,
                   "z5sim: --scenario takes a file: %s: %s (the benches are in sim/scenarios/, "
                   "e.g. sim/scenarios/new_board.json)\n",
                   options.scenario.c_str(), std::strerror(errno));
    }
    return 2;
  }
  if ((!options.state_out.empty() && !CanWriteAtTheEnd("--state-out", options.state_out)) ||
      (!options.flash_file.empty() && !CanWriteAtTheEnd("--flash", options.flash_file))) {
    return 4;
  }

  sim::EventLoop loop;
  loop.StopOnSignals();
  const uint64_t start_ms = sim::EventLoop::NowMs();
  sim::Z5Device device(
      scenario, [start_ms] { return sim::EventLoop::NowMs() - start_ms; },
      static_cast<int64_t>(std::time(nullptr)), options.timing);
  sim::DeviceServer server(&loop, &device);
  // SIGUSR1: a power cycle of the device, as the bench's power switch gives it.
  loop.OnSignal(SIGUSR1, [&loop, &device, &server] {
    const uint32_t off_ms = device.PowerCycle();
    server.Update();  // the connections drop and the ports close now
    std::printf("z5sim power cycle: off for %u ms\n", static_cast<unsigned>(off_ms));
    std::fflush(stdout);
    loop.AddTimer(off_ms + 1, [&device, &server] {
      server.Update();  // boots the device when its time is up, and listens again
      if (device.restarting()) return true;
      std::printf("z5sim powered up serial=%u\n", static_cast<unsigned>(device.reported_serial()));
      std::fflush(stdout);
      return false;
    });
  });

  int usb_port = 0;
  int eth_port = 0;
  int wifi_port = 0;
  const char* failed = "usb";
  std::string failed_at = options.usb_host + ":" + std::to_string(options.usb_port);
  int rc = server.AddInterface(sim::Interface::kUsb, options.usb_host, options.usb_port, &usb_port);
  if (rc == 0) {
    failed = "eth";
    failed_at = scenario.ethernet_address + ":" + std::to_string(options.net_port);
    rc = server.AddInterface(sim::Interface::kEthernet, scenario.ethernet_address, options.net_port,
                             &eth_port);
  }
  if (rc == 0) {
    // WiFi shares the Ethernet port, so that one TKM_TCP_PORT reaches both.
    failed = "wifi";
    failed_at = scenario.wifi_address + ":" + std::to_string(eth_port);
    rc = server.AddInterface(sim::Interface::kWifi, scenario.wifi_address, eth_port, &wifi_port);
  }
  if (rc != 0) {
    std::fprintf(stderr, "z5sim: cannot listen on %s (%s): %s\n", failed_at.c_str(), failed,
                 std::strerror(rc));
    if (rc == EACCES) {
      std::fprintf(stderr,
                   "z5sim: ports below 1024 (the default net port is 502) need root; "
                   "--net-port 0 picks a free port\n");
    } else if (rc == EADDRINUSE) {
      std::fprintf(stderr, "z5sim: another program listens there; port 0 picks a free port\n");
    }
    return 3;
  }

  // Other parts of the bench (the meter's pseudo-terminal, ...) attach to `loop` and
  // `device` here.
  sim::InstallFirmwareModel(&device);
  if (scenario.sections.contains("analog")) {
    sim::AnalogScenario analog;
    if (!sim::ParseAnalogScenario(scenario.sections["analog"], &analog, &error)) {
      std::fprintf(stderr, "z5sim: %s: field \"analog\": %s\n", scenario.file.c_str(),
                   error.c_str());
      return 2;
    }
  }
  sim::InstallAnalogFrontEnd(&device);
  if (sim::InstallNetworkModel(&device, &error) == nullptr) {
    std::fprintf(stderr, "z5sim: %s: %s\n", scenario.file.c_str(), error.c_str());
    return 2;
  }
  sim::InstallJigModel(&device);
  sim::MeterScenario meter_scenario;
  meter_scenario.fast = options.timing == sim::Timing::kFast;
  if (scenario.sections.contains("meter") &&
      !sim::ParseMeterScenario(scenario.sections["meter"], &meter_scenario, &error)) {
    std::fprintf(stderr, "z5sim: %s: field \"meter\": %s\n", scenario.file.c_str(), error.c_str());
    return 2;
  }
  if (!options.meter_fault.empty()) sim::ApplyMeterFault(options.meter_fault, &meter_scenario);
  sim::MeterModel meter(meter_scenario, [&device] { return device.JigSourceNodeVolts(); });
  std::unique_ptr<sim::MeterPty> meter_pty =
      sim::MeterPty::Create(&meter, options.meter_link, &error);
  if (meter_pty == nullptr) {
    std::fprintf(stderr, "z5sim: cannot make the meter's terminal: %s\n", error.c_str());
    return 3;
  }
  meter_pty->AttachTo(&loop);
  std::printf("z5sim meter=%s\n", meter_pty->path().c_str());

  if (!options.flash_file.empty()) {
    std::string image;
    if (!ReadFlashFile(options.flash_file, &image, &error)) {
      std::fprintf(stderr, "z5sim: %s\n", error.c_str());
      return 2;
    }
    if (!image.empty()) device.PowerUpWithFlash(image);
  }

  std::printf("z5sim ready usb=%s:%d eth=%s:%d wifi=%s:%d\n", options.usb_host.c_str(), usb_port,
              scenario.ethernet_address.c_str(), eth_port, scenario.wifi_address.c_str(),
              wifi_port);
  std::fflush(stdout);

  rc = loop.Run();
  device.FinishRestart();
  if (!options.state_out.empty() && !WriteState(options.state_out, device.StateJson())) {
    std::fprintf(stderr, "z5sim: cannot write the state to %s\n", options.state_out.c_str());
    return 4;
  }
  if (!options.flash_file.empty() &&
      !WriteState(options.flash_file, device.flash().ReadString(0, sim::FlashModel::kSize))) {
    std::fprintf(stderr, "z5sim: cannot write the flash to %s\n", options.flash_file.c_str());
    return 4;
  }
  return rc == 0 ? 0 : 1;
}
