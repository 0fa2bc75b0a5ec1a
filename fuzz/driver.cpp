// Runs a fuzz target without a fuzzing engine, so that every target also runs under the
// ordinary compiler in CTest: each file named on the command line is one input,
// --cases=DIR makes every file in DIR one input (in name order; a DIR that does not exist
// holds none: a target may have no kept failures yet), and --runs=N adds N pseudo-random
// inputs of 0 to 2048 bytes from a fixed seed (the same inputs on every run). Exits non-zero
// when a file cannot be read; a fault in the target shows up as a crash or a sanitizer report.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// xorshift64*: small, fast and the same everywhere.
uint64_t Next(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

// Random inputs lean towards structure: small values are common in frames, so a part of
// the inputs is drawn from a handful of bytes.
std::vector<uint8_t> RandomInput(uint64_t* state) {
  // Half the inputs are short: most frames are, and their exact lengths matter.
  const uint64_t pick = Next(state);
  const size_t size = static_cast<size_t>(pick % 2 == 0 ? (pick >> 1) % 65 : (pick >> 1) % 2049);
  std::vector<uint8_t> input(size);
  const bool small_alphabet = Next(state) % 4 == 0;
  for (size_t i = 0; i < size; ++i) {
    const uint64_t r = Next(state);
    input[i] = small_alphabet ? static_cast<uint8_t>(r % 4) : static_cast<uint8_t>(r >> 24);
  }
  return input;
}

// Runs the target on the file's bytes; false when it cannot be read.
bool RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

// The regular files in the directory, in name order; none when it does not exist.
bool FilesIn(const std::string& dir, std::vector<std::string>* files) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return true;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files->push_back(entry.path().string());
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s\n", dir.c_str());
    return false;
  }
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    std::vector<std::string> paths;
    if (std::strncmp(argv[i], "--cases=", 8) == 0) {
      if (!FilesIn(argv[i] + 8, &paths)) return 2;
    } else {
      paths.push_back(argv[i]);
    }
    for (const std::string& path : paths) {
      if (!RunFile(path)) return 2;
      ++files;
    }
  }
  uint64_t state = 0x5A35C0DE12345678ULL;
  for (long r = 0; r < runs; ++r) {
    const std::vector<uint8_t> input = RandomInput(&state);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d file input(s), %ld random input(s): no fault\n", files, runs);
  return 0;
}
