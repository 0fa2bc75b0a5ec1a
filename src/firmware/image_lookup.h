// Finding the image files a station loads (recovery firmware, packed web pages) in its working
// directory by a name prefix, so the operator only drops the file there.
//
// The working directory is listed through the Env, directories below it too. Entries are taken
// in name order within each directory so that the choice among several candidates is the same
// on every machine; a directory's own files come before those of its subdirectories, and
// subdirectories are visited last-listed first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace z5 {

// The separator put between a directory and an entry below it in the listed paths.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Size of the name buffers of the lookup: names of at most 127 characters.
constexpr size_t kImageNameSize = 128;

// Empties *list, then appends every file below root whose name matches mask ('*' any run of
// characters, '?' any one), as root + separator + path below root. Returns true when the whole
// tree was listed, false when any directory could not be listed (the list then holds what was
// found so far).
bool ListFilesRecursive(const std::string& root, const std::string& mask,
                        std::vector<std::string>* list);

// Lists the working directory and copies into result (kImageNameSize bytes) the first path
// whose text, after its leading characters outside '0'..'Z' and 'a'..'z' (the "./" of a file
// in the working directory, a leading '_', '.' or '-'), starts with prefix (byte-exact). Only
// the first 31 characters are searched for the start. Paths longer than 127 characters are
// passed over. On no match, or when the listing failed, result is left as it was.
//
// The result is the matched text, which is not a usable file name when leading characters of
// the name itself were skipped ("_Z5recovery_1.bin" gives "Z5recovery_1.bin"). When path is
// given (kImageNameSize bytes) it receives, on a match, the listed path of the file, which
// opens.
void FindImageFile(const char* prefix, char* result, char* path = nullptr);

}  // namespace z5
