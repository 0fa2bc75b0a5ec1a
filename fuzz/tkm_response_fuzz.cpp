// Arbitrary bytes as the device's answer to a fixed request. The library must never write
// past the frame buffer, and must either accept a response that passes every check or
// return an error with the caller's buffer untouched.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "testing/fake_env.h"
#include "tkm/tkm.h"

namespace {

// Answers every request with the fuzz input less its first byte. That first byte chooses
// which header fields are made right before sending, so that random inputs also reach the
// checks past the header: bit 0 the transaction number, bit 1 the protocol, bit 2 the
// length field (to the bytes that follow it), bit 3 the unit and function.
class FuzzDevice : public z5::StreamPeer {
 public:
  FuzzDevice(const uint8_t* data, size_t size) {
    if (size > 0) {
      control_ = data[0];
      reply_.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
  }
  bool OnReceive(const uint8_t* request, size_t n, std::string* reply) override {
    *reply = reply_;
    std::string& r = *reply;
    if ((control_ & 1) && r.size() >= 2 && n >= 2) {
      r[0] = static_cast<char>(request[0]);
      r[1] = static_cast<char>(request[1]);
    }
    if ((control_ & 2) && r.size() >= 4) r[2] = r[3] = 0;
    if ((control_ & 4) && r.size() >= 6) {
      const size_t length = r.size() - 6;
      r[4] = static_cast<char>(length >> 8);
      r[5] = static_cast<char>(length & 0xFF);
    }
    if ((control_ & 8) && r.size() >= 8) {
      r[6] = 0;
      r[7] = 76;
    }
    return true;
  }
  const std::string& reply() const { return reply_; }

 private:
  uint8_t control_ = 0;
  std::string reply_;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
  }
}

}  // namespace

// Responses accepted so far, shown at exit: a run that accepts none has not reached the path
// where bytes are copied out.
long accepted = 0;
void ReportAccepted() { std::fprintf(stderr, "responses accepted: %ld\n", accepted); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = std::atexit(ReportAccepted) == 0;
  (void)registered;
  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  tkm::ResetLibraryForTesting();
  env.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:5020");
  env.Listen("127.0.0.1", 5020, [&] { return std::make_unique<FuzzDevice>(data, size); });

  int handle = 0;
  Check(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle) == 0, "open");

  // The buffer sits between guard bytes; a write past either end changes them.
  constexpr size_t kGuard = 64;
  uint8_t storage[kGuard + TKM_FRAME_BUFFER_SIZE + kGuard];
  std::memset(storage, 0xA5, sizeof storage);
  uint8_t* frame = storage + kGuard;
  std::memset(frame, 0, TKM_FRAME_BUFFER_SIZE);
  // A write of one register, then reads of 2 and 3 registers: 10 data bytes back.
  // clang-format off
  const uint8_t request[] = {0x12, 0x34, 0, 0, 0, 16, 0, 76,
                             1, 0x07, 0xD5, 1, 0x00, 0x01,
                             0, 0x00, 0x64, 2,
                             0, 0x75, 0x30, 3};
  // clang-format on
  std::memcpy(frame, request, sizeof request);
  uint8_t before[TKM_FRAME_BUFFER_SIZE];
  std::memcpy(before, frame, TKM_FRAME_BUFFER_SIZE);

  const int rc = TKM_MBFBComm(handle, 0, frame, nullptr);
  Check(rc != TKM_errInvalidArgument, "the fixed request was refused");

  for (size_t i = 0; i < kGuard; ++i) {
    Check(storage[i] == 0xA5, "write before the buffer");
    Check(storage[kGuard + TKM_FRAME_BUFFER_SIZE + i] == 0xA5, "write past the buffer");
  }
  if (rc == 0) {
    Check(size >= 19, "accepted a short response");
    Check(frame[0] == 0x12 && frame[1] == 0x34, "caller's transaction number not restored");
    Check(frame[2] == 0 && frame[3] == 0 && frame[4] == 0 && frame[5] == 12, "bad header");
    Check(frame[6] == 0 && frame[7] == 76, "bad unit or function");
    Check(std::memcmp(frame + 8, data + 1 + 8, 10) == 0, "data not the device's");
    for (size_t i = 18; i < sizeof request; ++i) Check(frame[i] == 0, "request bytes left behind");
    Check(std::memcmp(frame + sizeof request, before + sizeof request,
                      TKM_FRAME_BUFFER_SIZE - sizeof request) == 0,
          "bytes past the frame changed");
    ++accepted;
  } else {
    Check(std::memcmp(frame, before, TKM_FRAME_BUFFER_SIZE) == 0, "buffer changed on error");
    const bool known = (rc >= TKM_errTimeout && rc <= TKM_errMismatchedResponse) ||
                       (rc > TKM_errDeviceExceptionBase && rc <= TKM_errDeviceExceptionBase + 255);
    Check(known, "unknown error code");
  }
  TKM_Close(handle);
  tkm::ResetLibraryForTesting();
  return 0;
}
