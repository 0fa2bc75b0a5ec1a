/*
 * Pins down the scenario parser with literal JSON texts: what an accepted field becomes in
 * Scenario, what an absent one leaves there, and what message a refused one gives. Parses that
 * must succeed sit in ASSERT_TRUE, because the checks after them mean nothing unless the text was
 * accepted. The table of refusals compares the start of the error text, which holds the file label
 * passed in and, for a bad field, its full path, such as faults.dio_shorts[0]. The last test
 * covers the MAC and IPv4 text helpers on their own.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Edition, calibration, jig and stop_answering_after get values that differ from those of the
// empty scenario below, so a field the parser skipped would show up here.
TEST(ScenarioTest, FullScenarioParses) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({
      "edition": "pro", "firmware": 0.9307, "serial": 470012345, "mac": "02:5a:35:00:20:45",
      "name": "Bench_2345", "clock_offset_s": -3600, "diagnostic_code": 2950,
      "startup_factory": false, "calibration": "bad", "jig": false,
      "ethernet": {"address": "127.0.0.9", "dhcp": 1, "power": 0},
      "wifi": {"address": "127.0.0.10"},
      "faults": {"flash_fail_pages": ["0x3C3000", 3948544], "stop_answering_after": 12},
      "meter": {"fault": "silent"}
    })",
                            "x.json", &s, &error))
      << error;
  EXPECT_EQ(s.edition, 1u);
  // 0.9307 has no exact binary form, so the comparison allows a few units in the last place of a
  // float.
  EXPECT_FLOAT_EQ(s.firmware, 0.9307f);
  EXPECT_EQ(s.serial, 470012345u);
  EXPECT_EQ(s.mac, 0x025A35002045u);
  EXPECT_EQ(s.name, "Bench_2345");
  EXPECT_EQ(s.clock_offset_s, -3600);
  EXPECT_EQ(s.diagnostic_code, 2950);
  EXPECT_FALSE(s.startup_factory);
  EXPECT_EQ(s.calibration, CalState::kBad);
  EXPECT_FALSE(s.jig_present);
  EXPECT_EQ(s.ethernet_address, "127.0.0.9");
  EXPECT_EQ(s.ethernet_power, 0);
  EXPECT_EQ(s.wifi_address, "127.0.0.10");
  // A page may be a hex string or a plain number: 3948544 is 0x3C4000, which lies 0x1000 after
  // 0x3C3000.
  EXPECT_EQ(s.flash_fail_pages, (std::vector<uint32_t>{0x3C3000, 0x3C4000}));
  EXPECT_EQ(s.stop_answering_after, 12);
  // The section is kept as JSON in sections, where the model it belongs to can parse it later, as
  // InstallStreamModel does with "stream".
  EXPECT_EQ(s.sections["meter"]["fault"], "silent");
}

// An object under "jig" both describes the jig and marks it present, while false in the test above
// marks it absent.
TEST(ScenarioTest, JigDescriptionAndItsFaultsParse) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({
      "jig": {"type": 262, "code": 7, "code_lines": 5, "supply_volts": 4.5, "ambient_k": 301},
      "faults": {"dio_shorts": [[5, 9], [0, 22]], "dead_dac": 1, "supply_amps": 0.3,
                 "rail_plus_volts": 10.5, "rail_minus_volts": -12, "device_temp_k": 320}
    })",
                            "x.json", &s, &error))
      << error;
  EXPECT_TRUE(s.jig_present);
  EXPECT_EQ(s.jig.type, 262);
  EXPECT_EQ(s.jig.code, 7);
  EXPECT_EQ(s.jig.code_lines, 5);
  EXPECT_EQ(s.jig.supply_volts, 4.5);
  EXPECT_EQ(s.jig.ambient_k, 301);
  // Pairs keep the order of the text, both within a pair and between pairs. 22 is the highest line
  // accepted, as the table of refusals shows with 23.
  EXPECT_EQ(s.dio_shorts, (std::vector<std::pair<int, int>>{{5, 9}, {0, 22}}));
  EXPECT_EQ(s.dead_dac, 1);
  EXPECT_EQ(s.supply_amps, 0.3);
  EXPECT_EQ(s.rail_plus_volts, 10.5);
  EXPECT_EQ(s.rail_minus_volts, -12);
  EXPECT_EQ(s.device_temp_k, 320);
}

TEST(ScenarioTest, ADriftingJigsSupplyMovesEachBootTheSameWayForTheSameSeed) {
  struct Case {
    const char* drift;
    double low, high;
  } cases[] = {
      {R"({"supply_volts_per_boot": -0.03, "boot": 0})", 5.05, 5.05},
      {R"({"supply_volts_per_boot": -0.03, "boot": 4})", 4.93, 4.93},
      {R"({"supply_volts_per_boot": 0.01, "boot": 10, "noise_volts": 0.002, "seed": 7})", 5.148,
       5.152},
  };
  for (const Case& c : cases) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(
        ParseScenario(std::string(R"({"jig": {"supply_volts": 5.05, "drift": )") + c.drift + "}}",
                      "d.json", &s, &error))
        << error;
    // The 1e-12 margin absorbs double rounding in the cases without noise, where low and high are
    // equal.
    EXPECT_GE(s.jig.supply_volts, c.low - 1e-12) << c.drift;
    EXPECT_LE(s.jig.supply_volts, c.high + 1e-12) << c.drift;
  }
  Scenario a, b, other;
  std::string error;
  // No step per boot is set, so noise alone can tell these supplies apart.
  const char* noisy = R"({"jig": {"drift": {"noise_volts": 0.01, "seed": 3, "boot": 2}}})";
  ASSERT_TRUE(ParseScenario(noisy, "a.json", &a, &error));
  ASSERT_TRUE(ParseScenario(noisy, "b.json", &b, &error));
  ASSERT_TRUE(ParseScenario(R"({"jig": {"drift": {"noise_volts": 0.01, "seed": 3, "boot": 3}}})",
                            "c.json", &other, &error));
  // Seed and boot together fix the noise: equal pairs must repeat it exactly, and another boot
  // with the same seed must change it.
  EXPECT_EQ(a.jig.supply_volts, b.jig.supply_volts);
  EXPECT_NE(a.jig.supply_volts, other.jig.supply_volts);
  EXPECT_FALSE(ParseScenario(R"({"jig": {"drift": {"per_run": 1}}})", "e.json", &a, &error));
  EXPECT_NE(error.find("jig.drift.per_run"), std::string::npos) << error;
}

// The defaults a test gets when it sets nothing: no serial or MAC, a blank calibration and a jig
// in place.
TEST(ScenarioTest, EmptyScenarioIsAHealthyNewBoard) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario("{}", "x.json", &s, &error)) << error;
  EXPECT_EQ(s.edition, 0u);
  EXPECT_FALSE(s.serial.has_value());
  EXPECT_FALSE(s.mac.has_value());
  EXPECT_EQ(s.calibration, CalState::kBlank);
  EXPECT_TRUE(s.jig_present);
  // -1 stands for a fault that is not set. A text cannot ask for it, since the parser refuses -1
  // in this field.
  EXPECT_EQ(s.stop_answering_after, -1);
}

// Where a message in the table stops after the field name, only file and field are fixed and the
// wording stays free. Several cases sit just past a limit: 4294967296 is one more than a uint32
// holds, and nine log entries exceed the eight allowed.
TEST(ScenarioTest, MalformedScenarioNamesFileAndField) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"edition": "deluxe"})", "b.json: field \"edition\": "},
      {R"({"serial": "470010000"})", "b.json: field \"serial\": "},
      {R"({"serial": 4294967296})", "b.json: field \"serial\": out of range"},
      {R"({"mac": "02:5A:35:00:20"})", "b.json: field \"mac\": "},
      {R"({"name": "0123456789012345678901234567890123456789X"})", "b.json: field \"name\": "},
      {R"({"calibration": true})", "b.json: field \"calibration\": "},
      {R"({"jig": 1})", "b.json: field \"jig\": "},
      {R"({"calibration_log": "entry"})", "b.json: field \"calibration_log\": "},
      {R"({"calibration_log": ["a", 2]})", "b.json: field \"calibration_log[1]\": "},
      {R"({"calibration_log": ["1","2","3","4","5","6","7","8","9"]})",
       "b.json: field \"calibration_log\": more than 8 entries"},
      {R"({"ethernet": {"address": "127.0.0.256"}})", "b.json: field \"ethernet.address\": "},
      {R"({"ethernet": {"speed": 100}})", "b.json: field \"ethernet.speed\": unknown field"},
      {R"({"faults": {"flash_fail_pages": ["0x3C3001"]}})",
       "b.json: field \"faults.flash_fail_pages[0]\": "},
      {R"({"faults": {"flash_fail_pages": ["0x400000"]}})",
       "b.json: field \"faults.flash_fail_pages[0]\": out of range"},
      {R"({"faults": {"stop_answering_after": -1}})",
       "b.json: field \"faults.stop_answering_after\": "},
      {R"({"faults": {"dac_dead": 1}})", "b.json: field \"faults.dac_dead\": unknown field"},
      {R"({"faults": {"dead_dac": true}})", "b.json: field \"faults.dead_dac\": "},
      {R"({"faults": {"dead_dac": 2}})", "b.json: field \"faults.dead_dac\": out of range"},
      {R"({"faults": {"dio_shorts": [[1, 1]]}})", "b.json: field \"faults.dio_shorts[0]\": "},
      {R"({"faults": {"dio_shorts": [[1, 23]]}})",
       "b.json: field \"faults.dio_shorts[0]\": out of range"},
      {R"({"faults": {"dio_shorts": [1, 2]}})", "b.json: field \"faults.dio_shorts[0]\": "},
      {R"({"jig": {"colour": "red"}})", "b.json: field \"jig.colour\": unknown field"},
      {R"({"jig": {"code_lines": 32}})", "b.json: field \"jig.code_lines\": out of range"},
      {R"({"jig": {"supply_volts": "5"}})", "b.json: field \"jig.supply_volts\": "},
      {R"({"seriel": 470010001})", "b.json: field \"seriel\": unknown field"},
      {R"({"meter": 3})", "b.json: field \"meter\": must be an object"},
      {R"({"serial": )", "b.json: not valid JSON"},
      {R"([1, 2])", "b.json: the scenario must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(c.text, "b.json", &s, &error));
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
  // A file that cannot be opened has no field to name, so the whole message is fixed here.
  Scenario s;
  std::string error;
  EXPECT_FALSE(LoadScenarioFile("/nonexistent/z.json", &s, &error));
  EXPECT_EQ(error, "/nonexistent/z.json: cannot be read");
}

TEST(ScenarioTest, MacAndAddressTexts) {
  uint64_t mac = 0;
  ASSERT_TRUE(ParseMac("0A:1B:2C:3D:4E:5F", &mac));
  EXPECT_EQ(mac, 0x0A1B2C3D4E5Fu);
  EXPECT_EQ(FormatMac(mac), "0A:1B:2C:3D:4E:5F");
  // Only the separator differs from the text accepted above.
  EXPECT_FALSE(ParseMac("0A-1B-2C-3D-4E-5F", &mac));
  uint32_t address = 0;
  ASSERT_TRUE(ParseIpv4("192.168.1.20", &address));
  // The first number lands in the top byte: 192, 168, 1, 20 are C0, A8, 01, 14.
  EXPECT_EQ(address, 0xC0A80114u);
  // In turn: too few parts, too many, an empty part, a trailing space, letters, and a part of four
  // digits.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4 ", "a.b.c.d", "1.2.3.0004"}) {
    EXPECT_FALSE(ParseIpv4(bad, &address)) << bad;
  }
}

}  // namespace
}  // namespace sim
