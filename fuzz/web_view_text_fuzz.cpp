// Arbitrary bytes as what reaches the web view from outside: a summary line a station sent, a
// day asked for in a request, an Authorization header. Whatever they hold, the escaped text is
// printable ASCII with no character that could open a tag or end an attribute, and reads back
// to the bytes it came from; a line's three parts put together give the line back; a run
// passes only when every line reads Passed; a day read is one that prints as the same text;
// a Basic password decodes only from a well-formed header.
//
// Input: lines separated by '\n'; the first line is also tried as a day and as a header.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "testserver/web/html_text.h"
#include "testserver/web/http_view.h"
#include "testserver/web/run_summary.h"
#include "testserver/web/view_index.h"

namespace {

using fuzz::Check;

// Reads Html()'s output back to the bytes it came from.
std::string Unescaped(const std::string& html) {
  std::string out;
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '&') {
      const size_t end = html.find(';', i);
      const std::string ref = html.substr(i, end - i + 1);
      out += ref == "&amp;"    ? "&"
             : ref == "&lt;"   ? "<"
             : ref == "&gt;"   ? ">"
             : ref == "&quot;" ? "\""
                               : "'";
      i = end + 1;
    } else if (html[i] == '\\' && html[i + 1] == '\\') {
      out += '\\';
      i += 2;
    } else if (html[i] == '\\' && html[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(html.substr(i + 2, 2), nullptr, 16));
      i += 4;
    } else {
      out += html[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    const size_t nl = input.find('\n', at);
    lines.push_back(input.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  bool every_line_passed = !lines.empty();
  for (const std::string& line : lines) {
    const std::string html = tktest::Html(line);
    for (char c : html) {
      Check(c >= 0x20 && c < 0x7F && c != '<' && c != '>' && c != '"' && c != '\'',
            "escaped text holds a character that is not printable ASCII or could be markup");
    }
    Check(Unescaped(html) == line, "escaped text does not read back to its bytes");
    const tktest::SummaryLineParts parts = tktest::ParseSummaryLine(line);
    if (parts.well_formed) {
      Check(parts.name + " : " + parts.status + " : " + parts.details == line,
            "a line's parts do not give the line back");
      fuzz::Tally::Count("well-formed line");
    } else {
      Check(parts.details == line, "a line not in the form is not kept whole");
    }
    if (!parts.well_formed || parts.status != "Passed") every_line_passed = false;
  }
  Check(tktest::RunPassed(lines) == every_line_passed, "the verdict is not every line Passed");
  tktest::MacOfRun(lines);
  if (const std::optional<int64_t> day = tktest::ParseDay(lines[0])) {
    Check(tktest::DayText(*day) == lines[0], "a day read does not print as its text");
    fuzz::Tally::Count("day");
  }
  if (const std::optional<std::string> password = tktest::BasicAuthPassword(lines[0])) {
    Check(lines[0].rfind("Basic ", 0) == 0, "a password from a header that is not Basic");
    fuzz::Tally::Count("password");
  }
  return 0;
}
