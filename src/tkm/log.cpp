/*
 * Filters each message by mode and level, formats it into one time-stamped line and appends it
 * through the current Env. Mode, level and byte count are shared by the whole process.
 */
#include "tkm/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/env.h"

namespace tkm {

namespace {

// A log that runs away (a device that fails every exchange for days) stops at this size.
constexpr size_t kMaxLogBytes = 4u << 20;

int log_mode = 0;
int log_level = 0;
// Counts what was logged since the last ResetLog, not the size of the file, which may hold older
// lines.
size_t bytes_written = 0;

}  // namespace

void SetLogMode(int mode) { log_mode = mode; }
int LogMode() { return log_mode; }
void SetLogLevel(int level) { log_level = level; }
int LogLevel() { return log_level; }

void ResetLog() {
  log_mode = 0;
  log_level = 0;
  bytes_written = 0;
}

void Log(LogKind kind, const char* format, ...) {
  if (log_mode != 2 || static_cast<int>(kind) > log_level) return;
  if (bytes_written >= kMaxLogBytes) return;

  char stamp[32] = "";
  const std::time_t now = static_cast<std::time_t>(z5::GetEnv()->CalendarTime());
  if (const std::tm* t = std::gmtime(&now))
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", t);

  char text[1024];  // room for a row and its explanation (station/explanation.h)
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  const char* tag = kind == LogKind::kError     ? "ERROR"
                    : kind == LogKind::kWarning ? "WARNING"
                                                : "INFO";
  std::string line = std::string(stamp) + " " + tag + " " + text + "\n";
  bytes_written += line.size();
  // This notice goes out once: the count has now reached the limit, so the next call returns
  // before it formats anything.
  if (bytes_written >= kMaxLogBytes) line += "log size limit reached; further lines dropped\n";
  z5::GetEnv()->AppendFile(kLogFileName, line);
}

}  // namespace tkm
