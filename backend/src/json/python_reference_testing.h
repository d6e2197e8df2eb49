// Test support: what python3's json module writes for documents, the outside reference that the
// system's compact, key-sorted JSON must equal byte for byte:
//   json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
// One python3 process handles the whole batch (its start-up dominates the cost).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace velbrin::json::testing {

// Each input is one JSON text; the answer holds python's canonical text for each, in order, or is
// empty when python3 could not be run.
inline std::vector<std::string> python_canonical(const std::vector<std::string>& docs) {
  char path[] = "/tmp/velbrin_pyjson_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    for (const auto& d : docs) f << d << '\n';  // JSON texts never hold a raw line feed outside strings
  }
  const std::string cmd =
      std::string("python3 -c '") +
      "import json,sys\n"
      "out=sys.stdout.buffer\n"
      "for line in open(sys.argv[1],\"rb\").read().split(b\"\\n\")[:-1]:\n"
      "  out.write(json.dumps(json.loads(line.decode(\"utf-8\")),sort_keys=True,separators=(\",\",\":\"),"
      "ensure_ascii=False).encode(\"utf-8\")+b\"\\n\")\n"
      "' " + path;
  std::string all;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\n') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace velbrin::json::testing
