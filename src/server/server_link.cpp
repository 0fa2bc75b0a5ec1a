// The station side of the test-server protocol.

#include "server/server_link.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings.h"
#include "run/run_state.h"

namespace z5 {
namespace {

// Builds the text requests for the test server, sends them over a TCP link and turns the replies
// into result codes, with 0 for success. ServerLogin opens the socket that the later requests
// need. Those go through Exchange, which sends one line, has ReadServerReply gather and parse the
// answer, and maps its code. A timeout or failed receive drops the socket, so further requests
// return kServerNoSocket until a new login. The report builders refuse text that is too long,
// whereas the login line is cut.
bool ParseUnsigned(const std::string& text, int base, unsigned long long max,
                   unsigned long long* value) {
  if (text.empty()) return false;
  // strtoull by itself would accept leading blanks and a sign, and would turn "-1" into a huge
  // number, so only digits are let through.
  for (char c : text) {
    if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c))
                   : !std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for this one.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// TKTEST_SERVER as host and port; unset or empty is the default address. The port is
// required: a bare host is as much a mistake as any other text that is not host:port.
bool ServerEndpoint(std::string* host, int* port) {
  std::string text;
  if (!GetEnv()->GetSetting("TKTEST_SERVER", &text) || text.empty()) {
    *host = "127.0.0.1";
    *port = kServerDefaultPort;
    return true;
  }
  return ParseHostPort(text, host, port);
}

// An unset, malformed, zero or over-large setting falls back to the default. The INT_MAX limit
// makes the cast to int exact.
int ReplyTimeoutMs() {
  std::string text;
  unsigned long long ms = 0;
  if (GetEnv()->GetSetting("TKTEST_SERVER_TIMEOUT_MS", &text) &&
      ParseUnsigned(text, 10, INT_MAX, &ms) && ms > 0) {
    return static_cast<int>(ms);
  }
  return kServerDefaultTimeoutMs;
}

int MapReplyCode(const ServerReply& reply) {
  if (reply.code() == 200) return 0;
  // Callers read 0 as success, so a reply without a code must get a value of its own. Other codes
  // pass through: 500 stays 500.
  if (reply.code() == 0) return kServerNoReplyCode;
  return reply.code();
}

// Sends one request and reads its reply; the request's own result is ignored, as a failed
// send shows up as a failed receive.
int Exchange(ServerLink* link, const std::string& request, ServerReply* reply) {
  if (link == nullptr || !link->has_socket()) return kServerNoSocket;
  link->socket->Send(request.data(), request.size());
  int rc = ReadServerReply(link, reply);
  if (rc != 0) return rc;
  return MapReplyCode(*reply);
}

// For "200 0x1A\r\n" slot 0 is 200 and slot 1 is 26, which becomes the result. A value of 0 is
// accepted, since has_value depends on digits being present. On failure *result is not touched.
int RequestValue(ServerLink* link, const char* request, uint64_t* result) {
  ServerReply reply;
  int rc = Exchange(link, request, &reply);
  if (rc != 0) return rc;
  if (!reply.has_value[1]) return kServerNoValue;
  *result = reply.slot[1];
  return 0;
}

}  // namespace

void ServerLink::DropSocket() {
  if (socket) socket->Close();
  socket.reset();
}

// Skips blanks and an optional prefix, then reads up to a NUL, blank or line end. used counts the
// skipped characters too, so the caller can step over the whole field, and digits tells a real "0"
// from an empty field.
uint64_t ParseHex64(const char* text, size_t length, size_t* used, int* digits) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i + 1 < length && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  int n = 0;
  for (; i < length; ++i) {
    char c = text[i];
    if (c == '\0' || c == ' ' || c == '\r' || c == '\n') break;
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    value = value * 16 + static_cast<uint64_t>(d);
    ++n;
  }
  if (used) *used = i;
  if (digits) *digits = n;
  return value;
}

void ParseServerReply(const char* text, size_t n, ServerReply* reply) {
  // A zero-terminated copy, so that the decimal conversion cannot read past the bytes.
  char buffer[kReplyCapacity + 1];
  // The limit matches the buffer, which has one more byte for the closing zero.
  if (n > kReplyCapacity) n = kReplyCapacity;
  if (n > 0) std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  size_t pos = 0;
  for (int slot = 0; pos < n && slot < 10; ++slot) {
    char c = buffer[pos];
    if (c == '\r' || c == '\n') break;
    // pos is below n, so pos + 1 is at most n, where the closing zero stands.
    char next = buffer[pos + 1];
    if (next == 'x' || next == 'X') {
      pos += 2;
      // The loop still counts the slot on continue: "0x1A" alone leaves slot 0 without a code and
      // puts 26 in slot 1.
      continue;
    }
    if (slot == 0) {
      long long code = std::strtoll(buffer + pos, nullptr, 10);
      // strtoll stops at its own limits on overflow, and this narrows the result to 32 bits. A
      // negative code is sign-extended into the 64-bit slot.
      if (code > INT32_MAX) code = INT32_MAX;
      if (code < INT32_MIN) code = INT32_MIN;
      reply->slot[0] = static_cast<uint64_t>(static_cast<int64_t>(code));
      reply->has_value[0] = true;
      // Codes such as 200 are three characters wide; parsing goes on at the blank after them,
      // which ParseHex64 skips.
      pos += 3;
    } else {
      size_t used = 0;
      int digits = 0;
      reply->slot[slot] = ParseHex64(buffer + pos, n - pos, &used, &digits);
      reply->has_value[slot] = digits > 0;
      pos += used;
    }
  }
}

int ReadServerReply(ServerLink* link, ServerReply* reply) {
  if (link == nullptr || !link->has_socket()) return kServerNoSocket;
  Env* env = GetEnv();
  // The limit covers the whole reply, not each piece: every Receive gets only the time that is
  // left.
  const int timeout_ms = ReplyTimeoutMs();
  const uint32_t start = env->TickMs();
  char buffer[kReplyCapacity];
  size_t total = 0;
  // The reply may arrive in pieces: gather it up to its line end or the buffer's size.
  while (total < kReplyCapacity) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    uint32_t elapsed = env->TickMs() - start;
    if (elapsed >= static_cast<uint32_t>(timeout_ms)) {
      link->DropSocket();
      return kServerTimedOut;
    }
    size_t got = 0;
    int rc = link->socket->Receive(buffer + total, kReplyCapacity - total,
                                   timeout_ms - static_cast<int>(elapsed), &got);
    // Success with no bytes means the other side closed the connection; without this the loop
    // would go on asking until the time ran out.
    if (rc == 0 && got == 0) rc = kServerClosed;
    if (rc != 0) {
      // A late or cut-off reply must never be taken for the reply to a later request.
      link->DropSocket();
      return rc;
    }
    const char* piece = buffer + total;
    total += got;
    // Only the new bytes are searched, as earlier pieces held no line end.
    if (std::memchr(piece, '\r', got) || std::memchr(piece, '\n', got)) break;
  }
  *reply = ServerReply{};
  // The reply was cleared just above, so slots missing from this text do not keep older values. A
  // full buffer without a line end is parsed as it stands.
  ParseServerReply(buffer, total, reply);
  return 0;
}

// Always 16 lower-case digits, highest byte first: 470010002 gives "000000001c03c892".
std::string DeviceSerialHex(uint64_t serial) {
  std::string hex;
  for (int shift = 56; shift >= 0; shift -= 8) {
    char piece[3];
    std::snprintf(piece, sizeof(piece), "%02x", static_cast<unsigned>((serial >> shift) & 0xFF));
    hex += piece;
  }
  return hex;
}

std::string LoginRequest(const char* name, double framework_version, uint32_t station_code,
                         uint32_t password) {
  char version[101];
  std::snprintf(version, sizeof(version), "%.02f", framework_version);
  char code[16];
  std::snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(station_code));
  char pw[16];
  std::snprintf(pw, sizeof(pw), "%08X\r\n", static_cast<unsigned>(password));
  std::string line = "ID ";
  line += name;
  line += " ";
  line += version;
  line += " TKTJ:";
  line += code;
  line += " PW:";
  line += pw;
  // Keeps the line to kLoginBufferSize - 1 characters by cutting its end.
  if (line.size() >= kLoginBufferSize) line.resize(kLoginBufferSize - 1);
  return line;
}

char ReportLineChar(char c) {
  // A line's text comes from the device (its name), from files and from messages: a line end
  // would end the request there and make the rest a request of its own, a ";" would start
  // another row and a "}" would close the braces early.
  switch (c) {
    case '\r':
    case '\n':
      return ' ';
    case ';':
      return ',';
    case '}':
      return ')';
    default:
      return c;
  }
}

// Two lines "a" and "b" give "test 0x<16 digits> {a;b}\r\n". A null line leaves an empty item but
// keeps its semicolon, so positions do not shift. The size test uses >= to keep one byte spare,
// and *request is set only on success.
bool BuildReportRequest(const char* keyword, const char* const* lines, int count,
                        uint64_t device_serial, size_t buffer_size, std::string* request) {
  std::string text = keyword;
  text += " 0x";
  text += DeviceSerialHex(device_serial);
  text += " {";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ";";
    for (const char* c = lines[i]; c != nullptr && *c != '\0'; ++c) text += ReportLineChar(*c);
    if (text.size() >= buffer_size) return false;
  }
  text += "}\r\n";
  if (text.size() >= buffer_size) return false;
  *request = std::move(text);
  return true;
}

// points must hold kCalPointCount items. A value of 2.0e-8 is written as ":0.000000020".
bool BuildCalRequest(const CalPointItem* points, uint64_t device_serial, std::string* request) {
  std::string text = "cal 0x";
  text += DeviceSerialHex(device_serial);
  text += " {";
  for (int i = 0; i < kCalPointCount; ++i) {
    if (i > 0) text += ";";
    if (points[i].name) text += points[i].name;
    // The largest double needs 309 digits before the point; with colon, sign, point, nine decimals
    // and closing zero that is 322 bytes.
    char value[400];
    std::snprintf(value, sizeof(value), ":%.09f", points[i].value);
    text += value;
    if (text.size() >= kCalPointsBufferSize) return false;
  }
  text += "}\r\n";
  if (text.size() >= kCalPointsBufferSize) return false;
  *request = std::move(text);
  return true;
}

// A missing password and one that is not valid hex give the same code.
int ReadServerPassword(uint32_t* password) {
  std::string text;
  if (!GetEnv()->GetSetting("TKTEST_SERVER_PASSWORD", &text)) return kServerNoPassword;
  return ParseHex32(text, password) ? 0 : kServerNoPassword;
}

int ServerLogin(ServerLink* link, const char* name, double framework_version, uint32_t station_code,
                uint32_t password) {
  if (link == nullptr) return kServerNoSocket;
  std::string host;
  int port = 0;
  // A bad address ends the login before the network is started or the link's present socket is
  // touched.
  if (!ServerEndpoint(&host, &port)) return kServerBadAddress;
  Env* env = GetEnv();
  int offered = 0;
  if (env->NetStartup(&offered) != 0) return kServerNetStartFailed;
  if (offered != 0x0202) return kServerBadVersion;
  // The old connection goes first, so a failed login cannot leave requests running on the earlier
  // session.
  link->socket.reset();
  std::unique_ptr<Socket> socket;
  int rc = env->CreateTcpSocket(&socket);
  if (rc != 0 || socket == nullptr) {
    link->socket.reset();
    return rc != 0 ? rc : kServerNoSocket;
  }
  link->socket = std::move(socket);
  if (link->socket->Connect(host, port, ReplyTimeoutMs()) != 0) return kServerNoSocket;
  std::string line = LoginRequest(name, framework_version, station_code, password);
  // The result of Send is not looked at; a failed send shows up in ReadServerReply.
  link->socket->Send(line.data(), line.size());
  // The line holds the password: leave no copy of it behind.
  std::fill(line.begin(), line.end(), '\0');
  ServerReply reply;
  rc = ReadServerReply(link, &reply);
  if (rc != 0) return rc;
  return MapReplyCode(reply);
}

int RequestSerial(ServerLink* link, uint64_t* result) {
  return RequestValue(link, "serial\r\n", result);
}

int RequestMac(ServerLink* link, uint64_t* result) { return RequestValue(link, "mac\r\n", result); }

// Shows the request's length, line end included, before sending; ReportQuickResults prints
// nothing. Of the reply only the code is used.
int ReportResults(const char* const* lines, int count, ServerLink* link, uint64_t device_serial) {
  std::string request;
  if (!BuildReportRequest("test", lines, count, device_serial, kResultsBufferSize, &request)) {
    return kServerRequestTooLong;
  }
  GetEnv()->Printf("TX length: %i", static_cast<int>(request.size()));
  ServerReply reply;
  return Exchange(link, request, &reply);
}

int ReportQuickResults(const char* const* lines, int count, ServerLink* link,
                       uint64_t device_serial) {
  std::string request;
  if (!BuildReportRequest("qtest", lines, count, device_serial, kQuickResultsBufferSize,
                          &request)) {
    return kServerRequestTooLong;
  }
  ServerReply reply;
  return Exchange(link, request, &reply);
}

int ReportCalPoints(const CalPointItem* points, ServerLink* link, uint64_t device_serial) {
  std::string request;
  if (!BuildCalRequest(points, device_serial, &request)) return kServerRequestTooLong;
  ServerReply reply;
  return Exchange(link, request, &reply);
}

// The run owns the link and the returned pointer is only borrowed, so callers must not delete it
// or keep it longer than the run.
ServerLink* NewRunServerLink(RunState* run) {
  run->ServerLinkOwner = OwnedServerLink(new ServerLink(), [](ServerLink* link) { delete link; });
  return run->ServerLinkOwner.get();
}

}  // namespace z5
