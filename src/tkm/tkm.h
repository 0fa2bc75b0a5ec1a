// Our device-access library for the Tarvik Z5: the five TKM_* functions the station uses.
//
// A handle names one connection to one device endpoint. Over "TKM_ctUSB" with
// "TKM_idANY" the library reaches the USB-attached Z5 at the endpoint of the
// TKM_USB_ENDPOINT setting ("host:port"); over "TKM_ctTCP" the identifier is the device's
// dotted IPv4 address and the port is TKM_TCP_PORT (default 502). The wire protocol is
// Modbus TCP; TKM_MBFBComm carries one feedback frame (function 76).
//
// Contracts the station relies on:
//  - every exchange is bounded by TKM_TIMEOUT_MS (setting, default 3000 ms);
//  - a response is validated (MBAP header, our own transaction number, function code,
//    exception form, and the exact length the request's read items demand) before a byte
//    of it reaches the caller's buffer; the 1536-byte buffer is never overrun;
//  - a handle outlives a restart of its device: when its connection has dropped, the next
//    exchange reconnects to the same endpoint (bounded by TKM_RECONNECT_MS, default 8000 ms)
//    before it reports an error.
//
// All I/O goes through the current Env (platform/env.h), so tests reach an in-process
// simulated device by listening on the endpoint in a FakeEnv; no sockets are involved.
// Error codes are in tkm_errors.h. Calls come from one thread at a time.
#pragma once

#include <cstdint>

#include "tkm/tkm_errors.h"

// Size of the frame buffer that TKM_MBFBComm reads the request from and writes the
// response into.
constexpr int TKM_FRAME_BUFFER_SIZE = 1536;

// Opens a connection. device_type must be "TKM_dtZ5"; connection_type "TKM_ctUSB" (identifier
// "TKM_idANY") or "TKM_ctTCP" (identifier: dotted IPv4, optionally followed by a line end, CR
// and/or LF, as a configuration line holds it). On 0, *handle is a new handle > 0.
// One connect attempt, bounded by TKM_TIMEOUT_MS: nothing answering (or TKM_USB_ENDPOINT
// unset) is TKM_errNoDevice, and the caller decides whether to try again. Another device or
// connection type, identifier, or a TKM_USB_ENDPOINT that is not host:port is
// TKM_errInvalidArgument.
int TKM_OpenS(const char* device_type, const char* connection_type, const char* identifier,
              int* handle);

// Exchanges one feedback frame. frame holds a request whose MBAP length field gives its size;
// on 0 it holds the validated response: bytes 0-1 the caller's transaction number, the
// response's length field, unit and function 76, the read items' data from byte 8; request
// bytes past the response are cleared. unit (0-255) is the Modbus unit identifier;
// *error_address, when not null, is set to 0 (the device reports no item offsets). On any
// non-zero result the buffer is left as it was. A request whose items do not fit its length
// field or whose response would not fit the buffer is TKM_errInvalidArgument and is not sent.
// A wrong transaction number, a time-out or a malformed response also drops the connection,
// so that nothing late is taken for the next response; the next exchange reconnects.
int TKM_MBFBComm(int handle, int unit, uint8_t* frame, int* error_address);

// Closes a handle; a handle of 0, never opened or already closed gives TKM_errBadHandle.
int TKM_Close(int handle);

// Library settings. Readable: "TKM_LIBRARY_VERSION", "TKM_LOG_MODE", "TKM_LOG_LEVEL".
// Writable: "TKM_LOG_MODE" (0 off, the default; 2 log file "TKM_log.txt" in the working
// directory) and "TKM_LOG_LEVEL" (0 nothing, the default; 1 errors; 2 errors and warnings;
// 3 to 9 also one line per exchange). Log lines never carry frame data. Anything else, or a
// value that is not a whole number in range, is TKM_errInvalidArgument.
int TKM_ReadLibraryConfigS(const char* name, double* value);
int TKM_WriteLibraryConfigS(const char* name, double value);

// The library's own version, as TKM_LIBRARY_VERSION reports it.
constexpr double TKM_VERSION = 1.0100;

namespace tkm {
// Test support: closes every open handle and resets the settings to their defaults.
void ResetLibraryForTesting();
}  // namespace tkm
