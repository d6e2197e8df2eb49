/*
 * Keeps the device's sync state in SQL through a connection the caller supplies, checks relay URLs
 * and sorts error texts into kinds. The state is one row, id 1: load creates it when absent, and
 * the functions that update it call ensure_row first, because an UPDATE matching no row succeeds
 * without storing anything. The first failing statement ends a function and its error is returned.
 * Key bytes go through store_key_row and load_key_row, which wipe the plain blob they hold on the
 * way.
 */
#include "sync/config/sync_config.h"

#include <algorithm>
#include <cctype>

#include "time/time.h"

namespace velbrin::sync::config {
namespace {

constexpr std::string_view kEnsureRow =
    "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)";

// OR IGNORE leaves an existing row 1 as it is, so this can run before every update without
// resetting the sequence number or the enabled flag.
Result<void> ensure_row(const db::Connection& conn) {
  if (auto r = conn.execute(kEnsureRow); !r) return fail(r.error());
  return ok();
}

// The cast matters: std::isspace is undefined for negative values other than EOF, which a plain
// char can hold for non-ASCII bytes.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The result is a view into the caller's text, so it lives no longer than that text; a text of
// white space alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The authority of a plain http URL names one of the loopback hosts, with at most a port after it.
bool loopback_authority(std::string_view authority) {
  if (contains(authority, "@")) return false;
  std::string_view host;
  std::string_view after;
  // A bracketed IPv6 host has colons of its own, so it is split at "]" instead of the first ":".
  // "[::1]:99" gives host "[::1]" and after ":99".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    after = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    // With no colon, substr up to npos takes the whole authority as the host.
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!after.empty()) {
    // Catches text glued to the bracket: "[::1]x" leaves "x", which is no port.
    if (after.front() != ':') return false;
    after.remove_prefix(1);
    if (!std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  // Whole-string comparison, so "localhostx" and "localhost.evil.example" fail, as does an empty
  // host. Case counts too.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

// Column numbers below follow the order of the SELECT list, so the two must change together.
Result<SyncConfig> load(const db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT relay_url, user_id, device_id, enrolled_at_ms, last_seen_user_seq, enabled, last_sync_at_ms, "
      "last_error FROM sync_state WHERE id = 1");
  if (!st) return fail(st.error());
  auto has = st->step();
  if (!has) return fail(has.error());
  SyncConfig cfg;
  if (!*has) {
    if (auto r = st->reset(); !r) return fail(r.error());  // finish the read before writing
    // The values match SyncConfig's member defaults, which is why the untouched cfg can be
    // returned without a second read.
    if (auto r = conn.execute("INSERT INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"); !r)
      return fail(r.error());
    return cfg;
  }
  const db::Row& row = st->row();
  auto relay = row.opt_text(0);
  auto uid = row.opt_text(1);
  auto did = row.opt_text(2);
  auto enrolled = row.opt_integer(3);
  auto seq = row.integer(4);
  auto enabled = row.integer(5);
  auto last_sync = row.opt_integer(6);
  auto last_error = row.opt_text(7);
  // All eight reads are checked before one is dereferenced. A null pointer marks a good column,
  // and the first failing column in SELECT order supplies the error.
  for (const Error* e : {relay ? nullptr : &relay.error(), uid ? nullptr : &uid.error(),
                         did ? nullptr : &did.error(), enrolled ? nullptr : &enrolled.error(),
                         seq ? nullptr : &seq.error(), enabled ? nullptr : &enabled.error(),
                         last_sync ? nullptr : &last_sync.error(), last_error ? nullptr : &last_error.error()})
    if (e) return fail(*e);
  cfg.relay_url = *relay;
  cfg.user_id = *uid;
  cfg.device_id = *did;
  cfg.enrolled_at_ms = *enrolled;
  cfg.last_seen_user_seq = *seq;
  // Any nonzero integer counts as enabled, so a stored 2 reads as true.
  cfg.enabled = *enabled != 0;
  cfg.last_sync_at_ms = *last_sync;
  cfg.last_error = *last_error;
  return cfg;
}

Result<void> validate_relay_url(std::string_view url) {
  url = trim(url);
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  if (url.starts_with(https)) {
    if (url.size() == https.size()) return fail(std::string(kUrlNoHost));
    return ok();
  }
  if (url.starts_with(http)) {
    std::string_view rest = url.substr(http.size());
    // The authority ends at the first "/", "?" or "#", or at the end of the text: "localhost?x=1"
    // is checked as "localhost".
    if (!loopback_authority(rest.substr(0, rest.find_first_of("/?#")))) return fail(std::string(kUrlPlainHttp));
    return ok();
  }
  return fail(std::string(kUrlScheme));
}

// Validation comes before ensure_row, so a refused URL writes nothing. The text is trimmed again
// for storage because validate_relay_url trims only its own view.
Result<void> set_relay_url(const db::Connection& conn, std::string_view url) {
  if (auto v = validate_relay_url(url); !v) return v;
  if (auto r = ensure_row(conn); !r) return r;
  if (auto r = conn.execute("UPDATE sync_state SET relay_url = ? WHERE id = 1", {std::string(trim(url))}); !r)
    return fail(r.error());
  return ok();
}

// One UPDATE sets all three columns, so the ids and the time cannot end up half replaced.
Result<void> set_enrollment(const db::Connection& conn, std::string_view user_id, std::string_view device_id,
                            std::int64_t enrolled_at_ms) {
  if (auto r = ensure_row(conn); !r) return r;
  if (auto r = conn.execute("UPDATE sync_state SET user_id = ?, device_id = ?, enrolled_at_ms = ? WHERE id = 1",
                            {std::string(user_id), std::string(device_id), enrolled_at_ms});
      !r)
    return fail(r.error());
  return ok();
}

// Words are sought as substrings of the lower-cased text and the first matching group wins, so the
// order of the tests is part of the result.
std::string_view classify_sync_error(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(lower, w); });
  };
  // Ahead of the 429 test, so "Quota exceeded (429)" is "quota" and not "rate_limit".
  if (any({"quota", "storage"})) return "quota";
  // Longer words that contain these match as well: "separate things" gives "rate_limit".
  if (any({"429", "rate"})) return "rate_limit";
  if (any({"decrypt"})) return "decrypt";
  if (any({"connect", "timeout", "network"})) return "network";
  if (any({"401", "signature", "auth"})) return "auth";
  return "other";
}

Result<void> mark_sync_error(const db::Connection& conn, std::string_view text) {
  // A wall clock set before 1970 would give a negative time; it is stored as 0.
  return mark_sync_error_at(conn, text, std::max<std::int64_t>(0, time::now_ms()));
}

Result<void> mark_sync_error_at(const db::Connection& conn, std::string_view text, std::int64_t at_ms) {
  if (auto r = ensure_row(conn); !r) return r;
  if (auto r = conn.execute("UPDATE sync_state SET last_error = ? WHERE id = 1", {std::string(text)}); !r)
    return fail(r.error());
  if (auto r = conn.execute(
          "INSERT INTO sync_error_history (error_at_ms, error_kind, error_message) VALUES (?, ?, ?)",
          {at_ms, std::string(classify_sync_error(text)), std::string(text)});
      !r)
    return fail(r.error());
  // Keeps the 50 rows with the latest error_at_ms, whatever order they were inserted in, so a row
  // added with an older time than 50 others is removed at once. The literal 50 repeats
  // kErrorHistoryRows.
  if (auto r = conn.execute(
          "DELETE FROM sync_error_history WHERE id NOT IN (SELECT id FROM sync_error_history ORDER BY error_at_ms "
          "DESC LIMIT 50)");
      !r)
    return fail(r.error());
  return ok();
}

Result<void> record_sync_success(const db::Connection& conn, std::int64_t at_ms) {
  if (auto r = ensure_row(conn); !r) return r;
  if (auto r = conn.execute("UPDATE sync_state SET last_sync_at_ms = ?, last_error = NULL WHERE id = 1", {at_ms}); !r)
    return fail(r.error());
  return ok();
}

// The WHERE clause makes the epoch move upward only: with 5 stored, a call with 2 matches no row
// and still returns ok. ?1 is bound once and used twice.
Result<void> raise_current_epoch(const db::Connection& conn, std::int64_t epoch) {
  if (auto r = ensure_row(conn); !r) return r;
  if (auto r = conn.execute("UPDATE sync_state SET current_epoch = ?1 WHERE id = 1 AND current_epoch < ?1", {epoch});
      !r)
    return fail(r.error());
  return ok();
}

// A missing role is an empty optional, not an error, so callers must test both layers.
Result<std::optional<primitives::SecretBytes>> load_key_row(const db::Connection& conn, std::string_view role) {
  auto st = conn.prepare("SELECT key_data FROM sync_keys WHERE role = ?");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({std::string(role)}); !b) return fail(b.error());
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<primitives::SecretBytes>{};
  auto blob = st->row().blob(0);
  if (!blob) return fail(blob.error());
  primitives::SecretBytes out(*blob);
  // The blob read from the row is a second copy of the key, so it is wiped once out holds the
  // bytes.
  primitives::secure_wipe(blob->data(), blob->size());
  return std::optional<primitives::SecretBytes>(std::move(out));
}

Result<void> store_key_row(const db::Connection& conn, std::string_view role, std::span<const std::uint8_t> key,
                           std::int64_t created_at) {
  // Held in a named variable so that the key copy can still be reached, as params[1], after the
  // statement has run.
  db::Params params{std::string(role), db::Blob(key.begin(), key.end()), created_at};
  auto r = conn.execute(
      "INSERT INTO sync_keys (role, key_data, created_at) VALUES (?, ?, ?) "
      "ON CONFLICT(role) DO UPDATE SET key_data = excluded.key_data, created_at = excluded.created_at",
      params);
  auto& copy = std::get<db::Blob>(params[1].v);
  // Done before r is looked at, so the copy is wiped when the statement fails too.
  primitives::secure_wipe(copy.data(), copy.size());
  if (!r) return fail(r.error());
  return ok();
}

std::string epoch_secret_role(std::int64_t epoch) { return "epoch_secret_" + std::to_string(epoch); }

Result<std::optional<primitives::Key32>> load_epoch_secret(const db::Connection& conn, std::int64_t epoch) {
  auto row = load_key_row(conn, epoch_secret_role(epoch));
  if (!row) return fail(row.error());
  // The length test must come first, since the fixed 32-byte span below requires exactly that many
  // bytes.
  if (!*row || (*row)->size() != 32) return std::optional<primitives::Key32>{};
  return std::optional<primitives::Key32>(primitives::Key32(std::span<const std::uint8_t, 32>((*row)->data(), 32)));
}

// Storing an epoch again replaces its key and time through the upsert in store_key_row.
Result<void> store_epoch_secret(const db::Connection& conn, std::int64_t epoch, const primitives::Key32& secret) {
  return store_key_row(conn, epoch_secret_role(epoch), secret.span(), std::max<std::int64_t>(0, time::now_ms()));
}

}  // namespace velbrin::sync::config
