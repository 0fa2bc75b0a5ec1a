// The three station profiles, one per station program. Their catalogues name every row, so
// they belong to the station layer; the rows read the running profile from
// TestContext::Profile.
#pragma once

#include "core/profile.h"

namespace z5 {

extern const StationProfile kCalibrationProfile;
extern const StationProfile kFinalProfile;
extern const StationProfile kQuickProfile;

}  // namespace z5
