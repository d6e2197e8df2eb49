// Child process of the fault-injection test: runs one change of a database file's form and kills
// itself with SIGKILL when the change reaches the named step, as a power cut or a crash would.
//
//   rekey_child encrypt|rekey|decrypt <db file> <current key or -> <new key or -> [<step>]
//
// Exit status 0 when the change succeeded, 1 with the error text on stderr when it failed.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "crypto/rekey.h"
#include "db/sqlite.h"

int main(int argc, char** argv) {
  using namespace velbrin;
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path file = argv[2];
  const std::string current = argv[3];
  const std::string next = argv[4];
  const std::string stop_at = argc > 5 ? argv[5] : "";
  {
    // The same lowered key-derivation cost as the parent's fixtures.
    auto c = db::Connection::open(":memory:", db::OpenMode::Memory);
    if (!c || !c->execute_batch("PRAGMA cipher_default_kdf_iter = 1000;")) return 2;
  }
  crypto::set_step_hook([&](std::string_view step) {
    if (step == stop_at) std::raise(SIGKILL);
  });
  Result<void> r;
  if (mode == "encrypt") {
    r = crypto::encrypt_plaintext_database(file, next);
  } else if (mode == "rekey") {
    r = crypto::rekey_database(file, current, next);
  } else if (mode == "decrypt") {
    r = crypto::rekey_database(file, current, std::nullopt);
  } else {
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
