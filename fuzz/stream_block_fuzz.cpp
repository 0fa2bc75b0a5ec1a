// Arbitrary stream blocks as the device's answers to the stream check. StreamCheck must never
// read past a block or crash, and must end exactly as a plain reading of the blocks says: the
// first block claiming more than 100 values ends it with its own code (and the stream is
// stopped), the first whole scan with channel 0 or 1 outside its window (a value that is not a
// number included) ends it with that channel's code, and otherwise it passes with the whole
// scans of every value received.
//
// The first input byte gives the number of blocks (1 to 8); each block is then made from the
// input: its count (small, exactly 100, above 100, or any 32 bits) and its values (inside a
// window, outside it, not a number, or any bits), so that random inputs reach every ending.
// The clock jumps past the check's 5 s with the last block, so a run takes a few exchanges.
//
// The device is a small one of this target's own: plain registers in an array, served over the
// feedback frame (function 76) through a FakeEnv endpoint, opened once and serving every input
// of a process. The check reads 204 registers every 10 ms, and the scripted Z5 of the unit tests
// (a register map, a 4 MB flash and every frame kept) made each input cost milliseconds.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checks/stream_check.h"
#include "fuzz/fuzz_support.h"
#include "platform/byte_order.h"
#include "testing/fake_env.h"
#include "tkm/tkm.h"

namespace {

using fuzz::Check;

constexpr size_t kBlockBytes = 408;

float Value(fuzz::Input* in, int channel) {
  const uint8_t kind = in->Byte();
  switch (kind % 5) {
    case 0:
      return channel == 0 ? 0.625f : channel == 1 ? 3.75f : 0.0f;
    case 1:
      return channel == 0 ? 0.6f + 0.05f * static_cast<float>(in->Byte()) / 255.0f
                          : 3.7f + 0.1f * static_cast<float>(in->Byte()) / 255.0f;
    case 2:
      return std::bit_cast<float>(in->U32());
    case 3:
      return NAN;
    default:
      return static_cast<float>(in->Byte()) / 50.0f;
  }
}

std::vector<uint8_t> Block(fuzz::Input* in) {
  std::vector<uint8_t> block(kBlockBytes, 0);
  const uint8_t kind = in->Byte();
  uint32_t n = 0;
  switch (kind % 4) {
    case 0:
      n = in->Byte() % 101;
      break;
    case 1:
      n = 100;
      break;
    case 2:
      n = 101 + in->Byte();
      break;
    default:
      n = in->U32();
      break;
  }
  z5::PutBe32(block.data(), n);
  z5::PutBe32(block.data() + 4, in->U32());
  const uint32_t values = n < 100 ? n : 100;
  for (uint32_t k = 0; k < values; ++k) {
    z5::PutBeFloat(block.data() + 8 + 4 * k, Value(in, static_cast<int>(k % 4)));
  }
  return block;
}

bool Outside(float v, double low, double high) {
  const double d = v;
  return !(d >= low && d <= high);
}

// Registers and the feedback frame: the request is a Modbus/TCP header (transaction, protocol,
// length, unit), function 76, a byte this device ignores, then items of [write flag, address
// (2 bytes), count] with the write data after a write item; the answer echoes the header with
// its own length and carries the read registers in order, big-endian.
class StreamDevice : public z5::StreamPeer {
 public:
  static constexpr int kBlockRegister = 4500;
  static constexpr int kControlRegister = 4992;

  explicit StreamDevice(std::vector<uint16_t>* registers, bool* last_was_stop)
      : registers_(registers), last_was_stop_(last_was_stop) {}

  bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
    pending_.append(reinterpret_cast<const char*>(data), n);
    while (pending_.size() >= 6) {
      const size_t length = z5::GetBe16(reinterpret_cast<const uint8_t*>(pending_.data()) + 4);
      if (pending_.size() < 6 + length) break;
      Serve(reinterpret_cast<const uint8_t*>(pending_.data()), 6 + length, reply);
      pending_.erase(0, 6 + length);
    }
    return true;
  }

 private:
  void Serve(const uint8_t* f, size_t size, std::string* reply) {
    std::string data;
    bool first = true;
    for (size_t pos = 8; pos + 4 <= size;) {
      const bool write = f[pos] == 1;
      const int address = z5::GetBe16(f + pos + 1);
      const int count = f[pos + 3];
      pos += 4;
      if (first) *last_was_stop_ = write && address == kControlRegister;
      first = false;
      for (int k = 0; k < count; ++k) {
        uint16_t& r = (*registers_)[static_cast<size_t>((address + k) & 0xFFFF)];
        if (write) {
          if (pos + 2 <= size) r = z5::GetBe16(f + pos);
          pos += 2;
        } else {
          data += static_cast<char>(r >> 8);
          data += static_cast<char>(r & 0xFF);
        }
      }
    }
    const size_t length = 2 + data.size();
    reply->append(reinterpret_cast<const char*>(f), 4);
    *reply += static_cast<char>(length >> 8);
    *reply += static_cast<char>(length & 0xFF);
    *reply += static_cast<char>(f[6]);
    *reply += static_cast<char>(76);
    *reply += data;
  }

  std::vector<uint16_t>* registers_;
  bool* last_was_stop_;
  std::string pending_;
};

struct StreamBench {
  z5::FakeEnv env;
  std::unique_ptr<z5::ScopedEnv> scoped;
  std::vector<uint16_t> registers = std::vector<uint16_t>(65536, 0);
  bool last_was_stop = false;
  int handle = 0;
};

// Made once, never destroyed (inputs run until the process exits).
StreamBench* Shared() {
  static StreamBench* shared = [] {
    auto* s = new StreamBench;
    s->scoped = std::make_unique<z5::ScopedEnv>(&s->env);
    tkm::ResetLibraryForTesting();
    s->env.SetSetting("TKM_USB_ENDPOINT", "127.0.0.1:5020");
    s->env.Listen("127.0.0.1", 5020,
                  [s] { return std::make_unique<StreamDevice>(&s->registers, &s->last_was_stop); });
    Check(TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &s->handle) == 0, "the device opens");
    return s;
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int count = 1 + in.Byte() % 8;
  std::vector<std::vector<uint8_t>> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(Block(&in));

  // What the blocks say, read plainly.
  int expected = 0;
  std::string expected_text;
  int64_t total = 0;
  size_t served = blocks.size();
  for (size_t b = 0; b < blocks.size() && expected == 0; ++b) {
    const uint8_t* p = blocks[b].data();
    const uint32_t n = z5::GetBe32(p);
    char text[128];
    if (n > 100) {
      expected = z5::kStreamBadBlock;
      std::snprintf(text, sizeof text, "Bad Block Count: %u", n);
      expected_text = text;
      served = b + 1;
      break;
    }
    for (uint32_t s = 0; s < n / 4 && expected == 0; ++s) {
      const float ch0 = z5::GetBeFloat(p + 8 + 16 * s);
      const float ch1 = z5::GetBeFloat(p + 8 + 16 * s + 4);
      if (Outside(ch0, z5::kStreamCh0Low, z5::kStreamCh0High)) {
        expected = z5::kStreamBadCh0;
        std::snprintf(text, sizeof text, "Bad Value CH0: %f", static_cast<double>(ch0));
      } else if (Outside(ch1, z5::kStreamCh1Low, z5::kStreamCh1High)) {
        expected = z5::kStreamBadCh1;
        std::snprintf(text, sizeof text, "Bad Value CH1: %f", static_cast<double>(ch1));
      }
      if (expected != 0) {
        expected_text = text;
        served = b + 1;
      }
    }
    total += n;
  }
  if (expected == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Passed %i Stream Scans.", static_cast<int>(total / 4));
    expected_text = text;
  }

  StreamBench* bench = Shared();
  // Only the block is ever read; the registers the check writes need no clearing.
  std::fill_n(bench->registers.begin() + StreamDevice::kBlockRegister, kBlockBytes / 2, 0);
  bench->last_was_stop = false;
  size_t next = 0;
  bench->env.SetSleepHook([&](uint64_t) {
    if (next >= blocks.size()) return;
    const std::vector<uint8_t>& block = blocks[next];
    for (size_t k = 0; k < kBlockBytes / 2; ++k) {
      bench->registers[StreamDevice::kBlockRegister + k] = z5::GetBe16(block.data() + 2 * k);
    }
    if (++next == blocks.size()) bench->env.AdvanceMs(5000);  // the last block
  });
  char text[201];
  int scans = -1;
  const int result = z5::StreamCheck(bench->handle, text, sizeof text, &scans);
  bench->env.SetSleepHook(nullptr);
  bench->env.ClearConsole();
  Check(result == expected, "the ending the blocks call for");
  Check(expected_text == text, "the text of that ending");
  Check(next == served, "no block read after the one that ended the check");
  Check(bench->last_was_stop == (expected == 0 || expected == z5::kStreamBadBlock),
        "the stream is stopped when it passes or a block is too long, and only then");
  fuzz::Tally::Count(expected == 0                     ? "passed"
                     : expected == z5::kStreamBadBlock ? "bad block"
                     : expected == z5::kStreamBadCh0   ? "bad ch0"
                                                       : "bad ch1");
  return 0;
}
