// What a device-library code means where it happened, in one plain sentence with the endpoint
// and settings that were used and what to do; shared by the station's explanations
// (station/explanation.h) and the utilities' log. The console keeps the bare code.
#pragma once

#include <string>

namespace z5 {

// "over USB at TKM_USB_ENDPOINT=host:port", or "over USB (TKM_USB_ENDPOINT is not set)".
std::string UsbWay();

// The sentence for a TKM_* result other than 0 at an exchange `way` (UsbWay(), or the network
// connection a row used).
std::string ExplainDeviceCode(int code, const std::string& way);

// The sentence for a failed open of the Z5 on USB: TKM_USB_ENDPOINT unset, nothing answering
// there (or another program holding the device), or a setting that is not host:port.
std::string ExplainUsbOpen(int code);

}  // namespace z5
