// A row's own explanation, kept with the run's measurements for the row now running.

#include "core/explanation.h"

#include <cstdarg>
#include <cstdio>

#include "core/context.h"
#include "core/measurements.h"

namespace z5 {

void ExplainResult(TestContext* ctx, const char* format, ...) {
  if (ctx == nullptr || ctx->Measurements == nullptr || format == nullptr) return;
  char text[RunMeasurements::kMaxExplanationLength + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ctx->Measurements->SetExplanation(text);
}

}  // namespace z5
