// The library's log. Mode 0 writes nothing; mode 2 appends lines to "TKM_log.txt" in the
// working directory through the current Env. The level chooses what is written: 1 errors,
// 2 errors and warnings, 3 and above also one line per exchange. Lines carry endpoints,
// lengths, transaction numbers and codes, never the data of a frame.
#pragma once

namespace tkm {

constexpr const char* kLogFileName = "TKM_log.txt";

enum class LogKind { kError = 1, kWarning = 2, kExchange = 3 };

void SetLogMode(int mode);
int LogMode();
void SetLogLevel(int level);
int LogLevel();
void ResetLog();

void Log(LogKind kind, const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace tkm
