// Arbitrary bytes as the test server's reply to the station. The first input byte picks how
// they arrive:
//   0, 1  in pieces with delays on a scripted socket, read by ReadServerReply (0) or by a
//         "serial" request (1); bit 2 closes the connection after the last piece
//   2     a reply the server itself formats (code, value, digit count from the input) with
//         arbitrary bytes after its line end, through an in-memory server that answers a login
//         and then "serial"; what follows the line end must change nothing
//   3     the bytes as the reply to the login, through the same in-memory server
// In modes 0, 1 and 3, bit 3 puts a success code in front of the bytes so that random inputs
// also reach the paths that take a value.
// Every mode also runs the hex-token parser over the bytes and compares it with a plain
// reading of its rules.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/server_link.h"
#include "testing/fake_env.h"
#include "testserver/wire/protocol.h"

namespace {

using fuzz::Check;

constexpr int kTimeoutMs = 1000;
constexpr uint64_t kUntouched = 0xC0FFEE0DDBA11ULL;

// Hands out pieces, one per receive, each after its delay; a piece larger than the space
// offered is handed out over several receives. Records every chunk it delivered in *chunks,
// which outlives the socket (the link destroys the socket when it drops it).
class PieceSocket final : public z5::Socket {
 public:
  struct Piece {
    std::string bytes;
    int delay_ms;
  };
  PieceSocket(z5::FakeEnv* env, std::deque<Piece> pieces, bool close_at_end,
              std::deque<std::string>* chunks)
      : env_(env), pieces_(std::move(pieces)), close_at_end_(close_at_end), chunks_(chunks) {}

  int Connect(const std::string&, int, int) override { return 0; }
  int Send(const void*, size_t) override { return 0; }
  int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) override {
    *received = 0;
    Check(!closed_, "receive on a closed socket");
    Check(timeout_ms > 0 && timeout_ms <= kTimeoutMs, "receive wait outside the time-out");
    Check(capacity > 0 && capacity <= z5::kReplyCapacity, "receive space beyond the buffer");
    if (pieces_.empty() && close_at_end_) return z5::kEnvClosed;
    if (pieces_.empty() || pieces_.front().delay_ms > timeout_ms) {
      env_->AdvanceMs(static_cast<uint64_t>(timeout_ms));
      return z5::kEnvTimedOut;
    }
    env_->AdvanceMs(static_cast<uint64_t>(pieces_.front().delay_ms));
    pieces_.front().delay_ms = 0;
    std::string& bytes = pieces_.front().bytes;
    const size_t n = std::min(capacity, bytes.size());
    bytes.copy(static_cast<char*>(buffer), n);
    chunks_->push_back(bytes.substr(0, n));
    bytes.erase(0, n);
    if (bytes.empty()) pieces_.pop_front();
    *received = n;
    return 0;
  }
  void Close() override { closed_ = true; }

 private:
  z5::FakeEnv* env_;
  std::deque<Piece> pieces_;
  bool close_at_end_;
  bool closed_ = false;
  std::deque<std::string>* chunks_;
};

bool HasLineEnd(const std::string& s) {
  return s.find('\r') != std::string::npos || s.find('\n') != std::string::npos;
}

bool SameReply(const z5::ServerReply& a, const z5::ServerReply& b) {
  for (int i = 0; i < 10; ++i) {
    if (a.slot[i] != b.slot[i] || a.has_value[i] != b.has_value[i]) return false;
  }
  return true;
}

// The hex-token rules read plainly: blanks and tabs skipped; when the character after the
// current one is x or X, two characters skipped; then one digit position per character up to
// the end, NUL, a blank, CR or LF, a character that is not a hex digit counting as 0, and
// only the low 64 bits kept.
void CheckHexToken(const char* text, size_t length) {
  size_t used = 0;
  int digits = -1;
  const uint64_t value = z5::ParseHex64(text, length, &used, &digits);
  Check(used <= length, "hex token used more than the text");
  Check(digits >= 0 && static_cast<size_t>(digits) <= used, "hex digit count out of range");

  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i + 1 < length && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  const size_t start = i;
  while (i < length && text[i] != '\0' && text[i] != ' ' && text[i] != '\r' && text[i] != '\n') {
    ++i;
  }
  Check(used == i, "hex token stopped at the wrong character");
  Check(static_cast<size_t>(digits) == i - start, "hex digit count not the token's length");
  // Only the last 16 positions reach the low 64 bits.
  uint64_t expected = 0;
  for (size_t k = (i - start > 16 ? i - 16 : start); k < i; ++k) {
    const char c = text[k];
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    expected = (expected << 4) | d;
  }
  Check(value == expected, "hex token value differs from its digits");
}

void CheckReplyShape(const z5::ServerReply& reply) {
  // Slot 0 holds a 32-bit code, sign-extended.
  const int64_t code = static_cast<int64_t>(reply.slot[0]);
  Check(code >= INT32_MIN && code <= INT32_MAX, "reply code beyond 32 bits");
  Check(reply.has_value[0] || reply.slot[0] == 0, "reply code stored without being read");
}

// Mode 0 and 1: pieces on a scripted socket.
void RunPieces(fuzz::Input* in, bool as_request, bool close_at_end, bool success_code) {
  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  env.SetSetting("TKTEST_SERVER_TIMEOUT_MS", std::to_string(kTimeoutMs));
  // Each piece: a control byte (low 6 bits + 1 the length, high 2 bits the delay), its bytes.
  static const int kDelays[4] = {0, 100, 400, 1200};
  std::deque<PieceSocket::Piece> pieces;
  if (success_code) pieces.push_back({"200 ", 0});
  while (!in->empty()) {
    const uint8_t control = in->Byte();
    std::string bytes = in->Bytes((control & 0x3F) + 1u);
    if (!bytes.empty()) pieces.push_back({bytes, kDelays[control >> 6]});
  }
  std::deque<std::string> chunks;
  z5::ServerLink link;
  link.socket = std::make_unique<PieceSocket>(&env, pieces, close_at_end, &chunks);

  const uint64_t start = env.NowMs();
  z5::ServerReply reply;
  uint64_t value = kUntouched;
  const int rc = as_request ? z5::RequestSerial(&link, &value) : z5::ReadServerReply(&link, &reply);
  const uint64_t elapsed = env.NowMs() - start;
  Check(elapsed <= static_cast<uint64_t>(kTimeoutMs), "reply wait beyond its time-out");

  std::string seen;
  for (size_t k = 0; k < chunks.size(); ++k) {
    Check(k + 1 == chunks.size() || !HasLineEnd(chunks[k]), "kept reading after a line end");
    seen += chunks[k];
  }
  Check(seen.size() <= z5::kReplyCapacity, "reply gathered beyond its buffer");
  z5::ServerReply expected;
  z5::ParseServerReply(seen.data(), seen.size(), &expected);

  const bool complete = HasLineEnd(seen) || seen.size() == z5::kReplyCapacity;
  if (!as_request) {
    if (rc == 0) {
      Check(complete, "a reply without line end taken before the buffer was full");
      Check(SameReply(reply, expected), "reply not the parse of the bytes received");
      CheckReplyShape(reply);
      fuzz::Tally::Count(chunks.size() > 1 ? "reply gathered from pieces" : "reply in one piece");
    } else {
      Check(!complete, "a complete reply reported as a failure");
      Check(rc == z5::kServerTimedOut || (rc == z5::kServerClosed && close_at_end),
            "undocumented receive result");
      Check(rc != z5::kServerTimedOut || elapsed == static_cast<uint64_t>(kTimeoutMs),
            "time-out reported before the time ran out");
    }
  } else if (rc == 0) {
    Check(complete && expected.code() == 200 && expected.has_value[1], "bad reply taken");
    Check(value == expected.slot[1], "value is not the reply's first hex value");
    fuzz::Tally::Count("serial value taken");
  } else {
    Check(value == kUntouched, "value changed by a failed request");
    if (!complete) {
      Check(rc == z5::kServerTimedOut || (rc == z5::kServerClosed && close_at_end),
            "undocumented receive result");
    } else if (expected.code() == 200) {
      Check(rc == z5::kServerNoValue, "a 200 reply without value not reported as such");
    } else if (expected.code() == 0) {
      Check(rc == z5::kServerNoReplyCode, "a reply without code not reported as such");
    } else {
      Check(rc == expected.code(), "the server's code not returned unchanged");
      fuzz::Tally::Count("server's code returned");
    }
  }
  Check(link.has_socket() == complete,
        "socket kept after a failed receive, or dropped after a reply");
}

// A server that answers the login with login_reply and every later request with reply.
class OneReplyServer final : public z5::StreamPeer {
 public:
  OneReplyServer(std::string login_reply, std::string reply, bool close_after_login)
      : login_reply_(std::move(login_reply)),
        reply_(std::move(reply)),
        close_after_login_(close_after_login) {}
  bool OnReceive(const uint8_t*, size_t, std::string* out) override {
    *out = requests_++ == 0 ? login_reply_ : reply_;
    return !(requests_ == 1 && close_after_login_);
  }

 private:
  std::string login_reply_;
  std::string reply_;
  bool close_after_login_;
  int requests_ = 0;
};

// Mode 2: what the server formats, the station must read back exactly.
void RunRoundTrip(fuzz::Input* in) {
  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  const int code = in->U16() % 1000;
  const bool with_value = (in->Byte() & 1) != 0;
  const int hex_digits = 1 + in->Byte() % 16;
  const uint64_t value = in->U64();
  std::string formatted =
      with_value ? tktest::FormatValueReply(value, hex_digits) : tktest::FormatReply(code);
  Check(formatted.size() <= z5::kReplyCapacity, "server reply longer than the station reads");
  const std::string reply = formatted + in->Rest();
  env.Listen("127.0.0.1", z5::kServerDefaultPort,
             [&] { return std::make_unique<OneReplyServer>("200\r\n", reply, false); });

  z5::ServerLink link;
  Check(z5::ServerLogin(&link, z5::kStationName, 0.64, z5::kStationCode, 0x1234ABCD) == 0,
        "login refused");
  uint64_t result = kUntouched;
  const int rc = z5::RequestSerial(&link, &result);
  if (with_value) {
    Check(rc == 0, "the server's value reply refused");
    Check(result == value, "value read back differs from the value sent");
    fuzz::Tally::Count("round trip of a value");
  } else {
    const int expected = code == 200 ? z5::kServerNoValue
                         : code == 0 ? z5::kServerNoReplyCode
                                     : code;
    Check(rc == expected, "the server's code read back differs from the code sent");
    Check(result == kUntouched, "value changed by a reply without one");
  }
  Check(link.has_socket(), "socket dropped after a complete reply");
}

// Mode 3: the bytes as the login reply, all at once.
void RunLogin(fuzz::Input* in, bool close_after, bool success_code) {
  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  env.SetSetting("TKTEST_SERVER_TIMEOUT_MS", std::to_string(kTimeoutMs));
  const std::string reply = (success_code ? "200" : "") + in->Rest();
  env.Listen("127.0.0.1", z5::kServerDefaultPort,
             [&] { return std::make_unique<OneReplyServer>(reply, "200\r\n", close_after); });
  z5::ServerLink link;
  const uint64_t start = env.NowMs();
  const int rc = z5::ServerLogin(&link, z5::kStationName, 0.64, z5::kStationCode, 0x1234ABCD);
  Check(env.NowMs() - start <= static_cast<uint64_t>(kTimeoutMs), "login wait beyond its time-out");

  const std::string seen = reply.substr(0, z5::kReplyCapacity);
  const bool complete = HasLineEnd(seen) || seen.size() == z5::kReplyCapacity;
  z5::ServerReply expected;
  z5::ParseServerReply(seen.data(), seen.size(), &expected);
  if (!complete) {
    Check(rc == (close_after ? z5::kServerClosed : z5::kServerTimedOut),
          "an incomplete login reply not reported as the receive's failure");
    Check(!link.has_socket(), "socket kept after a failed receive");
    return;
  }
  const int want = expected.code() == 200 ? 0
                   : expected.code() == 0 ? z5::kServerNoReplyCode
                                          : expected.code();
  Check(rc == want, "login result is not the reply's code");
  fuzz::Tally::Count(rc == 0 ? "login accepted" : "login refused with the reply's code");
  Check(link.has_socket(), "socket dropped after a complete reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every caller of these parsers has a buffer, even for an empty reply.
  static const uint8_t kNoBytes[1] = {0};
  if (data == nullptr) data = kNoBytes;
  CheckHexToken(reinterpret_cast<const char*>(data), size);
  // The reply parser on raw bytes of any length: it reads at most its buffer's worth.
  z5::ServerReply raw;
  z5::ParseServerReply(reinterpret_cast<const char*>(data), size, &raw);
  CheckReplyShape(raw);

  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  switch (mode & 3) {
    case 0:
    case 1:
      RunPieces(&in, (mode & 1) != 0, (mode & 4) != 0, (mode & 8) != 0);
      break;
    case 2:
      RunRoundTrip(&in);
      break;
    default:
      RunLogin(&in, (mode & 4) != 0, (mode & 8) != 0);
      break;
  }
  return 0;
}
