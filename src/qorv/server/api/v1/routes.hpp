// Version 1 of the HTTP API: the route table under "/api/v1" and its six
// handlers. `handle` turns one request record into one response record,
// running the guards in their fixed order (key, rate limit, file id,
// parameter validation, handler); it never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qorv/server/api/v1/dependencies.hpp"
#include "qorv/server/api/v1/http_exchange.hpp"
#include "qorv/server/api/v1/models.hpp"
#include "qorv/server/server_settings.hpp"
#include "qorv/server/services/cube_registry.hpp"

namespace qorv::server::api::v1 {

inline constexpr std::string_view kPrefix = "/api/v1";

struct RouterOptions {
  // Where failures that the caller only sees as a generic 500 are told.
  std::function<void(const std::string&)> log_error;
  RateLimiter::Clock clock = RateLimiter::steady_seconds;
};

class Router {
 public:
  Router(const ServerSettings& settings, services::CubeRegistry& registry, RouterOptions options = {});

  Response handle(const Request& request) noexcept;
  // Whether `request` is the health check, which asks nothing of a
  // container: the listener answers it at once, never behind loads and
  // decodes that hold every worker.
  static bool answered_at_once(const Request& request);

  // The handlers, once the guards have passed.
  HealthResponse health_check() const;
  LoadFileResponse load_file(const LoadFileRequest& request);
  void unload_file(const std::string& file_id);
  PixelSeriesResponse get_pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                                       const std::optional<std::string>& bands, bool apply_mask);
  BandsResponse get_bands(const std::string& file_id) const;
  TimestampsResponse get_timestamps(const std::string& file_id) const;

  Dependencies& dependencies() { return dependencies_; }

 private:
  Response dispatch(const Request& request);
  void log_error(const std::string& text) const;

  const ServerSettings& settings_;
  services::CubeRegistry& registry_;
  RouterOptions options_;
  Dependencies dependencies_;
};

// The band list of the pixel-series route: comma-separated integers, each
// trimmed; 400 on a piece that is not an integer, then on the first index
// outside [0, n_bands).
std::vector<std::int64_t> parse_band_indices(const std::string& bands, std::int64_t n_bands);

}  // namespace qorv::server::api::v1
