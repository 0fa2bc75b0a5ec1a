// Reading and writing whole files through the C runtime, once the operating system's own
// call has opened them (fopen on POSIX, _wfopen on Windows). Shared by the POSIX and Win32 Envs.
#pragma once

#include <cstdio>
#include <string>

namespace z5 {

// Reads f to its end into *contents (cleared first, and again on failure). Returns 0,
// kEnvTooLarge past max_bytes, or kEnvReadFailed. Closes f.
int ReadAndCloseFile(std::FILE* f, size_t max_bytes, std::string* contents);

// Writes all of contents to f and closes it. Returns 0 or the C runtime's errno.
int WriteAndCloseFile(std::FILE* f, const std::string& contents);

}  // namespace z5
