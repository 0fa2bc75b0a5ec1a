/*
 * Simulates streaming without a timer: the scans that exist are computed from the elapsed time
 * whenever a block is read. InstallStreamModel parses the scenario's faults and hooks a
 * StreamModel into the device's registers, boot and final state. A write to the start register
 * checks the stored settings and copies them into the model, so later writes to them do not touch
 * a running stream. Each block read then moves next_scan_ forward, first past scans the buffer
 * could not hold and then past those it delivers.
 */
#include "sim/stream_model.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/analog_front_end.h"
#include "sim/byte_order.h"
#include "sim/device.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr int kMaxScanEntries = 32;
constexpr uint32_t kBlockMaxValues = 100;
// Counted in values, so the scans that fit depend on the list: 4096 with 4 entries, 512 with 32.
constexpr uint32_t kBufferValues = 16384;
constexpr double kMaxScanRate = 100000.0;
constexpr double kFullScaleVolts = 10.0;

// Also used for block_claims_values, which is a count. The type is tested first because get would
// throw on a value that is not a number; the range test then makes the cast to uint32_t exact.
bool Milliseconds(const json& v, const char* key, std::optional<uint32_t>* out,
                  std::string* error) {
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFFFFFF) {
    *error = std::string("stream.") + key + ": must be a whole number from 0";
    return false;
  }
  *out = static_cast<uint32_t>(v.get<int64_t>());
  return true;
}

}  // namespace

bool ParseStreamScenario(const json& section, StreamScenario* out, std::string* error) {
  if (!section.is_object()) {
    *error = "stream: must be an object";
    return false;
  }
  // Works on a copy, so a refused section leaves *out as it was, and a field that is absent keeps
  // its earlier value.
  StreamScenario s = *out;
  for (auto it = section.begin(); it != section.end(); ++it) {
    if (it.key() == "stall_after_ms") {
      if (!Milliseconds(it.value(), "stall_after_ms", &s.stall_after_ms, error)) return false;
    } else if (it.key() == "block_claims_values") {
      if (!Milliseconds(it.value(), "block_claims_values", &s.block_claims_values, error)) {
        return false;
      }
    } else {
      *error = "stream." + it.key() + ": unknown field";
      return false;
    }
  }
  *out = s;
  return true;
}

class StreamModel {
 public:
  StreamModel(Z5Device* device, const StreamScenario& scenario)
      : device_(device), scenario_(scenario) {}

  // The hooks capture self, so they share ownership and the model lives on even when the caller
  // drops the returned pointer. The model holds the device only by plain pointer, which avoids a
  // cycle.
  void Install(const std::shared_ptr<StreamModel>& self) {
    Z5Device* d = device_;
    d->AddPlainRegisters(kRegStreamSettingsFirst, kRegStreamSettingsLast);
    d->AddPlainRegisters(kRegScanList, kRegScanList + 2 * kMaxScanEntries - 1);
    d->AddRegisterHook(kRegStreamStart, kRegStreamStop + 1, nullptr,
                       [self](const Access& a, uint16_t address, uint16_t count, const uint8_t*) {
                         // Only a whole 32-bit write to the start or stop register counts. The
                         // value written is ignored.
                         if (count != 2) return kIllegalAddress;
                         if (address == kRegStreamStart) return self->Start(a.now_ms);
                         if (address == kRegStreamStop) return self->Stop();
                         return kIllegalAddress;
                       });
    d->AddRegisterHook(
        kRegStreamData, kRegStreamData + kStreamDataMaxRegisters - 1,
        [self](const Access& a, uint16_t address, uint16_t count, uint8_t* data) {
          if (address != kRegStreamData || count < kStreamDataMinRegisters) return kIllegalAddress;
          return self->ReadBlock(a.now_ms, count, data);
        },
        nullptr);
    // Only running_ is cleared, so the counters and the last rate and list still appear in the
    // final state.
    d->AddBootHook([self](Z5Device&) { self->running_ = false; });
    d->AddStateSection("stream", [self] { return self->State(); });
  }

 private:
  // Everything is checked before a member changes, so a refused start leaves a running stream
  // untouched. An accepted start during a stream begins again from scan 0 without counting a stop.
  int Start(uint64_t now_ms) {
    const double rate = device_->Float(kRegScanRate);
    const uint32_t entries = device_->U32(kRegScanCount);
    // Written as a negated range so that a NaN rate, which fails every comparison, is refused too.
    if (!(rate > 0.0 && rate <= kMaxScanRate) || entries < 1 || entries > kMaxScanEntries) {
      return kIllegalValue;
    }
    std::vector<int> list;
    for (uint32_t k = 0; k < entries; ++k) {
      const uint32_t input = device_->U32(static_cast<uint16_t>(kRegScanList + 2 * k));
      if (input >= static_cast<uint32_t>(Z5Device::kAnalogInputs)) return kIllegalValue;
      list.push_back(static_cast<int>(input));
    }
    rate_ = rate;
    list_ = std::move(list);
    start_ms_ = now_ms;
    next_scan_ = 0;
    running_ = true;
    ++starts_;
    return 0;
  }

  int Stop() {
    if (running_) ++stops_;
    running_ = false;
    return 0;
  }

  // Scans that exist by now_ms since the start.
  uint64_t Produced(uint64_t now_ms) const {
    // Unsigned, so now_ms must not lie before the start.
    uint64_t elapsed = now_ms - start_ms_;
    // A stall caps the time but leaves the stream running: reads still succeed and give empty
    // blocks once the last scans are taken.
    if (scenario_.stall_after_ms) elapsed = std::min<uint64_t>(elapsed, *scenario_.stall_after_ms);
    return static_cast<uint64_t>(static_cast<double>(elapsed) * rate_ / 1000.0);
  }

  int ReadBlock(uint64_t now_ms, uint16_t count, uint8_t* data) {
    if (!running_) return kIllegalValue;
    const uint64_t entries = list_.size();
    const uint64_t produced = Produced(now_ms);
    // Start guarantees at least one entry. Rounding down keeps whole scans: 3 entries give 5461.
    const uint64_t buffer_scans = kBufferValues / entries;
    // With 4 entries and 10000 scans unread, 4096 fit, so 5904 count as lost and reading resumes
    // at scan 5904.
    if (produced - next_scan_ > buffer_scans) {  // the oldest were overwritten
      lost_ += produced - next_scan_ - buffer_scans;
      next_scan_ = produced - buffer_scans;
    }
    // The header takes 8 bytes: 20 registers are 40 bytes and leave room for 8 values. The minimum
    // count checked in the hook keeps the subtraction from wrapping.
    const uint64_t fit_values = std::min<uint64_t>(kBlockMaxValues, (2u * count - 8u) / 4u);
    const uint64_t scans = std::min<uint64_t>(produced - next_scan_, fit_values / entries);
    const uint32_t n = static_cast<uint32_t>(scans * entries);
    std::memset(data, 0, 2u * count);
    uint8_t* at = data + 8;
    for (uint64_t s = 0; s < scans; ++s) {
      for (int input : list_) {
        const float v = static_cast<float>(
            std::clamp(AnalogInputVolts(*device_, input), -kFullScaleVolts, kFullScaleVolts));
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        PutBe32(at, bits);
        at += 4;
      }
    }
    // Must come before the waiting count is written below, which excludes the scans of this block.
    next_scan_ += scans;
    read_ += scans;
    // Only the header lies; the values and next_scan_ follow the true count.
    const bool claims = scenario_.block_claims_values.has_value() && n > 0;
    PutBe32(data, claims ? *scenario_.block_claims_values : n);
    PutBe32(data + 4, static_cast<uint32_t>((produced - next_scan_) * entries));
    return 0;
  }

  // Losses are found on reading, so scans overwritten since the last read are not yet in
  // scans_lost.
  json State() const {
    return {{"running", running_}, {"starts", starts_},  {"stops", stops_},   {"scans_read", read_},
            {"scans_lost", lost_}, {"scan_rate", rate_}, {"scan_list", list_}};
  }

  Z5Device* device_;
  StreamScenario scenario_;
  bool running_ = false;
  double rate_ = 0;
  std::vector<int> list_;
  uint64_t start_ms_ = 0;
  uint64_t next_scan_ = 0;  // index of the oldest scan not yet read
  uint64_t read_ = 0;
  uint64_t lost_ = 0;
  int starts_ = 0;
  int stops_ = 0;
};

// Parsing comes before Install, so a malformed section leaves the device without any stream hooks.
std::shared_ptr<StreamModel> InstallStreamModel(Z5Device* device, std::string* error) {
  StreamScenario scenario;
  const json& sections = device->scenario().sections;
  if (sections.contains("stream") &&
      !ParseStreamScenario(sections.at("stream"), &scenario, error)) {
    return nullptr;
  }
  auto model = std::make_shared<StreamModel>(device, scenario);
  model->Install(model);
  return model;
}

}  // namespace sim
