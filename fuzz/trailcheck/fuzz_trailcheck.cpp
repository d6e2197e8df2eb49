// libFuzzer target for trailcheck's audit over a database file.
//
// The whole input is the database file. It is written to a scratch file of this process and
// audited as the program audits its argument (the report and failure texts go to /dev/null);
// what the audit reads of it is the engine's page reader, the schema version, the counts, the
// op-log coverage queries and the content replay with its payload reader.
//
// Beyond "no crash": the answer is one of the three exit codes, and the audit leaves the scratch
// file's folder as it found it (no "-wal", "-shm" or "-journal" companion, no private copy left
// in the temporary folder).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "bin/trailcheck/audit.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_trailcheck: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Scratch {
  fs::path dir;
  fs::path file;
  fs::path tmp;
  std::FILE* sink = nullptr;
  Scratch() {
    char tmpl[] = "/tmp/velbrin_fuzz_trailcheck_XXXXXX";
    if (!mkdtemp(tmpl)) fault("mkdtemp failed");
    dir = tmpl;
    file = dir / "data" / "lodrane.db";
    tmp = dir / "tmp";
    fs::create_directories(file.parent_path());
    fs::create_directories(tmp);
    // The private copies of write-ahead-log files go here, where they can be counted.
    setenv("TMPDIR", tmp.c_str(), 1);
    sink = std::fopen("/dev/null", "w");
    if (!sink) fault("no /dev/null");
  }
  ~Scratch() {
    std::fclose(sink);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

std::size_t entries(const fs::path& p) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(p); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& s = scratch();
  {
    std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fault("cannot write the scratch file");
  }
  int code = 0;
  try {
    code = trailcheck::run_audit(s.file.string(), s.sink, s.sink);
  } catch (const std::bad_alloc&) {
    code = trailcheck::kExitFailed;  // the program's own answer to exhaustion (its main)
  }
  if (code != trailcheck::kExitHealthy && code != trailcheck::kExitWarnings && code != trailcheck::kExitFailed)
    fault("exit code out of range:", std::to_string(code));
  if (entries(s.file.parent_path()) != 1) {
    std::string names;
    for (const auto& e : fs::directory_iterator(s.file.parent_path())) names += e.path().filename().string() + " ";
    fault("the audit changed the file's folder:", names);
  }
  if (entries(s.tmp) != 0) fault("the audit left a private copy behind");
  return 0;
}
