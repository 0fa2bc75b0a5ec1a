#include "platform/stdio_file.h"

#include <cerrno>

#include "platform/env.h"

namespace z5 {

int ReadAndCloseFile(std::FILE* f, size_t max_bytes, std::string* contents) {
  contents->clear();
  char chunk[8192];
  int rc = 0;
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    if (got > 0) {
      if (contents->size() + got > max_bytes) {
        rc = kEnvTooLarge;
        break;
      }
      contents->append(chunk, got);
    }
    if (got < sizeof chunk) {
      if (std::ferror(f)) rc = kEnvReadFailed;
      break;
    }
  }
  std::fclose(f);
  if (rc != 0) contents->clear();
  return rc;
}

int WriteAndCloseFile(std::FILE* f, const std::string& contents) {
  errno = 0;
  const size_t written = std::fwrite(contents.data(), 1, contents.size(), f);
  int rc = written == contents.size() ? 0 : (errno != 0 ? errno : EIO);
  if (std::fclose(f) != 0 && rc == 0) rc = errno != 0 ? errno : EIO;
  return rc;
}

}  // namespace z5
