// What every endpoint of the relay shares: the options, the store, the live hub and the rate
// limiters, with the checks several endpoint groups make. Changes other relay processes make on a
// shared database reach this process's live streams through remote_change.
//
//   TRY(dev, ctx.signed_device(req, uid));   // the verified device of a signed request
//   TRY(user, ctx.user_of(uid));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "relay/src/auth.h"
#include "relay/src/live_hub.h"
#include "relay/src/rate_limit.h"
#include "relay/src/server.h"
#include "relay/src/store.h"

namespace velbrin::relay {

struct Context {
  Context(Options o, std::unique_ptr<Store> s);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A request signed in its headers: the device that signed it, after the whole check of auth.h.
  [[nodiscard]] Outcome<DeviceRow> signed_device(const httplib::Request& req,
                                                 const std::optional<std::string>& user_id);
  // The same for a body that was not held: the signature is checked against its SHA-256.
  [[nodiscard]] Outcome<DeviceRow> signed_device(const httplib::Request& req, const std::optional<std::string>& user_id,
                                                 const std::string& body_sha256);
  // The check of a request whose signed values were read (from headers or a query). The device's
  // budget is spent only once its signature holds; a request that proves no device is counted
  // against its peer address, as an unsigned one is.
  [[nodiscard]] Outcome<DeviceRow> authenticate(const httplib::Request& req, const Outcome<SignedRequest>& read,
                                                const std::optional<std::string>& user_id);
  // The checks of signed_device that need no body, run on the head of a request before its body
  // is read; a refusal is counted against the peer address as authenticate counts it.
  [[nodiscard]] Outcome<void> precheck_headers(const httplib::Request& req, const std::optional<std::string>& user_id);
  // The unsigned budget: per peer address, then per pair token when the query names one.
  [[nodiscard]] std::optional<std::int64_t> take_unsigned(const httplib::Request& req);

  [[nodiscard]] Outcome<UserRow> user_of(const std::string& user_id);
  // 413 `quota_exceeded` when adding bytes would pass the account's cap.
  [[nodiscard]] Outcome<void> check_quota(const std::string& user_id, std::int64_t adding);

  // Another process changed the account (or, with none, changes may have been missed): the
  // account's streams here learn it as they would from this process. A deleted account's streams
  // get `closed` "account_deleted", a revoked device's `closed` "device_revoked", the others an
  // `op` with the account's latest user_seq (clients pull on any `op`).
  void remote_change(const std::optional<std::string>& user_id);

  Options opt;
  std::unique_ptr<Store> store;
  LiveHub hub;
  RateLimiter signed_limit;
  RateLimiter unsigned_limit;
  std::atomic<bool> stopping{false};
};

}  // namespace velbrin::relay
