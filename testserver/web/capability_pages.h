// The pages of the measurements (docs/web-view.md): a page per measurement name with its
// process capability per jig over a period (mean, standard deviation, Cp, Cpk, the alarm), a
// histogram with the limits drawn and a trend per run with the limits and the +-3 sigma lines
// (inline SVG); the list of names; and the alarm list the overview shows. The same figures as
// JSON. Names are checked before they are looked up; every text from a station is escaped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testserver/web/measurement_index.h"

namespace tktest {

struct MeasurementPage {
  std::string name;
  int64_t from_day = 0;
  int64_t to_day = 0;
  std::optional<std::string> jig;
  std::vector<SeriesFigures> series;
};

std::string MeasurementHtml(const MeasurementPage& page);
std::string MeasurementJson(const MeasurementPage& page);
std::string MeasurementListHtml(const std::vector<MeasurementName>& names);
std::string MeasurementListJson(const std::vector<MeasurementName>& names);
// The overview's section: every alarm of the period, or a line saying there is none.
std::string AlarmsSectionHtml(const std::vector<SeriesFigures>& alarms, long long measurements);
std::string AlarmsJson(const std::vector<SeriesFigures>& alarms, int64_t from_day, int64_t to_day);

// The values of the series as CSV: name, jig, time, serial, value, low, high (a header line
// first; the latest values of the period, oldest first, per jig).
std::string MeasurementCsvText(const std::vector<SeriesFigures>& series);

// The charts alone (for tests): bars of the values between the limits, and the values in run
// order with the limit, mean and +-3 sigma lines.
std::string HistogramSvg(const std::vector<MeasurementPoint>& points, const Limits& limits,
                         const Capability& c);
std::string TrendSvg(const std::vector<MeasurementPoint>& points, const Limits& limits,
                     const Capability& c);

}  // namespace tktest
