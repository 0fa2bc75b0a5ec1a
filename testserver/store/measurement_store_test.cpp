// A calibration set's points are measurements too: each known slot against its tolerance, with
// the jig the station's login names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "testserver/store/database.h"

namespace tktest {
namespace {

// Stores one 41-point calibration set through StoreCal and reads back the measurements derived
// from it in the same call. Names, limits and jig come from the slot table and the session's
// login, so the session must be started first.
TEST(MeasurementStoreTest, CalibrationPointsAreMeasurementsAgainstTheirTolerance) {
  char dir[] = "/tmp/measurement_store_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string error;
  auto db = Database::Open(std::string(dir) + "/server.db", &error);
  ASSERT_NE(db, nullptr) << error;
  int64_t session = 0;
  ASSERT_TRUE(db->StartSession("TKtestZ5 1.06 TKTJ:77", "10.0.0.5", 1797588900, &session));
  std::vector<CalPoint> points(41);
  for (size_t i = 0; i < points.size(); ++i) {
    points[i] = {"unknown slot", "0", 0};
  }
  points[0] = {"HS 10.0V PSlope", "0.000316", 0.000316};
  points[33] = {"DAC0 Offset", "12.5", 12.5};
  // A known slot whose value is not finite yields no measurement, so this point is skipped despite
  // its valid name.
  points[16] = {"HR 10.0V PSlope", "nan", std::nan("")};
  ASSERT_TRUE(db->StoreCal(session, 470012346, points, 1797588900));
  bool ok = false;
  const std::vector<StoredMeasurement> m = db->MeasurementsAfter(0, 100, &ok);
  ASSERT_TRUE(ok);
  // Of 41 points, 38 match no slot and one is NaN, which leaves indexes 0 and 33, in that order.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "cal.hs_10.0v_pslope");
  EXPECT_EQ(m[0].jig, "77");
  EXPECT_EQ(m[0].station, "10.0.0.5");
  EXPECT_EQ(m[0].bench, "tktest_cal");
  EXPECT_EQ(m[0].day, "2026-12-18");
  EXPECT_EQ(m[0].serial, 470012346u);
  EXPECT_NEAR(*m[0].low, 0.00031580578 * 0.95, 1e-15);
  EXPECT_NEAR(*m[0].high, 0.00031580578 * 1.05, 1e-15);
  EXPECT_EQ(m[1].name, "cal.dac0_offset");
  EXPECT_DOUBLE_EQ(*m[1].low, -200.0);
  EXPECT_DOUBLE_EQ(*m[1].high, 200.0);
  // Closes the database before its directory is deleted.
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tktest
