// Explanations of the rows that did not pass: what each code means at that row, with the
// addresses, files and settings it was tried with, and what to do.

#include "station/explanation.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/profile.h"
#include "core/test_status.h"
#include "device/device_errors.h"
#include "device/flash.h"
#include "firmware/image_file.h"
#include "firmware/upgrade.h"
#include "instruments/serial.h"
#include "platform/env.h"
#include "run/run_state.h"
#include "server/server_link.h"
#include "server/station_config.h"
#include "tkm/log.h"
#include "tkm/tkm_errors.h"

namespace z5 {
namespace {

// Turns the outcome of a test run into sentences that tell the operator what went wrong and what
// to do. LogExplanations walks the rows and asks ExplainRow for the cause of each: an interruption
// of the run, an earlier Fatal row, or a failure of the row itself. ExplainFailedRow sorts the
// last kind by row name and by how the details text begins, and hands server, image-file and
// device codes to helpers that word them. The link between a row and its explanation is therefore
// plain text: names must match the catalogue and prefixes must match the messages the rows write.
constexpr const char* kConfigFile = "TKTestZ5.cfg";
// Used for display only, so it has to agree with the address the server link falls back to when
// TKTEST_SERVER is unset; otherwise the explanation sends the operator to the wrong place.
constexpr const char* kServerDefault = "127.0.0.1:5001";
// Stands for details without a usable number. Details ending in "(-1)" read the same way, so -1
// cannot serve as a real code in a row's message.
constexpr int kNoCode = -1;

// Compares just the length of the prefix, so whatever a row appends after the fixed part of its
// message (a code, a value, a field name) does not disturb the match.
bool Starts(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
bool Has(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }
// Exact, case-sensitive comparison with the catalogue's row names. A row renamed in the catalogue
// but not here silently loses its own explanation and gets one of the general ones.
bool Is(const char* name, const char* wanted) { return std::strcmp(name, wanted) == 0; }

// The number in the last "(N)" of a row's details, or kNoCode.
int CodeIn(const char* details) {
  // Searches from the end, because a message can hold earlier parentheses. "Comm Error: read (x)
  // (1227)" gives 1227, while "Limit (5) (high)" gives kNoCode: the last pair decides, even when
  // an earlier one holds a number.
  const char* open = std::strrchr(details, '(');
  if (open == nullptr) return kNoCode;
  char* end = nullptr;
  const long code = std::strtol(open + 1, &end, 10);
  // The first test catches parentheses with no digits: for "()" strtol converts nothing and leaves
  // end on the ')', which would otherwise pass as code 0. The second rejects a number followed by
  // other text, such as "(12 mV)".
  if (end == open + 1 || *end != ')') return kNoCode;
  return static_cast<int>(code);
}

// An unset setting and one set to nothing both come back as an empty string, and the callers treat
// both as "use the default".
std::string Setting(const char* name) {
  std::string value;
  if (!GetEnv()->GetSetting(name, &value)) return std::string();
  return value;
}

// "NAME=value", or "NAME (not set: default D)".
std::string SettingShown(const char* name, const char* default_text) {
  const std::string value = Setting(name);
  if (!value.empty()) return std::string(name) + "=" + value;
  return std::string(name) + " (not set: " + default_text + ")";
}

// Shows the setting's text as it was typed, without parsing it, so an unusable value appears to
// the operator unchanged. With nothing set and a default of 3000 it yields "NAME (3000 ms)".
std::string Milliseconds(const char* name, int default_ms) {
  const std::string value = Setting(name);
  return std::string(name) + " (" + (value.empty() ? std::to_string(default_ms) : value) + " ms)";
}

// Worded to fit in the middle of a sentence after "in" or "in the". When the directory cannot be
// determined, the text stays readable instead of ending in a blank.
std::string WorkingDirectory() {
  const std::string dir = GetEnv()->WorkingDirectory();
  return dir.empty() ? std::string("the working directory") : "the working directory " + dir;
}

// With the directory "/opt/z5" this gives "/opt/z5/TKTestZ5.cfg". With no directory known it names
// the file and says where it belongs, rather than showing "/TKTestZ5.cfg", which would point at
// the root.
std::string ConfigFile() {
  const std::string dir = GetEnv()->WorkingDirectory();
  return dir.empty() ? std::string(kConfigFile) + " in the working directory"
                     : dir + "/" + kConfigFile;
}

// A value of TKTestZ5.cfg as loaded, without its line end; "" when it was not there.
std::string ConfigValue(const TestSequencer& run, const char* key) {
  // Zero-filled, so the conversion to std::string below finds a terminator within the buffer if
  // the lookup copies fewer characters than it holds.
  char text[kConfigTextSize] = {};
  if (GetConfigText(run.run_state(), key, text) != 0) return std::string();
  std::string value = text;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// States whether the address came from TKTEST_SERVER or is the default, since the remedy differs:
// correct the setting in one case, set it in the other.
std::string ServerShown() {
  const std::string value = Setting("TKTEST_SERVER");
  if (!value.empty()) return "the test server at " + value + " (TKTEST_SERVER)";
  return std::string("the test server at ") + kServerDefault +
         " (TKTEST_SERVER is not set: the default)";
}

std::string TcpPortShown() { return SettingShown("TKM_TCP_PORT", "port 502"); }

// What the rows' device connection is at row i: USB, or at the final-test bench after a passed
// "Ethernet test", the Ethernet connection that row opened.
std::string DeviceWay(const TestSequencer& run, int i) {
  // Only rows before i are searched, so "Ethernet test" itself is still described as running over
  // USB. If that row failed or was not reached, later rows are described as USB as well. Stations
  // outside the final family skip the search altogether.
  if ((run.context().StationMask & kMaskFinalFamily) != 0) {
    for (int j = 0; j < i; ++j) {
      if (Is(run.entry(j).name, "Ethernet test") && run.entry(j).status == kPassed) {
        return "over Ethernet (the connection \"Ethernet test\" opened, " + TcpPortShown() + ")";
      }
    }
  }
  return UsbWay();
}

// A device-library code at a row that talks to the device over `way`.
std::string DeviceCode(int code, const std::string& way) { return ExplainDeviceCode(code, way); }

// A server-link code: what it means with the server's address and what to do.
std::string ServerCode(int code) {
  // Nearly all the sentences below carry the number in this form, so the operator can look it up
  // or quote it even when the wording is general.
  const std::string n = " (" + std::to_string(code) + ")";
  const std::string where = ServerShown();
  switch (code) {
    case kServerNoSocket:
      return "No connection could be made to " + where + n +
             ": start tktest_server there, or set TKTEST_SERVER to the host:port it listens "
             "on.";
    case kServerBadVersion:
    case kServerNetStartFailed:
      return "The network layer of this PC could not be started" + n +
             ": check the PC's network setup and run again.";
    case kServerNoReplyCode:
      return where + " answered without a reply code" + n +
             ": check that TKTEST_SERVER names a tktest_server and not another service.";
    // These refusals share one remedy: whatever answers does not understand this station's
    // requests, so the address is the first thing to check. 403 and 429 are kept apart because
    // they concern the password.
    case 400:
    case 401:
    case 404:
    case 413:
      return where + " refused the request" + n +
             ": check that TKTEST_SERVER names a tktest_server that speaks this station's "
             "protocol.";
    case 403:
      return where + " refused the password" + n +
             ": set TKTEST_SERVER_PASSWORD at the station to the server's password (its "
             "--password-file or its own TKTEST_SERVER_PASSWORD).";
    case 429:
      return where + " shuts this station's address out for a while after wrong passwords" + n +
             ": set TKTEST_SERVER_PASSWORD to the server's password and run again after a "
             "minute.";
    case 500:
      return where + " could not use its database; nothing was stored" + n +
             ": see the server's log, then run again.";
    case 503:
      return where + " has as many stations connected as it serves" + n +
             ": run again when one has finished, or raise its --max-connections.";
    case 507:
      return where + " has no serial number or MAC left to hand out" + n +
             ": give it a new --serial-first/--serial-last or --mac-first/--mac-last range.";
    case kServerTimedOut:
      return where + " sent no complete reply within " +
             Milliseconds("TKTEST_SERVER_TIMEOUT_MS", kServerDefaultTimeoutMs) + n +
             ": check that it runs and is not stuck, then run again.";
    case kServerClosed:
      return where + " closed the connection" + n +
             ": it stopped or restarted during the run; start it again.";
    // A consequence rather than a cause: the connection was never there, so the text sends the
    // operator back to the explanation of the connecting row.
    case 9007:
      return "There was no connection to the test server" + n +
             ": \"Connect to TKTest Server\" did not connect; its explanation says why.";
    case kServerRequestTooLong:
      return "The request did not fit its buffer and was not sent to " + where + n + ".";
    case kServerNoValue:
      return where + " answered 200 without the value asked for" + n +
             ": check that TKTEST_SERVER names a tktest_server.";
    case kServerNoPassword:
      return "TKTEST_SERVER_PASSWORD is not set at the station, or not hexadecimal" + n +
             ": set it to the server's password (up to 8 hexadecimal digits).";
    // Quotes the raw setting instead of using the common address phrase, because here the text of
    // the setting is itself the problem.
    case kServerBadAddress:
      return "TKTEST_SERVER=" + Setting("TKTEST_SERVER") + " is not host:port" + n +
             ": set it to the server's address and port, e.g. 127.0.0.1:5001.";
    // Codes without a case of their own leave the switch and get the general sentence after it,
    // which still names the server and the code.
    default:
      break;
  }
  return where + " did not serve the request: code" + n +
         " (a reply code of the server, or the network's own error; README: Server-link "
         "errors).";
}

// The record's path as the operator can use it anywhere: relative paths from the working
// directory.
std::string FullPath(const std::string& path) {
  // A leading slash or backslash, or a colon as the second character, marks a path to leave alone:
  // "/data/a.rec" and "C:\runs\a.rec" stay unchanged. "runs/a.rec" with the working directory
  // "/opt/z5" becomes "/opt/z5/runs/a.rec".
  const bool absolute =
      !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
  const std::string dir = GetEnv()->WorkingDirectory();
  // An empty path must stay empty: StoreLater reads it as "no path known", and joining it to the
  // directory would name a folder as the record.
  if (path.empty() || absolute || dir.empty()) return path;
  return dir + "/" + path;
}

// The texts begin with a blank because they are appended directly to a finished sentence.
std::string StoreLater(const std::string& recorded) {
  // Tested on the value as passed in, before FullPath. Afterwards the marker could have a
  // directory in front of it, the comparison would fail, and the operator would be told to import
  // a file that was not written.
  if (recorded == kRecordNotWritten) {
    return " The run record could not be written either (the line after the table says why): "
           "put that right and run the station again once the server is back.";
  }
  const std::string record_path = FullPath(recorded);
  if (record_path.empty()) {
    return " The run record (TKTEST_RECORD_DIR, default runs/) holds this run: once the server "
           "is back, tktest_server import FILE stores it.";
  }
  return " The run record " + record_path + " holds this run: once the server is back, " +
         "tktest_server import " + record_path + " stores it.";
}

// Names both the port in use and the setting behind it, so the operator can tell a wrongly chosen
// port from a meter that is off or badly cabled.
std::string MeterSentence() {
  return "No HP 34401A answered on the serial port " + MeterPortName() + " (" +
         SettingShown("TKTEST_METER_PORT", "the system's first port") +
         "): switch the meter on, check its RS-232 cable and remote setting, or with z5sim set "
         "TKTEST_METER_PORT to the path it prints as meter=, then run again.";
}

// Expects a code the caller has already sorted out as an image-file problem. Any code without a
// case, kUnknownImageType included, is worded as a wrong image type, so passing a device-library
// code here would give a misleading text.
std::string ImageFileSentence(int code) {
  std::string what;
  switch (code) {
    case kImageOpenFailed:
      what =
          "no file named Z5recovery_ followed by the version times 10000 "
          "(Z5recovery_10100.bin is 1.0100) was found there or in its subdirectories, or it "
          "cannot be opened";
      break;
    case kImageReadFailed:
      what = "reading the recovery image stopped before its end";
      break;
    case kImageNotFirmware:
      what = "the recovery image found does not start as a firmware image does (TKFX)";
      break;
    case kImageTooShort:
      what = "the recovery image found is shorter than its 128-byte header";
      break;
    case kImageBadLength:
      what = "the recovery image's header gives a length that does not fit the image";
      break;
    default:
      what = "the recovery image found is of an image type this device has no place for";
      break;
  }
  return "The recovery image in " + WorkingDirectory() + " could not be used (" +
         std::to_string(code) + "): " + what +
         ". Put a good image there (z5image recovery -o Z5recovery_10100.bin) and run again.";
}

// The row that ended Fatal and made the run skip row i or stop before it.
int FatalRowBefore(const TestSequencer& run, int i) {
  // Walks backwards, so with several Fatal rows the nearest one before row i is named. A result of
  // -1 means none precedes it, which ExplainRow takes as "no cause to give".
  for (int j = i - 1; j >= 0; --j) {
    if (run.entry(j).status == kFatal) return j;
  }
  return -1;
}

// Anything but kPassed counts against the run, so a skipped or unreached row also makes this
// false. Row i is left out because the caller asks about the row that failed.
bool OthersPassed(const TestSequencer& run, int i) {
  for (int j = 0; j < run.context().TestCount; ++j) {
    if (j != i && run.entry(j).status != kPassed) return false;
  }
  return true;
}

// The blocks are tried from top to bottom and the first match returns. A block that knows the row
// but not its details falls through, so the order carries meaning: specific causes come first,
// then causes any row can have, then the bare device code, and last a sentence that quotes the
// details. Blocks guarded by !comm leave "Comm Error: " messages to the device-code step near the
// end.
std::string ExplainFailedRow(const TestSequencer& run, int i, const std::string& record_path) {
  const TestEntry& row = run.entry(i);
  const char* name = row.name;
  const char* details = row.details;
  const int code = CodeIn(details);
  const bool comm = Starts(details, "Comm Error: ");
  const std::string way = DeviceWay(run, i);

  if (Is(name, "Open Tarvik")) {
    if (Starts(details, "No Tarviks found")) return ExplainUsbOpen(code);
    // The product ID is read from offset 23: the 21 characters matched here plus two more before
    // the number. Rewording the row's message moves that position. atoi gives 0 when no digits
    // stand there.
    if (Starts(details, "Can not process HW ID")) {
      return "The device " + way + " reports product ID " +
             std::to_string(std::atoi(details + 23)) +
             ", not 7: it is not a Z5. Connect a Z5 and run again.";
    }
  }
  if (Is(name, "Firmware Version") && !comm) {
    return "The device's firmware or bootloader is older than this bench accepts (" +
           std::string(details) +
           "): load the required firmware and run again; on the calibration bench an old device "
           "stops the run.";
  }
  if (Is(name, "Read Config File")) {
    if (Starts(details, "Could not read ConfigFile")) {
      return "The station configuration " + ConfigFile() +
             " could not be opened (missing, or not a readable file): put it in " +
             WorkingDirectory() +
             ", one key:value line each with SSID, PASS, Wireless_IP, Wireless_SubNet, "
             "Wireless_Gateway, Wireless_DHCP, Ethernet_IP and Ethernet_DHCP, and run again.";
    }
    if (Starts(details, "Config field ")) {
      // Cuts the key out of the message: "Config field SSID not found." leaves "SSID". If the
      // closing words are missing, the whole remainder is shown as the key.
      std::string key = details + std::strlen("Config field ");
      const size_t end = key.find(" not found.");
      if (end != std::string::npos) key.resize(end);
      return "The station configuration " + ConfigFile() + " has no line starting \"" + key +
             ":\" (names are case-sensitive, with no blank before the colon; only the first 32 "
             "lines are read): add it and run again.";
    }
  }
  if (Is(name, "Connect to TKTest Server") && Starts(details, "Connection Error")) {
    return ServerCode(code);
  }
  if (Is(name, "Read Test Jig Info")) {
    if (comm) return DeviceCode(code, way);
    return "The test jig did not identify itself as this bench's jig (" + std::string(details) +
           "): seat the device in the calibration jig, check the jig's cable and memory, and "
           "run again.";
  }
  if (Is(name, "Self Diagnostic") && !comm) {
    return "The device reports a hardware fault in its self-diagnostic code (" +
           std::string(details) + "): set the board aside for repair.";
  }
  // Codes below TKM_errNoDevice are taken as image or flash problems, and kUnknownImageType is
  // admitted by name. Other codes are left to the device-code step. kNoCode is excluded explicitly
  // because -1 would also pass the "below" test.
  if (Is(name, "Load Recovery Image") && comm && code != kNoCode &&
      (code < TKM_errNoDevice || code == kUnknownImageType)) {
    // Has to come before ImageFileSentence, which has no case for this code and would blame the
    // image's type instead of the device's flash.
    if (code == kFlashRefused) {
      return "The device refused to write the recovery image into its flash (1): power-cycle "
             "it and run again; if it fails again its flash is faulty.";
    }
    return ImageFileSentence(code);
  }
  if (Is(name, "Load web pages") && Starts(details, "Webpage file")) {
    return "The web-page file (PackedWebPages...) in " + WorkingDirectory() +
           " could not be loaded (" + std::string(details) +
           "): put a good packed web-page file there (z5image webpages -o PackedWebPages.bin) or "
           "none, and run again.";
  }
  // Both identity rows write the same messages, so they share one block; where the wording must
  // differ, the name is tested again.
  if (Is(name, "Serial Number") || Is(name, "Ethernet MAC")) {
    if (Starts(details, "Failed to get")) {
      // A message without a number is explained as a failed connection to the server, rather than
      // passing kNoCode on as if it were a code.
      return ServerCode(code == kNoCode ? kServerNoSocket : code);
    }
    if (Starts(details, "Power cycle the Z5")) {
      return "The serial number in the device's flash is not yet the one it reports; it takes "
             "it at its next start: power-cycle the Z5 (with z5sim: stop and start it) and run "
             "again.";
    }
    if (Starts(details, "Default Serial") || Starts(details, "Must Report")) {
      return "The board still carries the factory default " +
             std::string(Is(name, "Serial Number") ? "serial number" : "MAC") +
             " and this bench hands out none: run it through the calibration bench (tktest_cal) "
             "first.";
    }
    if (Starts(details, "SN System Failure") || Starts(details, "Failed to write")) {
      return "Writing the device's identity page failed (" + std::string(details) +
             "): power-cycle the Z5 and run again; if it fails again its flash is faulty.";
    }
  }
  if (Is(name, "WiFi Test")) {
    // Fetched before the cases because two of them quote it. It is empty if the configuration was
    // not loaded or lacks the key.
    const std::string ip = ConfigValue(run, "Wireless_IP");
    if (Starts(details, "Failed to Associate")) {
      // The status follows the prefix and its ": " directly, so "Failed to Associate: 2902" shows
      // 2902, one of the two values the sentence explains.
      return "The device did not join the WiFi network \"" + ConfigValue(run, "SSID") +
             "\" (SSID and PASS of " + ConfigFile() + "; status " +
             std::to_string(std::atoi(details + std::strlen("Failed to Associate: "))) +
             ": 2902 the password was refused, 2901 still trying or no such network in range): "
             "check both lines and that the network is in range, then run again.";
    }
    if (Starts(details, "WiFi Ver too low")) {
      return "The device's WiFi module firmware is too old (" + std::string(details) +
             "): update it and run again.";
    }
    if (Starts(details, "Failed to connect to WiFi")) {
      return "The connection at the WiFi address " + ip + " (Wireless_IP of " + ConfigFile() +
             ") did not come in over the device's WiFi: check that Wireless_IP is the device's "
             "address on that network and not another interface's.";
    }
    // Caught here because the general step would describe the connection with `way`, which is USB
    // for this row: it stands ahead of "Ethernet test" in the catalogue. Other codes still go to
    // that step.
    if (comm && (code == TKM_errNoDevice || code == TKM_errInvalidArgument)) {
      return "No device answered at the WiFi address " + ip + " (Wireless_IP of " + ConfigFile() +
             ") on " + TcpPortShown() + " (" + std::to_string(code) +
             "): check that Wireless_IP is the address the device takes on the network "
             "(Wireless_DHCP 0, Wireless_SubNet and Wireless_Gateway of that network), then run "
             "again.";
    }
  }
  if (Is(name, "Ethernet test")) {
    if (Starts(details, "Could not verify connection")) {
      return "The connection the row opened at the device's Ethernet address did not come in "
             "over its Ethernet interface: check that the address (register 49100) is not "
             "another interface's, then run again.";
    }
    if (Starts(details, "Bad Value") || Starts(details, "Stream failed")) {
      return "The stream over Ethernet did not hold the DAC loop's levels (" +
             std::string(details) +
             "): check the jig's DAC0-AIN0 and DAC1-AIN1 loops and the Ethernet link.";
    }
    // The same reason as in the WiFi block: while this row is being explained, `way` does not yet
    // count its Ethernet connection, so the general step would speak of USB.
    if (comm && code == TKM_errNoDevice) {
      return "The device did not answer over Ethernet at the address it reports (register "
             "49100, shown after \"IP\" on the console) on " +
             TcpPortShown() +
             " in 20 attempts, the interface power-cycled after every fifth (1227): check the "
             "Ethernet cable and link, that this PC is on the device's network, and "
             "TKM_TCP_PORT, then run again.";
    }
  }
  // Searched for anywhere in the details and independent of the row name, since several rows use
  // the meter. It must stay ahead of the block for readings outside their limits, which would
  // otherwise put a missing meter down to a faulty board.
  if (Has(details, "HP34401A not found") || Has(details, "HP Communication Failure")) {
    return MeterSentence();
  }
  if (Is(name, "DIO Short Test") && Starts(details, "Possible short")) {
    return "Digital lines read the level another line drives (" + std::string(details) +
           "): look for a short between those lines on the board; a second station talking to "
           "the same device at once reads like this too, so run again with one station only.";
  }
  // "Report Calibraion" repeats the catalogue's spelling exactly; correcting it in one place only
  // would break the match.
  if (Is(name, "Report Test Results") || Is(name, "Report Calibraion")) {
    if (comm) {
      std::string text = ServerCode(code);
      // Tells the operator up front that the device is not at fault when the report is the sole
      // row that did not pass.
      if (OthersPassed(run, i)) {
        text = "Every other row passed; only the report did not reach the server. " + text;
      }
      return text + StoreLater(record_path);
    }
  }
  if (Is(name, "Check Calibration") && !comm) {
    if (Starts(details, "Calibration Blank")) {
      return "The device holds no calibration record: run it through the calibration bench "
             "(tktest_cal), which writes one.";
    }
    return "A calibration constant in the device's flash lies outside its limits (" +
           std::string(details) +
           "): calibrate the board again on the calibration bench (tktest_cal); if it fails "
           "there too, the board's analog front end is faulty.";
  }
  if (Is(name, "Startup DAQ Settings") && !comm) {
    return "The device does not start with the factory settings: the calibration bench "
           "restores them (tktest_cal); run the board through it, or restore them by hand, and "
           "run again.";
  }
  if (Is(name, "System Time") && !comm) {
    return "The device's clock is off from this PC's (" + std::string(details) +
           "): check the PC's clock and the device's clock battery; the calibration bench sets "
           "the clock.";
  }
  if (Is(name, "Temperature Sensor") && !comm) {
    return "A temperature reading is outside its range (" + std::string(details) +
           "): let the device and the jig reach room temperature and run again; if it "
           "repeats, the sensor is faulty.";
  }
  // Covers the measuring rows with one text, as the remedy is the same. The two jig messages are
  // excluded because they mean that nothing was measured; they reach their own sentence below.
  if ((Is(name, "Vs and Current") || Is(name, "Vmux") || Is(name, "DAC Test") ||
       Is(name, "DIO Jig Test") || Is(name, "Test AIn Accuracy") ||
       Is(name, "AIn Noise (16b counts)") || Is(name, "Calibrate")) &&
      !comm && !Starts(details, "Test Jig Required") && !Starts(details, "Not run with the jig")) {
    return "A reading of \"" + std::string(name) + "\" was outside its limits (" +
           std::string(details) +
           "; the run record's measurements give each value with its limits): seat the device "
           "in the jig again, check the jig's contacts and the meter, and run again; if it "
           "repeats, the board is faulty.";
  }
  if (Starts(details, "Write Failed")) {
    return "Writing the record into the device's flash failed: power-cycle the Z5 and run "
           "again; if it fails again its flash is faulty.";
  }
  // Applies to any row that gets this far, including the measuring rows that the block above let
  // through for these messages.
  if (Starts(details, "Test Jig Required") || Starts(details, "Not run with the jig")) {
    return "This row needs the device seated in the test jig: seat it, check the jig's cable, "
           "and run again.";
  }
  // A communication error without a readable number cannot be looked up, so it passes on to the
  // closing sentence, which at least quotes the details.
  if (comm && code != kNoCode) return DeviceCode(code, way);
  return "\"" + std::string(name) + "\" ended " + StatusText(row.status) + " with \"" + details +
         "\": a check of the device failed; the run record's measurements show the values and "
         "their limits (README: What the operator sees).";
}

}  // namespace

// Returns an empty string when there is nothing to explain: an index outside the run, a row that
// passed or is still running, or an unrun row with no Fatal row before it. Callers use the empty
// result as the signal to print nothing.
std::string ExplainRow(const TestSequencer& run, int i, const std::string& record_path) {
  if (i < 0 || i >= run.context().TestCount) return std::string();
  const TestEntry& row = run.entry(i);
  if (row.status == kPassed || row.status == kRunning) return std::string();
  // Checked ahead of the skipped and not-run states, so a row lost to an interruption is put down
  // to that and not to a Fatal row that happens to stand before it.
  if (run.row_aborted(i)) {
    const int stopped = run.aborted_row();
    return std::string(i == stopped ? "Stopped" : "Not run") + ": the run was interrupted (" +
           (run.interrupt_kind() == kInterruptByOperator ? "Ctrl-C" : "a request to end") +
           ") during \"" + run.entry(stopped).name +
           "\". Power-cycle the Z5, store this record with tktest_server import, and run the "
           "station again (README: An interrupted run).";
  }
  // The two states come from different rules. Skipped means the run went on to the report row
  // after a Fatal one; not run means a Fatal result among the first three rows ended it. Both
  // texts point to the row that has to be put right first.
  if (row.status == kSkipped || row.status == kNotRun) {
    const int fatal = FatalRowBefore(run, i);
    if (fatal < 0) return std::string();
    std::string cause = "\"";
    cause += run.entry(fatal).name;
    cause += "\" ended Fatal";
    if (row.status == kSkipped) {
      return "Not run: " + cause +
             " before it, and the rows after a Fatal one are skipped up to the report row. Put "
             "that row right first.";
    }
    return "Not run: " + cause +
           ", and a Fatal result in the first three rows ends the run. Put that row right first.";
  }
  std::string text = ExplainFailedRow(run, i, record_path);
  // An explanation stored with the row's measurements goes in front of the general one, so the
  // operator reads the specific finding first and the remedy after it.
  const std::string own = run.measurements().explanation(i);
  if (!own.empty()) text = own + " " + text;
  return text;
}

// Writes one error line for each row that has an explanation, in run order. The text is passed as
// an argument and not as the format, so a percent sign in a setting or path is printed as it
// stands.
void LogExplanations(const TestSequencer& run, const std::string& record_path) {
  for (int i = 0; i < run.context().TestCount; ++i) {
    const std::string text = ExplainRow(run, i, record_path);
    if (text.empty()) continue;
    const TestEntry& row = run.entry(i);
    tkm::Log(tkm::LogKind::kError, "row \"%s\" %s \"%s\": %s", row.name, StatusText(row.status),
             row.details, text.c_str());
  }
}

}  // namespace z5
