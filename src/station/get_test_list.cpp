// Builds the station's test list from its profile's catalogue and StationMask, and the
// provider table through which the sequencer finds the builder.

#include <cstdio>
#include <cstring>

#include "core/test_functions.h"
#include "station/profiles.h"
#include "station/sequencer.h"

namespace z5 {
namespace {

constexpr uint32_t kIncludeBits = 0xFFFFFF;

bool RowIsTaken(const TestDefinition& row, uint32_t mask) {
  uint32_t bits = row.include_mask & kIncludeBits;
  bool qualifies =
      (row.include_mask & IncludeAllBits) != 0 ? (mask & bits) == bits : (mask & bits) != 0;
  return qualifies && (mask & row.exclude_mask) == 0;
}

// The function of the catalogue row the Fatal rule skips to: "Update Calibration Log" on a
// calibration bench, "Report Test Results" elsewhere. Looked up by name in the catalogue in
// use, so that a catalogue's own row counts whatever function it carries.
TestFunction ReportFunction(const TestDefinition* catalogue, uint32_t mask) {
  bool calibration = (mask & kMaskCalibrationBench) != 0;
  const char* name = calibration ? "Update Calibration Log" : "Report Test Results";
  for (const TestDefinition* row = catalogue; row != nullptr && row->function != nullptr; ++row) {
    if (row->name != nullptr && std::strcmp(row->name, name) == 0) return row->function;
  }
  return calibration ? TestUpdateCalibrationLog : TestReportResults;
}

}  // namespace

const TestListProvider kTestListProviders[] = {
    {"GetTestList", 2, GetTestList},
    {nullptr, 0, nullptr},
};

TestListBuilder FindTestListProvider(int device_type) {
  for (const TestListProvider* p = kTestListProviders; p->builder != nullptr; ++p) {
    if (p->device_type == device_type) return p->builder;
  }
  return nullptr;
}

int GetTestList(TestContext* ctx, TestEntry* list, const char** title) {
  static char program_title[256];
  const StationProfile& profile = ctx->Profile != nullptr ? *ctx->Profile : kCalibrationProfile;
  uint32_t mask = ctx->StationMask;
  const TestDefinition* catalogue =
      (mask & kMaskShortCatalogue) != 0 ? profile.short_catalogue : profile.main_catalogue;

  int count = 0;
  for (const TestDefinition* row = catalogue;
       row != nullptr && row->function != nullptr && count < kMaxTests; ++row) {
    if (!RowIsTaken(*row, mask)) continue;
    TestEntry& entry = list[count++];
    entry.name = row->name;
    entry.function = row->function;
    entry.status = kNotRun;
    entry.details[0] = '\0';
  }
  ctx->TestCount = count;

  TestFunction report = ReportFunction(catalogue, mask);
  ctx->ReportIndex = -1;
  for (int i = 0; i < count; ++i) {
    if (list[i].function == report) ctx->ReportIndex = i;
  }

  std::snprintf(program_title, sizeof(program_title), "TKtestZ5 %0.02f", profile.program_version);
  *title = program_title;
  return 0;
}

}  // namespace z5
