// z5image: writes firmware image files and packed web-page files for the simulated bench.
//
//   z5image image -o FILE [--type N] [--version V] [--length BYTES] [--data BYTES]
//                 [--magic XXXX] [--file-bytes BYTES] [--seed N]
//   z5image recovery -o FILE [--version V]    a valid recovery image of 4 pages
//   z5image main -o FILE [--version V]        a valid main image of 8 pages
//   z5image webpages -o FILE [--size BYTES] [--seed N]
//
// Exit status 0 when the file was written, 2 for a usage error, 1 when writing failed.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "sim/firmware_image_writer.h"

namespace {

// Bigger than the whole device flash; a larger size is a typing error.
constexpr unsigned long long kMaxFileBytes = 64ull << 20;

constexpr const char* kUsage =
    "usage: z5image recovery|main -o FILE [--version V]\n"
    "       z5image webpages -o FILE [--size BYTES] [--seed N]\n"
    "       z5image image -o FILE [--type N] [--version V] [--length BYTES] [--data BYTES]\n"
    "                     [--magic XXXX] [--file-bytes BYTES] [--seed N]\n";

constexpr const char* kHelp =
    "\n"
    "Writes image files for the simulated bench.\n"
    "  recovery, main   a valid recovery (4 pages) or main (8 pages) firmware image; --version V\n"
    "                   is the version in its header (e.g. 1.01)\n"
    "  webpages         a packed web-page file of --size BYTES (default 1000)\n"
    "  image            an image with chosen header fields: --type, --version, --length (the\n"
    "                   header's data length), --data (data bytes written), --magic (4\n"
    "                   characters), --file-bytes (cut or pad the file), --seed (data pattern)\n"
    "Numbers are decimal or 0x-hexadecimal. Exit status: 0 written, 1 cannot write, 2 a bad\n"
    "command line.\n";

int Usage(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "z5image: %s\n", problem);
  std::fputs(kUsage, stderr);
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  if (argc < 2) return Usage("which file? recovery, main, webpages or image");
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
    return Usage(("unknown kind \"" + kind + "\"").c_str());
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    static const char* const kOptions[] = {"-o",           "--version", "--magic",
                                           "--type",       "--length",  "--data",
                                           "--file-bytes", "--size",    "--seed"};
    if (std::none_of(std::begin(kOptions), std::end(kOptions),
                     [&arg](const char* option) { return arg == option; })) {
      return Usage(("unknown option " + arg).c_str());
    }
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    unsigned long long n = 0;
    if (arg == "-o") {
      out_path = value;
    } else if (arg == "--version") {
      char* end = nullptr;
      image_spec.version = std::strtof(value, &end);
      if (end == value || *end != '\0')
        return Usage(("--version needs a number, not " + std::string(value)).c_str());
      image_spec.second_version = image_spec.version;
    } else if (arg == "--magic") {
      if (std::strlen(value) != 4) return Usage("--magic needs exactly 4 characters");
      std::memcpy(image_spec.magic, value, 4);
    } else if (!ParseUnsigned(value, &n)) {
      return Usage((arg + " needs a whole number, not " + value).c_str());
    } else if ((arg == "--type" || arg == "--length" || arg == "--seed") && n > UINT32_MAX) {
      // A 32-bit field: a larger number is a mistake, not a wrap-around.
      return Usage((arg + " is a 32-bit field: at most 4294967295").c_str());
    } else if ((arg == "--data" || arg == "--file-bytes" || arg == "--size") && n > kMaxFileBytes) {
      return Usage((arg + " is larger than any flash (at most 64 MiB)").c_str());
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
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (out_path.empty()) return Usage("-o FILE is required");
  // Without --data the file holds as many data bytes as the header's length says.
  if (kind != "webpages" && image_spec.data_bytes == SIZE_MAX &&
      image_spec.length > kMaxFileBytes) {
    return Usage("--length is larger than any flash; give --data as well");
  }
  const std::string bytes =
      kind == "webpages" ? sim::BuildWebPagesFile(static_cast<size_t>(web_size), image_spec.seed)
                         : sim::BuildImageFile(image_spec);
  if (!sim::WriteBytesToFile(out_path, bytes)) {
    std::fprintf(stderr, "z5image: cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
