// The current Env and the helpers every Env shares.

#include "platform/env.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace z5 {

namespace {
// Holds the process-wide current Env and the fallbacks for operations an Env does not override.
// Null means none was set, and GetEnv then returns DefaultEnv(). The pointer is not owned, so an
// Env must outlive its time as the current one.
std::atomic<Env*> current_env{nullptr};
}  // namespace

void Env::Print(const char* text) {
  if (text != nullptr) ConsoleWrite(text, std::strlen(text));
}

void Env::Printf(const char* format, ...) {
  char buffer[1025];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return;
  size_t length = static_cast<size_t>(n);
  // vsnprintf returns the untruncated length: for 1500 characters only 1024 are in the buffer.
  if (length > sizeof buffer - 1) length = sizeof buffer - 1;  // bounded: the text is cut
  ConsoleWrite(buffer, length);
}

int Env::AppendFile(const std::string& path, const std::string& contents) {
  std::string existing;
  int rc = ReadFile(path, static_cast<size_t>(-1) / 2, &existing);
  // A missing file counts as empty. Any other read error stops here, because writing would replace
  // contents that were never read.
  if (rc != 0 && rc != kEnvNotFound) return rc;
  return WriteFile(path, existing + contents);
}

void Env::WatchInterrupts(bool) {}
int Env::PendingInterrupt() { return kNoInterrupt; }
void Env::InterruptHandled() {}

int Env::RenameFile(const std::string&, const std::string&) { return kEnvUnsupported; }
int Env::MakeDirectory(const std::string&) { return kEnvUnsupported; }
int Env::UnlinkFile(const std::string&) { return kEnvUnsupported; }
std::string Env::WorkingDirectory() { return std::string(); }

Env* GetEnv() {
  Env* env = current_env.load();
  return env != nullptr ? env : DefaultEnv();
}

void SetEnv(Env* env) { current_env.store(env); }

// Saves the raw pointer, so nested scopes unwind in order and null is restored as null.
ScopedEnv::ScopedEnv(Env* env) : previous_(current_env.load()) { SetEnv(env); }

ScopedEnv::~ScopedEnv() { SetEnv(previous_); }

}  // namespace z5
