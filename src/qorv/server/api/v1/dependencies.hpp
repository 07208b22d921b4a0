// The request guards of the API: the key check (identity of the caller), the
// client address, the rate limit, the file-id check and the pixel check.
// Each refuses with an HttpError; none keeps state but the limiters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qorv/server/api/v1/http_exchange.hpp"
#include "qorv/server/api/v1/rate_limiter.hpp"
#include "qorv/server/server_settings.hpp"
#include "qorv/server/services/cube_registry.hpp"

namespace qorv::server::api::v1 {

// The identity of every caller when no key is configured (development mode).
inline constexpr const char* kDevelopmentIdentity = "foe-asj";

// Equality of two texts in time that depends only on the lengths, not on
// where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

class Dependencies {
 public:
  Dependencies(const ServerSettings& settings, const services::CubeRegistry& registry,
               RateLimiter::Clock clock = RateLimiter::steady_seconds);

  // The caller identity: the key as presented, or kDevelopmentIdentity with
  // no keys configured. 401 without a key, 403 with an unknown one.
  std::string verify_api_key(const std::optional<std::string>& api_key) const;
  // The calling host. From a trusted proxy: the last X-Forwarded-For hop
  // (all its lines, in order) not of our own proxies, or X-Real-IP where
  // no X-Forwarded-For hop names anything but our proxies, or the proxy
  // itself where the two name different clients. From any other peer the
  // peer address; "unknown" when that is not known.
  std::string get_client_ip(const Request& request) const;
  // The route guard: key check, then the rate limit. Failed key checks are
  // counted per address; past their own limit they are answered 429, but a
  // valid key always passes this step. Returns the identity.
  std::string rate_limit_dependency(const Request& request);
  // The guard of the routes that ask for no key but the health check (the
  // published description): the same limit and window per client address,
  // counted apart from the keyed routes' buckets. 429 past it.
  void rate_limit_keyless(const Request& request);
  // 404 unless the registry holds the id.
  std::string get_file_id_or_404(const std::string& file_id) const;
  // 400 when the pixel lies outside the raster.
  std::pair<std::int64_t, std::int64_t> validate_pixel_coords(const std::string& file_id, std::int64_t row,
                                                              std::int64_t col) const;

  RateLimiter& rate_limiter() { return rate_limiter_; }
  RateLimiter& auth_failures() { return auth_failures_; }
  RateLimiter& keyless_limiter() { return keyless_; }

 private:
  const ServerSettings& settings_;
  const services::CubeRegistry& registry_;
  RateLimiter rate_limiter_;
  RateLimiter auth_failures_;
  RateLimiter keyless_;
};

}  // namespace qorv::server::api::v1
