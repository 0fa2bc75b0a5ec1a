#include "tkm/connection.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "tkm/log.h"
#include "tkm/tkm_errors.h"

namespace tkm {

namespace {
// Pause between two attempts to reach a device that is restarting.
constexpr int kReconnectPauseMs = 250;
}  // namespace

int Connection::ConnectOnce(int timeout_ms) {
  socket_.reset();
  std::unique_ptr<z5::Socket> s;
  int rc = z5::GetEnv()->CreateTcpSocket(&s);
  if (rc == 0) rc = s->Connect(endpoint_.host, endpoint_.port, timeout_ms);
  if (rc != 0) return rc;
  socket_ = std::move(s);
  return 0;
}

int Connection::Open() {
  const int rc = ConnectOnce(endpoint_.timeout_ms);
  if (rc != 0) {
    Log(LogKind::kError, "open %s: no device answered (%d)", Name().c_str(), rc);
    return TKM_errNoDevice;
  }
  Log(LogKind::kExchange, "open %s: connected", Name().c_str());
  return 0;
}

void Connection::Close() {
  if (socket_ != nullptr) socket_->Close();
  socket_.reset();
}

int Connection::Fail(int code, const char* what) {
  Log(LogKind::kError, "%s: %s (%d); connection dropped", Name().c_str(), what, code);
  Close();  // nothing late on this stream can be taken for the next exchange's response
  return code;
}

// A stream that the device closed (it restarted) or that holds bytes nobody asked for is
// replaced before the next request goes out.
int Connection::EnsureConnected() {
  if (socket_ != nullptr) {
    uint8_t byte = 0;
    size_t got = 0;
    const int rc = socket_->Receive(&byte, 1, 0, &got);
    if (rc == z5::kEnvTimedOut) return 0;
    Log(LogKind::kWarning, "%s: %s; reconnecting", Name().c_str(),
        rc == 0 ? "unexpected bytes before a request" : "connection dropped");
    Close();
  }
  return Reconnect();
}

int Connection::Reconnect() {
  z5::Env* env = z5::GetEnv();
  const uint32_t start = env->TickMs();
  const int bound = endpoint_.reconnect_ms;
  int attempts = 0;
  for (;;) {
    const int elapsed = static_cast<int>(env->TickMs() - start);
    const int wait = std::max(1, std::min(endpoint_.timeout_ms, bound - elapsed));
    ++attempts;
    const int rc = ConnectOnce(wait);
    if (rc == 0) {
      Log(LogKind::kWarning, "%s: reconnected after %d attempt(s)", Name().c_str(), attempts);
      return 0;
    }
    const int spent = static_cast<int>(env->TickMs() - start);
    if (spent >= bound) {
      Log(LogKind::kError, "%s: device not reachable again within %d ms (%d)", Name().c_str(),
          bound, rc);
      return TKM_errConnectionLost;
    }
    env->SleepMs(std::min(kReconnectPauseMs, bound - spent));
  }
}

// Reads one response frame into response (TKM_FRAME_BUFFER_SIZE bytes). The first receive asks for
// as much as a good answer or an exception frame can be, so that a response that has arrived whole
// is taken in one call; once the header is in (and is ours), the rest of the frame its length field
// announces is read in as many pieces as it comes. Every receive waits only for what is left of the
// exchange's time-out. 0 with *size the frame's size and *trailing true when bytes past the frame
// came with it (the stream holds something nobody asked for), or the library's code for the failure
// with *what saying what went wrong.
int Connection::ReadResponse(uint8_t* response, uint16_t transaction, const RequestShape& shape,
                             size_t* size, bool* trailing, const char** what) {
  z5::Env* env = z5::GetEnv();
  const uint32_t start = env->TickMs();
  size_t capacity = std::max(shape.response_size, kExceptionResponseSize);
  size_t need = kMbapHeaderSize;
  size_t have = 0;
  bool header_checked = false;
  for (;;) {
    while (have < need) {
      const int elapsed = static_cast<int>(env->TickMs() - start);
      size_t got = 0;
      const int rc = elapsed >= endpoint_.timeout_ms
                         ? z5::kEnvTimedOut
                         : socket_->Receive(response + have, capacity - have,
                                            endpoint_.timeout_ms - elapsed, &got);
      if (rc == z5::kEnvTimedOut) {
        *what = "no complete response in time";
        return TKM_errTimeout;
      }
      if (rc != 0) {
        *what = "connection lost while waiting for the response";
        return TKM_errConnectionLost;
      }
      have += std::min(got, capacity - have);
    }
    if (header_checked) break;
    size_t remaining = 0;
    if (const int rc = CheckResponseHeader(response, transaction, &remaining); rc != 0) {
      *what = "bad response header";
      return rc;
    }
    header_checked = true;
    need = kMbapHeaderSize + remaining;  // at most TKM_FRAME_BUFFER_SIZE
    if (need > have) capacity = need;    // from here on, never past the frame
  }
  *size = need;
  *trailing = have > need;
  return 0;
}

int Connection::Exchange(uint8_t* frame, uint8_t unit, const RequestShape& shape) {
  int rc = EnsureConnected();
  if (rc != 0) return rc;

  uint8_t wire[TKM_FRAME_BUFFER_SIZE];
  std::memcpy(wire, frame, shape.request_size);
  const uint16_t transaction = next_transaction_++;
  z5::PutBe16(wire, transaction);
  wire[6] = unit;

  rc = socket_->Send(wire, shape.request_size);
  if (rc != 0) {
    // Nothing reached the device: safe to send again on a new connection.
    Log(LogKind::kWarning, "%s: send failed (%d); reconnecting", Name().c_str(), rc);
    Close();
    rc = Reconnect();
    if (rc != 0) return rc;
    rc = socket_->Send(wire, shape.request_size);
    if (rc != 0) return Fail(TKM_errConnectionLost, "send failed again");
  }

  uint8_t response[TKM_FRAME_BUFFER_SIZE];
  size_t size = 0;
  bool trailing = false;
  const char* what = "";
  rc = ReadResponse(response, transaction, shape, &size, &trailing, &what);
  if (rc != 0) return Fail(rc, what);

  rc = CheckResponse(response, size, unit, shape);
  if (rc != 0 && rc <= TKM_errDeviceExceptionBase)
    return Fail(rc, "response does not match the request");
  if (trailing) {
    // The answer itself is whole and ours; what came after it must not be read as the next one.
    Log(LogKind::kWarning, "%s: unexpected bytes after a response; reconnecting", Name().c_str());
    Close();
  }
  if (rc != 0) {
    Log(LogKind::kWarning, "%s: device exception %d", Name().c_str(),
        rc - TKM_errDeviceExceptionBase);
    return rc;  // a well-formed answer: the stream stays in step
  }

  // The caller's transaction number goes back; stale request bytes past the response are cleared.
  response[0] = frame[0];
  response[1] = frame[1];
  std::memcpy(frame, response, size);
  if (shape.request_size > size) std::memset(frame + size, 0, shape.request_size - size);
  Log(LogKind::kExchange, "%s: exchange %u, %d bytes out, %d bytes back", Name().c_str(),
      static_cast<unsigned>(transaction), static_cast<int>(shape.request_size),
      static_cast<int>(size));
  return 0;
}

}  // namespace tkm
