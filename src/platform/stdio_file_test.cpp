#include "platform/stdio_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/env.h"

namespace z5 {
namespace {

TEST(StdioFileTest, AWholeFileIsReadUpToItsBound) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string data(20000, 'x');  // more than one chunk
  std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  std::string contents;
  EXPECT_EQ(ReadAndCloseFile(f, data.size(), &contents), 0);
  EXPECT_EQ(contents, data);

  f = std::tmpfile();
  std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  EXPECT_EQ(ReadAndCloseFile(f, data.size() - 1, &contents), kEnvTooLarge);
  EXPECT_TRUE(contents.empty());
}

TEST(StdioFileTest, AFileThatOpensButCannotBeReadIsAReadFailure) {
  // A directory opens for reading on Linux, and every read of it fails.
  std::FILE* f = std::fopen("/", "rb");
  ASSERT_NE(f, nullptr);
  std::string contents = "stale";
  EXPECT_EQ(ReadAndCloseFile(f, 1000, &contents), kEnvReadFailed);
  EXPECT_TRUE(contents.empty());
}

}  // namespace
}  // namespace z5
