// Reads one page's stored document out of lodrane.db the way the program opens it: with the key
// this device remembers (the key file under $LOCALAPPDATA or $XDG_STATE_HOME), through the
// project's SQLCipher build. Prints {"encrypted": bool, "content_json": text-or-null}; exits 1
// when the file cannot be opened or the page is missing.
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/key_store.h"
#include "crypto/keyed_open.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE PAGE_ID\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const bool encrypted = velbrin::crypto::looks_encrypted(file);
  const auto key = velbrin::crypto::load_database_key(file);
  if (encrypted && !key) {
    std::fprintf(stderr, "open failed: no remembered key\n");
    return 1;
  }
  auto conn = encrypted ? velbrin::crypto::open_keyed(file, *key) : velbrin::crypto::open_plain(file);
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().message.c_str());
    return 1;
  }
  auto text = conn->query_row("SELECT content_json FROM pages WHERE id = ?1", {std::string(argv[2])},
                              [](const velbrin::db::Row& r) { return r.opt_text(0); });
  if (!text) {
    std::fprintf(stderr, "read failed: %s\n", text.error().message.c_str());
    return 1;
  }
  nlohmann::json out{{"encrypted", encrypted}, {"content_json", nullptr}};
  if (*text) out["content_json"] = **text;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
