// The simulated HP 34401A as the station's port sees it: replies, timing, errors and faults.

#include "sim/meter_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {
namespace {

// Drives a MeterModel with a clock moved by hand and checks its replies, timing, error queue and
// faults. Send hands bytes to the model at now_, the test moves now_ on, and Take collects what
// has reached the line by then; Ask does the three in turn. The model computes lazily and reads
// volts_ through a callback, so a test sets volts_ before READ? and moves now_ forward. Settings
// can be checked straight after Send, with no time passing.
class MeterModelTest : public testing::Test {
 protected:
  void Make(const MeterScenario& scenario) {
    // The lambda reads volts_ when the model calls it, so a test can change the voltage without a
    // new model. Calling Make again drops the old model with its settings, errors and output.
    model_ = std::make_unique<MeterModel>(scenario, [this] { return volts_; });
  }
  void SetUp() override { Make(MeterScenario()); }

  void Send(const std::string& text) {
    model_->Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size(), now_);
  }
  std::string Take() {
    std::string out;
    model_->Collect(now_, 1 << 20, &out);
    return out;
  }
  // The reply to a query once the line is idle.
  std::string Ask(const std::string& query) {
    Send(query + "\n");
    // Long enough for the 33-byte identity reply, which takes about 38 ms at 11 bits a byte and
    // 9600 baud.
    now_ += 200;
    return Take();
  }

  std::unique_ptr<MeterModel> model_;
  double volts_ = 0;
  uint64_t now_ = 1000;
};

TEST_F(MeterModelTest, IdentityCalibrationStringAndErrorQueue) {
  EXPECT_EQ(Ask("*IDN?"), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  EXPECT_EQ(Ask("CAL:STR?"), "\"Z5 BENCH 1\"\r\n");
  EXPECT_EQ(Ask("SYST:ERR?"), "+0,\"No error\"\r\n");
  EXPECT_EQ(Ask("MEAS:FREQ?"), "");
  EXPECT_EQ(Ask("*idn"), "");  // a query without its question mark is no command
  EXPECT_EQ(model_->errors_queued(), 2u);
  EXPECT_EQ(Ask("SYST:ERR?"), "-113,\"Undefined header\"\r\n");
  // One of the two errors is still queued here; without *CLS the next query would return it
  // instead of +0.
  EXPECT_EQ(Ask("*CLS"), "");
  EXPECT_EQ(Ask("SYST:ERR?"), "+0,\"No error\"\r\n");
}

TEST_F(MeterModelTest, CommandsInAnyCaseAndEitherForm) {
  Send("syst:rem\n");
  EXPECT_TRUE(model_->remote());
  Send("SYSTem:LOCal\n");
  EXPECT_FALSE(model_->remote());
  struct Case {
    const char* line;
    long count;
  };
  // The rows share one model, so their order matters: a refused line must leave the count of the
  // row before, hence the 3 expected for TRIG:COU and COUNT 0.
  for (const Case& c :
       {Case{"Trig:Count 7", 7}, Case{"trigger:count 12", 12}, Case{"TRIG:COUN 3", 3},
        Case{"TRIG:COU 9", 3}, Case{"TRIG:COUNT 0", 3}, Case{"TRIG:COUNT MAX", 50000}}) {
    Send(std::string(c.line) + "\n");
    EXPECT_EQ(model_->trigger_count(), c.count) << c.line;
  }
  EXPECT_EQ(Ask("SYST:ERR?"), "-113,\"Undefined header\"\r\n");   // TRIG:COU
  EXPECT_EQ(Ask("SYST:ERR?"), "-222,\"Data out of range\"\r\n");  // count 0
  EXPECT_EQ(Ask("SYST:ERR?"), "+0,\"No error\"\r\n");
}

TEST_F(MeterModelTest, ConfigurationLineSetsRangeAndIntegration) {
  // The default count is already 1, so another value is set first to make the reset visible.
  Send("TRIG:COUNT 5\n");
  // The empty command after the last semicolon must not queue an error. The bandwidth and
  // impedance settings have no accessor, so the empty error queue below is their check.
  Send(
      ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
      ":INP:IMP:AUTO OFF;\n");
  EXPECT_DOUBLE_EQ(model_->range_volts(), 0.1);
  EXPECT_EQ(model_->nplc(), 100);
  EXPECT_FALSE(model_->auto_zero());
  EXPECT_EQ(model_->trigger_count(), 1);  // a configuration resets the trigger count
  EXPECT_EQ(model_->errors_queued(), 0u);
  Send("*RST\n");
  EXPECT_EQ(model_->range_volts(), 0);
  EXPECT_EQ(model_->nplc(), 10);
  EXPECT_TRUE(model_->auto_zero());
}

TEST_F(MeterModelTest, ReadingsArriveOneByOneAtTheIntegrationTime) {
  Send(":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:ZERO:AUTO OFF;\n");
  Send("TRIG:COUNT 3\n");
  volts_ = 1.25;
  Send("READ?\n");
  const uint64_t start = now_;
  // 100 power-line cycles: 1.667 s a reading, then 16 bytes at 9600 baud (about 18 ms).
  EXPECT_EQ(model_->Pending(start + 1666), 0u);
  // The reading is done at 1666.7 ms and a byte takes 1.146 ms, so at 1683 ms 16.3 / 1.146 gives
  // 14 whole bytes. Pending takes nothing off the line, so the counts accumulate.
  EXPECT_EQ(model_->Pending(start + 1667 + 16), 14u);
  EXPECT_EQ(model_->Pending(start + 1667 + 19), 16u);
  // The second reading completes at 3333.3 ms, but its first byte is through only after 3334 ms.
  EXPECT_EQ(model_->Pending(start + 2 * 1667), 16u);
  now_ = start + 3 * 1667 + 20;
  std::string reply = Take();
  // Two fields with a comma and one with CR LF: 16 + 16 + 17 = 49 bytes, so the line end starts at
  // 47.
  ASSERT_EQ(reply.size(), 3 * 16u + 1);
  EXPECT_EQ(reply.substr(47), "\r\n");
  for (int k = 0; k < 3; ++k) {
    std::string field = reply.substr(16 * k, 15);
    EXPECT_EQ(field.size(), 15u);
    EXPECT_EQ(field[0], '+');
    EXPECT_EQ(field[2], '.');
    EXPECT_EQ(field.substr(11), "E+00");
    // Noise of 0.2 ppm on the 10 V range is 2 microvolts, so the tolerance is five standard
    // deviations.
    EXPECT_NEAR(std::stod(field), 1.25, 1e-5) << field;
    if (k < 2) {
      EXPECT_EQ(reply[16 * k + 15], ',');
    }
  }
  EXPECT_EQ(model_->readings_sent(), 3);
}

TEST_F(MeterModelTest, CommandsDuringAMeasurementWaitForIt) {
  Send(":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 1;:ZERO:AUTO OFF\n");
  // Covers both ways of waiting: the rest of the line that started the measurement, and a separate
  // line after it.
  Send("READ?;*IDN?\n");
  Send("*IDN?\n");
  now_ += 16;  // one cycle is 16.7 ms: the reading is not done
  EXPECT_EQ(Take(), "");
  now_ += 200;
  const std::string reply = Take();
  const std::string idn = "HEWLETT-PACKARD,34401A,0,11-5-2\r\n";
  ASSERT_EQ(reply.size(), 17 + 2 * idn.size());
  EXPECT_NEAR(std::stod(reply.substr(0, 15)), 0.0, 1e-5);
  EXPECT_EQ(reply.substr(15), "\r\n" + idn + idn);
  // The remainder of the READ? line that waited is not recorded as a line of its own.
  EXPECT_EQ(model_->lines_received().size(), 3u);
}

TEST_F(MeterModelTest, LinesWaitingForAMeasurementAreBounded) {
  Send(":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100;:ZERO:AUTO OFF\n");
  Send("READ?\n");
  for (int i = 0; i < 1000; ++i) Send("SYST:REM\n");
  now_ += 2000;
  EXPECT_EQ(Take().size(), 17u);
  // The configuration and READ? lines ran at once; of the 1000 that followed, 256 were kept to
  // wait and 744 were dropped without entering the history.
  EXPECT_EQ(model_->lines_received().size(), 2u + 256u);
  EXPECT_EQ(Ask("SYST:ERR?"), "-363,\"Input buffer overrun\"\r\n");
}

TEST_F(MeterModelTest, NoiseIsAboutTwoTenthsOfAPpmOfRange) {
  Send(":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 0.02;:ZERO:AUTO OFF\n");
  Send("TRIG:COUNT 400\n");
  volts_ = -3.0;
  Send("READ?\n");
  // The line sets the pace here: 6401 bytes take about 7.3 s, while 400 readings of 0.02 cycles
  // take 0.13 s.
  now_ += 60000;
  std::string reply = Take();
  ASSERT_EQ(reply.size(), 400 * 16u + 1);
  double sum = 0, sum2 = 0;
  for (int k = 0; k < 400; ++k) {
    double v = std::stod(reply.substr(16 * k, 15)) + 3.0;
    sum += v;
    sum2 += v * v;
  }
  // Subtracting the squared mean leaves the spread alone. The expected value is 2 microvolts, and
  // the limits of 1 and 4 leave room for a sample of 400.
  const double sigma = std::sqrt(sum2 / 400 - (sum / 400) * (sum / 400));
  EXPECT_GT(sigma, 0.1e-6 * 10);
  EXPECT_LT(sigma, 0.4e-6 * 10);
}

TEST_F(MeterModelTest, OverloadAndAutoRange) {
  Send(":CONF:VOLT:DC 1.00E-1,1.00E-7;:ZERO:AUTO OFF\n");
  volts_ = 0.5;
  Send("READ?\n");
  now_ += 1000;
  EXPECT_EQ(Take(), "+9.90000000E+37\r\n");
  // *RST also turns auto zero back on, so it is switched off again on the same line.
  Send("*RST;:ZERO:AUTO OFF\n");  // auto range
  Send("READ?\n");
  now_ += 1000;
  std::string reply = Take();
  ASSERT_EQ(reply.size(), 17u);
  // The tolerance tells the ranges apart: noise is 0.2 microvolts on the 1 V range but 2 on the 10
  // V range.
  EXPECT_NEAR(std::stod(reply.substr(0, 15)), 0.5, 1e-6);  // the 1 V range
}

TEST_F(MeterModelTest, EveryReadingIsFifteenCharactersWhateverTheNode) {
  struct Case {
    double volts;
    double noise_ppm;
    const char* reply;  // nullptr: a number near volts
  };
  // Values that are not finite or are far out of range must still give the fixed-width overload
  // text, with the sign kept for infinity. -11.9 V is beyond the nominal 10 V yet must be read as
  // a number.
  const Case cases[] = {
      {std::nan(""), 0.2, "+9.90000000E+37\r\n"},
      {-std::numeric_limits<double>::infinity(), 0.2, "-9.90000000E+37\r\n"},
      {std::numeric_limits<double>::infinity(), 0.2, "+9.90000000E+37\r\n"},
      {5.0, 1e300, "+9.90000000E+37\r\n"},  // noise far beyond the range
      {1e-30, 0, nullptr},
      {-11.9, 0.2, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    MeterScenario scenario;
    scenario.noise_ppm = c.noise_ppm;
    // The noise level is fixed when a model is built, so each case needs a new one.
    Make(scenario);
    Send(":CONF:VOLT:DC 1.00E+1,1.00E-5;:ZERO:AUTO OFF\n");
    volts_ = c.volts;
    Send("READ?\n");
    now_ += 1000;
    const std::string reply = Take();
    ASSERT_EQ(reply.size(), 17u) << "case " << i << ": " << reply;
    if (c.reply != nullptr) {
      EXPECT_EQ(reply, c.reply) << "case " << i;
    } else {
      EXPECT_NEAR(std::stod(reply.substr(0, 15)), c.volts, 1e-5) << "case " << i;
    }
  }
}

TEST_F(MeterModelTest, Faults) {
  MeterScenario silent;
  silent.present = false;
  Make(silent);
  EXPECT_EQ(Ask("*IDN?"), "");

  MeterScenario stops;
  stops.stop_after_readings = 2;
  Make(stops);
  Send("*RST;:ZERO:AUTO OFF;:VOLT:DC:NPLC 1;:TRIG:COUNT 3\n");
  Send("READ?\n");
  now_ += 10000;
  EXPECT_EQ(Take().size(), 32u);  // two readings with their commas, then nothing
  // After the stop the meter ignores new commands too, not just the third reading.
  EXPECT_EQ(Ask("*IDN?"), "");
  EXPECT_EQ(model_->readings_sent(), 2);
}

TEST_F(MeterModelTest, AClosedPortLosesTheBytesInFlight) {
  auto peer = model_->MakePeer();
  peer->OnWrite(reinterpret_cast<const uint8_t*>("*IDN?\n"), 6, now_);
  // Five milliseconds at 1.146 ms a byte put 4 whole bytes on the line; the other 29 are still in
  // flight.
  EXPECT_EQ(peer->Pending(now_ + 5), 4u);
  peer.reset();
  EXPECT_EQ(model_->Pending(now_ + 500), 0u);
  // The meter itself survives the close: a new query gets a complete reply with nothing left over
  // from the first.
  EXPECT_EQ(Ask("*IDN?"), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
}

TEST(MeterScenarioTest, ParsesFaultsAndFields) {
  struct Case {
    const char* json;
    bool ok;
    bool present;
    const char* idn;
    long stop_after;
    double noise_ppm;
  };
  // Rows that must fail give just the text and false. Their idn is then null, so the loop has to
  // move on before comparing fields.
  const Case cases[] = {
      {R"({})", true, true, "HEWLETT-PACKARD,34401A,0,11-5-2", -1, 0.2},
      {R"({"fault": "silent"})", true, false, "HEWLETT-PACKARD,34401A,0,11-5-2", -1, 0.2},
      {R"({"fault": "short_idn"})", true, true, "HP34401", -1, 0.2},
      {R"({"fault": "stops", "stop_after_readings": 9})", true, true,
       "HEWLETT-PACKARD,34401A,0,11-5-2", 9, 0.2},
      {R"({"fault": "stops"})", true, true, "HEWLETT-PACKARD,34401A,0,11-5-2", 4, 0.2},
      {R"({"fault": "noisy"})", true, true, "HEWLETT-PACKARD,34401A,0,11-5-2", -1, 50},
      {R"({"noise_ppm": 3, "idn": "X"})", true, true, "X", -1, 3},
      {R"({"fault": "loud"})", false},
      {R"({"noise": 3})", false},
      {R"({"present": "yes"})", false},
      {R"({"noise_ppm": -1})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    MeterScenario s;
    std::string error;
    bool ok = ParseMeterScenario(nlohmann::json::parse(c.json), &s, &error);
    EXPECT_EQ(ok, c.ok) << c.json << " " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(s.present, c.present) << c.json;
    EXPECT_EQ(s.idn, c.idn) << c.json;
    EXPECT_EQ(s.stop_after_readings, c.stop_after) << c.json;
    EXPECT_EQ(s.noise_ppm, c.noise_ppm) << c.json;
  }
}

}  // namespace
}  // namespace sim
