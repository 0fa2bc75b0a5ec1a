/*
 * Exercises the image record from reading through header decoding and part location to release,
 * then the version decoding by itself. Each fixture test puts files into a fake environment, which
 * ReadImageFile reaches through GetEnv(), and passes the resulting record to the later operations.
 * Much of the checking concerns the record's error field: which failure sets it, and that later
 * calls return it. The version tests need no environment; they combine chosen bit patterns with a
 * sweep over all values of the two fallback bytes.
 */
#include "firmware/image_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "sim/firmware_image_writer.h"
#include "testing/fake_env.h"

namespace z5 {
namespace {

class ImageFileTest : public ::testing::Test {
 protected:
  // Declared before scoped_, which takes its address; members are destroyed in reverse order, so
  // the environment outlives the scope that refers to it.
  FakeEnv env_;
  ScopedEnv scoped_{&env_};
};

TEST_F(ImageFileTest, ReadsAWholeImageAndDecodesItsHeader) {
  sim::ImageSpec image_spec;
  image_spec.image_type = 100007001;
  // 1.25 and 0.5 have exact binary forms, so the decoded versions can be compared for equality.
  image_spec.version = 1.25f;
  image_spec.second_version = 0.5f;
  image_spec.length = 10000;
  const std::string bytes = sim::BuildImageFile(image_spec);
  env_.AddFile("Z5main_12500.bin", bytes);

  FirmwareImage image = ReadImageFile("Z5main_12500.bin\n");  // a name from a text line
  ASSERT_EQ(image.error, 0);
  EXPECT_STREQ(image.path, "Z5main_12500.bin");
  ASSERT_EQ(image.size, static_cast<int32_t>(bytes.size()));
  ASSERT_EQ(image.data.size(), bytes.size() + 1);
  EXPECT_EQ(0, std::memcmp(image.data.data(), bytes.data(), bytes.size()));

  ImageHeader header;
  ASSERT_EQ(ParseImageHeader(&image, &header), 0);
  EXPECT_EQ(header.image_type, 100007001u);
  EXPECT_EQ(header.version, 1.25f);
  EXPECT_EQ(header.second_version, 0.5f);
  EXPECT_EQ(header.length, 10000u);
  EXPECT_EQ(0, std::memcmp(header.field76, bytes.data() + 76, 20));
  EXPECT_EQ(0, std::memcmp(header.field96, bytes.data() + 96, 20));

  ASSERT_EQ(LocateImageParts(&image), 0);
  EXPECT_EQ(image.info_page(), image.data.data());
  // Both parts are pointers into image.data, not copies, so they are checked before the buffer is
  // released.
  EXPECT_EQ(image.image_data(), image.data.data() + 128);
  // The file is 10128 bytes long, and taking off the 128-byte header leaves 10000.
  EXPECT_EQ(image.image_data_size(), 10000u);
  FreeImageFile(&image);
  EXPECT_TRUE(image.data.empty());
}

TEST_F(ImageFileTest, MissingFileIsErrorOne) {
  FirmwareImage image = ReadImageFile("nothing.bin");
  EXPECT_EQ(image.error, kImageOpenFailed);
  FirmwareImage unnamed = ReadImageFile("");
  EXPECT_EQ(unnamed.error, kImageOpenFailed);
}

TEST_F(ImageFileTest, FilesWithoutTheMagicAreErrorThree) {
  env_.AddFile("empty.bin", "");
  // One byte short of the magic, so the size test decides and the bytes are not compared.
  env_.AddFile("short.bin", "TKF");
  sim::ImageSpec image_spec;
  // Only the fourth byte differs from the real magic, which shows that all four are compared.
  std::memcpy(image_spec.magic, "TKFY", 4);
  env_.AddFile("other.bin", sim::BuildImageFile(image_spec));
  for (const char* name : {"empty.bin", "short.bin", "other.bin"}) {
    FirmwareImage image = ReadImageFile(name);
    EXPECT_EQ(image.error, kImageNotFirmware) << name;
  }
}

TEST_F(ImageFileTest, ErrorsAreStickyAndLeaveTheHeaderAlone) {
  env_.AddFile("bad.bin", "NOPE and more");
  FirmwareImage image = ReadImageFile("bad.bin");
  ImageHeader header;
  // A marker value: if parsing wrote to the header in spite of the error, 77 would be lost.
  header.image_type = 77;
  EXPECT_EQ(ParseImageHeader(&image, &header), kImageNotFirmware);
  EXPECT_EQ(header.image_type, 77u);
  EXPECT_EQ(LocateImageParts(&image), kImageNotFirmware);
  EXPECT_FALSE(image.located);
}

TEST_F(ImageFileTest, ShortFileIsErrorFiveFromTheNextOperation) {
  sim::ImageSpec image_spec;
  // 100 bytes hold the field at 76-95 whole but only the first four bytes of the one at 96-115.
  // Parsing still succeeds because the rest is decoded from zeros.
  image_spec.file_bytes = 100;
  env_.AddFile("short.bin", sim::BuildImageFile(image_spec));
  FirmwareImage image = ReadImageFile("short.bin");
  ASSERT_EQ(image.error, 0);
  EXPECT_EQ(image.size, 100);
  ImageHeader header;
  EXPECT_EQ(ParseImageHeader(&image, &header), 0);
  EXPECT_EQ(LocateImageParts(&image), 0);  // records the error ...
  EXPECT_EQ(image.error, kImageTooShort);
  EXPECT_EQ(ParseImageHeader(&image, &header), kImageTooShort);  // ... which comes back here
  EXPECT_EQ(LocateImageParts(&image), kImageTooShort);
}

TEST_F(ImageFileTest, FileThatOpensButCannotBeReadIsAReadError) {
  // The file has the magic and, at 304 bytes, is longer than a header, so the injected failure is
  // the only cause of an error.
  env_.AddFile("bad.bin", "TKFX" + std::string(300, '\0'));
  env_.FailFileReads("bad.bin", kEnvReadFailed);
  EXPECT_EQ(ReadImageFile("bad.bin").error, kImageReadFailed);
}

TEST_F(ImageFileTest, TooLargeFileIsAReadError) {
  env_.AddFile("huge.bin", "TKFX" + std::string(kMaxImageFileBytes, '\0'));
  FirmwareImage image = ReadImageFile("huge.bin");
  EXPECT_EQ(image.error, kImageReadFailed);
}

// The file's size at both of its edges: the 128-byte header whole or one byte short, and the
// largest file the station holds in memory (16 MiB) or one byte more.
TEST_F(ImageFileTest, SizeBoundsBothWays) {
  // read_error is expected after ReadImageFile and located_error after LocateImageParts. In the
  // last row both are the same because the read error is kept.
  const struct {
    size_t bytes;
    int read_error;
    int located_error;
  } cases[] = {
      {127, 0, kImageTooShort},
      {128, 0, 0},
      {16u << 20, 0, 0},
      {(16u << 20) + 1, kImageReadFailed, kImageReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string file = "TKFX" + std::string(c.bytes - 4, '\0');
    env_.AddFile("edge.bin", file);
    FirmwareImage image = ReadImageFile("edge.bin");
    EXPECT_EQ(image.error, c.read_error);
    // Size is compared only after a successful read; a failed one returns before setting it,
    // leaving 0.
    if (c.read_error == 0) {
      EXPECT_EQ(image.size, static_cast<int>(c.bytes));
    }
    LocateImageParts(&image);
    EXPECT_EQ(image.error, c.located_error);
  }
}

struct VersionCase {
  uint8_t bytes[4];
  float expected;  // NaN: expect NaN
};

// GoogleTest calls this to show the parameter. The bytes are widened to int because a uint8_t
// would be streamed as a character.
void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << std::hex << int{c.bytes[0]} << ' ' << int{c.bytes[1]} << ' ' << int{c.bytes[2]} << ' '
      << int{c.bytes[3]};
}

class DecodeImageVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DecodeImageVersionTest, Decodes) {
  const VersionCase& c = GetParam();
  const float v = DecodeImageVersion(c.bytes);
  // NaN compares unequal even to itself, so it needs its own check.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(v)) << v;
  } else {
    EXPECT_EQ(v, c.expected);
  }
}

// The value is 262 * 2^-149, about 3.7e-43: positive and under 1000, so decoding must keep it and
// not use the fallback.
float TinyFloat() {  // 00 00 01 06 read as a float
  const uint32_t bits = 0x00000106;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// 80 00 01 06 is a tiny negative number, so it falls back to 1 + 6 / 100. FF FF 01 06 is NaN, for
// which both range comparisons are false, so it stays. 7F 00 01 06 is about 1.7e38 and falls back
// for being above 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeImageVersionTest,
    ::testing::Values(VersionCase{{0x00, 0x00, 0x01, 0x06}, TinyFloat()},
                      VersionCase{{0x80, 0x00, 0x01, 0x06}, 1.06f},
                      VersionCase{{0xFF, 0xFF, 0x01, 0x06}, NAN},
                      VersionCase{{0x3F, 0x87, 0xAE, 0x14}, 1.06f},
                      VersionCase{{0x7F, 0x00, 0x01, 0x06}, 1.06f},
                      VersionCase{{0x7F, 0x00, 0x01, 0x12}, 1.18f},  // not 1.17999995
                      VersionCase{{0x00, 0x00, 0x00, 0x00}, 0.0f},
                      VersionCase{{0x44, 0x7A, 0x00, 0x00}, 1000.0f},  // exactly 1000
                      VersionCase{{0x44, 0x7A, 0x20, 0x00}, 32.0f},    // 1000.5
                      VersionCase{{0xBF, 0x80, 0x02, 0x32}, 2.5f}));   // -1.0

// The fallback is the float nearest byte 3 + byte 4 / 100, for every pair of bytes. 100 times a
// float and the integer 100 * byte 3 + byte 4 are exact in double, so the distances compare
// exactly.
TEST(ImageVersionFallbackTest, IsTheNearestFloatForEveryByte) {
  // Misses are counted and checked once at the end, so a failure gives one number instead of up to
  // 65536 messages.
  int wrong = 0;
  for (int whole = 0; whole < 256; ++whole) {
    for (int hundredths = 0; hundredths < 256; ++hundredths) {
      // With 7F 00 in front the float is finite and far above 1000 whatever the last two bytes
      // are, so the fallback is taken on each pass.
      const uint8_t field[4] = {0x7F, 0x00, static_cast<uint8_t>(whole),
                                static_cast<uint8_t>(hundredths)};
      const float v = DecodeImageVersion(field);
      const double exact = 100.0 * whole + hundredths;
      const auto distance = [exact](float f) { return std::fabs(100.0 * f - exact); };
      // The result is wrong only if a neighbouring float is strictly closer; a tie is accepted.
      if (distance(v) > distance(std::nextafter(v, INFINITY)) ||
          distance(v) > distance(std::nextafter(v, -INFINITY))) {
        ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace z5
