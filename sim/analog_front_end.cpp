/*
 * Simulates the device's analog inputs: it turns the voltage at an input into a noisy raw code and
 * that code into calibrated volts. InstallAnalogFrontEnd reads the scenario, makes one unit whose
 * slopes and centers deviate from the nominal ones, and hooks the reading and raw code registers.
 * A read passes through Serve, which converts each input with the unit's own constants and, for
 * readings, converts back with the constants found in flash. The deviation therefore cancels when
 * flash holds the unit's own record and shows when it does not. Both hooks share one front end,
 * and so one noise stream and one read counter.
 */
#include "sim/analog_front_end.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "sim/byte_order.h"
#include "sim/cal_record.h"

namespace sim {

namespace {

constexpr uint32_t kCalRecordAddress = 0x3C4000;
// Largest magnitude in volts for range indexes 0 to 3, a little above 10, 1, 0.1 and 0.01. It
// serves both to pick a range and to limit the input.
constexpr double kHalfSpan[4] = {10.3, 1.03, 0.103, 0.0103};
// The highest count whose 256-fold still fits 24 bits: 65535 * 256 + 255 = 16777215.
constexpr double kTopCounts = 65535.0 + 255.0 / 256.0;
// These two index the second dimension of the unit's arrays and also select the block of 16 slots
// in the calibration record, so they must stay 0 and 1.
constexpr int kHsConverter = 0;
constexpr int kHrConverter = 1;
constexpr int kHighestHsResolution = 8;

// The nominal slopes and center of a range, as the constants table has them.
double NominalPSlope(int range) { return kNominalCalConstants[static_cast<size_t>(4 * range)]; }
double NominalNSlope(int range) { return kNominalCalConstants[static_cast<size_t>(4 * range + 1)]; }
double NominalCenter(int range) { return kNominalCalConstants[static_cast<size_t>(4 * range + 2)]; }

// Standard deviation of the converter noise in 16-bit counts. It falls with the resolution
// index and rises on the small ranges, where the input amplifier's own noise counts more.
double NoiseCounts(int resolution, int range) {
  static constexpr double kRangeFactor[4] = {1.0, 1.5, 4.0, 10.0};
  const double r = std::clamp(resolution, 1, 12);
  double base = 0;
  // Two geometric curves that meet at index 8: 0.8 counts at 1, 0.07 at 8 and 0.025 at 12. On
  // range 3 the 0.07 becomes 0.7.
  if (r <= kHighestHsResolution) {
    base = 0.8 * std::pow(0.07 / 0.8, (r - 1) / 7.0);
  } else {
    base = 0.07 * std::pow(0.025 / 0.07, (r - 8) / 4.0);
  }
  return base * kRangeFactor[range];
}

// Default seed: one unit per edition, so that a device carried from bench to bench in its
// saved flash (z5sim --flash) keeps its hardware whichever scenario describes the bench.
uint32_t DefaultSeed(const Scenario& s) { return 0x5A350000u ^ s.edition; }

// Holds the device by plain pointer without owning it, so the device must outlive the front end.
// The noise generator gets a seed of its own, derived from the unit's, so that it does not replay
// the draws that made the unit.
class FrontEnd {
 public:
  FrontEnd(Z5Device* device, const AnalogScenario& analog, uint32_t seed)
      : device_(device),
        analog_(analog),
        unit_(MakeAnalogUnit(seed, analog)),
        noise_(seed ^ 0x9E3779B9u) {}

  const AnalogUnit& unit() const { return unit_; }

  // Serves reads of whole 32-bit values, two registers an input, starting at base.
  int Serve(uint16_t base, uint16_t address, uint16_t count, uint8_t* data, bool calibrated) {
    // A value spans two registers, so a read that starts or ends in the middle of one is refused
    // as a whole, before any conversion draws noise or the read is counted.
    if ((address - base) % 2 != 0 || count % 2 != 0) return kIllegalAddress;
    const int first = (address - base) / 2;
    if (first + count / 2 > Z5Device::kAnalogInputs) return kIllegalAddress;
    for (int i = 0; i < count / 2; ++i) {
      const uint32_t raw = RawCode(first + i);
      uint32_t value = raw;
      if (calibrated) {
        const float volts = static_cast<float>(Calibrated(first + i, raw));
        // The float's bit pattern goes into the registers, high byte first, while a raw code goes
        // out as a plain integer.
        std::memcpy(&value, &volts, 4);
      }
      PutBe32(data + 4 * i, value);
    }
    // Counts once for each request served, however many inputs it covers.
    CountRead();
    return 0;
  }

 private:
  int RangeOf(int input) const {
    const float value = device_->Float(static_cast<uint16_t>(kAinRangeBase + 2 * input));
    // The smallest range that holds the value; 0 (or no number) is the default 10 V range.
    if (!(value > 0.0f)) return 0;
    // Goes from the smallest range up: 0.1 fits range 2 (0.103), 1.0 fits range 1 (1.03), and 5.0
    // fits none of the three and falls to range 0.
    for (int range = 3; range > 0; --range) {
      if (value <= kHalfSpan[range]) return range;
    }
    return 0;
  }

  int ResolutionOf(int input) const {
    int resolution = device_->Reg(static_cast<uint16_t>(kAinResolutionBase + input));
    if (resolution == 0) resolution = kHighestHsResolution;  // the default setting
    // A device that is not pro is held to index 8, so ConverterOf can never choose the HR
    // converter for it.
    if (!device_->pro()) resolution = std::min(resolution, kHighestHsResolution);
    return resolution;
  }

  static int ConverterOf(int resolution) {
    return resolution > kHighestHsResolution ? kHrConverter : kHsConverter;
  }

  uint32_t RawCode(int input) {
    const int range = RangeOf(input);
    const int resolution = ResolutionOf(input);
    const int converter = ConverterOf(resolution);
    double volts = AnalogInputVolts(*device_, input);
    // A value that is not finite must go before the clamp, which lets NaN through to the rounding.
    if (!std::isfinite(volts)) volts = 0.0;
    volts = std::clamp(volts, -kHalfSpan[range], kHalfSpan[range]);
    double counts = unit_.center[range][converter];
    // Slopes are volts per count, and the n slope is negative so that counts drop below the
    // center. With p = 0.0003 and center 33000, 3 V gives 10000 counts more, 43000, and a code of
    // 43000 * 256 = 11008000.
    counts += volts >= 0 ? volts / unit_.p_slope[range][converter]
                         : -volts / unit_.n_slope[range][converter];
    double sigma = NoiseCounts(resolution, range) * analog_.noise_scale;
    if (input == analog_.noisy_input) sigma *= analog_.noisy_scale;
    counts += sigma * gauss_(noise_);
    // Noise can push a value at the edge of the span past either end; without this limit the code
    // could go negative or exceed 24 bits.
    counts = std::clamp(counts, 0.0, kTopCounts);
    return static_cast<uint32_t>(std::lround(counts * 256.0));
  }

  // What the firmware makes of a raw code with the constants of the record in flash.
  double Calibrated(int input, uint32_t raw) const {
    const int range = RangeOf(input);
    const int converter = ConverterOf(ResolutionOf(input));
    uint8_t record[kCalRecordSize];
    // Read anew for every conversion, so a record rewritten in flash takes effect at the next
    // reading.
    device_->flash().Read(kCalRecordAddress, kCalRecordSize, record);
    double p = NominalPSlope(range);
    double n = NominalNSlope(range);
    double c = NominalCenter(range);
    // A first byte of 0xFF is taken as an erased record, and the nominal constants stay in use.
    if (record[0] != 0xFF) {
      const std::array<float, kCalSlots> slots =
          DecodeCalRecord(std::string(reinterpret_cast<const char*>(record), kCalRecordSize));
      const size_t first = static_cast<size_t>(16 * converter + 4 * range);
      p = slots[first];
      n = slots[first + 1];
      c = slots[first + 2];
    }
    const double counts = raw / 256.0;
    // The inverse of RawCode: 43000 counts with center 33000 and p = 0.0003 give 3 V again,
    // provided these constants match the unit's.
    return counts >= c ? (counts - c) * p : (c - counts) * n;
  }

  void CountRead() {
    ++reads_;
    // A negative limit turns this off. With a limit of 3 the third read trips it, after its data
    // has been filled in; 0 and 1 both trip at the first read.
    if (analog_.stop_answering_after_reads >= 0 && reads_ >= analog_.stop_answering_after_reads) {
      device_->StopAnswering();
    }
  }

  Z5Device* device_;
  AnalogScenario analog_;
  AnalogUnit unit_;
  std::mt19937 noise_;
  std::normal_distribution<double> gauss_{0.0, 1.0};
  int64_t reads_ = 0;
};

bool GetNumber(const nlohmann::json& j, const char* key, double lo, double hi, double* out,
               std::string* error) {
  if (!j.contains(key)) return true;
  const nlohmann::json& v = j.at(key);
  // Written as a negated "in range" test so that NaN fails too. An absent key is no error and
  // leaves *out at the caller's default.
  if (!v.is_number() || !(v.get<double>() >= lo && v.get<double>() <= hi)) {
    *error = std::string("analog.") + key + " must be a number from " + std::to_string(lo) +
             " to " + std::to_string(hi);
    return false;
  }
  *out = v.get<double>();
  return true;
}

bool GetInteger(const nlohmann::json& j, const char* key, int64_t lo, int64_t hi, int64_t* out,
                std::string* error) {
  if (!j.contains(key)) return true;
  const nlohmann::json& v = j.at(key);
  // A number written as 2.0 is refused, as it is not of integer type. An unsigned value above
  // INT64_MAX turns negative in the conversion and fails the lower limit, which is 0 in the calls
  // here.
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
    *error = std::string("analog.") + key + " must be an integer from " + std::to_string(lo) +
             " to " + std::to_string(hi);
    return false;
  }
  *out = v.get<int64_t>();
  return true;
}

// A calibrated unit holds the constants of its own hardware, as the factory's calibration
// found them; a bad record has its first constant off by half.
void StoreFactoryCalibration(Z5Device* device, const AnalogUnit& unit) {
  uint8_t bytes[kCalRecordSize];
  // Starts from the record already in flash, so slots not set below, such as the HR block of a
  // device that is not pro, keep their contents.
  device->flash().Read(kCalRecordAddress, kCalRecordSize, bytes);
  std::array<float, kCalSlots> slots =
      DecodeCalRecord(std::string(reinterpret_cast<const char*>(bytes), kCalRecordSize));
  for (int converter = 0; converter < (device->pro() ? 2 : 1); ++converter) {
    for (int range = 0; range < 4; ++range) {
      const size_t first = static_cast<size_t>(16 * converter + 4 * range);
      slots[first] = static_cast<float>(unit.p_slope[range][converter]);
      slots[first + 1] = static_cast<float>(unit.n_slope[range][converter]);
      slots[first + 2] = static_cast<float>(unit.center[range][converter]);
      // The fourth slot is the voltage at count 0, (center - 0) * n slope; Calibrated does not use
      // it.
      slots[first + 3] =
          static_cast<float>(unit.center[range][converter] * unit.n_slope[range][converter]);
    }
  }
  slots[38] = static_cast<float>(unit.current_10ua);
  slots[39] = static_cast<float>(unit.current_200ua);
  slots[40] = static_cast<float>(unit.bias_current);
  // Slot 0 is the positive slope of range 0 on the HS converter, so 4 V there reads about 6 V,
  // while negative voltages and the other ranges stay right.
  if (device->scenario().calibration == CalState::kBad) slots[0] *= 1.5f;
  std::string record(kCalRecordSize, '\0');
  for (size_t i = 0; i < kCalSlots; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &slots[i], 4);
    PutBe32(reinterpret_cast<uint8_t*>(&record[4 * i]), bits);
  }
  device->flash().Load(kCalRecordAddress, record);
}

}  // namespace

// Fills a local scenario and copies it out only at the end, so *out is unchanged on failure. A new
// key must be added to kKeys as well as read below, or it is refused as unknown.
bool ParseAnalogScenario(const nlohmann::json& analog, AnalogScenario* out, std::string* error) {
  error->clear();
  if (!analog.is_object()) {
    *error = "analog must be an object";
    return false;
  }
  static const char* const kKeys[] = {
      "seed",        "slope_error",  "noise_scale", "noisy_input",
      "noisy_scale", "broken_range", "gain",        "stop_answering_after_reads"};
  for (auto it = analog.begin(); it != analog.end(); ++it) {
    if (std::find_if(std::begin(kKeys), std::end(kKeys),
                     [&](const char* k) { return it.key() == k; }) == std::end(kKeys)) {
      *error = "unknown key analog." + it.key();
      return false;
    }
  }
  AnalogScenario s;
  int64_t i = 0;
  if (analog.contains("seed")) {
    if (!GetInteger(analog, "seed", 0, 0xFFFFFFFFLL, &i, error)) return false;
    // Kept apart from the value because 0 is a valid seed.
    s.seed_given = true;
    s.seed = static_cast<uint32_t>(i);
  }
  if (!GetNumber(analog, "slope_error", 0.0, 0.2, &s.slope_error, error)) return false;
  if (!GetNumber(analog, "noise_scale", 0.0, 1e6, &s.noise_scale, error)) return false;
  // An absent key leaves -1, which matches no input; broken_range below works the same way. The
  // scenario itself cannot give -1, as the lower limit is 0.
  i = -1;
  if (!GetInteger(analog, "noisy_input", 0, Z5Device::kAnalogInputs - 1, &i, error)) return false;
  s.noisy_input = static_cast<int>(i);
  if (!GetNumber(analog, "noisy_scale", 0.0, 1e6, &s.noisy_scale, error)) return false;
  i = -1;
  if (!GetInteger(analog, "broken_range", 0, 3, &i, error)) return false;
  s.broken_range = static_cast<int>(i);
  if (!GetNumber(analog, "gain", 0.01, 100.0, &s.gain, error)) return false;
  if (!GetInteger(analog, "stop_answering_after_reads", 0, INT64_MAX, &s.stop_answering_after_reads,
                  error)) {
    return false;
  }
  *out = s;
  return true;
}

// The same seed and settings give the same unit, which depends on the order of the draws: an added
// or moved draw changes the constants made after it.
AnalogUnit MakeAnalogUnit(uint32_t seed, const AnalogScenario& analog) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> error(-analog.slope_error, analog.slope_error);
  std::uniform_real_distribution<double> small(-analog.slope_error / 6, analog.slope_error / 6);
  AnalogUnit unit{};
  for (int range = 0; range < 4; ++range) {
    // Both converter settings share the input amplifier: HR differs from HS only a little.
    const double gain = range == analog.broken_range ? analog.gain : 1.0;
    const double p = NominalPSlope(range) * (1 + error(random)) / gain;
    const double n = NominalNSlope(range) * (1 + error(random)) / gain;
    const double c = NominalCenter(range) * (1 + error(random));
    for (int converter = 0; converter < 2; ++converter) {
      const bool hr = converter == kHrConverter;
      unit.p_slope[range][converter] = hr ? p * (1 + small(random)) : p;
      unit.n_slope[range][converter] = hr ? n * (1 + small(random)) : n;
      unit.center[range][converter] = hr ? c * (1 + small(random)) : c;
    }
  }
  unit.current_10ua = 1e-05 * (1 + error(random));
  unit.current_200ua = 0.0002 * (1 + error(random));
  unit.bias_current = 1.5e-08 * (1 + 100 * error(random));  // +-30 % at the default
  return unit;
}

double AnalogInputVolts(const Z5Device& device, int input) {
  const uint16_t negative = device.Reg(static_cast<uint16_t>(kAinNegativeBase + input));
  const double positive = device.AnalogNodeVolts(input);
  // A negative channel outside the inputs counts as single-ended, which also keeps the node lookup
  // below within range.
  if (negative == kAinSingleEnded || negative >= Z5Device::kAnalogInputs) return positive;
  return positive - device.AnalogNodeVolts(negative);
}

void InstallAnalogFrontEnd(Z5Device* device) {
  AnalogScenario analog;
  const nlohmann::json& sections = device->scenario().sections;
  if (sections.contains("analog")) {
    std::string error;
    // A section that does not parse leaves the default settings in force.
    if (!ParseAnalogScenario(sections.at("analog"), &analog, &error)) analog = AnalogScenario();
  }
  const uint32_t seed = analog.seed_given ? analog.seed : DefaultSeed(device->scenario());
  auto front_end = std::make_shared<FrontEnd>(device, analog, seed);
  // With a blank calibration flash is left as it is, and the unit's deviation from nominal then
  // shows in the readings.
  if (device->scenario().calibration != CalState::kBlank)
    StoreFactoryCalibration(device, front_end->unit());

  // At power-up every input is single-ended.
  auto power_up = [](Z5Device& d) {
    for (int n = 0; n < Z5Device::kAnalogInputs; ++n) {
      d.SetReg(static_cast<uint16_t>(kAinNegativeBase + n), kAinSingleEnded);
    }
  };
  // Applied now as well as at boot, so the registers are already right when installation ends.
  power_up(*device);
  device->AddBootHook(power_up);
  device->AddRegisterHook(
      kAinReadingBase, kAinReadingBase + 2 * Z5Device::kAnalogInputs - 1,
      [front_end](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        return front_end->Serve(kAinReadingBase, address, count, data, true);
      },
      nullptr);
  device->AddRegisterHook(
      kAinRawCodeBase, kAinRawCodeBase + 2 * Z5Device::kAnalogInputs - 1,
      [front_end](const Access&, uint16_t address, uint16_t count, uint8_t* data) {
        return front_end->Serve(kAinRawCodeBase, address, count, data, false);
      },
      nullptr);

  if (!device->jig_present()) return;
  const AnalogUnit& unit = front_end->unit();
  auto ground = [] { return 0.0; };
  device->SetAnalogNode(8, [device] { return device->JigSourceNodeVolts(); });
  device->SetAnalogNode(9, ground);
  device->SetAnalogNode(2, ground);
  device->SetAnalogNode(3, ground);
  device->SetAnalogNode(15, ground);
  // Uses the unit's real current, not the nominal one, so the voltage divided by the resistance
  // agrees with the current in the factory record. The lambdas below copy the results and hold no
  // reference to the unit.
  const double v10 = unit.current_10ua * kJigR10uAOhms;
  const double v200 = unit.current_200ua * kJigR200uAOhms;
  const double vbias = unit.bias_current * kJigRBiasOhms;
  device->SetAnalogNode(10, [v10] { return v10; });
  device->SetAnalogNode(11, [v200] { return v200; });
  device->SetAnalogNode(4, [vbias] { return vbias; });
}

}  // namespace sim
