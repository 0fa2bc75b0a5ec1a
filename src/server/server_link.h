// The station's connection to the factory test server and every request of its line protocol.
//
// One `ServerLink` per run, created by "Connect to TKTest Server", owned by the run's state
// (NewRunServerLink below) and reached by the rows through the TestContext's ServerConn.
// The station sends one request line (ASCII, ending in CR LF) and waits for one reply line that
// starts with a three-digit code (200 is success) and may carry hexadecimal values.
//
// Settings (read through GetEnv()):
//   TKTEST_SERVER             host:port of the server, default 127.0.0.1:5001
//   TKTEST_SERVER_PASSWORD    the login password, hexadecimal (never printed or logged)
//   TKTEST_SERVER_TIMEOUT_MS  how long one connect or one reply may take, default 30000
//
// Every request returns 0 when the server replied 200, otherwise one of the codes below, the
// code the server sent instead of 200, or the network layer's own error code unchanged.
// Single-threaded: one request is outstanding at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

namespace z5 {

struct RunState;

// Result codes of the requests (besides 0, the server's reply codes and the network layer's).
constexpr int kServerBadVersion = 1;           // the network layer does not offer version 2.2
constexpr int kServerNetStartFailed = 2;       // the network layer failed to start
constexpr int kServerNoSocket = 3;             // connecting failed, or the link has no socket
constexpr int kServerNoReplyCode = 10;         // the reply did not start with a code other than 0
constexpr int kServerTimedOut = kEnvTimedOut;  // 9001: no complete reply within the time-out
constexpr int kServerClosed = kEnvClosed;      // 9002: the server closed the connection
constexpr int kServerRequestTooLong = 9101;    // the request does not fit its buffer; not sent
constexpr int kServerNoValue = 9102;           // a 200 reply without the expected hex value
constexpr int kServerNoPassword = 9103;        // TKTEST_SERVER_PASSWORD unset or not hexadecimal
constexpr int kServerBadAddress = 9104;        // TKTEST_SERVER is not host:port

constexpr int kServerDefaultPort = 5001;
constexpr int kServerDefaultTimeoutMs = 30000;
constexpr uint32_t kStationCode = 0x1702;
constexpr const char* kStationName = "TKTestZ5";

// Request buffers, terminating NUL included: a request is at most one byte shorter.
constexpr size_t kLoginBufferSize = 500;
constexpr size_t kResultsBufferSize = 16000;
constexpr size_t kQuickResultsBufferSize = 4096;
constexpr size_t kCalPointsBufferSize = 4096;
constexpr size_t kReplyCapacity = 499;

constexpr int kCalPointCount = 41;

// The parsed form of one reply: slot 0 the code, slots 1..9 the values in reply order.
// has_value[i] tells whether slot i was filled from at least one hex digit.
struct ServerReply {
  uint64_t slot[10] = {};
  bool has_value[10] = {};
  int32_t code() const { return static_cast<int32_t>(slot[0]); }
};

// One calibration constant as "Report Calibraion" sends it.
struct CalPointItem {
  const char* name;
  double value;
};

class ServerLink {
 public:
  ServerLink() = default;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  bool has_socket() const { return socket != nullptr; }
  // Drops the socket (after a failed receive); later requests fail with kServerNoSocket.
  void DropSocket();

  // Null from creation until the login creates it, and again after a failed receive.
  std::unique_ptr<Socket> socket;
};

// Logs in: starts the network layer, creates the socket, connects to TKTEST_SERVER and sends
// "ID name version TKTJ:code PW:password".
int ServerLogin(ServerLink* link, const char* name, double framework_version, uint32_t station_code,
                uint32_t password);
// "serial" / "mac": on 0, *result holds the reply's first hex value; otherwise it is untouched.
int RequestSerial(ServerLink* link, uint64_t* result);
int RequestMac(ServerLink* link, uint64_t* result);
// "test" / "qtest": the lines joined by ";" for the device, each byte as it is except those
// that would add, split or end a row (ReportLineChar): CR and LF go out as blanks, ";" as ","
// and "}" as ")", so the server reads exactly the lines sent. ReportResults also prints
// "TX length: %i" before sending.
int ReportResults(const char* const* lines, int count, ServerLink* link, uint64_t device_serial);
int ReportQuickResults(const char* const* lines, int count, ServerLink* link,
                       uint64_t device_serial);
// "cal": exactly kCalPointCount pairs, each name + ":%.09f".
int ReportCalPoints(const CalPointItem* points, ServerLink* link, uint64_t device_serial);

// Waits for one reply line (within the time-out) and parses it into *reply.
int ReadServerReply(ServerLink* link, ServerReply* reply);

// The pieces, exposed for tests.
// Parses a hex token: blanks and tabs skipped, an "0x" prefix skipped, then digits up to the
// end, a blank, CR or LF (any other character counts as a zero digit). *used is the number of
// characters taken, *digits the number of digit positions read.
uint64_t ParseHex64(const char* text, size_t length, size_t* used, int* digits);
// Parses the n received bytes of a reply.
void ParseServerReply(const char* text, size_t n, ServerReply* reply);
// The 16 lower-case hex digits of a device serial.
std::string DeviceSerialHex(uint64_t serial);
// A byte of a report line as it goes out: CR and LF as a blank, ";" as ",", "}" as ")", every
// other byte as it is.
char ReportLineChar(char c);
// Request texts; false when the text does not fit the buffer of that request.
std::string LoginRequest(const char* name, double framework_version, uint32_t station_code,
                         uint32_t password);
bool BuildReportRequest(const char* keyword, const char* const* lines, int count,
                        uint64_t device_serial, size_t buffer_size, std::string* request);
bool BuildCalRequest(const CalPointItem* points, uint64_t device_serial, std::string* request);
// Reads TKTEST_SERVER_PASSWORD: 0 and *password, or kServerNoPassword.
int ReadServerPassword(uint32_t* password);

// The run's link, owned by the run's state (run/run_state.h): "Connect to TKTest Server"
// replaces it with a fresh one, and it is closed when that state goes. A test that installs a
// FakeEnv lets its run's state go before that Env does.
ServerLink* NewRunServerLink(RunState* run);

}  // namespace z5
