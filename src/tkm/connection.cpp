#include "tkm/connection.h"

#include <algorithm>
#include <cstring>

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

int Connection::ReadExactly(uint8_t* destination, size_t n, uint32_t start_ms) {
  z5::Env* env = z5::GetEnv();
  size_t have = 0;
  while (have < n) {
    const int elapsed = static_cast<int>(env->TickMs() - start_ms);
    if (elapsed >= endpoint_.timeout_ms) return z5::kEnvTimedOut;
    size_t got = 0;
    const int rc =
        socket_->Receive(destination + have, n - have, endpoint_.timeout_ms - elapsed, &got);
    if (rc != 0) return rc;
    have += std::min(got, n - have);
  }
  return 0;
}

int Connection::Exchange(uint8_t* frame, uint8_t unit, const RequestShape& shape) {
  int rc = EnsureConnected();
  if (rc != 0) return rc;

  uint8_t wire[kMaxFrameSize];
  std::memcpy(wire, frame, shape.request_size);
  const uint16_t transaction = next_transaction_++;
  PutU16(wire, transaction);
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

  const uint32_t start = z5::GetEnv()->TickMs();
  uint8_t response[kMaxFrameSize];
  rc = ReadExactly(response, kMbapHeaderSize, start);
  size_t remaining = 0;
  if (rc == 0) {
    rc = CheckResponseHeader(response, transaction, &remaining);
    if (rc != 0) return Fail(rc, "bad response header");
    rc = ReadExactly(response + kMbapHeaderSize, remaining, start);
  }
  if (rc == z5::kEnvTimedOut) return Fail(TKM_errTimeout, "no complete response in time");
  if (rc != 0) return Fail(TKM_errConnectionLost, "connection lost while waiting for the response");

  const size_t size = kMbapHeaderSize + remaining;
  rc = CheckResponse(response, size, unit, shape);
  if (rc > TKM_errDeviceExceptionBase) {
    Log(LogKind::kWarning, "%s: device exception %d", Name().c_str(),
        rc - TKM_errDeviceExceptionBase);
    return rc;  // a well-formed answer: the stream is still in step
  }
  if (rc != 0) return Fail(rc, "response does not match the request");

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
