/*
 * Admits or refuses a request by refilling its key's bucket for the time passed and then spending
 * one token; a refusal spends nothing. The mutex guards the shared map from the sweep to the
 * answer.
 */
#include "relay/src/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace velbrin::relay {

std::optional<std::int64_t> RateLimiter::take(const std::string& key) {
  if (rate_ <= 0) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (buckets_.size() > 100000) {
    // Full buckets carry no information; dropping them bounds memory under address churn.
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + std::chrono::duration<double>(now - kv.second.at).count() * rate_ >= burst_;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(burst_, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate_);
    b.at = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return std::nullopt;
  }
  // At rate 0.5 with 0.25 tokens left, 0.75 / 0.5 = 1.5 rounds up to 2.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1.0 - b.tokens) / rate_)));
}

}  // namespace velbrin::relay
