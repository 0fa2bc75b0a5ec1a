// The "AIn Noise (16b counts)" row: the peak-to-peak spread of input 15's raw codes at several
// range and resolution settings, against a limit per setting; three attempts at most.

#include <cstdint>
#include <cstdio>

#include "calibration/paired_measurement.h"
#include "core/measurements.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/env.h"

namespace z5 {

namespace {

// Each attempt walks kSteps in order: set up the input, read a burst of raw codes, reduce it to
// one spread and judge that in 16-bit counts. The verdict goes to ctx->EL and the figures into the
// message; the first passing attempt, or else the last, is recorded. A failed device call or an
// interruption ends the row at once with 1 and records nothing.
constexpr int kNoiseInput = 15;
constexpr int kSingleEnded = 199;
constexpr int kSettling = 4;
constexpr int kAttempts = 3;
// Sizes the code buffer, which is filled up to a step's reads without a check, so no step may ask
// for more.
constexpr int kMaxReads = 128;

struct NoiseStep {
  const char* name;  // in the run record
  int range_index;   // 0: 9.9 (10 V), 3: 0.009 (0.01 V)
  int resolution;
  int reads;
  double limit;  // 16-bit counts
  // Carries the separator too: the fourth format has no comma and the fifth starts with one, so
  // the message ends without a comma with or without the Pro steps.
  const char* format;
  bool pro_only;
};

constexpr NoiseStep kSteps[] = {
    {"noise.r0.res1", 0, 1, 128, 12.0, "%.01f,", false},
    {"noise.r3.res1", 3, 1, 128, 110.0, "%.01f,", false},
    {"noise.r0.res8", 0, 8, 128, 1.2, "%.02f,", false},
    {"noise.r3.res8", 3, 8, 128, 18.0, "%.02f", false},
    {"noise.r0.res12", 0, 12, 16, 0.37, ",%.02f,", true},
    {"noise.r3.res12", 3, 12, 16, 8.0, "%.02f", true},
};
constexpr int kStepCount = static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0]));

// The figures of the run's last attempt go into the run record.
void RecordFigures(TestContext* ctx, const double figures[kStepCount]) {
  for (int s = 0; s < kStepCount; ++s) {
    // A skipped step's figure is still 0.0 and would be recorded as a perfect result.
    if (kSteps[s].pro_only && !ctx->ProEdition) continue;
    RecordMeasurement(ctx, kSteps[s].name, figures[s],
                      {.unit = "counts", .low = 0.0, .high = kSteps[s].limit});
  }
}

}  // namespace

int TestAinNoise(TestContext* ctx) {
  Env* env = GetEnv();
  const DeviceHandle h = ctx->DeviceHandle;
  env->Print("Noise Step:");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ctx->EL = kPassed;
    env->Print(" 1");
    SetMsg(ctx, "Noise: ");
    double figures[kStepCount] = {};
    for (int s = 0; s < kStepCount; ++s) {
      const NoiseStep& step = kSteps[s];
      if (step.pro_only && !ctx->ProEdition) continue;
      if (s > 0) env->Printf(" %i", s + 1);
      int result = ConfigureAnalogInput(h, kNoiseInput, step.range_index, step.resolution,
                                        kSingleEnded, kSettling);
      uint32_t codes[kMaxReads];
      // Stops at the first nonzero result, so the one check below covers setup, interruption and
      // reads, and the statistics see only a filled buffer.
      for (int i = 0; result == 0 && i < step.reads; ++i) {
        if (RunInterrupted()) result = kEnvInterrupted;
        if (result == 0)
          result = ReadU32Register(h, kRegAinRawCodeBase + 2 * kNoiseInput, &codes[i]);
      }
      if (result != 0) {
        SetCommError(ctx, result);
        return 1;
      }
      double spread = 0;
      MeanAndPeakToPeak(codes, step.reads, &spread);
      // A spread of 3072 codes gives 12.0, which still passes a limit of 12.0; 3073 gives 12.004
      // and fails.
      const double noise = spread / 256.0;
      figures[s] = noise;
      // The attempt goes on after a step over its limit, so the message and the record hold every
      // step that applies.
      if (noise > step.limit) ctx->EL = kFatal;
      char text[128];
      std::snprintf(text, sizeof(text), step.format, noise);
      AppendMsg(ctx, text);
    }
    if (ctx->EL == kPassed || attempt == kAttempts - 1) {
      RecordFigures(ctx, figures);
      return 0;
    }
  }
  return 0;
}

}  // namespace z5
