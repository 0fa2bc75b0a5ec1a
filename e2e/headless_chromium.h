// Headless Chromium for the browser tests: the DOM it renders of a page (--dump-dom) or a
// screenshot, with a bounded wait. The tests skip where kChromiumPath is missing.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

// Runs Chromium headless with its own profile and args (e.g. {"--dump-dom", url}); its standard
// output, or nullopt (with a test failure saying why) when it could not start, took longer
// than 90 s or ended with a failure status.
std::optional<std::string> HeadlessChromium(const std::vector<std::string>& args,
                                            const ScratchDir& profile);

}  // namespace z5::e2e
