// Arbitrary bytes from the meter's serial port: as its identity and calibration replies, and
// as the readings that follow a READ? in pieces over time. The driver must keep its reply
// texts terminated inside their buffers, find the meter exactly when its identity reply has
// at least 10 characters, write no reading past Samples() (at most 64), end every
// measurement within its time-out, and when it takes readings, take each from its own
// 16-character field of what arrived after the measurement started.
//
// Input: a control byte (bit 0: a real identity reply instead of input bytes; bit 1: the
// readings in the meter's own format instead of raw bytes; bits 2-3 the range), the sample
// count, then the identity reply (length byte and bytes, when not the real one), the
// calibration reply (length byte and bytes), and the readings as pieces: a control byte
// (low 5 bits + 1 the length, high 3 bits the delay) and the piece's bytes.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "instruments/meter.h"
#include "testing/fake_env.h"

namespace {

using fuzz::Check;

constexpr char kPort[] = "/dev/ttyFuzzMeter";

struct Line {
  std::string id_reply;
  std::string cal_reply;
  struct Piece {
    std::string bytes;
    uint64_t delay_ms;
  };
  std::deque<Piece> readings;
  // What the driver took after the read that discards stale input.
  std::string taken_after_start;
  bool read_sent = false;
  bool stale_read_done = false;
};

// Queues bytes with the time they become readable.
class FuzzMeterPeer final : public z5::SerialPeer {
 public:
  explicit FuzzMeterPeer(Line* line) : line_(line) {}
  void OnWrite(const uint8_t* data, size_t n, uint64_t now_ms) override {
    const std::string text(reinterpret_cast<const char*>(data), n);
    if (text == "*IDN?\n") Queue(line_->id_reply, now_ms);
    if (text == "CAL:STR?\n") Queue(line_->cal_reply, now_ms);
    if (text == "READ?\n" && !line_->read_sent) {
      line_->read_sent = true;
      // The first piece comes after the stale input is gone: readings take time.
      uint64_t at = now_ms + 1;
      for (const Line::Piece& p : line_->readings) {
        at += p.delay_ms;
        Queue(p.bytes, at);
      }
    }
  }
  size_t Collect(uint64_t now_ms, size_t capacity, std::string* out) override {
    size_t n = 0;
    while (n < capacity && !queue_.empty() && queue_.front().at <= now_ms) {
      out->push_back(queue_.front().c);
      queue_.pop_front();
      ++n;
    }
    if (line_->stale_read_done) {
      line_->taken_after_start.append(out->data() + out->size() - n, n);
    } else if (line_->read_sent) {
      line_->stale_read_done = true;
    }
    return n;
  }
  size_t Pending(uint64_t now_ms) override {
    size_t n = 0;
    for (const Byte& b : queue_) {
      if (b.at > now_ms) break;
      ++n;
    }
    return n;
  }

 private:
  struct Byte {
    char c;
    uint64_t at;
  };
  void Queue(const std::string& bytes, uint64_t at) {
    for (char c : bytes) queue_.push_back({c, at});
  }
  Line* line_;
  std::deque<Byte> queue_;
};

bool Terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.Byte();
  const int range = (control >> 2) & 3;
  const int asked = 1 + in.Byte() % 70;
  const int samples = asked < z5::kMaxMeterSamples ? asked : z5::kMaxMeterSamples;

  Line line;
  line.id_reply =
      (control & 1) ? std::string("HEWLETT-PACKARD,34401A,0,11-5-2\r\n") : in.Bytes(in.Byte());
  line.cal_reply = in.Bytes(in.Byte());
  if (control & 2) {
    // Readings as the meter formats them, the values and their pieces from the input.
    std::string text;
    for (int k = 0; k < samples; ++k) {
      char field[32];
      const double v = static_cast<int32_t>(in.U32()) * std::pow(10.0, in.Byte() % 16 - 12);
      std::snprintf(field, sizeof field, "%+.8E", v);
      text += field;
      text += k + 1 < samples ? "," : "\r\n";
    }
    for (size_t pos = 0; pos < text.size();) {
      const uint8_t piece = in.Byte();
      const size_t n = (piece & 0x7F) + 1;
      line.readings.push_back({text.substr(pos, n), (piece >> 7) * 500ull});
      pos += n;
    }
  } else {
    while (!in.empty()) {
      const uint8_t piece = in.Byte();
      std::string bytes = in.Bytes((piece & 0x1F) + 1u);
      line.readings.push_back({bytes, (piece >> 5) * 1500ull});
    }
  }

  // When, after the measurement starts, the last byte of the readings asked for is readable.
  uint64_t complete_at = UINT64_MAX;
  {
    uint64_t at = 1;
    size_t count = 0;
    for (const Line::Piece& p : line.readings) {
      at += p.delay_ms;
      count += p.bytes.size();
      if (count >= static_cast<size_t>(z5::kMeterReadingWidth * samples)) {
        complete_at = at;
        break;
      }
    }
  }

  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  env.SetSetting("TKTEST_METER_PORT", kPort);
  env.AddSerialPort(kPort, [&line] { return std::make_unique<FuzzMeterPeer>(&line); });

  z5::Meter meter;
  const int open_rc = meter.Open();
  Check(Terminated(meter.IdReply(), 200) && Terminated(meter.CalReply(), 200),
        "reply text not terminated in its buffer");
  const bool found = std::strlen(meter.IdReply()) >= 10;
  Check(open_rc == (found ? 0 : z5::kMeterNotFound), "meter found against its identity reply");
  if (!found) {
    fuzz::Tally::Count("no meter");
    meter.Close();
    return 0;
  }

  meter.ConfigureRange(range);
  meter.SetNumSamples(asked);
  Check(meter.Samples() == samples, "sample count not clamped to its limit");

  // The readings sit between guard values; the driver may write only the first Samples().
  constexpr int kGuard = 8;
  const double kSentinel = -12345.678;
  double storage[kGuard + z5::kMaxMeterSamples + kGuard];
  for (double& d : storage) d = kSentinel;
  double* readings = storage + kGuard;

  const uint64_t start = env.NowMs();
  meter.StartReading();
  bool done = false;
  for (int polls = 0; !done && polls < 400; ++polls) {
    meter.CollectReadings(readings, &done);
    Check(meter.RxCount() >= 0 && meter.RxCount() < 2048, "receive count beyond its buffer");
    if (!done) env.SleepMs(250);
  }
  Check(done, "measurement never ended");
  Check(env.NowMs() - start <= (z5::kMeterTimeoutSeconds + 2) * 1000ull,
        "measurement ran past its time-out");
  for (int i = 0; i < kGuard; ++i) {
    Check(storage[i] == kSentinel, "write before the readings");
  }
  for (int i = kGuard + samples; i < kGuard * 2 + z5::kMaxMeterSamples; ++i) {
    Check(storage[i] == kSentinel, "write past the readings asked for");
  }

  bool any_changed = false;
  for (int k = 0; k < samples; ++k) any_changed = any_changed || readings[k] != kSentinel;
  const std::string& got = line.taken_after_start;
  const bool taken = static_cast<int>(got.size()) >= z5::kMeterReadingWidth * samples;
  Check(taken || complete_at > z5::kMeterTimeoutSeconds * 1000ull,
        "readings that arrived in time not taken");
  Check(!taken || complete_at <= (z5::kMeterTimeoutSeconds + 2) * 1000ull,
        "readings taken that had not arrived");
  if (taken) {
    // Every field arrived: each reading is the number its first 15 characters spell.
    for (int k = 0; k < samples; ++k) {
      const std::string field =
          got.substr(static_cast<size_t>(k) * z5::kMeterReadingWidth, 15).c_str();
      const double expected = std::atof(field.c_str());
      Check(readings[k] == expected || (std::isnan(readings[k]) && std::isnan(expected)),
            "reading is not its field's number");
    }
    fuzz::Tally::Count(control & 2 ? "formatted readings taken" : "raw readings taken");
  } else {
    Check(!any_changed, "readings changed by a measurement that timed out");
    fuzz::Tally::Count("measurement timed out");
  }
  meter.Close();
  return 0;
}
