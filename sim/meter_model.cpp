// The simulated HP 34401A.

#include "sim/meter_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace sim {
namespace {

// Simulates a bench multimeter behind a serial line, in time that the caller passes in. Receive
// cuts the incoming bytes into lines at LF and queues them; Advance then runs queued lines and the
// measurement in progress, one at a time, up to the given moment. ExecuteLine splits a line into
// commands, FindCommand looks each one up in the table of Commands, and the handler found changes
// settings, starts a measurement, queues an error or answers through Emit. Emit stamps each
// character with the time it arrives, and Collect hands out those already due. Nothing moves
// between calls: Receive, Collect, Pending and NextEventMs each call Advance first.
constexpr uint64_t kByteUs = 1146;  // 11 bits (start, 8 data, 2 stop) at 9600 baud
// Shortens integration when scenario_.fast is set; ReadingTimeUs still keeps at least 1 ms per
// reading.
constexpr double kFastFactor = 0.01;
constexpr double kLineCycleS = 1.0 / 60.0;
constexpr size_t kMaxInputLine = 1024;
constexpr size_t kMaxWaitingLines = 256;  // lines held while a measurement runs
constexpr size_t kMaxErrors = 20;
constexpr size_t kMaxHistory = 1000;
constexpr long kMaxTriggerCount = 50000;
constexpr double kRanges[] = {0.1, 1, 10, 100, 1000};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// CR counts as blank because Receive cuts lines at LF only, so a line sent with CR LF still ends
// in CR.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one empty part. The
// result therefore has at least one element, which ExecuteLine relies on when it takes
// tokens.end() - 1.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

// One node of a command's header: a mnemonic, held in capitals as its short form (the
// capitals of the mnemonic) and its long form, and whether it may be left out.
struct PatternNode {
  std::string shortform;
  std::string longform;
  bool optional;
};

// A token (in capitals) matches a mnemonic in its short form or its long form.
bool MatchMnemonic(const std::string& upper_token, const PatternNode& node) {
  return upper_token == node.shortform || upper_token == node.longform;
}

// Reads a pattern from left to right into nodes. "[SENSe]:VOLTage[:DC]:NPLCycles" becomes
// SENS/SENSE (optional), VOLT/VOLTAGE, DC/DC (optional) and NPLC/NPLCYCLES.
std::vector<PatternNode> ParsePattern(const char* pattern) {
  std::vector<PatternNode> nodes;
  std::string p = pattern;
  size_t i = 0;
  while (i < p.size()) {
    bool optional = false;
    if (p[i] == '[') {
      optional = true;
      ++i;
    }
    // The colon is skipped after the bracket test, so one line serves both "[:DC]" and a plain
    // ":NPLCycles".
    if (i < p.size() && p[i] == ':') ++i;
    size_t end = p.find_first_of(":[]", i);
    if (end == std::string::npos) end = p.size();
    const std::string mnemonic = p.substr(i, end - i);
    std::string shortform;
    for (char c : mnemonic) {
      if (std::isupper(static_cast<unsigned char>(c))) shortform += c;
    }
    nodes.push_back({shortform, Upper(mnemonic), optional});
    i = end;
    if (i < p.size() && p[i] == ']') ++i;
  }
  return nodes;
}

// Matches recursively, trying each optional node first as left out and then as present. VOLT:NPLC
// against the NPLCycles pattern skips SENSe, takes VOLT, skips DC and takes NPLC.
bool MatchNodes(const std::vector<std::string>& tokens, size_t ti,
                const std::vector<PatternNode>& nodes, size_t ni) {
  // Both sides must run out together; a header with tokens left over, or one that ends before a
  // required node, does not match.
  if (ni == nodes.size()) return ti == tokens.size();
  if (nodes[ni].optional && MatchNodes(tokens, ti, nodes, ni + 1)) return true;
  return ti < tokens.size() && MatchMnemonic(tokens[ti], nodes[ni]) &&
         MatchNodes(tokens, ti + 1, nodes, ni + 1);
}

// A numeric parameter or MIN/MAX/DEF; false when it is neither.
bool ParseNumber(const std::string& text, double min, double max, double def, double* value) {
  std::string t = Upper(text);
  if (t == "MIN" || t == "MINIMUM") {
    *value = min;
    return true;
  }
  if (t == "MAX" || t == "MAXIMUM") {
    *value = max;
    return true;
  }
  if (t == "DEF" || t == "DEFAULT") {
    *value = def;
    return true;
  }
  // Without this test an empty text would pass as 0, since strtod stops at once on the terminating
  // zero.
  if (t.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(t.c_str(), &end);
  // The whole text must be a finite number, so "10V", "INF" and "NAN" are refused. min and max
  // only give the words their values; callers check the range of a typed number themselves.
  return end != nullptr && *end == '\0' && std::isfinite(*value);
}

// OFF/ON (and 0/1, and ONCE where allowed) as 0/1/2; -1 when it is none of them.
int ParseSwitch(const std::string& text, bool allow_once) {
  std::string t = Upper(text);
  if (t == "OFF" || t == "0") return 0;
  if (t == "ON" || t == "1") return 1;
  if (allow_once && t == "ONCE") return 2;
  return -1;
}

// Explicit sign, eight decimals and an exponent: 10 becomes "+1.00000000E+01", 15 characters.
std::string FormatReading(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%+.8E", v);
  return text;
}

// False means the key is absent or has the wrong type, and only the second sets error. An error
// already there is not cleared by later fields, so the caller can test it once at the end.
bool GetField(const nlohmann::json& j, const char* key, nlohmann::json::value_t type,
              std::string* error) {
  if (!j.contains(key)) return false;
  const nlohmann::json& v = j.at(key);
  // A float field also takes whole numbers ("noise_ppm": 50). The JSON library stores a
  // non-negative integer as unsigned, a type of its own, so integer fields need is_number_integer
  // besides the comparison.
  bool ok = v.type() == type || (type == nlohmann::json::value_t::number_float && v.is_number()) ||
            (type == nlohmann::json::value_t::number_integer && v.is_number_integer());
  if (!ok) *error = std::string("meter.") + key + " has the wrong type";
  return ok;
}

class MeterPeer final : public z5::SerialPeer {
 public:
  explicit MeterPeer(MeterModel* model) : model_(model) {}
  // Bytes not yet collected go with the peer. Settings, queued lines and a running measurement
  // stay in the model.
  ~MeterPeer() override { model_->DropOutput(); }
  void OnWrite(const uint8_t* data, size_t n, uint64_t now_ms) override {
    model_->Receive(data, n, now_ms);
  }
  size_t Collect(uint64_t now_ms, size_t capacity, std::string* out) override {
    return model_->Collect(now_ms, capacity, out);
  }
  size_t Pending(uint64_t now_ms) override { return model_->Pending(now_ms); }

 private:
  MeterModel* model_;
};

}  // namespace

// Overwrites just the fields that make up the named fault; "none" is valid and changes nothing,
// and an unknown name returns false with s untouched.
bool ApplyMeterFault(const std::string& fault, MeterScenario* s) {
  if (fault == "silent") {
    s->present = false;
  } else if (fault == "short_idn") {
    s->idn = "HP34401";  // with its CR LF, nine characters
  } else if (fault == "stops") {
    // Four readings go out, and the meter hangs when the fifth falls due.
    s->stop_after_readings = 4;
  } else if (fault == "noisy") {
    s->noise_ppm = 50;
  } else if (fault != "none") {
    return false;
  }
  return true;
}

// Fills s as it reads, so s may be partly changed when the result is false. Keys that are absent
// keep the value s came with.
bool ParseMeterScenario(const nlohmann::json& meter, MeterScenario* s, std::string* error) {
  using vt = nlohmann::json::value_t;
  // An empty error is the sign of success at the end, so text left from an earlier call must go.
  error->clear();
  if (!meter.is_object()) {
    *error = "meter must be an object";
    return false;
  }
  static const char* const kKeys[] = {"present",   "idn",  "cal_string", "stop_after_readings",
                                      "noise_ppm", "seed", "fault"};
  // A misspelled key fails here instead of being silently ignored.
  for (auto it = meter.begin(); it != meter.end(); ++it) {
    if (std::find_if(std::begin(kKeys), std::end(kKeys),
                     [&](const char* k) { return it.key() == k; }) == std::end(kKeys)) {
      *error = "unknown key meter." + it.key();
      return false;
    }
  }
  // The fault goes first so that explicit keys override it: "fault": "stops" with
  // "stop_after_readings": 10 stops after 10 readings, not 4.
  if (GetField(meter, "fault", vt::string, error)) {
    const std::string fault = meter.at("fault");
    if (!ApplyMeterFault(fault, s)) {
      *error = "unknown meter fault " + fault;
      return false;
    }
  }
  if (GetField(meter, "present", vt::boolean, error)) s->present = meter.at("present");
  if (GetField(meter, "idn", vt::string, error)) s->idn = meter.at("idn");
  if (GetField(meter, "cal_string", vt::string, error)) s->cal_string = meter.at("cal_string");
  if (GetField(meter, "stop_after_readings", vt::number_integer, error)) {
    s->stop_after_readings = meter.at("stop_after_readings");
  }
  if (GetField(meter, "noise_ppm", vt::number_float, error)) s->noise_ppm = meter.at("noise_ppm");
  if (GetField(meter, "seed", vt::number_integer, error)) s->seed = meter.at("seed");
  // An earlier type error is kept rather than replaced.
  if (s->noise_ppm < 0 && error->empty()) *error = "meter.noise_ppm must not be negative";
  return error->empty();
}

// The noise generator starts from the scenario's seed. source_node_volts may be empty; TakeReading
// then measures 0 V.
MeterModel::MeterModel(const MeterScenario& scenario, std::function<double()> source_node_volts)
    : scenario_(scenario), source_(std::move(source_node_volts)), random_(scenario.seed) {}

MeterModel::~MeterModel() = default;

// The peer holds a bare pointer to this model and calls it from its destructor, so the model must
// outlive every peer it makes.
std::unique_ptr<z5::SerialPeer> MeterModel::MakePeer() { return std::make_unique<MeterPeer>(this); }

// A line may arrive spread over several calls; input_ keeps the unfinished part until its LF
// comes.
void MeterModel::Receive(const uint8_t* data, size_t n, uint64_t now_ms) {
  const uint64_t now_us = now_ms * 1000;
  // Readings due before these bytes are settled first, so hung_ is up to date for the test below.
  Advance(now_us);
  // An absent or hung meter drops the bytes without an error, as nobody is there to queue one.
  if (!scenario_.present || hung_) return;
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\n') {
      // With the queue full the whole line is lost and only the error remains.
      if (lines_.size() >= kMaxWaitingLines) {
        PushError(-363, "Input buffer overrun");
      } else {
        lines_.push_back({input_, now_us, false});
      }
      input_.clear();
    } else if (input_.size() >= kMaxInputLine) {
      input_.clear();
      PushError(-363, "Input buffer overrun");
    } else {
      input_ += c;
    }
  }
  // Runs the new lines at once if the meter is idle, so their replies are timed from now.
  Advance(now_us);
}

size_t MeterModel::Collect(uint64_t now_ms, size_t capacity, std::string* out) {
  Advance(now_ms * 1000);
  size_t taken = 0;
  // Looking at the front is enough: Emit never stamps a character earlier than the one before it.
  while (taken < capacity && !output_.empty() && output_.front().first <= now_ms * 1000) {
    out->push_back(output_.front().second);
    output_.pop_front();
    ++taken;
  }
  return taken;
}

size_t MeterModel::Pending(uint64_t now_ms) {
  Advance(now_ms * 1000);
  size_t n = 0;
  for (const auto& byte : output_) {
    if (byte.first > now_ms * 1000) break;
    ++n;
  }
  return n;
}

// Gives the next moment after now at which a character arrives or a reading falls due, or the
// largest uint64_t when nothing is scheduled. Characters already due do not count.
uint64_t MeterModel::NextEventMs(uint64_t now_ms) {
  Advance(now_ms * 1000);
  uint64_t next_us = std::numeric_limits<uint64_t>::max();
  for (const auto& byte : output_) {
    if (byte.first > now_ms * 1000) {
      next_us = byte.first;
      break;
    }
  }
  // A hung meter keeps measuring_ set with next_reading_us_ in the past; without the hung_ test
  // that stale time would be reported on every call.
  if (measuring_ && !hung_) next_us = std::min(next_us, next_reading_us_);
  // Must come before the rounding, which would overflow on the largest value.
  if (next_us == std::numeric_limits<uint64_t>::max()) return next_us;
  // Rounds up so that the event is due at the millisecond returned: 1146 us gives 2, while at 1 ms
  // the character would not have arrived.
  return (next_us + 999) / 1000;
}

// Clearing line_free_us_ lets the next reply start at its own time instead of queuing behind
// characters that were dropped.
void MeterModel::DropOutput() {
  output_.clear();
  line_free_us_ = 0;
}

// Each turn finishes one reading or runs one line, and lines wait as long as a measurement runs.
// The loop ends when the next reading lies in the future, nothing is left to do, or the meter
// hangs.
void MeterModel::Advance(uint64_t now_us) {
  while (!hung_) {
    if (measuring_) {
      if (next_reading_us_ > now_us) return;
      // Tested when a reading falls due, so the meter goes quiet in the middle of a measurement. A
      // negative limit never stops it, and readings_sent_ counts across all measurements, *RST
      // included.
      if (scenario_.stop_after_readings >= 0 && readings_sent_ >= scenario_.stop_after_readings) {
        hung_ = true;
        return;
      }
      const uint64_t at = next_reading_us_;
      std::string text = FormatReading(TakeReading());
      ++readings_sent_;
      --measurement_left_;
      // Readings of one measurement are joined by commas, and only the last ends the line.
      text += measurement_left_ > 0 ? "," : "\r\n";
      Emit(text, at);
      if (measurement_left_ > 0) {
        // Counted from the scheduled time, not from now, so a late call yields the same timestamps
        // and may take several readings in one go.
        next_reading_us_ += ReadingTimeUs();
      } else {
        measuring_ = false;
        busy_until_us_ = at;
      }
    } else if (!lines_.empty()) {
      Line line = std::move(lines_.front());
      lines_.pop_front();
      // A line that arrived during a measurement starts when the measurement ended, not at its
      // arrival.
      ExecuteLine(line, std::max(line.at_us, busy_until_us_));
    } else {
      return;
    }
  }
}

void MeterModel::ExecuteLine(const Line& line, uint64_t at_us) {
  // The rest of an interrupted line is already in the history as part of the full text.
  if (!line.continued) {
    if (history_.size() >= kMaxHistory) history_.pop_front();
    history_.push_back(line.text);
  }
  std::vector<std::string> path;  // the current path for headers without a leading colon
  const std::vector<std::string> commands = Split(line.text, ';');
  for (size_t c = 0; c < commands.size(); ++c) {
    std::string command = Trim(commands[c]);
    if (command.empty()) continue;
    size_t space = command.find_first_of(" \t");
    std::string header = command.substr(0, space);
    std::string params = space == std::string::npos ? "" : Trim(command.substr(space));
    // Common commands leave the path as it is, so the command after one still continues from the
    // header before it.
    if (header[0] == '*') {
      ExecuteCommand(header, params, at_us);
      continue;
    }
    std::vector<std::string> tokens;
    if (header[0] == ':') {
      header.erase(0, 1);
    } else {
      tokens = path;
    }
    for (const std::string& t : Split(header, ':')) tokens.push_back(t);
    // The path is the header without its last mnemonic: after "TRIG:COUN 5" it is TRIG, so
    // ";COUN?" is looked up as TRIG:COUN?.
    path.assign(tokens.begin(), tokens.end() - 1);
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) joined += (i ? ":" : "") + tokens[i];
    ExecuteCommand(joined, params, at_us);
    if (measuring_ && c + 1 < commands.size()) {
      // The rest of the line waits for the measurement, like later lines do.
      std::string rest;
      for (size_t r = c + 1; r < commands.size(); ++r) rest += (r > c + 1 ? ";" : "") + commands[r];
      // The rest goes to the front, ahead of lines received later. It needs no path: READ? is what
      // starts a measurement, and as it matches only as a single mnemonic, the path is empty here.
      lines_.push_front({rest, at_us, true});
      return;
    }
  }
}

// The commands the meter knows. A common command ("*IDN") is its header exactly, in any case;
// the others are mnemonics with their short form in capitals and [..] optional, matched by
// MatchNodes. Query and command of one header are two entries.
const std::vector<MeterModel::Command>& MeterModel::Commands() {
  static const std::vector<Command> commands = {
      {"*IDN", true, &MeterModel::Identify},
      {"*RST", false, &MeterModel::ResetCommand},
      {"*CLS", false, &MeterModel::ClearStatus},
      {"CONFigure:VOLTage[:DC]", false, &MeterModel::ConfigureVoltsDc},
      {"[SENSe]:VOLTage[:DC]:NPLCycles", false, &MeterModel::SetNplc},
      {"[SENSe]:VOLTage[:DC]:NPLCycles", true, &MeterModel::QueryNplc},
      {"[SENSe]:DETector:BANDwidth", false, &MeterModel::SetDetectorBandwidth},
      {"[SENSe]:ZERO:AUTO", false, &MeterModel::SetAutoZero},
      {"INPut:IMPedance:AUTO", false, &MeterModel::SetInputImpedanceAuto},
      {"TRIGger:COUNt", false, &MeterModel::SetTriggerCount},
      {"TRIGger:COUNt", true, &MeterModel::QueryTriggerCount},
      {"SYSTem:REMote", false, &MeterModel::SetRemote},
      {"SYSTem:LOCal", false, &MeterModel::SetLocal},
      {"SYSTem:ERRor", true, &MeterModel::QueryError},
      {"CALibration:STRing", true, &MeterModel::QueryCalString},
      {"READ", true, &MeterModel::Read},
  };
  return commands;
}

const MeterModel::Command* MeterModel::FindCommand(const std::string& header, bool query) {
  // A lone ":" or "?" arrives as an empty header and is reported as undefined.
  if (header.empty()) return nullptr;
  const bool common = header[0] == '*';
  const std::string upper = Upper(header);
  const std::vector<std::string> tokens = common ? std::vector<std::string>() : Split(upper, ':');
  const std::vector<Command>& commands = Commands();
  // The headers of the table as nodes, in its order, read once: a command is looked up for
  // every command the meter receives.
  static const std::vector<std::vector<PatternNode>> patterns = [&] {
    std::vector<std::vector<PatternNode>> all;
    for (const Command& command : commands) all.push_back(ParsePattern(command.pattern));
    return all;
  }();
  for (size_t i = 0; i < commands.size(); ++i) {
    const Command& command = commands[i];
    // Query and command forms share a pattern, so the query flag must decide between them; common
    // headers are compared only with common entries.
    if (command.query != query || (command.pattern[0] == '*') != common) continue;
    if (common ? upper == command.pattern : MatchNodes(tokens, 0, patterns[i], 0)) {
      return &command;
    }
  }
  return nullptr;
}

void MeterModel::ExecuteCommand(const std::string& header_in, const std::string& params_text,
                                uint64_t at_us) {
  std::string header = header_in;
  bool query = !header.empty() && header.back() == '?';
  if (query) header.pop_back();
  std::vector<std::string> params;
  // Split would turn an empty text into one empty parameter, which NoParams would then refuse.
  if (!params_text.empty()) {
    for (const std::string& p : Split(params_text, ',')) params.push_back(Trim(p));
  }
  const Command* command = FindCommand(header, query);
  if (command == nullptr) {
    PushError(-113, "Undefined header");
    return;
  }
  (this->*command->run)(params, at_us);
}

// Queues the error itself, so a handler simply does nothing when this returns false.
bool MeterModel::NoParams(const Params& params) {
  if (params.empty()) return true;
  PushError(-108, "Parameter not allowed");
  return false;
}

void MeterModel::Identify(const Params& params, uint64_t at_us) {
  if (NoParams(params)) Emit(scenario_.idn + "\r\n", at_us);
}

void MeterModel::ResetCommand(const Params& params, uint64_t) {
  if (NoParams(params)) Reset();
}

void MeterModel::ClearStatus(const Params& params, uint64_t) {
  if (NoParams(params)) errors_.clear();
}

// Takes up to two parameters, of which the first sets the range. A refused command leaves range_
// and trigger_count_ alone.
void MeterModel::ConfigureVoltsDc(const Params& params, uint64_t) {
  if (params.size() > 2) {
    PushError(-108, "Parameter not allowed");
    return;
  }
  double range = 0;
  if (!params.empty()) {
    std::string p = Upper(params[0]);
    if (p == "AUTO" || p == "DEF" || p == "DEFAULT") {
      // 0 stands for autoranging, which EffectiveRange resolves for each reading. A typed 0 is
      // different: it goes through the search below and selects the 0.1 V range.
      range = 0;
    } else if (!ParseNumber(params[0], 0.1, 1000, 0, &range) || range < 0) {
      PushError(-224, "Illegal parameter value");
      return;
    } else if (range > 1000 * 1.2) {
      PushError(-222, "Data out of range");
      return;
    } else {
      // The smallest range that holds the value given.
      double chosen = 1000;
      for (double r : kRanges) {
        // Each range reaches 20 % beyond its name: 1.1 selects 1 V and 1.3 selects 10 V.
        if (range <= r * 1.2) {
          chosen = r;
          break;
        }
      }
      range = chosen;
    }
  }
  range_ = range;
  // Configuring also returns to one reading per READ?, so a trigger count has to be set
  // afterwards.
  trigger_count_ = 1;
}

void MeterModel::SetNplc(const Params& params, uint64_t) {
  double v;
  if (params.size() != 1) {
    PushError(params.empty() ? -109 : -108,
              params.empty() ? "Missing parameter" : "Parameter not allowed");
  } else if (!ParseNumber(params[0], 0.02, 100, 10, &v)) {
    PushError(-224, "Illegal parameter value");
  } else if (v < 0.02 || v > 100) {
    PushError(-222, "Data out of range");
  } else {
    // The meter integrates over 0.02, 0.2, 1, 10 or 100 cycles: the next one up.
    static const double kSteps[] = {0.02, 0.2, 1, 10, 100};
    for (double step : kSteps) {
      // The small margin keeps a value that rounding left just above a step from moving to the
      // next one. 0.5 gives 1, and as values over 100 are refused above, a step is always found.
      if (v <= step * 1.0000001) {
        nplc_ = step;
        break;
      }
    }
  }
}

void MeterModel::QueryNplc(const Params& params, uint64_t at_us) {
  if (NoParams(params)) Emit(FormatReading(nplc_) + "\r\n", at_us);
}

// Accepted and checked; the model's readings do not depend on it.
void MeterModel::SetDetectorBandwidth(const Params& params, uint64_t) {
  double v;
  if (params.size() != 1 || !ParseNumber(params[0], 3, 200, 20, &v)) {
    PushError(-224, "Illegal parameter value");
  } else if (v < 3 || v > 200) {
    PushError(-222, "Data out of range");
  }
}

void MeterModel::SetAutoZero(const Params& params, uint64_t) {
  int sw = params.size() == 1 ? ParseSwitch(params[0], true) : -1;
  if (sw < 0) {
    PushError(-224, "Illegal parameter value");
  } else if (sw < 2) {
    auto_zero_ = sw == 1;
  }
}

// Accepted and checked; the model's readings do not depend on it.
void MeterModel::SetInputImpedanceAuto(const Params& params, uint64_t) {
  if (params.size() != 1 || ParseSwitch(params[0], false) < 0) {
    PushError(-224, "Illegal parameter value");
  }
}

void MeterModel::SetTriggerCount(const Params& params, uint64_t) {
  double v;
  if (params.size() != 1 || !ParseNumber(params[0], 1, kMaxTriggerCount, 1, &v)) {
    PushError(-224, "Illegal parameter value");
  } else if (v < 1 || v > kMaxTriggerCount) {
    PushError(-222, "Data out of range");
  } else {
    // A fraction is rounded to the nearest count: 2.6 gives 3.
    trigger_count_ = std::lround(v);
  }
}

void MeterModel::QueryTriggerCount(const Params& params, uint64_t at_us) {
  if (NoParams(params)) Emit(FormatReading(static_cast<double>(trigger_count_)) + "\r\n", at_us);
}

void MeterModel::SetRemote(const Params& params, uint64_t) {
  if (NoParams(params)) remote_ = true;
}

void MeterModel::SetLocal(const Params& params, uint64_t) {
  if (NoParams(params)) remote_ = false;
}

// Each query removes the oldest error, so repeating it until "No error" comes back empties the
// queue.
void MeterModel::QueryError(const Params& params, uint64_t at_us) {
  if (!NoParams(params)) return;
  if (errors_.empty()) {
    Emit("+0,\"No error\"\r\n", at_us);
    return;
  }
  char text[96];
  std::snprintf(text, sizeof(text), "%+d,\"%s\"\r\n", errors_.front().first,
                errors_.front().second.c_str());
  errors_.pop_front();
  Emit(text, at_us);
}

void MeterModel::QueryCalString(const Params& params, uint64_t at_us) {
  if (NoParams(params)) Emit("\"" + scenario_.cal_string + "\"\r\n", at_us);
}

void MeterModel::Read(const Params& params, uint64_t at_us) {
  if (NoParams(params)) StartMeasurement(at_us);
}

// The first reading is due one full reading time after the start. The countdown is a copy, so
// trigger_count_ still holds for the next READ?.
void MeterModel::StartMeasurement(uint64_t at_us) {
  measuring_ = true;
  measurement_left_ = trigger_count_;
  next_reading_us_ = at_us + ReadingTimeUs();
}

// Only measurement settings return to their defaults; queued errors, waiting lines and remote_ are
// kept.
void MeterModel::Reset() {
  range_ = 0;
  nplc_ = 10;
  auto_zero_ = true;
  trigger_count_ = 1;
}

void MeterModel::PushError(int code, const char* text) {
  if (errors_.size() >= kMaxErrors) {
    // When the queue is full its newest entry becomes the overflow mark, so the oldest errors
    // survive and the mark is read last.
    errors_.back() = {-350, "Queue overflow"};
    return;
  }
  errors_.push_back({code, text});
}

void MeterModel::Emit(const std::string& text, uint64_t at_us) {
  const uint64_t byte_us = scenario_.fast ? 0 : kByteUs;
  for (char c : text) {
    // A character starts once the line is free and not before at_us. A single reading with CR LF
    // is 17 characters and so takes 17 * 1146 = 19482 us to arrive.
    line_free_us_ = std::max(line_free_us_, at_us) + byte_us;
    output_.push_back({line_free_us_, c});
  }
}

uint64_t MeterModel::ReadingTimeUs() const {
  // Auto zero doubles the time: 10 cycles take 10 / 60 * 2 = 0.333 s. At 0.02 cycles the result is
  // about 0.67 ms, which the minimum below raises to 1 ms.
  double seconds = nplc_ * kLineCycleS * (auto_zero_ ? 2 : 1);
  if (scenario_.fast) seconds *= kFastFactor;
  return std::max<uint64_t>(1000, static_cast<uint64_t>(seconds * 1e6));
}

// A fixed range is used as set; otherwise the smallest range whose 120 % holds the voltage, and
// 1000 when none does or volts is NaN.
double MeterModel::EffectiveRange(double volts) const {
  if (range_ > 0) return range_;
  for (double r : kRanges) {
    if (std::fabs(volts) <= r * 1.2) return r;
  }
  return 1000;
}

double MeterModel::TakeReading() {
  // The source is asked when Advance reaches this reading, so its voltage is that of the call,
  // even if the reading's timestamp is earlier.
  double volts = source_ ? source_() : 0.0;
  double range = EffectiveRange(volts);
  // Beyond 120 % of the range, or no number at all, the meter shows its overload value,
  // which keeps every reading at 15 characters.
  const double reading = volts + noise_(random_) * scenario_.noise_ppm * 1e-6 * range;
  // The comparisons are negated because any comparison with NaN is false; a plain "greater than"
  // would let NaN through as a reading. NaN comes out as the positive overload value.
  if (!(std::fabs(volts) <= range * 1.2) || !(std::fabs(reading) <= range * 1.2)) {
    return volts < 0 ? -9.9e37 : 9.9e37;
  }
  return reading;
}

}  // namespace sim
