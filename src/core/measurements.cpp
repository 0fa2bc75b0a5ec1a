// The run's measurements.

#include "core/measurements.h"

#include <cstring>

#include "core/context.h"

namespace z5 {

bool IsMeasurementName(const char* name) {
  if (name == nullptr) return false;
  const size_t n = std::strlen(name);
  if (n == 0 || n > RunMeasurements::kMaxNameLength) return false;
  // Capitals, spaces and '-' are refused, not converted: "noise.r0" passes, "Noise.r0" does not.
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

bool RunMeasurements::Add(const char* name, double value, bool count, const MeasurementInfo& info) {
  // The name is checked first because the std::string assignment below must not receive null.
  if (!IsMeasurementName(name) || all_.size() >= kMaxMeasurements) {
    ++dropped_;
    return false;
  }
  Measurement m;
  m.row = row_;
  m.name = name;
  m.value = value;
  m.count = count;
  // A long unit is cut to 16 characters, while an overlong name drops the whole measurement.
  if (info.unit != nullptr) m.unit = std::string(info.unit).substr(0, 16);
  m.nominal = info.nominal;
  m.low = info.low;
  m.high = info.high;
  all_.push_back(std::move(m));
  return true;
}

void RunMeasurements::SetExplanation(const std::string& text) {
  // The row is the map key, so a second text for the same row replaces the first.
  if (row_ >= 0) explanations_[row_] = text.substr(0, kMaxExplanationLength);
}

std::string RunMeasurements::explanation(int row) const {
  // find() adds no entry for a row without a text.
  const auto it = explanations_.find(row);
  return it == explanations_.end() ? std::string() : it->second;
}

void RecordMeasurement(TestContext* ctx, const char* name, double value,
                       const MeasurementInfo& info) {
  if (ctx != nullptr && ctx->Measurements != nullptr) {
    // The result of Add is ignored, so a refused measurement does not change the row's result and
    // shows only in dropped().
    ctx->Measurements->Add(name, value, false, info);
  }
}

void RecordCount(TestContext* ctx, const char* name, int64_t count, const char* unit) {
  if (ctx != nullptr && ctx->Measurements != nullptr) {
    // A double holds whole numbers exactly up to 2^53; beyond that a count may be rounded.
    ctx->Measurements->Add(name, static_cast<double>(count), true, {.unit = unit});
  }
}

void RecordDeviceMac(TestContext* ctx, uint64_t mac) {
  if (ctx != nullptr && ctx->Measurements != nullptr) {
    // Bits 48 to 63 are cleared: 0x1AABBCCDDEEFF is kept as 0xAABBCCDDEEFF.
    ctx->Measurements->SetMac(mac & 0xFFFFFFFFFFFFULL);
  }
}

}  // namespace z5
