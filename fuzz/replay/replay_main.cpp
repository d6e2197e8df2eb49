// Replays kept fuzz inputs through the fuzz targets' entry points, for the ordinary test build.
//
//   fuzz_replay <target> <folder or file>...
//
// Each target's entry file is compiled in here with its LLVMFuzzerTestOneInput renamed to
// velbrin_fuzz_<target> (see fuzz/CMakeLists.txt), so the sanitizers of the test build see every
// kept corpus input and every kept crasher. A target ends the process (abort, sanitizer report)
// on a fault, which fails the test. A folder that does not exist is skipped (a target may have no
// crashers yet), but a target with no input at all is an error, so a lost corpus is noticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define VELBRIN_FUZZ_TARGET(name) extern "C" int velbrin_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef VELBRIN_FUZZ_TARGET

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Entry entry;
};

#define VELBRIN_FUZZ_TARGET(name) {#name, &velbrin_fuzz_##name},
const Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef VELBRIN_FUZZ_TARGET

bool read_file(const std::filesystem::path& p, std::vector<std::uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <folder or file>...\n", argv[0]);
    return 2;
  }
  Entry entry = nullptr;
  for (const auto& t : kTargets)
    if (std::strcmp(t.name, argv[1]) == 0) entry = t.entry;
  if (!entry) {
    std::fprintf(stderr, "unknown fuzz target: %s\n", argv[1]);
    return 2;
  }

  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    } else if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file() && e.path().filename().string().front() != '.') files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs for fuzz target %s\n", argv[1]);
    return 1;
  }

  std::vector<std::uint8_t> bytes;
  for (const auto& f : files) {
    if (!read_file(f, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    // A copy of exactly the input's size, so a read past its end is a sanitizer report.
    static const std::uint8_t kNone = 0;
    std::vector<std::uint8_t> exact(bytes);
    entry(exact.empty() ? &kNone : exact.data(), exact.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], files.size());
  return 0;
}
