// The named measurements a run makes, for its run record.
//
// A row adds what it measured with RecordMeasurement (a value, optionally with its unit,
// nominal and limits) or RecordCount (a whole number), and the device identity it learned
// that the context has no field for (the MAC) with RecordDeviceMac. The sequencer owns one
// RunMeasurements per run, points the context at it and tells it which row is running, so a
// measurement carries its row without the row saying so. Outside a sequencer run (a row's own
// unit test) the context has none and the calls do nothing.
//
//   RecordMeasurement(ctx, "supply_volts", volts, {.unit = "V", .low = 4.75, .high = 5.25});
//   RecordMeasurement(ctx, "cal.ain_gain_r0", gain, {.nominal = 1.0});   // deviation follows
//   RecordCount(ctx, "stream_samples", samples);
//
// Names: 1 to 64 characters of a-z, 0-9, '_' and '.' (use '.' to group: "noise.r0.res1").
// A name outside that form, or a measurement past the bound of a run, is not kept and is
// counted in dropped(). Single-threaded, like the run.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace z5 {

struct TestContext;

struct MeasurementInfo {
  const char* unit = "";  // "V", "A", "degC", "counts", ...; "" for none
  double nominal = NAN;   // the value it should have; NaN when there is none
  double low = NAN;       // the limits it was judged against; NaN when there is none
  double high = NAN;
};

struct Measurement {
  int row = -1;  // list position of the row that made it
  std::string name;
  double value = 0;
  bool count = false;  // a whole number (RecordCount)
  std::string unit;
  double nominal = NAN;
  double low = NAN;
  double high = NAN;
};

class RunMeasurements {
 public:
  static constexpr size_t kMaxMeasurements = 4096;
  static constexpr size_t kMaxNameLength = 64;
  static constexpr size_t kMaxExplanationLength = 600;

  RunMeasurements() = default;
  RunMeasurements(const RunMeasurements&) = delete;
  RunMeasurements& operator=(const RunMeasurements&) = delete;

  // The list position of the row now running (-1 between rows).
  void SetRow(int row) { row_ = row; }
  // False (and counted in dropped()) when the name is not of the form above or the run holds
  // kMaxMeasurements already.
  bool Add(const char* name, double value, bool count, const MeasurementInfo& info);
  void SetMac(uint64_t mac) {
    mac_ = mac;
    has_mac_ = true;
  }
  // What the running row tried, in words, for its explanation (core/explanation.h); the last
  // one a row leaves counts. Ignored between rows.
  void SetExplanation(const std::string& text);
  // The row's own explanation; empty when it left none.
  std::string explanation(int row) const;

  const std::vector<Measurement>& all() const { return all_; }
  int dropped() const { return dropped_; }
  bool has_mac() const { return has_mac_; }
  uint64_t mac() const { return mac_; }

 private:
  int row_ = -1;
  std::vector<Measurement> all_;
  int dropped_ = 0;
  bool has_mac_ = false;
  uint64_t mac_ = 0;
  std::map<int, std::string> explanations_;
};

// True for a name of the form above.
bool IsMeasurementName(const char* name);

void RecordMeasurement(TestContext* ctx, const char* name, double value,
                       const MeasurementInfo& info = {});
void RecordCount(TestContext* ctx, const char* name, int64_t count, const char* unit = "");
// The device's MAC as the row read or wrote it (48 bits).
void RecordDeviceMac(TestContext* ctx, uint64_t mac);

}  // namespace z5
