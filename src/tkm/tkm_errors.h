// The device library's error codes, in one place. 0 is success everywhere.
#pragma once

// No device answered at the endpoint (nothing listens, or the USB endpoint is not set).
constexpr int TKM_errNoDevice = 1227;
// The device did not answer an exchange within the time-out.
constexpr int TKM_errTimeout = 1228;
// The connection dropped and could not be made again within the reconnect wait.
constexpr int TKM_errConnectionLost = 1229;
// The response was malformed: bad MBAP header, protocol id, unit or length.
constexpr int TKM_errMalformedResponse = 1230;
// The response does not belong to the request: another transaction number or function.
constexpr int TKM_errMismatchedResponse = 1231;
// The handle is not an open handle.
constexpr int TKM_errBadHandle = 1232;
// A call's arguments are wrong: unknown device or connection type, bad identifier, a request
// frame whose length field or items do not fit the buffer, an unknown setting.
constexpr int TKM_errInvalidArgument = 1233;
// The device answered with an exception frame: 1240 + the exception code it carried
// (1241 illegal function, 1242 illegal data address, 1243 illegal data value, 1244 device
// failure, ...; codes 1 to 255 map to 1241 to 1495).
constexpr int TKM_errDeviceExceptionBase = 1240;
