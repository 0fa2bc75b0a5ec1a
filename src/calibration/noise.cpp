// The "AIn Noise (16b counts)" row: the peak-to-peak spread of input 15's raw codes at several
// range and resolution settings, against a limit per setting; three attempts at most.

#include <cstdint>
#include <cstdio>

#include "calibration/paired_measurement.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/env.h"

namespace z5 {

namespace {

constexpr int kNoiseInput = 15;
constexpr int kSingleEnded = 199;
constexpr int kSettling = 4;
constexpr int kAttempts = 3;
constexpr int kMaxReads = 128;

struct NoiseStep {
  int range_index;  // 0: 9.9 (10 V), 3: 0.009 (0.01 V)
  int resolution;
  int reads;
  double limit;  // 16-bit counts
  const char* format;
  bool pro_only;
};

constexpr NoiseStep kSteps[] = {
    {0, 1, 128, 12.0, "%.01f,", false}, {3, 1, 128, 110.0, "%.01f,", false},
    {0, 8, 128, 1.2, "%.02f,", false},  {3, 8, 128, 18.0, "%.02f", false},
    {0, 12, 16, 0.37, ",%.02f,", true}, {3, 12, 16, 8.0, "%.02f", true},
};

}  // namespace

int TestAinNoise(TestContext* ctx) {
  Env* env = GetEnv();
  const DeviceHandle h = ctx->DeviceHandle;
  env->Print("Noise Step:");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ctx->EL = kPassed;
    env->Print(" 1");
    SetMsg(ctx, "Noise: ");
    for (int s = 0; s < static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0])); ++s) {
      const NoiseStep& step = kSteps[s];
      if (step.pro_only && !ctx->ProEdition) continue;
      if (s > 0) env->Printf(" %i", s + 1);
      int result = ConfigureAnalogInput(h, kNoiseInput, step.range_index, step.resolution,
                                        kSingleEnded, kSettling);
      uint32_t codes[kMaxReads];
      for (int i = 0; result == 0 && i < step.reads; ++i) {
        result = ReadU32Register(h, kRegAinRawCodeBase + 2 * kNoiseInput, &codes[i]);
      }
      if (result != 0) {
        SetCommError(ctx, result);
        return 1;
      }
      double spread = 0;
      MeanAndPeakToPeak(codes, step.reads, &spread);
      const double noise = spread / 256.0;
      if (noise > step.limit) ctx->EL = kFatal;
      char text[128];
      std::snprintf(text, sizeof(text), step.format, noise);
      AppendMsg(ctx, text);
    }
    if (ctx->EL == kPassed) return 0;
  }
  return 0;
}

}  // namespace z5
