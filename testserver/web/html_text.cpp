/*
 * Prepares text, numbers and times for output. Both time formats go through one UTC helper, so
 * they differ only in their pattern.
 */
#include "testserver/web/html_text.h"

#include <cstdio>
#include <ctime>

#include "testserver/store/database.h"

namespace tktest {

// Escapes in a single pass over what ShownText() returns, so the ampersand of a reference just
// written is not escaped again.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : ShownText(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

namespace {
std::string Formatted(int64_t unix_seconds, const char* format) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // gmtime_r fills the local struct, so concurrent callers share no buffer. Zero seconds gives
  // 1970-01-01 00:00:00.
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof(text), format, &tm);
  return text;
}
}  // namespace

std::string UtcText(int64_t unix_seconds) {
  return Formatted(unix_seconds, "%Y-%m-%d %H:%M:%S UTC");
}
std::string IsoTime(int64_t unix_seconds) { return Formatted(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace tktest
