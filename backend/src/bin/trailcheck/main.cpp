// trailcheck: reports how far a database file's operation log covers its shared content.
//
//   trailcheck <path/to/lodrane.db>
//
// Exit codes: 0 healthy, 1 warnings, 2 usage, open or query failure. Further arguments are ignored.
#include <cstdio>
#include <exception>
#include <string>

#include "audit.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: trailcheck <path/to/lodrane.db>\n", stderr);
    return trailcheck::kExitFailed;
  }
  try {
    return trailcheck::run_audit(argv[1], stdout, stderr);
  } catch (const std::exception& e) {
    // Only resource exhaustion can throw here; it ends the audit like a failed query.
    std::fflush(stdout);
    std::fprintf(stderr, "audit failed: %s\n", e.what());
    return trailcheck::kExitFailed;
  }
}
