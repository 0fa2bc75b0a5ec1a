// Text for the web view's pages. Every text that came from a station or a device goes through
// Html() before it is written into a page (element text, attribute value, SVG text alike): its
// bytes that are not printable ASCII are shown as \xNN (as "tktest_server show" does) and
// & < > " ' become character references, so no stored text can open a tag, end an attribute
// or change the page's encoding.
#pragma once

#include <cstdint>
#include <string>

namespace tktest {

std::string Html(const std::string& text);
// A number with the given decimals ("%.*f").
std::string Fixed(double value, int decimals);
// "YYYY-MM-DD hh:mm:ss UTC".
std::string UtcText(int64_t unix_seconds);
// "YYYY-MM-DDThh:mm:ssZ".
std::string IsoTime(int64_t unix_seconds);

}  // namespace tktest
