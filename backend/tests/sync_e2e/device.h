// One device of a test account: its own database file in its own folder, the account's user keys
// from a shared phrase, its own device keys, enrolled at a real relay (the first device opens the
// account, the others join with the phrase), with sync enabled and the save debounce at 0.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/launch_open.h"
#include "db/handle.h"
#include "error/error.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/wire/enroll.h"
#include "time/time.h"

namespace velbrin::sync_e2e {

namespace keys = sync::keys;

inline sync::primitives::Mnemonic test_mnemonic(std::uint8_t seed) {
  std::uint8_t e[32];
  for (int i = 0; i < 32; ++i) e[i] = static_cast<std::uint8_t>(seed * 13 + i);
  return *sync::primitives::Mnemonic::from_entropy(e);
}

struct Enrolled {
  db::SharedHandle db;
  keys::UserKeys user;
  keys::DeviceKeys device;
  std::string user_id;
};

// Opens <dir>/lodrane.db; when it holds no device keys yet, enrols a new device (init opens the
// account) and stores keys and configuration.
inline Result<Enrolled> open_device(const std::filesystem::path& dir, const std::string& relay, std::uint8_t seed,
                                    bool init, const std::string& label) {
  std::filesystem::create_directories(dir);
  auto db = crypto::open_database(dir, std::nullopt);
  if (!db) return fail(db.error());
  auto g = (*db)->lock();
  if (!g) return fail(g.error());
  auto& conn = g->conn();
  auto have = keys::load_device_keys(conn);
  if (!have) return fail(have.error());
  if (!*have) {
    auto m = test_mnemonic(seed);
    if (auto r = keys::store_user_keys_from_phrase(conn, m); !r) return fail(r.error());
    auto user = keys::load_user_keys(conn);
    if (!user || !*user) return fail("user keys not stored");
    auto device = keys::generate_device_identity();
    auto r = init ? sync::wire::enroll::init_account(relay, **user, device, label)
                  : sync::wire::enroll::recover(relay, **user, device, label);
    if (!r) return fail("enrol: " + sync::wire::enroll::display_enroll_error(r.error()));
    if (auto s = keys::store_device_keys(conn, device); !s) return fail(s.error());
    if (auto s = sync::config::set_relay_url(conn, relay); !s) return fail(s.error());
    if (auto s = sync::config::set_enrollment(conn, r->user_id, r->device_id, time::now_ms()); !s)
      return fail(s.error());
    if (auto s = conn.execute("UPDATE sync_state SET enabled = 1 WHERE id = 1"); !s) return fail(s.error());
    if (auto s = conn.execute(
            "INSERT OR REPLACE INTO settings (key, value, applied_hlc_ts) VALUES ('sync_save_debounce_ms', '0', 0)");
        !s)
      return fail(s.error());
  }
  auto user = keys::load_user_keys(conn);
  auto device = keys::load_device_keys(conn);
  auto cfg = sync::config::load(conn);
  if (!user || !*user || !device || !*device || !cfg || !cfg->user_id) return fail("device not configured");
  return Enrolled{*db, **user, **device, *cfg->user_id};
}

// The device, or the test program ends with the reason (a fixture cannot go on without it).
inline Enrolled must(Result<Enrolled> r) {
  if (!r) {
    std::fprintf(stderr, "device set-up failed: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace velbrin::sync_e2e
