// The windows of "DAC Test" and the tolerances of "Analog Test", one table per row, with the
// bounds written here as the factory's tables have them: every window edge of both phases and
// both inputs read exactly (inclusive) and one float step outside; every Analog Test row read
// at nine tenths and at eleven tenths of its tolerance on both sides.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "station/profiles.h"
#include "testing/row_runner.h"
#include "testing/scripted_z5.h"

namespace z5 {
namespace {

using testing_support::ScriptedZ5;
using testing_support::ScriptedZ5Test;

class DacLoopLimitsTest : public ScriptedZ5Test {
 protected:
  DacLoopLimitsTest() {
    UseProfile(kCalibrationProfile);
    OpenDevice();
  }
};

TEST_F(DacLoopLimitsTest, DacTestWindows) {
  // Code 0x2000 reads 0.5 V to 0.75 V, code 0xC000 3.625 V to 3.875 V, on either DAC.
  struct Window {
    uint32_t code;
    float low;
    float high;
  };
  const Window windows[] = {{0x2000, 0.5f, 0.75f}, {0xC000, 3.625f, 3.875f}};
  const float nominal[2] = {0.625f, 3.75f};  // by window
  struct Case {
    int dac;
    uint32_t code;
    float reading;
    int el;
    std::string msg;
  };
  std::vector<Case> cases;
  for (int dac = 0; dac < 2; ++dac) {
    for (const Window& w : windows) {
      char name[40];
      std::snprintf(name, sizeof name, "DAC%d 0x%X Error: ", dac, w.code);
      cases.push_back({dac, w.code, w.low, kPassed, "All tests passed."});
      cases.push_back({dac, w.code, w.high, kPassed, "All tests passed."});
      cases.push_back({dac, w.code, std::nextafter(w.low, 0.0f), kFatal, name});
      cases.push_back({dac, w.code, std::nextafter(w.high, 10.0f), kFatal, name});
    }
  }
  for (const Case& c : cases) {
    // Every DAC reads its nominal level but the one under test, for the code under test.
    device_.write_hook = [this, &c, &nominal](const ScriptedZ5::Item& item) {
      if (item.address != 51000 && item.address != 51002) return;
      const int dac = item.address == 51000 ? 0 : 1;
      const uint32_t code = item.U32();
      const float v = dac == c.dac && code == c.code ? c.reading : nominal[code == 0x2000 ? 0 : 1];
      device_.SetFloat(2 * dac, v);
    };
    const z5test::Outcome o = z5test::RunRow(TestDac, &ctx_);
    EXPECT_EQ(o.el, c.el) << "DAC" << c.dac << " code 0x" << std::hex << c.code << std::dec
                          << " reading " << c.reading << ": " << o.msg;
    EXPECT_EQ(o.msg.substr(0, c.msg.size()), c.msg);
  }
}

TEST_F(DacLoopLimitsTest, AnalogTestTolerances) {
  struct Row {
    int dac_register;
    float volts;
    float tolerance;
  };
  const Row rows[8] = {
      {1000, 4.0f, 0.01f}, {1000, 0.4f, 0.001f}, {1000, 0.04f, 0.001f}, {1000, 0.004f, 0.001f},
      {1002, 4.0f, 0.01f}, {1002, 0.4f, 0.001f}, {1002, 0.04f, 0.001f}, {1002, 0.004f, 0.001f},
  };
  struct Offset {
    float of_tolerance;
    int el;
  };
  const Offset offsets[] = {{0.9f, kPassed}, {-0.9f, kPassed}, {1.1f, kFatal}, {-1.1f, kFatal}};
  for (int row = 0; row < 8; ++row) {
    for (const Offset& off : offsets) {
      // Each write of a DAC voltage sets its looped input: exactly what was written, except
      // for the row under test.
      int written = 0;
      device_.write_hook = [&](const ScriptedZ5::Item& item) {
        if (item.address != 1000 && item.address != 1002) return;
        const float v = std::bit_cast<float>(item.U32());
        const Row& r = rows[row];
        const bool tested = written++ == row;
        EXPECT_EQ(item.address, rows[written - 1].dac_register);
        EXPECT_EQ(v, rows[written - 1].volts);
        device_.SetFloat(item.address == 1000 ? 0 : 2,
                         tested ? r.volts + off.of_tolerance * r.tolerance : v);
      };
      const z5test::Outcome o = z5test::RunRow(TestAnalogShort, &ctx_);
      EXPECT_EQ(o.el, off.el) << "row " << row + 1 << " at " << off.of_tolerance
                              << " of its tolerance: " << o.msg;
      if (off.el == kFatal) {
        EXPECT_EQ(o.msg.substr(0, 6), "Row " + std::to_string(row + 1) + ",") << o.msg;
      }
      EXPECT_EQ(written, 8);
    }
  }
}

}  // namespace
}  // namespace z5
