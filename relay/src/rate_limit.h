// Token buckets keyed by device id, client address or pair token. A refused request learns how
// many whole seconds to wait (the Retry-After value of its 429).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velbrin::relay {

class RateLimiter {
 public:
  // rate_per_second <= 0 turns the limiter off.
  RateLimiter(double rate_per_second, double burst) : rate_(rate_per_second), burst_(burst) {}
  // None when the request may pass; else the seconds until a token is there (at least 1).
  std::optional<std::int64_t> take(const std::string& key);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  double rate_;
  double burst_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace velbrin::relay
