// The HP 34401A bench multimeter.

#include "instruments/meter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace z5 {

const char* const MeterRangeSetup[4] = {
    ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    // The 0.01 V input range is measured on the meter's 0.1 V range.
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
};

namespace {

constexpr int kOpenAttempts = 3;
constexpr size_t kMinIdLength = 10;

// Reads what has arrived, up to capacity - 1 bytes, into reply and ends the text there.
// A failed read leaves the reply as it was.
void ReadReply(Serial* port, char* reply, int capacity) {
  int got = port->Read(reply, capacity - 1);
  if (got >= 0) reply[got] = '\0';
}

}  // namespace

Meter::Meter() {
  idReply_[0] = '\0';
  calReply_[0] = '\0';
  std::memset(rxBuffer_, 0, sizeof(rxBuffer_));
}

Meter::~Meter() = default;

void Meter::Send(const char* command) { port_->Write(command, std::strlen(command)); }

int Meter::Open() {
  // Opened before: nothing is sent or waited for again, and the answer is the one the meter
  // gave then, so that a meter that was not found is never reported as found.
  if (port_ != nullptr) return std::strlen(idReply_) < kMinIdLength ? kMeterNotFound : 0;
  Env* env = GetEnv();
  port_ = std::make_unique<Serial>(SerialPortSettings);
  for (int attempt = 0; attempt < kOpenAttempts && std::strlen(idReply_) < kMinIdLength;
       ++attempt) {
    Send("SYST:LOC\n");
    env->SleepMs(500);
    Send("SYST:REM\n");
    env->SleepMs(200);
    Send("*RST\n");
    env->SleepMs(400);
    Send("*CLS\n");
    env->SleepMs(500);
    Send("*IDN?\n");
    env->SleepMs(500);
    ReadReply(port_.get(), idReply_, sizeof(idReply_));
    Send("CAL:STR?\n");
    env->SleepMs(500);
    ReadReply(port_.get(), calReply_, sizeof(calReply_));
  }
  samples_ = 1;
  configured_ = false;
  return std::strlen(idReply_) < kMinIdLength ? kMeterNotFound : 0;
}

void Meter::ConfigureRange(int range) {
  if (!IsOpen() || range < 0 || range > 3) return;
  Send(MeterRangeSetup[range]);
  configured_ = true;
}

void Meter::SetNumSamples(int n) {
  if (!IsOpen()) return;
  Env* env = GetEnv();
  if (!configured_) {
    env->Print("Must config before setting number of samples");
    std::exit(1);
  }
  if (n > kMaxMeterSamples) {
    env->Printf("From SetNumSamples: Meter class only built to handle %d samples at a time.\r\n",
                kMaxMeterSamples);
    n = kMaxMeterSamples;
  }
  samples_ = n;
  char line[32];
  std::snprintf(line, sizeof(line), "Trig:Count %d\n", n);
  Send(line);
}

void Meter::StartReading() {
  triggerTime_ = GetEnv()->CalendarTime();
  if (!IsOpen()) return;
  Send("READ?\n");
  char stale[2047];
  port_->Read(stale, sizeof(stale));
  std::memset(rxBuffer_, 0, sizeof(rxBuffer_));
  rxCount_ = 0;
}

int Meter::CollectReadings(double* readings, bool* done) {
  if (GetEnv()->CalendarTime() - triggerTime_ > kMeterTimeoutSeconds) *done = true;
  if (!IsOpen()) return 0;
  int waiting = port_->BytesWaiting();
  if (waiting < kMeterReadingWidth * samples_) return 0;

  // All expected readings and the line end after the last, bounded by the buffer.
  int want = kMeterReadingWidth * (samples_ - rxCount_ / kMeterReadingWidth) + 2;
  const int room = static_cast<int>(sizeof(rxBuffer_)) - rxCount_;
  if (want > room) want = room;
  int got = want - 1 > 0 ? port_->Read(rxBuffer_ + rxCount_, want - 1) : 0;
  if (got < 0) got = 0;
  rxBuffer_[rxCount_ + got] = '\0';

  // Parsing starts at the beginning of the buffer; it stores at most the readings that were
  // asked for, which is all the caller's array is sized for.
  int complete = (rxCount_ + got) / kMeterReadingWidth;
  if (complete > samples_) complete = samples_;
  for (int k = 0; k < complete; ++k) {
    char field[20];
    std::memcpy(field, rxBuffer_ + kMeterReadingWidth * k, 15);
    field[15] = '\0';
    readings[k] = std::atof(field);
  }
  rxCount_ += got;
  *done = true;
  return 0;
}

void Meter::Close() {
  if (IsOpen()) Send("SYST:LOC\n");
  port_.reset();
}

}  // namespace z5
