// Arbitrary bytes as a firmware image file. Reading must keep the file whole and exact, with
// its one spare zero byte; the header must decode to the big-endian fields at their offsets
// (bytes a short file lacks read as zero); versions must follow their decoding rule and stay
// within 0..1000 or NaN; locating the parts must give the data after the 128-byte header or
// record that the file is too short; and errors must stick.
//
// The simulated device's own reading of the same header must agree with the station's.
//
// The first input byte chooses the name the file is asked for by: bit 0 adds a line feed and
// junk after the name (the name is cut there), bit 1 asks for a file that does not exist,
// bit 2 puts the magic in front, bit 3 writes an image type the station knows (bit 4: the
// main one) and a length into the header.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "device/z5_constants.h"
#include "firmware/image_file.h"
#include "firmware/upgrade.h"
#include "fuzz/fuzz_support.h"
#include "sim/firmware_model.h"
#include "testing/fake_env.h"

namespace {

using fuzz::Check;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The version rule read plainly: the float as stored, unless it lies above 1000 or below 0,
// then byte 2 plus byte 3 hundredths.
void CheckVersion(const uint8_t field[4], float decoded) {
  const uint32_t bits = Be32(field);
  float stored;
  std::memcpy(&stored, &bits, sizeof stored);
  const bool out_of_range = !std::isnan(stored) && (stored > 1000.0f || stored < 0.0f);
  const float expected = out_of_range ? static_cast<float>(field[2] + field[3] / 100.0) : stored;
  Check(SameFloat(decoded, expected), "version not decoded by its rule");
  Check(std::isnan(decoded) || (decoded >= 0.0f && decoded <= 1000.0f), "version out of range");
}

// The simulated device reads the same field with its own code; both take the float nearest the
// fallback value, so they must agree bit for bit.
void CheckDeviceVersion(const uint8_t field[4], float station) {
  const float device = sim::DeviceImageVersion(field);
  if (std::isnan(station) || std::isnan(device)) {
    Check(std::isnan(station) && std::isnan(device), "device and station disagree on NaN");
    return;
  }
  Check(device == station, "device and station read a version differently");
}

// What the station would install, the device must take as the same image.
void CheckDeviceReading(const uint8_t* page, const z5::ImageHeader& header) {
  const z5::FlashLayout* layout = z5::FindFlashLayout(header.image_type);
  if (layout == nullptr) return;
  const uint32_t pages = header.length / z5::FlashPageSize;
  if (pages == 0 || pages > static_cast<uint32_t>(layout->pages)) return;
  const z5::FlashRegion* region = z5::FindFlashRegion(layout->region_start);
  Check(region != nullptr, "layout outside the flash regions");
  const uint32_t region_pages = (region->end - region->start + 1) / z5::FlashPageSize;
  const std::optional<sim::InstalledImage> image =
      sim::ReadInfoPage(page, header.image_type, region_pages);
  Check(image.has_value(), "device refuses a header the station installs");
  Check(image->image_type == header.image_type && image->length == header.length,
        "device reads another type or length than the station");
  CheckDeviceVersion(page + 8, header.version);
  fuzz::Tally::Count("header read alike by the device");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.Byte();
  const bool junk_after_name = (control & 1) != 0;
  const bool missing = (control & 2) != 0;
  // Half the inputs start with the magic, so that the header paths are reached.
  std::string contents = ((control & 4) ? "TKFX" : "") + in.Rest();
  if ((control & 8) && contents.size() >= 28) {
    // An image type the station installs and a length near the page counts that matter.
    const uint32_t type = control & 16 ? z5::kMainImageType : z5::kRecoveryImageType;
    const uint32_t length = static_cast<uint8_t>(contents[24]) % 130 * z5::FlashPageSize +
                            static_cast<uint8_t>(contents[25]) * 16u;
    for (int i = 0; i < 4; ++i) {
      contents[4 + i] = static_cast<char>(type >> (24 - 8 * i));
      contents[24 + i] = static_cast<char>(length >> (24 - 8 * i));
    }
  }

  z5::FakeEnv env;
  z5::ScopedEnv scoped(&env);
  const std::string file_name = "Z5recovery_1234.bin";
  env.AddFile(missing ? "elsewhere.bin" : file_name, contents);
  const std::string asked = file_name + (junk_after_name ? "\nZ5other.bin\r\n" : "");

  // DecodeImageVersion on every 4-byte window of the input, and the device's own reading.
  for (size_t i = 0; i + 4 <= size && i < 64; ++i) {
    const float station = z5::DecodeImageVersion(data + i);
    CheckVersion(data + i, station);
    CheckDeviceVersion(data + i, station);
  }

  z5::FirmwareImage image = z5::ReadImageFile(asked.c_str());
  Check(std::memchr(image.path, '\0', sizeof image.path) != nullptr, "path not terminated");
  Check(file_name == image.path, "path is not the name up to its line feed");
  if (missing) {
    Check(image.error == z5::kImageOpenFailed, "a missing file not reported as such");
    fuzz::Tally::Count("missing file");
  } else {
    Check(image.size == static_cast<int32_t>(contents.size()), "size is not the file's");
    Check(image.data.size() == contents.size() + 1, "data is not the file and a spare byte");
    Check(std::memcmp(image.data.data(), contents.data(), contents.size()) == 0,
          "data is not the file's bytes");
    Check(image.data.back() == 0, "spare byte not zero");
    const bool magic = contents.size() >= 4 && contents.compare(0, 4, "TKFX") == 0;
    Check(image.error == (magic ? 0 : z5::kImageNotFirmware), "magic judged wrong");
  }

  const int32_t read_error = image.error;
  z5::ImageHeader header;
  header.image_type = 0xDEADBEEF;
  const int parse_rc = z5::ParseImageHeader(&image, &header);
  if (read_error != 0) {
    Check(parse_rc == read_error, "header parse ignored the read error");
    Check(header.image_type == 0xDEADBEEF, "header filled despite the error");
  } else {
    Check(parse_rc == 0, "header of a firmware file refused");
    uint8_t h[z5::kImageHeaderSize] = {};
    std::memcpy(h, contents.data(), contents.size() < sizeof h ? contents.size() : sizeof h);
    Check(header.image_type == Be32(h + 4), "image type");
    Check(header.word16 == ((h[16] << 8) | h[17]), "bytes 16-17");
    Check(header.length == Be32(h + 24), "image length");
    Check(header.word28 == Be32(h + 28), "bytes 28-31");
    Check(std::memcmp(header.field76, h + 76, 20) == 0, "field at 76");
    Check(std::memcmp(header.field96, h + 96, 20) == 0, "field at 96");
    CheckVersion(h + 8, header.version);
    CheckVersion(h + 12, header.second_version);
    if (contents.size() >= sizeof h) CheckDeviceReading(h, header);
    fuzz::Tally::Count(contents.size() < sizeof h ? "short header decoded" : "header decoded");
  }

  const int locate_rc = z5::LocateImageParts(&image);
  if (read_error != 0) {
    Check(locate_rc == read_error && !image.located, "locating ignored the read error");
  } else if (contents.size() < static_cast<size_t>(z5::kImageHeaderSize)) {
    Check(locate_rc == 0 && image.error == z5::kImageTooShort && !image.located,
          "short file not recorded as too short");
    Check(image.image_data_size() == 0, "data in a file shorter than its header");
    Check(z5::LocateImageParts(&image) == z5::kImageTooShort, "too-short error not sticky");
  } else {
    Check(locate_rc == 0 && image.located, "parts of a whole file not located");
    Check(image.info_page() == image.data.data(), "info page is not the header");
    Check(image.image_data() == image.data.data() + z5::kImageHeaderSize,
          "data does not follow the header");
    Check(image.image_data_size() == contents.size() - z5::kImageHeaderSize,
          "data size is not the rest of the file");
    fuzz::Tally::Count("parts located");
  }
  if (image.error != 0) {
    z5::ImageHeader again;
    Check(z5::ParseImageHeader(&image, &again) == image.error, "error not sticky");
  }

  z5::FreeImageFile(&image);
  Check(image.data.empty() && !image.located && image.image_data_size() == 0, "image not released");
  return 0;
}
