// Status texts of the results table.

#include "core/test_status.h"

namespace z5 {

const char* StatusText(int status) {
  static const char* const kTexts[] = {"-",     "Running", "Passed", "Warning",
                                       "Error", "Fatal",   "Skipped"};
  if (status < 0 || status >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) return "?";
  return kTexts[status];
}

}  // namespace z5
