/*
 * Checks requests against the shared store and the two rate limiters, and carries changes made
 * elsewhere to this process's live streams. A signed request is parsed from its headers and
 * verified by check_signed; a failure other than 429 is then charged to the peer address. The
 * constructor hooks remote_change to the store's change callback, and the destructor unhooks it
 * while the hub still exists.
 */
#include "relay/src/context.h"

#include "relay/src/forms.h"
#include "relay/src/http_io.h"

namespace velbrin::relay {

// The limiters read from opt rather than o, which has been moved from by then. That holds because
// opt is declared before them in the class, and members are initialised in declaration order.
Context::Context(Options o, std::unique_ptr<Store> s)
    : opt(std::move(o)),
      store(std::move(s)),
      signed_limit(opt.signed_rate, opt.signed_burst),
      unsigned_limit(opt.unsigned_rate, opt.unsigned_burst) {
  store->on_changes([this](const std::optional<std::string>& user_id) { remote_change(user_id); });
}

// The store's calls end before the hub they reach goes away.
Context::~Context() { store->on_changes(nullptr); }

void Context::remote_change(const std::optional<std::string>& user_id) {
  std::vector<std::string> accounts;
  if (user_id) {
    accounts.push_back(*user_id);
  } else {
    accounts = hub.accounts();
  }
  for (const auto& uid : accounts) {
    // An account with no stream here costs no store read.
    if (!hub.has_streams(uid)) continue;
    auto state = store->account_state(uid);
    if (!state) continue;  // the database is away: the wake-up after it returns covers this account
    // Two levels of emptiness: a failed read was skipped above, while a successful read that holds
    // nothing means the account is gone.
    if (!*state) {
      hub.publish(uid, "closed", "account_deleted");
      continue;
    }
    // Revoked devices are closed before the op goes out to the account. With last_seq 42 the op's
    // data is {"user_seq":42}.
    for (const auto& d : (*state)->revoked_devices) hub.close_device(uid, d, "device_revoked");
    hub.publish(uid, "op", "{\"user_seq\":" + std::to_string((*state)->last_seq) + "}");
  }
}

Outcome<DeviceRow> Context::signed_device(const httplib::Request& req, const std::optional<std::string>& user_id) {
  return authenticate(req, signed_by_headers(req, opt.prefix), user_id);
}

Outcome<DeviceRow> Context::signed_device(const httplib::Request& req, const std::optional<std::string>& user_id,
                                          const std::string& body_sha256) {
  auto read = signed_by_headers(req, opt.prefix);
  // A failed read is handed on unchanged, so authenticate still counts it against the peer
  // address.
  if (read) read->body_sha256 = body_sha256;
  return authenticate(req, read, user_id);
}

Outcome<DeviceRow> Context::authenticate(const httplib::Request& req, const Outcome<SignedRequest>& read,
                                         const std::optional<std::string>& user_id) {
  Outcome<DeviceRow> dev = read ? check_signed(*store, &signed_limit, user_id, *read, now_ms())
                                : Outcome<DeviceRow>(std::unexpected(read.error()));
  // A 429 from check_signed is returned as it stands, without spending the peer's budget too. For
  // other failures the peer pays, and once its budget is empty the 429 with its wait replaces the
  // original refusal.
  if (!dev && dev.error().status != 429)
    if (auto wait = unsigned_limit.take("ip:" + req.remote_addr))
      return std::unexpected(Refusal{429, "rate_limited", "too many requests", wait});
  return dev;
}

Outcome<void> Context::precheck_headers(const httplib::Request& req, const std::optional<std::string>& user_id) {
  auto read = signed_by_headers(req, opt.prefix);
  // No limiter is passed, so this early check never spends the device's budget.
  Outcome<DeviceRow> dev = read ? check_signed_head(*store, user_id, read->values, now_ms())
                                : Outcome<DeviceRow>(std::unexpected(read.error()));
  if (dev) return {};
  if (auto wait = unsigned_limit.take("ip:" + req.remote_addr))
    return std::unexpected(Refusal{429, "rate_limited", "too many requests", wait});
  return std::unexpected(dev.error());
}

std::optional<std::int64_t> Context::take_unsigned(const httplib::Request& req) {
  auto wait = unsigned_limit.take("ip:" + req.remote_addr);
  // The token's budget is touched only when the address still had room. The "ip:" and "t:"
  // prefixes keep the two kinds of key apart in the one limiter.
  if (!wait && req.has_param("pair_token")) wait = unsigned_limit.take("t:" + req.get_param_value("pair_token"));
  return wait;
}

Outcome<UserRow> Context::user_of(const std::string& user_id) {
  TRY(u, store->find_user(user_id));
  if (!u) return refuse(404, "not_found", "unknown user");
  return std::move(*u);
}

Outcome<void> Context::check_quota(const std::string& user_id, std::int64_t adding) {
  if (!opt.quota_cap) return {};
  TRY(used, store->used_bytes(user_id));
  // Reaching the cap exactly is allowed: with a cap of 1000 and 900 used, adding 100 passes and
  // adding 101 is refused.
  if (used + adding > *opt.quota_cap) return refuse(413, "quota_exceeded", "storage quota exceeded");
  return {};
}

}  // namespace velbrin::relay
