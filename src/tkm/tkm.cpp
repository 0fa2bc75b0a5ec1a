// The five TKM_* functions: handles, settings and the library's configuration.

#include "tkm/tkm.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/settings.h"
#include "tkm/connection.h"
#include "tkm/log.h"
#include "tkm/modbus_frame.h"

namespace {

constexpr int kDefaultTcpPort = 502;
constexpr int kDefaultTimeoutMs = 3000;
constexpr int kDefaultReconnectMs = 8000;

struct Library {
  std::map<int, std::unique_ptr<tkm::Connection>> handles;
  int next_handle = 1;
  bool net_started = false;
};

Library& Lib() {
  static Library* library = new Library;  // lives to the end of the process
  return *library;
}

// A whole decimal number in [low, high]. The programs refuse such a setting before they open a
// device; a caller that did not check it gets the default and a warning in the log.
int IntSetting(const char* name, int fallback, int low, int high) {
  std::string text;
  if (!z5::GetEnv()->GetSetting(name, &text) || text.empty()) return fallback;
  long long value = 0;
  if (!z5::ParseWholeNumber(text, low, high, &value)) {
    tkm::Log(tkm::LogKind::kWarning, "setting %s is not a number from %d to %d; using %d", name,
             low, high, fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool IsDottedIpv4(const char* text) {
  int parts = 0;
  const char* p = text;
  for (;;) {
    int digits = 0;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (++digits > 3) return false;
      ++p;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (*p == '\0') return parts == 4;
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
}

}  // namespace

int TKM_OpenS(const char* device_type, const char* connection_type, const char* identifier,
              int* handle) {
  if (device_type == nullptr || connection_type == nullptr || identifier == nullptr ||
      handle == nullptr || std::strcmp(device_type, "TKM_dtZ5") != 0) {
    return TKM_errInvalidArgument;
  }
  tkm::Endpoint endpoint;
  if (std::strcmp(connection_type, "TKM_ctUSB") == 0) {
    if (std::strcmp(identifier, "TKM_idANY") != 0) return TKM_errInvalidArgument;
    std::string text;
    // An empty setting names no endpoint, as an unset one does (on Windows "set NAME=" removes
    // the variable; a POSIX shell keeps it empty).
    if (!z5::GetEnv()->GetSetting("TKM_USB_ENDPOINT", &text) || text.empty()) {
      tkm::Log(tkm::LogKind::kError, "open USB: no device (TKM_USB_ENDPOINT is not set)");
      return TKM_errNoDevice;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !ParsePort(text.substr(colon + 1), &endpoint.port)) {
      tkm::Log(tkm::LogKind::kError, "open USB: TKM_USB_ENDPOINT is not host:port");
      return TKM_errInvalidArgument;
    }
    endpoint.host = text.substr(0, colon);
  } else if (std::strcmp(connection_type, "TKM_ctTCP") == 0) {
    // An address taken from a configuration line keeps its line end; the line end is not
    // part of the address.
    std::string address = identifier;
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
      address.pop_back();
    }
    if (!IsDottedIpv4(address.c_str())) return TKM_errInvalidArgument;
    endpoint.host = address;
    endpoint.port = IntSetting("TKM_TCP_PORT", kDefaultTcpPort, 1, 65535);
  } else {
    return TKM_errInvalidArgument;
  }
  endpoint.timeout_ms = IntSetting("TKM_TIMEOUT_MS", kDefaultTimeoutMs, 1, 600000);
  endpoint.reconnect_ms = IntSetting("TKM_RECONNECT_MS", kDefaultReconnectMs, 0, 600000);

  Library& lib = Lib();
  if (!lib.net_started) {
    // Winsock must be started before a socket exists; elsewhere this does nothing. A failure
    // shows up as the connect failing.
    int offered = 0;
    z5::GetEnv()->NetStartup(&offered);
    lib.net_started = true;
  }
  auto connection = std::make_unique<tkm::Connection>(std::move(endpoint));
  const int rc = connection->Open();
  if (rc != 0) return rc;
  const int h = lib.next_handle++;
  lib.handles[h] = std::move(connection);
  *handle = h;
  return 0;
}

int TKM_MBFBComm(int handle, int unit, uint8_t* frame, int* error_address) {
  if (error_address != nullptr) *error_address = 0;
  auto it = Lib().handles.find(handle);
  if (it == Lib().handles.end()) return TKM_errBadHandle;
  if (frame == nullptr || unit < 0 || unit > 255) return TKM_errInvalidArgument;
  tkm::RequestShape shape;
  if (int rc = tkm::InspectRequest(frame, &shape); rc != 0) {
    tkm::Log(tkm::LogKind::kError, "handle %d: request frame is malformed; not sent", handle);
    return rc;
  }
  return it->second->Exchange(frame, static_cast<uint8_t>(unit), shape);
}

int TKM_Close(int handle) {
  auto it = Lib().handles.find(handle);
  if (it == Lib().handles.end()) return TKM_errBadHandle;
  it->second->Close();
  Lib().handles.erase(it);
  return 0;
}

int TKM_ReadLibraryConfigS(const char* name, double* value) {
  if (name == nullptr || value == nullptr) return TKM_errInvalidArgument;
  if (std::strcmp(name, "TKM_LIBRARY_VERSION") == 0) {
    *value = TKM_VERSION;
  } else if (std::strcmp(name, "TKM_LOG_MODE") == 0) {
    *value = tkm::LogMode();
  } else if (std::strcmp(name, "TKM_LOG_LEVEL") == 0) {
    *value = tkm::LogLevel();
  } else {
    return TKM_errInvalidArgument;
  }
  return 0;
}

int TKM_WriteLibraryConfigS(const char* name, double value) {
  if (name == nullptr) return TKM_errInvalidArgument;
  // Both settings are small whole numbers; anything else (NaN, an infinity, a value no int
  // holds) is refused before it is converted.
  if (!(value >= 0.0 && value <= 9.0)) return TKM_errInvalidArgument;
  const int whole = static_cast<int>(value);
  if (static_cast<double>(whole) != value) return TKM_errInvalidArgument;
  if (std::strcmp(name, "TKM_LOG_MODE") == 0) {
    if (whole != 0 && whole != 2) return TKM_errInvalidArgument;
    tkm::SetLogMode(whole);
  } else if (std::strcmp(name, "TKM_LOG_LEVEL") == 0) {
    if (whole < 0 || whole > 9) return TKM_errInvalidArgument;
    tkm::SetLogLevel(whole);
  } else {
    return TKM_errInvalidArgument;
  }
  return 0;
}

namespace tkm {

void ResetLibraryForTesting() {
  Library& lib = Lib();
  for (auto& [h, connection] : lib.handles) connection->Close();
  lib.handles.clear();
  lib.next_handle = 1;
  lib.net_started = false;
  ResetLog();
}

}  // namespace tkm
