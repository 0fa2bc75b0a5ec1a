// Whole benches as real processes (z5sim, tktest_server and the station program, see
// whole_bench.h): a fault of each subsystem on each bench, with the row it shows in, how the
// run goes on after it, the device's final state and what the server holds; healthy standard
// and Pro devices on every bench; and the life of one device through the calibration bench, the
// final-test bench and the quick check on the same simulated device and the same server.

#include "e2e/whole_bench.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace z5::e2e {
namespace {

// The row after which a Fatal result goes on: the report row of the bench, none on the quick
// check (there a Fatal result skips nothing).
const char* ReportRowOf(const std::string& program) {
  if (program == "tktest_cal") return "Update Calibration Log";
  if (program == "tktest_final") return "Report Test Results";
  return nullptr;
}

std::string SummaryLine(const std::string& name, const BenchRow& row) {
  return name + " : " + row.result + " : " + row.details;
}

// A summary line as the station reports it: a ";" inside it goes out as ",", a "}" as ")".
std::string AsReported(std::string line) {
  for (char& c : line) c = c == ';' ? ',' : c == '}' ? ')' : c;
  return line;
}

// The position of the named row, or of the first Fatal row when name is empty; -1 when none.
int RowIndex(const BenchResult& r, const std::string& name) {
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (name.empty() ? r.rows[i].second.result == "Fatal" : r.rows[i].first == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Whether the report holds the line (the table's details lack the trailing blanks sent).
bool HasLine(const ServerRecords::Report& report, const std::string& line) {
  for (const std::string& l : report.lines) {
    if (l.substr(0, l.find_last_not_of(' ') + 1) == line) return true;
  }
  return false;
}

uint64_t DeviceSerial(const BenchResult& r) {
  const auto& id = r.state["identity"];
  return id.value("serial_marker_ok", false) ? id.value("serial", uint64_t{0}) : 0;
}

struct FaultCase {
  const char* name;
  const char* program;
  const char* scenario;
  const char* row;  // where the fault shows; "" for the first Fatal row, wherever it is
  const char* result;
  const char* details;  // the row's details begin so (the whole text, for most)
  // The device's final state and the server's records this fault leaves.
  std::function<void(const BenchResult&, const ServerRecords&)> check;
  // The scenario's device taken out of its jig, as the later benches have it.
  bool out_of_jig = false;
};

void NothingHandedOut(const BenchResult&, const ServerRecords& server) {
  EXPECT_TRUE(server.serials.empty());
  EXPECT_TRUE(server.macs.empty());
}

const FaultCase kFaults[] = {
    // The calibration bench.
    {"CalIdentityPageCannotBeWritten", "tktest_cal", "fault_identity_page_fails", "Serial Number",
     "Fatal", "Failed to write SN (1244)",
     [](const BenchResult& r, const ServerRecords& server) {
       // The serial was handed out, but the device never got it (and no MAC was asked for).
       EXPECT_TRUE(r.state["identity"].value("blank", false));
       EXPECT_EQ(server.serials.size(), 1u);
       EXPECT_TRUE(server.macs.empty());
     }},
    {"CalMainOscillatorFailure", "tktest_cal", "fault_main_oscillator", "Self Diagnostic", "Fatal",
     "Main OSC Failure. (2950)",
     [](const BenchResult& r, const ServerRecords& server) {
       EXPECT_TRUE(r.state["identity"].value("blank", false));
       EXPECT_TRUE(r.state["calibration"].value("blank", false));
       NothingHandedOut(r, server);
     }},
    // The final-test bench.
    {"FinalCalibrationOutOfTolerance", "tktest_final", "fault_bad_calibration", "Check Calibration",
     "Fatal", "Cal Failed: HS 10.0V PSlope ",
     [](const BenchResult& r, const ServerRecords& server) {
       // The record is judged, not changed.
       EXPECT_FALSE(r.state["calibration"].value("blank", true));
       EXPECT_EQ(r.state["regions"]["0x3C4000"].value("erases", -1), 0);
       NothingHandedOut(r, server);
     }},
    {"FinalEthernetNeverUp", "tktest_final", "fault_ethernet_never_up", "Ethernet test", "Fatal",
     "Comm Error: (1227)",
     [](const BenchResult& r, const ServerRecords& server) {
       EXPECT_EQ(r.state["counters"]["interfaces"]["ethernet"].value("exchanges", -1), 0);
       NothingHandedOut(r, server);
     }},
    {"FinalWifiFirmwareTooOld", "tktest_final", "fault_old_wifi_firmware", "WiFi Test", "Fatal",
     "WiFi Ver too low: 3.05",
     [](const BenchResult& r, const ServerRecords& server) {
       // Refused on the version alone: no WiFi setting was written, no join tried, no WiFi
       // connection opened.
       const auto& wifi = r.state["network"]["wifi"];
       EXPECT_EQ(wifi.value("status", -1), 0);
       EXPECT_EQ(wifi.value("ssid", "?"), "");
       EXPECT_EQ(wifi.value("joins", -1), 0);
       EXPECT_EQ(r.state["counters"]["interfaces"]["wifi"].value("connections", -1), 0);
       // The skipped "Ethernet test" never reached the device: no connection, no stream.
       EXPECT_EQ(r.state["counters"]["interfaces"]["ethernet"].value("connections", -1), 0);
       EXPECT_EQ(r.state["stream"].value("starts", -1), 0);
       // The device keeps its identity and calibration record.
       EXPECT_EQ(DeviceSerial(r), 470012345u);
       EXPECT_EQ(r.state["regions"]["0x3C4000"].value("erases", -1), 0);
       NothingHandedOut(r, server);
     },
     true},
    {"FinalDeviceStopsAnswering", "tktest_final", "fault_stops_answering", "", "Fatal",
     "Comm Error: (", NothingHandedOut},
    // The quick check: no report row, so a Fatal result skips nothing.
    {"QuickCalibrationOutOfTolerance", "tktest_quick", "fault_bad_calibration", "Check Calibration",
     "Fatal", "Cal Failed: HS 10.0V PSlope ",
     [](const BenchResult& r, const ServerRecords& server) {
       EXPECT_EQ(r.state["regions"]["0x3C4000"].value("erases", -1), 0);
       NothingHandedOut(r, server);
       EXPECT_TRUE(server.reports.empty());
     }},
    {"QuickDeviceStopsAnswering", "tktest_quick", "fault_stops_answering", "", "Fatal",
     "Comm Error: (",
     [](const BenchResult& r, const ServerRecords& server) {
       NothingHandedOut(r, server);
       EXPECT_TRUE(server.reports.empty());
     }},
};

class BenchFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BenchFaultTest, ShowsInItsRowAndTheRunGoesOnByTheRules) {
  const FaultCase& c = GetParam();
  WholeBench bench;
  const BenchResult r = bench.Run(
      c.program, c.out_of_jig ? bench.ScenarioWith(c.scenario, {{"jig", false}}) : c.scenario);
  ASSERT_FALSE(r.rows.empty()) << r.output;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.verdict, "** Failed **");

  const int at = RowIndex(r, c.row);
  ASSERT_GE(at, 0) << "no row \"" << c.row << "\"" << r.NotPassed();
  const auto& [name, row] = r.rows[static_cast<size_t>(at)];
  EXPECT_EQ(row.result, c.result) << name;
  EXPECT_EQ(row.details.rfind(c.details, 0), 0u) << name << ": " << row.details;

  // After a Fatal result: every row up to the report row Skipped, the report rows run; on the
  // quick check every later row runs.
  const char* report_row = ReportRowOf(c.program);
  const int report_at = report_row ? RowIndex(r, report_row) : -1;
  if (report_row) {
    ASSERT_GT(report_at, at) << report_row;
  }
  for (size_t i = static_cast<size_t>(at) + 1; i < r.rows.size(); ++i) {
    const auto& [later, later_row] = r.rows[i];
    if (report_row && static_cast<int>(i) < report_at) {
      EXPECT_EQ(later_row.result, "Skipped") << later;
      EXPECT_EQ(later_row.details, "Skipped") << later;
    } else {
      EXPECT_NE(later_row.result, "Skipped") << later;
      EXPECT_NE(later_row.result, "-") << later << " did not run";
    }
  }

  const ServerRecords server = ReadServerRecords(bench.DatabasePath());
  if (report_row) {
    // The results reached the server, the failing row among them, under the device's serial
    // as the station knew it.
    ASSERT_EQ(server.reports.size(), 1u);
    // Only the calibration bench sends its results as "test"; the final-test bench as "qtest".
    EXPECT_EQ(server.reports[0].kind, std::string(c.program) == "tktest_cal" ? "test" : "qtest");
    EXPECT_TRUE(HasLine(server.reports[0], AsReported(SummaryLine(name, row))))
        << "the report lacks \"" << AsReported(SummaryLine(name, row)) << "\"";
    if (DeviceSerial(r) != 0 && std::string(c.scenario) != "fault_stops_answering") {
      EXPECT_EQ(server.reports[0].serial, DeviceSerial(r));
    }
  }
  c.check(r, server);
}

INSTANTIATE_TEST_SUITE_P(WholeBench, BenchFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

struct HealthyCase {
  const char* name;
  const char* program;
  const char* scenario;
  bool pro;
  bool out_of_jig;  // the scenario's device taken out of its jig, as the later benches have it
};

const HealthyCase kHealthy[] = {
    {"CalStandard", "tktest_cal", "new_board", false, false},
    {"CalPro", "tktest_cal", "calibration_pro", true, false},
    {"FinalStandard", "tktest_final", "provisioned_standard", false, false},
    {"FinalPro", "tktest_final", "provisioned_pro", true, true},
    {"QuickStandard", "tktest_quick", "provisioned_standard", false, false},
    {"QuickPro", "tktest_quick", "provisioned_pro", true, true},
};

// Every line of the report is the summary line of a row of the table (and so was sent as the
// row stands), and the report holds the row named last.
void ExpectReportOfTable(const ServerRecords::Report& report, const BenchResult& r,
                         const std::string& last) {
  EXPECT_FALSE(report.lines.empty());
  for (const std::string& sent : report.lines) {
    // The table shows the details without their trailing blanks.
    const std::string line = sent.substr(0, sent.find_last_not_of(' ') + 1);
    bool found = false;
    for (const auto& [name, row] : r.rows) {
      found = found || line == AsReported(SummaryLine(name, row));
    }
    EXPECT_TRUE(found) << "reported \"" << line << "\", which is no row of the table";
  }
  const int at = RowIndex(r, last);
  ASSERT_GE(at, 0) << last;
  EXPECT_TRUE(
      HasLine(report, AsReported(SummaryLine(last, r.rows[static_cast<size_t>(at)].second))))
      << "the report lacks the row " << last;
}

void ExpectPassed(const BenchResult& r, bool pro) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.verdict, "** Passed **") << r.NotPassed();
  ASSERT_FALSE(r.rows.empty()) << r.output;
  EXPECT_EQ(r.NotPassed(), "(every row Passed)");
  EXPECT_EQ(r.row.at("Open Tarvik").details, pro ? "Tarvik Z5-Pro Found" : "Tarvik Z5 Found");
  EXPECT_EQ(r.state["registers"].value("pro", !pro), pro);
}

class HealthyBenchTest : public ::testing::TestWithParam<HealthyCase> {};

TEST_P(HealthyBenchTest, EveryRowPassesAndTheRecordsAreKept) {
  const HealthyCase& c = GetParam();
  WholeBench bench;
  const BenchResult r = bench.Run(
      c.program, c.out_of_jig ? bench.ScenarioWith(c.scenario, {{"jig", false}}) : c.scenario);
  ExpectPassed(r, c.pro);
  const ServerRecords server = ReadServerRecords(bench.DatabasePath());
  const uint64_t serial = DeviceSerial(r);
  const std::string program = c.program;
  if (program == "tktest_cal") {
    // A new board: one serial and one MAC, both on the device; results and constants stored.
    ASSERT_EQ(server.serials.size(), 1u);
    ASSERT_EQ(server.macs.size(), 1u);
    EXPECT_EQ(serial, server.serials[0]);
    EXPECT_FALSE(r.state["identity"].value("mac_record_blank", true));
    EXPECT_FALSE(r.state["calibration"].value("blank", true));
    EXPECT_FALSE(r.state["manufacturing"].value("blank", true));
    EXPECT_FALSE(r.state["calibration_log"].value("blank", true));
    const auto reports = server.ReportsOf(serial);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "test");
    ExpectReportOfTable(reports[0], r, "Calibrate");
    const auto cal = server.CalSetsOf(serial);
    ASSERT_EQ(cal.size(), 1u);
    EXPECT_EQ(cal[0].points.size(), 41u);
  } else {
    // A provisioned device keeps its identity; nothing is handed out.
    EXPECT_TRUE(server.serials.empty());
    EXPECT_TRUE(server.macs.empty());
    EXPECT_NE(serial, 0u);
    if (program == "tktest_final") {
      const auto reports = server.ReportsOf(serial);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].kind, "qtest");
      ExpectReportOfTable(reports[0], r, "Check Calibration");
    } else {
      EXPECT_TRUE(server.reports.empty()) << "the quick check reports nothing";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WholeBench, HealthyBenchTest, ::testing::ValuesIn(kHealthy),
                         [](const auto& test) { return std::string(test.param.name); });

// What must not change on a device once the calibration bench is done with it.
struct Keepsakes {
  nlohmann::json identity;
  nlohmann::json calibration;
  nlohmann::json manufacturing;
  nlohmann::json calibration_log;
};

Keepsakes KeepsakesOf(const BenchResult& r) {
  return {r.state["identity"], r.state["calibration"], r.state["manufacturing"],
          r.state["calibration_log"]};
}

void ExpectKept(const Keepsakes& before, const BenchResult& after, const char* step) {
  const Keepsakes now = KeepsakesOf(after);
  EXPECT_EQ(now.identity, before.identity) << step;
  EXPECT_EQ(now.calibration, before.calibration) << step;
  EXPECT_EQ(now.manufacturing, before.manufacturing) << step;
  EXPECT_EQ(now.calibration_log, before.calibration_log) << step;
}

TEST(DeviceLifeTest, CalibrationThenFinalTestThenQuickCheckOnOneDeviceAndOneServer) {
  WholeBench bench;

  // 1. A new standard board on the calibration bench.
  const BenchResult cal = bench.Run("tktest_cal", "new_board");
  ExpectPassed(cal, false);
  const ServerRecords after_cal = ReadServerRecords(bench.DatabasePath());
  ASSERT_EQ(after_cal.serials.size(), 1u);
  ASSERT_EQ(after_cal.macs.size(), 1u);
  const uint64_t serial = after_cal.serials[0];
  EXPECT_EQ(DeviceSerial(cal), serial);
  EXPECT_EQ(cal.row.at("Serial Number").details, "New Serial: " + std::to_string(serial));
  EXPECT_FALSE(cal.state["calibration"].value("blank", true));
  EXPECT_FALSE(cal.state["manufacturing"].value("blank", true));
  EXPECT_FALSE(cal.state["calibration_log"].value("blank", true));
  ASSERT_EQ(after_cal.ReportsOf(serial).size(), 1u);
  ASSERT_EQ(after_cal.CalSetsOf(serial).size(), 1u);
  const Keepsakes kept = KeepsakesOf(cal);

  // The same device, moved to the final-test bench (no jig): it keeps its name and settings.
  const std::string moved = bench.ScenarioWith(
      "provisioned_standard", {{"name", cal.state["registers"]["name"]},
                               {"startup_factory", cal.state["registers"]["startup_factory"]}});

  // 2. The final-test bench finds the serial, MAC and constants the calibration bench left.
  const BenchResult final_test = bench.Run("tktest_final", moved);
  ExpectPassed(final_test, false);
  ExpectKept(kept, final_test, "after the final-test bench");
  const ServerRecords after_final = ReadServerRecords(bench.DatabasePath());
  EXPECT_EQ(after_final.serials, after_cal.serials) << "a serial handed out again";
  EXPECT_EQ(after_final.macs, after_cal.macs) << "a MAC handed out again";
  const auto reports = after_final.ReportsOf(serial);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "test");
  EXPECT_EQ(reports[1].kind, "qtest");
  ExpectReportOfTable(reports[1], final_test, "Check Calibration");
  EXPECT_EQ(after_final.CalSetsOf(serial).size(), 1u);

  // 3. The quick check: the same again, and nothing new on the server.
  const BenchResult quick = bench.Run("tktest_quick", moved);
  ExpectPassed(quick, false);
  ExpectKept(kept, quick, "after the quick check");
  const ServerRecords after_quick = ReadServerRecords(bench.DatabasePath());
  EXPECT_EQ(after_quick.serials, after_cal.serials);
  EXPECT_EQ(after_quick.macs, after_cal.macs);
  EXPECT_EQ(after_quick.reports.size(), after_final.reports.size());
  EXPECT_EQ(after_quick.cal_sets.size(), after_final.cal_sets.size());
}

}  // namespace
}  // namespace z5::e2e
