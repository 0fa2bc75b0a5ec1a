// Firmware image files: a 128-byte header (kept by the device in its own info page) followed by
// the image data. A file is read whole into a FirmwareImage; its header is decoded into an
// ImageHeader and its two parts located for the upgrade procedure.
//
// Errors are sticky: the first failure is recorded in the FirmwareImage, and every later
// operation on that image returns it at once and does nothing else.
//
// Header layout (big-endian): 0-3 "TKFX"; 4-7 image type; 8-11 version; 12-15 second version;
// 16-17 and 18-19 uint16; 24-27 image length in bytes; 28-31 uint32; 76-95 and 96-115 20-byte
// fields. The rest is not interpreted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace z5 {

constexpr int kImageHeaderSize = 128;

// Error codes of an image.
constexpr int kImageOpenFailed = 1;   // the file cannot be found or opened
constexpr int kImageReadFailed = 2;   // reading stopped before the end of the file
constexpr int kImageNotFirmware = 3;  // the file does not start with "TKFX"
constexpr int kImageTooShort = 5;     // the file is shorter than its 128-byte header
constexpr int kImageBadLength = 6;    // the header's image length does not fit (upgrade.h)

// Image files larger than this are not read (no flash region comes near it).
constexpr size_t kMaxImageFileBytes = 16u << 20;

struct FirmwareImage {
  int32_t size = 0;           // bytes read from the file
  std::vector<uint8_t> data;  // the whole file and one spare byte
  char path[2048] = {};       // the file name as opened
  int32_t error = 0;          // 0, or the first error
  // Set by LocateImageParts: offsets of the info page (the header) and of the image data.
  bool located = false;
  size_t info_offset = 0;
  size_t data_offset = 0;

  const uint8_t* info_page() const { return data.data() + info_offset; }
  const uint8_t* image_data() const { return data.data() + data_offset; }
  // Bytes of image data the file holds after the header (0 before LocateImageParts).
  size_t image_data_size() const {
    return located && static_cast<size_t>(size) > data_offset ? size - data_offset : 0;
  }
};

struct ImageHeader {
  uint32_t image_type = 0;
  float version = 0;
  float second_version = 0;
  uint16_t word16 = 0;  // bytes 16-17
  uint32_t length = 0;  // image length in bytes
  uint32_t word28 = 0;  // bytes 28-31
  uint8_t field96[20] = {};
  uint8_t field76[20] = {};
};

// Decodes a 4-byte version field: the big-endian float32, unless it is above 1000 or below 0,
// in which case it is the third byte plus the fourth byte / 100 (so 7F 00 01 06 is 1.06).
// Exactly 0, exactly 1000 and NaN stay as read.
float DecodeImageVersion(const uint8_t field[4]);

// Reads the named file whole (the name is cut at its first line feed). Always yields a record;
// check its error.
FirmwareImage ReadImageFile(const char* name);
// The image's error, or 0 after filling *header.
int ParseImageHeader(FirmwareImage* image, ImageHeader* header);
// The image's error, or 0 after locating the info page (bytes 0-127) and the data (from 128).
// A file shorter than the header records kImageTooShort, which the next operation returns.
int LocateImageParts(FirmwareImage* image);
// Releases the data buffer.
void FreeImageFile(FirmwareImage* image);

}  // namespace z5
