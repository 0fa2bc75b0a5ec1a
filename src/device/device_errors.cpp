// Sentences for the device library's codes.

#include "device/device_errors.h"

#include "platform/env.h"
#include "tkm/tkm_errors.h"

namespace z5 {
namespace {

// A failed lookup and a setting that is present but empty both give an empty string, so callers
// treat the two alike as not set.
std::string SettingValue(const char* name) {
  std::string value;
  if (!GetEnv()->GetSetting(name, &value)) return std::string();
  return value;
}

// The setting's text is inserted as it stands, without parsing. default_ms is only shown, not
// passed on, so it must equal the wait that really applies when the setting is absent. Example:
// "TKM_TIMEOUT_MS (3000 ms)".
std::string Milliseconds(const char* name, int default_ms) {
  const std::string value = SettingValue(name);
  return std::string(name) + " (" + (value.empty() ? std::to_string(default_ms) : value) + " ms)";
}

}  // namespace

// The phrase has no full stop because ExplainDeviceCode places it in mid-sentence as its way
// argument.
std::string UsbWay() {
  const std::string usb = SettingValue("TKM_USB_ENDPOINT");
  if (usb.empty()) return "over USB (TKM_USB_ENDPOINT is not set)";
  return "over USB at TKM_USB_ENDPOINT=" + usb;
}

// Codes with a sentence of their own are handled in the switch, then the range of device
// exceptions, then a general sentence for the rest. The bad-handle and invalid-argument sentences
// leave way out. The bare number appears in each result, so a sentence can be matched with the
// code on the console.
std::string ExplainDeviceCode(int code, const std::string& way) {
  // Starts with its own space, so it is joined directly to the word before it.
  const std::string n = " (" + std::to_string(code) + ")";
  const std::string again =
      ": check that the Z5 is connected and powered and that no other station or program has it "
      "open (with z5sim: that it still runs there), then run again";
  switch (code) {
    case TKM_errNoDevice:
      return "No device answered " + way + n + again + ".";
    case TKM_errTimeout:
      return "The device did not answer an exchange " + way + " within " +
             Milliseconds("TKM_TIMEOUT_MS", 3000) + n + again + ".";
    case TKM_errConnectionLost:
      return "The connection " + way + " dropped and the device did not answer again within " +
             Milliseconds("TKM_RECONNECT_MS", 8000) + n + again + ".";
    case TKM_errMalformedResponse:
    case TKM_errMismatchedResponse:
      return "The device's answer " + way + " did not fit the request" + n +
             ": make sure only this station talks to the device and that it is a Z5, then run "
             "again.";
    case TKM_errBadHandle:
      return "There was no open connection to the device" + n +
             ": it was not opened, or was closed before; see the rows or lines before.";
    case TKM_errInvalidArgument:
      return "The device library refused the request's settings" + n +
             ": check TKM_USB_ENDPOINT (host:port) and the address that was used.";
    default:
      break;
  }
  // The base itself is excluded: base + 1 to base + 255 stand for exceptions 1 to 255, and
  // subtracting the base gives back the device's own number.
  if (code > TKM_errDeviceExceptionBase && code <= TKM_errDeviceExceptionBase + 255) {
    std::string text = "The device refused a request ";
    text += way;
    text += " with exception " + std::to_string(code - TKM_errDeviceExceptionBase) + n;
    // Modbus exception 2 is an illegal data address, hence the advice about the firmware's
    // registers.
    text += code == TKM_errDeviceExceptionBase + 2
                ? ": its firmware does not know a register that was used; check its firmware "
                  "version and update the firmware."
                : ": check its firmware version and the device; run again after a power cycle.";
    return text;
  }
  return "The device exchange " + way + " failed with code" + n +
         " (README: Device-access library errors).";
}

// Gives the opening step more precise advice than ExplainDeviceCode and hands it the remaining
// codes. The setting is read at the time of the call, so it must not have changed since the failed
// open. The numbers 1227 and 1233 are literal text and have to be kept in step with the two
// constants tested here.
std::string ExplainUsbOpen(int code) {
  const std::string usb = SettingValue("TKM_USB_ENDPOINT");
  // The same code covers an unset endpoint and a silent one. The unset case comes first, since the
  // next sentence would otherwise print an empty endpoint.
  if (code == TKM_errNoDevice && usb.empty()) {
    return "No device was looked for: TKM_USB_ENDPOINT is not set (1227). Set it to the "
           "host:port of the Z5's USB endpoint (z5sim prints it as usb=HOST:PORT) and run "
           "again.";
  }
  if (code == TKM_errNoDevice) {
    return "No device answered at TKM_USB_ENDPOINT=" + usb +
           " (1227): connect and power the Z5 (with z5sim: start it with --usb " + usb +
           "); a device that another station has open is not found either (one station at a "
           "time). Then run again.";
  }
  if (code == TKM_errInvalidArgument) {
    return "TKM_USB_ENDPOINT=" + usb +
           " is not host:port (1233): set it to the address and port of the Z5's USB endpoint.";
  }
  return ExplainDeviceCode(code, UsbWay());
}

}  // namespace z5
