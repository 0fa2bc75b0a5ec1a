// Image file lookup over the Env's directory listing.

#include "firmware/image_lookup.h"

#include <algorithm>
#include <cstring>

#include "platform/env.h"

namespace z5 {
namespace {

// '*' matches any run of characters, '?' any one character, anything else itself.
bool MatchesMask(const char* mask, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' || *mask == *name) {
      ++mask;
      ++name;
    } else if (star != nullptr) {
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == '\0';
}

// A character that can start a name: the ASCII range from '0' to 'Z' (digits, the punctuation
// between them and upper-case letters) or a lower-case letter.
bool CanStartName(unsigned char c) { return (c >= '0' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr size_t kStartSearchLimit = 31;

}  // namespace

bool ListFilesRecursive(const std::string& root, const std::string& mask,
                        std::vector<std::string>* list) {
  list->clear();
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<DirEntry> entries;
    if (GetEnv()->ListDirectory(dir, &entries) != 0) return false;
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& entry : entries) {
      if (entry.name == "." || entry.name == "..") continue;
      if (!MatchesMask(mask.c_str(), entry.name.c_str())) continue;
      std::string path = dir + kPathSeparator + entry.name;
      if (entry.is_directory) {
        pending.push_back(std::move(path));
      } else {
        list->push_back(std::move(path));
      }
    }
  }
  return true;
}

void FindImageFile(const char* prefix, char* result, char* path_out) {
  std::vector<std::string> paths;
  if (!ListFilesRecursive(".", "*", &paths)) return;
  const size_t prefix_length = std::strlen(prefix);
  for (const std::string& path : paths) {
    if (path.size() >= kImageNameSize) continue;  // would not fit the name buffer
    size_t start = 0;
    while (start < kStartSearchLimit && start < path.size() &&
           !CanStartName(static_cast<unsigned char>(path[start]))) {
      ++start;
    }
    if (start >= kStartSearchLimit || start >= path.size()) continue;
    const char* name = path.c_str() + start;
    if (std::strncmp(name, prefix, prefix_length) == 0) {
      std::memcpy(result, name, path.size() - start + 1);  // fits: path is under 128
      if (path_out != nullptr) std::memcpy(path_out, path.c_str(), path.size() + 1);
      return;
    }
  }
}

}  // namespace z5
