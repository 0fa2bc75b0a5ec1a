// Arbitrary file names in the working directory and below it, then the image lookup by
// prefix and the recursive listing by mask. The lookup must pick a file that qualifies
// (its listed path under 128 characters and, after fewer than 31 leading characters that
// cannot start a name, starting with the prefix), must pick one whenever one qualifies, must
// prefer the working directory's own files in name order, must keep both texts terminated
// inside their 128-byte buffers, and must leave them untouched when nothing qualifies. The
// listing must give exactly the files whose every path part matches the mask.
//
// Input: a byte choosing the prefix, a mask of up to 8 bytes, then records of one control
// byte (bits 0-1 the directory, bits 2-3 a leading character, bit 4 the prefix in front,
// bits 5-7 with the next byte the name's length) followed by the name's bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "firmware/image_lookup.h"
#include "fuzz/fuzz_support.h"
#include "testing/fake_env.h"

namespace {

using fuzz::Check;

const char* const kDirectories[4] = {"", "images", "images/old", "web"};

// Printable characters other than the path separators, so that every name is one a file
// system would keep.
char NameChar(uint8_t b) {
  char c = static_cast<char>(0x20 + b % 95);
  return c == '/' || c == '\\' ? '_' : c;
}

// '*' any run, '?' any one character, anything else itself. Keeps the set of mask positions
// the name read so far can have reached and moves it on one character at a time, so the work
// grows with the name's length times the mask's, never exponentially: the fuzzer's time goes
// to the lookup, not to this reference.
bool Glob(const std::string& mask, const std::string& name) {
  const size_t m = mask.size();
  std::vector<bool> reached(m + 1, false);
  std::vector<bool> next(m + 1, false);
  // A '*' may match nothing: whoever reached it has reached the position after it too.
  auto skip_stars = [&](std::vector<bool>& set) {
    for (size_t i = 0; i < m; ++i) {
      if (set[i] && mask[i] == '*') set[i + 1] = true;
    }
  };
  reached[0] = true;
  skip_stars(reached);
  for (char c : name) {
    std::fill(next.begin(), next.end(), false);
    for (size_t i = 0; i < m; ++i) {
      if (!reached[i]) continue;
      if (mask[i] == '*') {
        next[i] = true;
      } else if (mask[i] == '?' || mask[i] == c) {
        next[i + 1] = true;
      }
    }
    skip_stars(next);
    reached.swap(next);
  }
  return reached[m];
}

bool CanStart(unsigned char c) { return (c >= '0' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The lookup's rule for one listed path: the matched text, or false.
bool Qualifies(const std::string& path, const std::string& prefix, std::string* text) {
  if (path.size() >= z5::kImageNameSize) return false;
  size_t start = 0;
  while (start < path.size() && start < 31 && !CanStart(static_cast<unsigned char>(path[start]))) {
    ++start;
  }
  if (start >= 31 || start >= path.size()) return false;
  if (path.compare(start, prefix.size(), prefix) != 0) return false;
  *text = path.substr(start);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char* const kPrefixes[4] = {"Z5recovery_", "PackedWebPages", "Z5", ""};
  const std::string prefix = kPrefixes[in.Byte() % 4];
  std::string mask;
  static const char kMaskChars[] = "**??*.binZ5_x";
  for (int i = 0, n = in.Byte() % 9; i < n; ++i) {
    mask += kMaskChars[in.Byte() % (sizeof kMaskChars - 1)];
  }

  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  std::set<std::string> files;  // as listed: "." + separator + path
  const std::string sep(1, z5::kPathSeparator);
  // A few dozen files are plenty for the rules, and keep the runs short.
  for (int record = 0; record < 16 && !in.empty(); ++record) {
    const uint8_t control = in.Byte();
    const size_t length = ((control >> 5) << 4) + in.Byte() % 16;
    std::string name;
    static const char kLeading[4] = {0, '_', '.', '-'};
    if (kLeading[(control >> 2) & 3] != 0) name += kLeading[(control >> 2) & 3];
    if (control & 0x10) name += prefix;
    for (uint8_t b : in.Bytes(length)) name += NameChar(b);
    if (name.empty() || name == "." || name == "..") continue;
    const std::string dir = kDirectories[control & 3];
    // A file may not share its name with a directory beside it.
    if (dir.empty() && (name == "images" || name == "web")) continue;
    if (dir == "images" && name == "old") continue;
    const std::string rel = dir.empty() ? name : dir + "/" + name;
    env.AddFile(rel, "x");
    std::string listed = "." + sep + rel;
    std::replace(listed.begin(), listed.end(), '/', z5::kPathSeparator);
    files.insert(listed);
  }

  // The listing by mask: every part of the path must match.
  std::vector<std::string> list;
  Check(z5::ListFilesRecursive(".", mask, &list), "listing of the working directory failed");
  std::set<std::string> expected_list;
  for (const std::string& f : files) {
    bool all = true;
    size_t pos = 2;
    while (pos <= f.size()) {
      size_t end = f.find(z5::kPathSeparator, pos);
      if (end == std::string::npos) end = f.size();
      all = all && Glob(mask, f.substr(pos, end - pos));
      pos = end + 1;
    }
    if (all) expected_list.insert(f);
  }
  Check(std::set<std::string>(list.begin(), list.end()) == expected_list &&
            list.size() == expected_list.size(),
        "listing is not the files whose path parts match the mask");

  // The lookup.
  char result[z5::kImageNameSize];
  char path[z5::kImageNameSize];
  std::memset(result, 0x5A, sizeof result);
  std::memset(path, 0x5A, sizeof path);
  z5::FindImageFile(prefix.c_str(), result, path);

  std::string first_in_root;  // the name-order first qualifying file of the working directory
  bool any = false;
  for (const std::string& f : files) {  // std::set: name order
    std::string text;
    if (!Qualifies(f, prefix, &text)) continue;
    any = true;
    if (first_in_root.empty() && f.find(z5::kPathSeparator, 2) == std::string::npos) {
      first_in_root = f;
    }
  }
  if (!any) {
    for (size_t i = 0; i < sizeof result; ++i) {
      Check(result[i] == 0x5A && path[i] == 0x5A, "buffers changed when nothing qualifies");
    }
    fuzz::Tally::Count("nothing qualifies");
    return 0;
  }
  Check(std::memchr(result, '\0', sizeof result) && std::memchr(path, '\0', sizeof path),
        "lookup texts not terminated in their buffers");
  const std::string found = path;
  Check(files.count(found) == 1, "lookup gave a path that is not a file");
  std::string text;
  Check(Qualifies(found, prefix, &text), "lookup gave a file that does not qualify");
  Check(text == result, "matched text is not the path after its leading characters");
  if (!first_in_root.empty()) {
    Check(found == first_in_root, "a file of the working directory not preferred in name order");
    fuzz::Tally::Count("found in the working directory");
  } else {
    fuzz::Tally::Count("found below the working directory");
  }
  return 0;
}
