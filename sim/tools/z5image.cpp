// z5image: writes firmware image files and packed web-page files for the simulated bench.
//
//   z5image image -o FILE [--type N] [--version V] [--length BYTES] [--data BYTES]
//                 [--magic XXXX] [--file-bytes BYTES] [--seed N]
//   z5image recovery -o FILE [--version V]    a valid recovery image of 4 pages
//   z5image main -o FILE [--version V]        a valid main image of 8 pages
//   z5image webpages -o FILE [--size BYTES] [--seed N]
//
// Exit status 0 when the file was written, 2 for a usage error, 1 when writing failed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/firmware_image_writer.h"

namespace {

// Bigger than the whole device flash; a larger size is a typing error.
constexpr unsigned long long kMaxFileBytes = 64ull << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: z5image image|recovery|main|webpages -o FILE [--type N] [--version V]\n"
               "       [--length BYTES] [--data BYTES] [--magic XXXX] [--file-bytes BYTES]\n"
               "       [--size BYTES] [--seed N]\n");
  return 2;
}

bool ParseUnsigned(const char* text, unsigned long long* value) {
  char* end = nullptr;
  if (*text == '\0' || *text == '-') return false;
  *value = std::strtoull(text, &end, 0);
  return *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string kind = argv[1];
  sim::ImageSpec image_spec;
  std::string out_path;
  unsigned long long web_size = 1000;
  if (kind == "recovery") {
    image_spec.image_type = sim::kImageTypeRecovery;
    image_spec.length = 4 * 4096;
  } else if (kind == "main") {
    image_spec.image_type = sim::kImageTypeMain;
    image_spec.length = 8 * 4096;
  } else if (kind != "image" && kind != "webpages") {
    return Usage();
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    unsigned long long n = 0;
    if (arg == "-o") {
      out_path = value;
    } else if (arg == "--version") {
      char* end = nullptr;
      image_spec.version = std::strtof(value, &end);
      if (end == value || *end != '\0') return Usage();
      image_spec.second_version = image_spec.version;
    } else if (arg == "--magic") {
      if (std::strlen(value) != 4) return Usage();
      std::memcpy(image_spec.magic, value, 4);
    } else if (!ParseUnsigned(value, &n)) {
      return Usage();
    } else if ((arg == "--type" || arg == "--length" || arg == "--seed") && n > UINT32_MAX) {
      return Usage();  // a 32-bit field: a larger number is a mistake, not a wrap-around
    } else if ((arg == "--data" || arg == "--file-bytes" || arg == "--size") && n > kMaxFileBytes) {
      return Usage();
    } else if (arg == "--type") {
      image_spec.image_type = static_cast<uint32_t>(n);
    } else if (arg == "--length") {
      image_spec.length = static_cast<uint32_t>(n);
    } else if (arg == "--data") {
      image_spec.data_bytes = static_cast<size_t>(n);
    } else if (arg == "--file-bytes") {
      image_spec.file_bytes = static_cast<size_t>(n);
    } else if (arg == "--size") {
      web_size = n;
    } else if (arg == "--seed") {
      image_spec.seed = static_cast<uint32_t>(n);
    } else {
      return Usage();
    }
  }
  if (out_path.empty()) return Usage();
  // Without --data the file holds as many data bytes as the header's length says.
  if (kind != "webpages" && image_spec.data_bytes == SIZE_MAX &&
      image_spec.length > kMaxFileBytes) {
    return Usage();
  }
  const std::string bytes =
      kind == "webpages" ? sim::BuildWebPagesFile(static_cast<size_t>(web_size), image_spec.seed)
                         : sim::BuildImageFile(image_spec);
  if (!sim::WriteBytesToFile(out_path, bytes)) {
    std::fprintf(stderr, "z5image: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
