// Pairing a new device into the sync account, on both sides of the exchange.
//
// Enrolled device:                                  Joining device:
//   start = pair_existing_start(db, 300)
//     (code {"relay","uid","tok","sec"} on screen)   join = pair_new_join(code, sessions)
//   sas = pair_existing_fetch_sas(db, tok, 40)         (join->sas on screen)
//   pair_existing_confirm(db, tok, sas->pub, label)  done = pair_new_complete(code, 120, sessions, db, engine, slot)
//
// The pair secret in the code never reaches the relay: the joining device proves with it that the
// ephemeral key it uploads is its own, and the enrolled device seals the account keys only to a
// key whose proof verified. The secret stays in this process (PairSecrets) until the session
// expires. Nothing here logs a token, a key or a secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/wire/pairing.h"

namespace velbrin::sync::pairing_commands {

// Blocks the calling thread for the given milliseconds; the polls wait only through it.
using WaitFn = std::function<void(std::uint32_t ms)>;
// Sleeps for real.
[[nodiscard]] WaitFn sleeping_wait();

inline constexpr std::uint32_t kBundleAttempts = 40;
inline constexpr std::uint32_t kStatusAttempts = 120;
inline constexpr std::uint32_t kEphemeralAttempts = 40;
inline constexpr std::uint32_t kWaitMs = 1500;
inline constexpr std::uint32_t kRateLimitedWaitMs = 3000;

// The wait after a failed attempt with this text: 3000 ms for "429" or "rate_limited", else 1500.
[[nodiscard]] std::uint32_t wait_after(std::string_view error_text);

// The joining device's pairings in progress (managed state `sessions`): pair token -> ephemeral
// X25519 secret. Replaced and taken-out secrets are wiped when they go.
class PairingSessions {
 public:
  Result<void> put(const std::string& token, const primitives::Key32& secret);
  Result<std::optional<primitives::Key32>> take(const std::string& token);
  // Tests: marks the lock poisoned.
  void poison_for_tests() { poisoned_ = true; }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::map<std::string, primitives::Key32> entries_;
};

// The enrolled device's pair secrets, process-wide, by pair token, each kept until its session's
// expiry (the relay's expires_at, ms since the Unix epoch), and the ephemeral key whose proof
// verified under it.
class PairSecrets {
 public:
  static PairSecrets& instance();
  void put(const std::string& token, const primitives::Key32& secret, std::int64_t expires_at_ms);
  [[nodiscard]] std::optional<primitives::Key32> secret(const std::string& token);
  void mark_verified(const std::string& token, const std::string& ephemeral_pub_b64);
  [[nodiscard]] bool is_verified(const std::string& token, const std::string& ephemeral_pub_b64);
  // Tests: the number of entries held.
  std::size_t size();

 private:
  struct Entry {
    primitives::Key32 secret;
    std::int64_t expires_at_ms = 0;
    std::optional<std::string> verified_pub;
  };
  void drop_expired();
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// ---- Results ----
struct PairJoinResult {
  std::string sas, user_id, relay_url;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};
struct EnrollResult {
  std::string user_id, device_id;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};
struct PairStartResult {
  std::string qr_payload, pair_token;
  std::int64_t expires_at = 0;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};
struct PairExistingSas {
  std::string sas, ephemeral_pub_b64;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// ---- Joining device ----
[[nodiscard]] Result<PairJoinResult> pair_new_join(std::string_view qr_payload, PairingSessions& sessions);

[[nodiscard]] Result<wire::PairStatusResponse> poll_pair_status(std::string_view relay_url, std::string_view user_id,
                                                                std::string_view pair_token, std::uint32_t attempts,
                                                                const WaitFn& wait);

[[nodiscard]] Result<EnrollResult> pair_new_complete(std::string_view qr_payload,
                                                     std::optional<std::uint32_t> poll_attempts,
                                                     PairingSessions& sessions,
                                                     const std::shared_ptr<db::DbHandle>& db,
                                                     const op_log::SharedEngine& engine, config::WorkerSlot& slot,
                                                     const WaitFn& wait = sleeping_wait());

// ---- Enrolled device ----
[[nodiscard]] Result<PairStartResult> pair_existing_start(db::DbHandle& db, std::uint32_t ttl_seconds);
[[nodiscard]] Result<PairExistingSas> pair_existing_fetch_sas(db::DbHandle& db, std::string_view pair_token,
                                                              std::optional<std::uint32_t> attempts,
                                                              const WaitFn& wait = sleeping_wait());
[[nodiscard]] Result<void> pair_existing_confirm(db::DbHandle& db, std::string_view pair_token,
                                                 std::string_view ephemeral_pub_b64,
                                                 std::string_view new_device_label);

}  // namespace velbrin::sync::pairing_commands
