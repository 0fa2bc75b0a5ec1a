/*
 * Runs one Chromium process to its end and turns each way it can fail into a test failure plus
 * nullopt, so a caller only has to check the optional.
 */
#include "e2e/headless_chromium.h"

#include <gtest/gtest.h>

#include <chrono>

namespace z5::e2e {

std::optional<std::string> HeadlessChromium(const std::vector<std::string>& args,
                                            const ScratchDir& profile) {
  Process chromium;
  ProcessOptions o;
  o.path = kChromiumPath;
  o.args = {"--headless",          "--no-sandbox",      "--disable-gpu",
            "--no-first-run",      "--hide-scrollbars", "--user-data-dir=" + profile.path(),
            "--disable-extensions"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  std::string error;
  if (!chromium.Start(o, &error)) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  const std::optional<int> status = chromium.WaitForExit(std::chrono::milliseconds(90000));
  // No status means no exit was seen within the 90 s, so the process is stopped before its
  // standard error is reported.
  if (!status) {
    chromium.Terminate();
    ADD_FAILURE() << "chromium did not finish: " << chromium.Stderr();
    return std::nullopt;
  }
  if (*status != 0) {
    ADD_FAILURE() << "chromium ended with " << *status << ": " << chromium.Stderr();
    return std::nullopt;
  }
  return chromium.Stdout();
}

}  // namespace z5::e2e
