// The image file builder.

#include "sim/firmware_image_writer.h"

#include <cstring>
#include <fstream>

namespace sim {
namespace {

void PutBigEndian32(std::string* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<char>(v >> 24);
  (*out)[at + 1] = static_cast<char>(v >> 16);
  (*out)[at + 2] = static_cast<char>(v >> 8);
  (*out)[at + 3] = static_cast<char>(v);
}

void PutFloat(std::string* out, size_t at, float f) {
  // Copies the bit pattern without conversion: 1.5f is 0x3FC00000, stored as 3F C0 00 00.
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  PutBigEndian32(out, at, bits);
}

}  // namespace

uint8_t ImageDataByte(uint32_t seed, size_t offset) {
  // Varies within a page and from page to page; 0xFF is mapped away so no byte looks erased.
  const uint32_t x = static_cast<uint32_t>(offset) * 2654435761u + seed * 40503u;
  // Depends only on seed and offset, so expected contents can be recomputed. Seed 0 gives 0x00 at
  // offset 0 and 0xBB at offset 1.
  const uint8_t b = static_cast<uint8_t>((x >> 13) ^ (offset >> 12) ^ seed);
  return b == 0xFF ? 0x5A : b;
}

std::string BuildImageFile(const ImageSpec& image_spec) {
  // SIZE_MAX means as much data as the header's length states; another value lets the two differ.
  const size_t data_bytes =
      image_spec.data_bytes == SIZE_MAX ? image_spec.length : image_spec.data_bytes;
  // Zero fill covers header bytes not set below and ends both text fields, which are copied
  // without a terminator.
  std::string out(kImageHeaderBytes + data_bytes, '\0');
  std::memcpy(out.data(), image_spec.magic, 4);
  PutBigEndian32(&out, 4, image_spec.image_type);
  if (image_spec.raw_version) {
    std::memcpy(out.data() + 8, image_spec.version_bytes, 4);
  } else {
    PutFloat(&out, 8, image_spec.version);
  }
  PutFloat(&out, 12, image_spec.second_version);
  PutBigEndian32(&out, 24, image_spec.length);
  // Two text fields the device shows in its information pages.
  std::memcpy(out.data() + 76, "Z5 firmware", 11);
  std::memcpy(out.data() + 96, "z5sim image builder", 19);
  for (size_t i = 0; i < data_bytes; ++i) {
    out[kImageHeaderBytes + i] = static_cast<char>(ImageDataByte(image_spec.seed, i));
  }
  // Cuts last, since the writes above need the whole buffer. It only shortens, and a small
  // file_bytes can cut into the header.
  if (image_spec.file_bytes < out.size()) out.resize(image_spec.file_bytes);
  return out;
}

// Same byte pattern as image data, but with no header.
std::string BuildWebPagesFile(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(ImageDataByte(seed, i));
  return out;
}

bool WriteBytesToFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace sim
