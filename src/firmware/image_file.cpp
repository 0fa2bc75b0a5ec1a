// Reading and decoding firmware image files.

#include "firmware/image_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/byte_order.h"
#include "platform/env.h"

namespace z5 {
namespace {}  // namespace

float DecodeImageVersion(const uint8_t field[4]) {
  // The bits are copied rather than cast, which keeps the reinterpretation within the aliasing
  // rules.
  const uint32_t bits = GetBe32(field);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  if (value > 1000.0f || value < 0.0f) {
    // The sum is taken in double and rounded to float once. In float, the quotient and the sum
    // would each round and could miss the nearest value: 01 12 is 1 + 18 / 100, which must give
    // 1.18f.
    value = static_cast<float>(field[2] + field[3] / 100.0);
  }
  return value;
}

FirmwareImage ReadImageFile(const char* name) {
  FirmwareImage image;
  // At most 2047 characters are copied, so the last byte of the zero-filled path stays as
  // terminator; a longer name is cut.
  std::strncpy(image.path, name, sizeof image.path - 1);
  if (char* line_feed = std::strchr(image.path, '\n')) *line_feed = '\0';

  std::string contents;
  const int rc = GetEnv()->ReadFile(image.path, kMaxImageFileBytes, &contents);
  if (rc == kEnvTooLarge || rc == kEnvReadFailed) {
    image.error = kImageReadFailed;
    return image;
  }
  if (rc != 0) {
    image.error = kImageOpenFailed;
    return image;
  }
  image.size = static_cast<int32_t>(contents.size());
  image.data.assign(contents.begin(), contents.end());
  // Appended after size is taken, so size counts file bytes only and the buffer has an element
  // even for an empty file.
  image.data.push_back(0);
  // The size test comes first so that a file of under four bytes is rejected without comparing
  // past its contents.
  if (image.size < 4 || std::memcmp(image.data.data(), "TKFX", 4) != 0) {
    image.error = kImageNotFirmware;
  }
  return image;
}

int ParseImageHeader(FirmwareImage* image, ImageHeader* header) {
  if (image->error != 0) return image->error;
  // A file with the magic but shorter than the header: decode only what it holds and let
  // LocateImageParts report it; the spare bytes read as zero.
  uint8_t h[kImageHeaderSize] = {};
  std::memcpy(h, image->data.data(),
              std::min<size_t>(static_cast<size_t>(image->size), kImageHeaderSize));
  header->image_type = GetBe32(h + 4);
  header->version = DecodeImageVersion(h + 8);
  header->second_version = DecodeImageVersion(h + 12);
  header->word16 = GetBe16(h + 16);
  header->length = GetBe32(h + 24);
  header->word28 = GetBe32(h + 28);
  std::memcpy(header->field96, h + 96, sizeof header->field96);
  std::memcpy(header->field76, h + 76, sizeof header->field76);
  return 0;
}

int LocateImageParts(FirmwareImage* image) {
  if (image->error != 0) return image->error;
  if (image->size < kImageHeaderSize) {
    image->error = kImageTooShort;
    return 0;
  }
  image->located = true;
  image->info_offset = 0;
  image->data_offset = kImageHeaderSize;
  return 0;
}

void FreeImageFile(FirmwareImage* image) {
  image->data.clear();
  image->data.shrink_to_fit();
  image->located = false;
}

}  // namespace z5
