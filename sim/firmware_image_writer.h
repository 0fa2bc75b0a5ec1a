// Builds firmware image files and packed web-page files, valid or deliberately broken, for the
// simulated bench, its tests and tools/bench.
//
// An image file is a 128-byte header ("TKFX", image type, two version fields, image length and
// a few other fields, big-endian) followed by image data. The data is a pattern that depends on
// the offset and a seed, never 0xFF throughout a page, so a test can tell written flash from
// erased flash and one image from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

constexpr uint32_t kImageTypeMain = 100007001;
constexpr uint32_t kImageTypeRecovery = 100007021;
constexpr size_t kImageHeaderBytes = 128;

struct ImageSpec {
  uint32_t image_type = kImageTypeRecovery;
  float version = 1.0f;  // both version fields, as float32
  float second_version = 1.0f;
  bool raw_version = false;  // use version_bytes for the first version field instead
  uint8_t version_bytes[4] = {};
  uint32_t length = 4096;  // image length in the header
  // Bytes of data after the header; SIZE_MAX (the default) means exactly `length`.
  size_t data_bytes = SIZE_MAX;
  char magic[4] = {'T', 'K', 'F', 'X'};
  // Cut the whole file to this many bytes (SIZE_MAX: no cut), for files shorter than a header.
  size_t file_bytes = SIZE_MAX;
  uint32_t seed = 1;
};

// The data byte at offset (from the first byte after the header) of an image built with seed.
uint8_t ImageDataByte(uint32_t seed, size_t offset);

// The bytes of an image file.
std::string BuildImageFile(const ImageSpec& image_spec);

// The bytes of a packed web-page file of size bytes (the same pattern as image data).
std::string BuildWebPagesFile(size_t size, uint32_t seed = 7);

// Writes bytes to path; false when the file cannot be written.
bool WriteBytesToFile(const std::string& path, const std::string& bytes);

}  // namespace sim
