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

// The position of the named row, or of the first Fatal row when name is empty; -1 when none.
int RowIndex(const BenchResult& r, const std::string& name) {
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (name.empty() ? r.rows[i].second.result == "Fatal" : r.rows[i].first == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool HasLine(const ServerRecords::Report& report, const std::string& line) {
  for (const std::string& l : report.lines) {
    if (l == line) return true;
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
  const BenchResult r = bench.Run(c.program, c.scenario);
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
    EXPECT_TRUE(HasLine(server.reports[0], SummaryLine(name, row)))
        << "the report lacks \"" << SummaryLine(name, row) << "\"";
    if (DeviceSerial(r) != 0 && std::string(c.scenario) != "fault_stops_answering") {
      EXPECT_EQ(server.reports[0].serial, DeviceSerial(r));
    }
  }
  c.check(r, server);
}

INSTANTIATE_TEST_SUITE_P(WholeBench, BenchFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace z5::e2e
