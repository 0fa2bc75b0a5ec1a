/*
 * Checks which file a prefix lookup picks and the order in which the directory walk beneath it
 * returns paths. Tests fill a fake environment, install it for their scope, and call FindImageFile
 * or ListFilesRecursive, which list directories through it. Some use an environment that reverses
 * its listings, so a correct order can come only from the sorting in the walk. The others cover
 * the limits on path length and start position, and what remains of a search when a directory
 * cannot be listed.
 */
#include "firmware/image_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_env.h"

namespace z5 {
namespace {

// Builds expected paths with the platform's separator, so the same expectations hold on Windows
// and elsewhere.
std::string Sub(const std::string& dir, const std::string& name) {
  return dir + kPathSeparator + name;
}

// Lists directories in reverse name order (as a file system may), and fails on chosen ones.
class ScrambledEnv : public FakeEnv {
 public:
  int ListDirectory(const std::string& path, std::vector<DirEntry>* entries) override {
    // The walk treats all nonzero codes alike: it stops and returns false.
    if (failing.count(path) != 0) return 5;
    const int rc = FakeEnv::ListDirectory(path, entries);
    std::reverse(entries->begin(), entries->end());
    return rc;
  }
  // Holds directory paths exactly as the walk builds them, such as Sub(".", "locked"); a bare
  // "locked" would not match.
  std::set<std::string> failing;
};

struct LookupCase {
  const char* what;
  std::vector<std::string> files;  // paths relative to the working directory, '/' separated
  const char* prefix;
  std::string expected;  // "" for no match
};

// Labels a parameter by its description in GoogleTest's output instead of dumping the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.what; }

class FindImageFileTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindImageFileTest, PicksTheExpectedFile) {
  const LookupCase& c = GetParam();
  ScrambledEnv env;
  ScopedEnv scoped(&env);
  for (const std::string& f : c.files) env.AddFile(f, "x");
  // The prefilled text tells a buffer that was left alone from one that was overwritten with an
  // empty string.
  char result[kImageNameSize] = "untouched";
  FindImageFile(c.prefix, result);
  EXPECT_EQ(std::string(result), c.expected.empty() ? "untouched" : c.expected) << c.what;
}

// With the leading "./" the path has 2 + 130 + 16 = 148 characters, over the 127 that fit, so it
// is passed over before its text is compared.
const std::string kLongName = std::string(130, 'a') + "Z5recovery_1.bin";

// The start is searched at indexes 0 to 30 of the listed path, and "./" takes the first two. After
// 28 underscores the 'Z' is at index 30 and is found; after 30 it is at index 32 and is not. In
// the subdirectory cases the directory name is the start of the compared text, so "Z5recovery_new"
// matches through its directory and "other" hides the file below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindImageFileTest,
    ::testing::Values(
        LookupCase{"plain name",
                   {"readme.txt", "Z5recovery_10100.bin"},
                   "Z5recovery_",
                   "Z5recovery_10100.bin"},
        LookupCase{"leading underscore skipped",
                   {"_Z5recovery_10100.bin"},
                   "Z5recovery_",
                   "Z5recovery_10100.bin"},
        LookupCase{
            "leading dot skipped", {".PackedWebPages.bin"}, "PackedWebPages", "PackedWebPages.bin"},
        LookupCase{
            "leading hyphen skipped", {"-PackedWebPages"}, "PackedWebPages", "PackedWebPages"},
        LookupCase{
            "other letter case", {"z5Recovery_10100.bin", "packedwebpages"}, "Z5recovery_", ""},
        LookupCase{"prefix in the middle",
                   {"oldZ5recovery_10100.bin", "x_Z5recovery_1"},
                   "Z5recovery_",
                   ""},
        LookupCase{"two matches: first by name",
                   {"Z5recovery_20000.bin", "Z5recovery_10100.bin"},
                   "Z5recovery_",
                   "Z5recovery_10100.bin"},
        LookupCase{"matching subdirectory",
                   {"Z5recovery_new/image.bin", "other/Z5recovery_1.bin"},
                   "Z5recovery_",
                   Sub("Z5recovery_new", "image.bin")},
        LookupCase{"files in other subdirectories never match",
                   {"other/Z5recovery_1.bin"},
                   "Z5recovery_",
                   ""},
        LookupCase{"the directory's own files come first",
                   {"Z5recovery_a/image.bin", "Z5recovery_b.bin"},
                   "Z5recovery_",
                   "Z5recovery_b.bin"},
        LookupCase{"a path too long for the name buffer is passed over",
                   {kLongName, "zz/x", "Z5recovery_0.bin"},
                   "Z5recovery_",
                   "Z5recovery_0.bin"},
        LookupCase{"start beyond the 31 searched characters",
                   {std::string(30, '_') + "Z5recovery_1.bin"},
                   "Z5recovery_",
                   ""},
        LookupCase{"start at the last searched character",
                   {std::string(28, '_') + "Z5recovery_1.bin"},
                   "Z5recovery_",
                   "Z5recovery_1.bin"},
        LookupCase{"empty directory", {}, "Z5recovery_", ""}));

TEST(FindImageFileTest, GivesTheListedPathToOpen) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  env.AddFile("_Z5recovery_10100.bin", "x");
  char result[kImageNameSize] = {};
  char path[kImageNameSize] = {};
  FindImageFile("Z5recovery_", result, path);
  EXPECT_STREQ(result, "Z5recovery_10100.bin");
  // The path keeps both the "./" and the underscore that the name has lost, so it is the one to
  // open.
  EXPECT_EQ(std::string(path), Sub(".", "_Z5recovery_10100.bin"));
  std::string contents;
  EXPECT_EQ(env.ReadFile(path, 10, &contents), 0);
}

TEST(FindImageFileTest, LongPathAloneIsNoMatchAndNoFailure) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  // 142 characters with the "./", so the length check skips it although its text starts with "ZZ".
  env.AddFile(std::string(140, 'Z'), "x");  // starts with the prefix but cannot be held
  char result[kImageNameSize] = {};
  FindImageFile("ZZ", result);
  EXPECT_STREQ(result, "");
}

// Waiting directories form a stack. The root pushes d1, d2 and empty; empty is popped first and
// adds nothing, then d2, whose own subdirectory goes on top of d1 and is therefore visited before
// it.
TEST(ListFilesRecursiveTest, OwnFilesFirstThenSubdirectoriesLastListedFirst) {
  ScrambledEnv env;
  ScopedEnv scoped(&env);
  env.AddFile("b.bin", "x");
  env.AddFile("a.bin", "x");
  env.AddFile("d1/one", "x");
  env.AddFile("d2/two", "x");
  env.AddFile("d2/deep/three", "x");
  env.AddDirectory("empty");
  // The old element must be gone afterwards, since the walk clears the list before it starts.
  std::vector<std::string> list{"stale"};
  ASSERT_TRUE(ListFilesRecursive(".", "*", &list));
  const std::string root = ".";
  EXPECT_EQ(list, (std::vector<std::string>{
                      Sub(root, "a.bin"), Sub(root, "b.bin"), Sub(Sub(root, "d2"), "two"),
                      Sub(Sub(Sub(root, "d2"), "deep"), "three"), Sub(Sub(root, "d1"), "one")}));
}

TEST(ListFilesRecursiveTest, MaskSelectsNames) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  env.AddFile("a.bin", "x");
  env.AddFile("a.txt", "x");
  env.AddFile("b.bin", "x");
  std::vector<std::string> list;
  // '?' takes exactly one character, so "a.txt" fails on its extension. The mask is applied to
  // directory names as well, so a directory that does not match is not entered.
  ASSERT_TRUE(ListFilesRecursive(".", "?.bin", &list));
  EXPECT_EQ(list, (std::vector<std::string>{Sub(".", "a.bin"), Sub(".", "b.bin")}));
}

TEST(FindImageFileTest, AnUnlistableSubdirectoryMeansNoMatch) {
  ScrambledEnv env;
  ScopedEnv scoped(&env);
  env.AddFile("Z5recovery_10100.bin", "x");
  env.AddFile("locked/other.bin", "x");
  // The root's own files are listed before the locked directory is tried, so the candidate is
  // already in the list when the walk fails. FindImageFile then ignores the partial list, and the
  // same lookup succeeds once the failure is removed.
  env.failing.insert(Sub(".", "locked"));
  char result[kImageNameSize] = {};
  FindImageFile("Z5recovery_", result);
  EXPECT_STREQ(result, "");
  env.failing.clear();
  FindImageFile("Z5recovery_", result);
  EXPECT_STREQ(result, "Z5recovery_10100.bin");
}

TEST(ListFilesRecursiveTest, UnlistableRootFails) {
  FakeEnv env;
  ScopedEnv scoped(&env);
  std::vector<std::string> list;
  // The root is the first directory listed, so its failure leaves nothing collected.
  EXPECT_FALSE(ListFilesRecursive("no-such-directory", "*", &list));
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace z5
