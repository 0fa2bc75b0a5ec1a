// The meter driver against a scripted line and against the simulated meter, on the virtual
// clock.

#include "instruments/meter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/meter_model.h"
#include "testing/fake_env.h"
#include "testing/stderr_console_env.h"

namespace z5 {
namespace {

// Runs a Meter on FakeEnv's virtual clock against one of two peers registered under kPort.
// ScriptPeer returns canned bytes, which lets tests check the exact text sent and how a reply is
// split into readings. sim::MeterModel answers as an instrument does, for timing and whole
// measurements. MeterTest points the port setting at kPort, but a test must still call UseScript
// or UseModel before Open, since with no port registered Open gives kMeterNotFound. MeterPollTest
// starts from an open, configured meter, and its tests place reply bytes after Start, because
// StartReading discards whatever is waiting.
constexpr char kPort[] = "/dev/ttyMeter";

// A line whose replies the test writes: bytes put in `replies` are readable at once.
struct ScriptLine {
  // Grows with each write until a test clears it, so clear it before comparing a single command.
  std::string sent;
  // Bytes the driver has not taken yet; reads remove them from the front, so what is left shows
  // how much was read.
  std::string replies;
  // Replies appended to `replies` right after a command line starting with the key is sent.
  std::vector<std::pair<std::string, std::string>> answers;
};

// Borrows the line instead of owning it: the port owns the peer while the test keeps changing and
// inspecting the line, which must outlive the peer.
class ScriptPeer final : public SerialPeer {
 public:
  explicit ScriptPeer(ScriptLine* line) : line_(line) {}
  // Keys are matched against the start of each write, so a command is answered only if its
  // beginning arrives in a single write. Several matching entries would all append their answers,
  // in list order.
  void OnWrite(const uint8_t* data, size_t n, uint64_t) override {
    std::string text(reinterpret_cast<const char*>(data), n);
    line_->sent += text;
    for (const auto& [key, answer] : line_->answers) {
      if (text.rfind(key, 0) == 0) line_->replies += answer;
    }
  }
  // Hands over at most capacity bytes and keeps the rest in order for the next read.
  size_t Collect(uint64_t, size_t capacity, std::string* out) override {
    size_t n = std::min(capacity, line_->replies.size());
    out->append(line_->replies, 0, n);
    line_->replies.erase(0, n);
    return n;
  }
  // Counts without removing, so a poll can see that too little has arrived and leave it in place.
  size_t Pending(uint64_t) override { return line_->replies.size(); }

 private:
  ScriptLine* line_;
};

class MeterTest : public testing::Test {
 protected:
  void SetUp() override { env_.SetSetting("TKTEST_METER_PORT", kPort); }

  // Answers both of Open's queries. The factory gives each peer the same line_, so the test keeps
  // its view of the traffic.
  void UseScript() {
    line_.answers = {{"*IDN?", "HEWLETT-PACKARD,34401A,0,11-5-2\r\n"}, {"CAL:STR?", "\"X\"\r\n"}};
    env_.AddSerialPort(kPort, [this] { return std::make_unique<ScriptPeer>(&line_); });
  }
  void UseModel(const sim::MeterScenario& scenario) {
    // The lambda reads source_volts_ each time the model asks, so a test can change the level
    // after the model is built.
    model_ = std::make_unique<sim::MeterModel>(scenario, [this] { return source_volts_; });
    env_.AddSerialPort(kPort, [this] { return model_->MakePeer(); });
  }
  // Polls like the paired measurements do until done; returns the virtual time it took.
  uint64_t Measure(Meter* meter, double* readings) {
    const uint64_t start = env_.NowMs();
    meter->StartReading();
    bool done = false;
    // The cap of 100000 polls at 10 ms is 1000 virtual seconds, far beyond the 20 s time-out: a
    // measurement that never ends fails the test instead of hanging it.
    for (int polls = 0; !done && polls < 100000; ++polls) {
      meter->CollectReadings(readings, &done);
      // The sleep moves the virtual clock on towards the time-out; skipping it once done keeps an
      // extra 10 ms out of the returned time.
      if (!done) env_.SleepMs(10);
    }
    EXPECT_TRUE(done);
    return env_.NowMs() - start;
  }

  FakeEnv env_;
  // Declared after env_ so that it is destroyed first, restoring the previous Env while env_ still
  // exists.
  ScopedEnv scoped_{&env_};
  ScriptLine line_;
  std::unique_ptr<sim::MeterModel> model_;
  double source_volts_ = 0;
};

TEST_F(MeterTest, OpenFindsTheMeterInOneAttempt) {
  UseModel(sim::MeterScenario());
  Meter meter;
  const uint64_t start = env_.NowMs();
  EXPECT_EQ(meter.Open(), 0);
  EXPECT_EQ(env_.NowMs() - start, 2600u);
  EXPECT_STREQ(meter.IdReply(), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  EXPECT_STREQ(meter.CalReply(), "\"Z5 BENCH 1\"\r\n");
  EXPECT_EQ(meter.Samples(), 1);
  EXPECT_FALSE(meter.Configured());
  const std::deque<std::string> expected = {"SYST:LOC", "SYST:REM", "*RST",
                                            "*CLS",     "*IDN?",    "CAL:STR?"};
  EXPECT_EQ(model_->lines_received(), expected);
  EXPECT_TRUE(model_->remote());
  EXPECT_EQ(env_.ConsoleOutput(), "");

  // A second open of the same meter does nothing.
  EXPECT_EQ(meter.Open(), 0);
  EXPECT_EQ(model_->lines_received().size(), 6u);
  meter.Close();
  EXPECT_EQ(model_->lines_received().back(), "SYST:LOC");
  EXPECT_FALSE(model_->remote());
  EXPECT_FALSE(meter.IsOpen());
}

// meter_present and idn reach only the simulated meter, so they have no effect when port_present
// is false, as in the NoPort case.
struct NotFoundCase {
  const char* name;
  bool port_present;
  bool meter_present;
  const char* idn;
};

class MeterNotFoundTest : public MeterTest, public testing::WithParamInterface<NotFoundCase> {};

TEST_P(MeterNotFoundTest, GivesUpAfterThreeAttempts) {
  const NotFoundCase& c = GetParam();
  if (c.port_present) {
    sim::MeterScenario scenario;
    scenario.present = c.meter_present;
    scenario.idn = c.idn;
    UseModel(scenario);
  }
  Meter meter;
  const uint64_t start = env_.NowMs();
  EXPECT_EQ(meter.Open(), kMeterNotFound);
  // All three attempts take their full time, 7800 ms, even when there is no port to talk to.
  EXPECT_EQ(env_.NowMs() - start, 3 * 2600u);
  if (c.port_present) {
    // A meter with too short an identity still receives the full six lines per attempt, 3 * 6 =
    // 18; the silent one records none.
    EXPECT_EQ(model_->lines_received().size(), c.meter_present ? 18u : 0u);
    EXPECT_EQ(env_.ConsoleOutput(), "");
  } else {
    // The message appears once despite three attempts.
    EXPECT_EQ(env_.ConsoleOutput(), "ERROR: Could not open /dev/ttyMeter (char *), 9005\r\n");
    EXPECT_FALSE(meter.IsOpen());
  }

  // Asked again, the same meter object is still not found, at once and without a word sent.
  const size_t lines = c.port_present ? model_->lines_received().size() : 0;
  const uint64_t again = env_.NowMs();
  EXPECT_EQ(meter.Open(), kMeterNotFound);
  EXPECT_EQ(env_.NowMs(), again);
  if (c.port_present) {
    EXPECT_EQ(model_->lines_received().size(), lines);
  }
  meter.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Meter, MeterNotFoundTest,
    testing::Values(NotFoundCase{"SilentPort", true, false, ""},
                    // "HP34401\r\n" is nine characters: too short to count as a meter.
                    NotFoundCase{"ShortIdentity", true, true, "HP34401"},
                    NotFoundCase{"NoPort", false, true, ""}),
    [](const testing::TestParamInfo<NotFoundCase>& p) { return p.param.name; });

TEST_F(MeterTest, IdentityOfTenCharactersCountsAsAMeter) {
  sim::MeterScenario scenario;
  scenario.idn = "HP34401A";  // with CR LF: ten characters
  UseModel(scenario);
  Meter meter;
  EXPECT_EQ(meter.Open(), 0);
  EXPECT_EQ(model_->lines_received().size(), 6u);
}

TEST_F(MeterTest, RangeLines) {
  UseScript();
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  const std::string tail = ";:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n";
  // In each line the second figure is a millionth of the first, for example 1.00E-5 for 10 V.
  // Ranges 2 and 3 expect identical text.
  const std::string expected[4] = {
      ":CONF:VOLT:DC 1.00E+1,1.00E-5" + tail, ":CONF:VOLT:DC 1.00E+0,1.00E-6" + tail,
      ":CONF:VOLT:DC 1.00E-1,1.00E-7" + tail, ":CONF:VOLT:DC 1.00E-1,1.00E-7" + tail};
  for (int range = 0; range < 4; ++range) {
    line_.sent.clear();
    meter.ConfigureRange(range);
    EXPECT_EQ(line_.sent, expected[range]) << "range " << range;
    EXPECT_TRUE(meter.Configured());
  }
}

TEST_F(MeterTest, NothingIsSentOnAPortThatIsNotOpen) {
  Meter meter;
  EXPECT_EQ(meter.Open(), kMeterNotFound);
  meter.ConfigureRange(0);
  EXPECT_FALSE(meter.Configured());
  // Drops the message left by the failed open, so that the check below sees only what
  // SetNumSamples prints.
  env_.ClearConsole();
  meter.SetNumSamples(100);  // neither the programming error nor the notice
  EXPECT_EQ(env_.ConsoleOutput(), "");
}

TEST_F(MeterTest, SetNumSamplesClampsTo64) {
  UseScript();
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  meter.ConfigureRange(1);
  line_.sent.clear();
  meter.SetNumSamples(100);
  EXPECT_EQ(line_.sent, "Trig:Count 64\n");
  EXPECT_EQ(meter.Samples(), 64);
  EXPECT_EQ(env_.ConsoleOutput(),
            "From SetNumSamples: Meter class only built to handle 64 samples at a time.\r\n");

  env_.ClearConsole();
  line_.sent.clear();
  meter.SetNumSamples(64);
  EXPECT_EQ(line_.sent, "Trig:Count 64\n");
  EXPECT_EQ(env_.ConsoleOutput(), "");
}

using z5test::StderrConsoleEnv;

TEST(MeterDeathTest, SetNumSamplesBeforeARangeEndsTheProgram) {
  StderrConsoleEnv env;
  ScopedEnv scoped(&env);
  ScriptLine line;
  // CAL:STR? has no scripted answer, yet Open must return 0: only the identity decides whether a
  // meter was found.
  line.answers = {{"*IDN?", "HEWLETT-PACKARD,34401A,0,11-5-2\r\n"}};
  env.SetSetting("TKTEST_METER_PORT", kPort);
  env.AddSerialPort(kPort, [&line] { return std::make_unique<ScriptPeer>(&line); });
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  // The exit happens in a child process, so the parent's meter stays open and unconfigured and can
  // be used below. The pattern is matched against the child's stderr, which is why this test needs
  // its own Env.
  EXPECT_EXIT(meter.SetNumSamples(4), testing::ExitedWithCode(1),
              "^Must config before setting number of samples$");
  // Configured, the same call is fine.
  meter.ConfigureRange(0);
  meter.SetNumSamples(4);
  EXPECT_EQ(meter.Samples(), 4);
}

class MeterPollTest : public MeterTest {
 protected:
  void SetUp() override {
    MeterTest::SetUp();
    UseScript();
    ASSERT_EQ(meter_.Open(), 0);
    // Must come before any Start, since SetNumSamples on an open meter without a range ends the
    // program.
    meter_.ConfigureRange(0);
    // A value none of the replies contain, so an element still at -99 was not written.
    for (double& r : readings_) r = -99;
  }
  void Start(int samples, const std::string& stale = "") {
    meter_.SetNumSamples(samples);
    // Set after the count and before the trigger, so these bytes are already waiting when
    // StartReading has to discard them.
    line_.replies = stale;
    meter_.StartReading();
  }

  Meter meter_;
  double readings_[64];
};

TEST_F(MeterPollTest, OneCompleteReading) {
  Start(1, "stale bytes\r\n");
  EXPECT_EQ(line_.sent.substr(line_.sent.size() - 6), "READ?\n");
  line_.replies = "+1.23456789E+00\r\n";
  bool done = false;
  meter_.CollectReadings(readings_, &done);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(readings_[0], 1.23456789);
  EXPECT_EQ(readings_[1], -99);
  // 15 characters of number plus CR and LF: the read takes one byte more than the 16 the reading
  // needs.
  EXPECT_EQ(meter_.RxCount(), 17);
}

TEST_F(MeterPollTest, FifteenOfSixteenBytesIsNotYetAReading) {
  Start(1);
  line_.replies = "+1.23456789E+0";
  line_.replies += "0";  // 15 bytes: the number, but not its separator
  bool done = false;
  meter_.CollectReadings(readings_, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(readings_[0], -99);
  EXPECT_EQ(meter_.RxCount(), 0);
  EXPECT_EQ(line_.replies.size(), 15u);  // nothing was taken

  // The CR alone completes the 16 bytes; the poll does not wait for the LF.
  line_.replies += "\r";
  meter_.CollectReadings(readings_, &done);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(readings_[0], 1.23456789);
}

TEST_F(MeterPollTest, SeveralReadings) {
  Start(4);
  line_.replies = "+1.00000000E+01,-2.50000000E-03,+9.90000000E+37,-0.00000000E+00\r\n";
  bool done = false;
  meter_.CollectReadings(readings_, &done);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(readings_[0], 10.0);
  EXPECT_DOUBLE_EQ(readings_[1], -0.0025);
  EXPECT_DOUBLE_EQ(readings_[2], 9.9e37);
  EXPECT_DOUBLE_EQ(readings_[3], 0.0);
  EXPECT_EQ(readings_[4], -99);
  // Four readings of 16 bytes plus one, 65, which takes in the final LF.
  EXPECT_EQ(meter_.RxCount(), 65);
}

TEST_F(MeterPollTest, ReadsNoMoreThanTheReadingsAskedFor) {
  Start(2);
  line_.replies = "+1.00000000E+00,+2.00000000E+00\r\n+3.00000000E+00\r\n";
  bool done = false;
  meter_.CollectReadings(readings_, &done);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(readings_[1], 2.0);
  EXPECT_EQ(readings_[2], -99);
  // Two readings allow 2 * 16 + 1 = 33 bytes, exactly the first line with its CR LF, so the 17
  // bytes of the second line stay.
  EXPECT_EQ(line_.replies, "+3.00000000E+00\r\n");  // left for the next StartReading
}

// A reading is the first 15 characters of its 16: a digit where the separator belongs is not
// part of the number. Sixteen bytes per reading make it; fifteen per reading do not.
TEST_F(MeterPollTest, ReadingFieldsAreFifteenOfSixteenCharacters) {
  const struct {
    const char* reply;
    bool done;
    double first;
    double second;
  } cases[] = {
      {"+1.00000000E+017+2.50000000E-035", true, 10.0, 0.0025},
      {"+1.00000000E+01,+2.50000000E-03", false, -99, -99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Start(2);
    for (double& r : readings_) r = -99;
    line_.replies = c.reply;
    bool done = false;
    meter_.CollectReadings(readings_, &done);
    EXPECT_EQ(done, c.done);
    EXPECT_DOUBLE_EQ(readings_[0], c.first);
    EXPECT_DOUBLE_EQ(readings_[1], c.second);
    line_.replies.clear();
  }
}

TEST_F(MeterPollTest, TimeOutAfterTwentySecondsLeavesTheReadings) {
  // The time-out counts whole seconds of calendar time: start on a second's boundary.
  env_.SleepMs(static_cast<int>(1000 - env_.NowMs() % 1000));
  Start(2);
  line_.replies = "+1.00000000E+00,";  // one of two readings, then the meter stops
  bool done = false;
  // Started on a boundary, 20.999 s still counts as 20 whole seconds, which is not yet a time-out;
  // one more millisecond makes 21. A start in mid-second would reach that count earlier.
  env_.SleepMs(20999);
  meter_.CollectReadings(readings_, &done);
  EXPECT_FALSE(done);
  env_.SleepMs(1);
  meter_.CollectReadings(readings_, &done);
  EXPECT_TRUE(done);
  // The first reading had arrived complete but is not stored: a measurement delivers all its
  // readings or none.
  EXPECT_EQ(readings_[0], -99);
  EXPECT_EQ(readings_[1], -99);
}

TEST_F(MeterTest, MeasurementOnAPortThatIsNotOpenEndsByTheTimeOut) {
  Meter meter;
  ASSERT_EQ(meter.Open(), kMeterNotFound);
  double readings[2] = {7, 8};
  const uint64_t took = Measure(&meter, readings);
  // The start may fall anywhere within a second, so the 21st change of second comes between 20 and
  // 21 s later; the upper bound leaves room for polling.
  EXPECT_GT(took, 20000u);
  EXPECT_LE(took, 22000u);
  EXPECT_EQ(readings[0], 7);
  EXPECT_EQ(readings[1], 8);
}

// The whole use of the meter, range by range, against the simulated instrument.
TEST_F(MeterTest, CollectsTheSourceLevelOnEveryRange) {
  UseModel(sim::MeterScenario());
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  const double levels[4] = {9.5, -0.95, 0.095, 0.0095};
  const double ranges[4] = {10, 1, 0.1, 0.1};
  for (int range = 0; range < 4; ++range) {
    source_volts_ = levels[range];
    meter.ConfigureRange(range);
    env_.SleepMs(200);
    meter.SetNumSamples(4);
    env_.SleepMs(100);
    EXPECT_EQ(model_->range_volts(), ranges[range]);
    EXPECT_EQ(model_->nplc(), 100);
    EXPECT_EQ(model_->trigger_count(), 4);
    // The second pass shows that range and count stay in force after a measurement, with no need
    // to send them again.
    for (int half = 0; half < 2; ++half) {
      double readings[4] = {0, 0, 0, 0};
      const uint64_t took = Measure(&meter, readings);
      // Four readings of 100 power-line cycles, then the line time of 65 bytes.
      EXPECT_GE(took, 6666u);
      // 400 cycles at 60 Hz take 6666 ms. At 11 bits a byte, 65 bytes at 9600 baud add about 74
      // ms, and polling up to 10 ms, which fits in the 100.
      EXPECT_LE(took, 6666u + 100u);
      for (double r : readings) EXPECT_NEAR(r, levels[range], 2e-6 * ranges[range]);
    }
  }
  EXPECT_EQ(model_->errors_queued(), 0u);
  meter.Close();
}

TEST_F(MeterTest, AMeterThatStopsEndsEachMeasurementByTheTimeOut) {
  sim::MeterScenario scenario;
  scenario.stop_after_readings = 3;
  UseModel(scenario);
  source_volts_ = 1.5;
  Meter meter;
  ASSERT_EQ(meter.Open(), 0);
  meter.ConfigureRange(0);
  meter.SetNumSamples(2);
  double readings[2] = {0, 0};
  // Uses two of the three readings the model will send, so it finishes normally.
  EXPECT_LT(Measure(&meter, readings), 20000u);
  EXPECT_NEAR(readings[1], 1.5, 1e-5);

  source_volts_ = 2.5;
  const uint64_t took = Measure(&meter, readings);  // one more reading, then silence
  EXPECT_GT(took, 20000u);
  // Still the level of the first measurement, not 2.5: the single new reading was not stored.
  EXPECT_NEAR(readings[0], 1.5, 1e-5);
  EXPECT_NEAR(readings[1], 1.5, 1e-5);
  EXPECT_EQ(model_->readings_sent(), 3);
}

}  // namespace
}  // namespace z5
