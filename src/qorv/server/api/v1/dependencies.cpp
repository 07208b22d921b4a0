#include "qorv/server/api/v1/dependencies.hpp"

#include <vector>

#include <fmt/format.h>

#include "qorv/server/trusted_proxies.hpp"

namespace qorv::server::api::v1 {

namespace {

std::string strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

HttpError too_many(const LimitRecord& r) {
  return HttpError(429, fmt::format("Rate limit exceeded. Retry after {} seconds.", r.retry_after),
                   {{"X-RateLimit-Limit", std::to_string(r.limit)},
                    {"X-RateLimit-Remaining", std::to_string(r.remaining)},
                    {"Retry-After", std::to_string(r.retry_after)}});
}

}  // namespace

bool constant_time_equal(const std::string& a, const std::string& b) {
  // Walks the whole of `b` (a configured key) whatever `a` holds, so the
  // time taken tells nothing about a matching prefix.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

Dependencies::Dependencies(const ServerSettings& settings, const services::CubeRegistry& registry,
                           RateLimiter::Clock clock)
    : settings_(settings),
      registry_(registry),
      rate_limiter_(settings.rate_limit.limit, settings.rate_limit.window_seconds, clock),
      auth_failures_(settings.rate_limit.auth_failure_limit, settings.rate_limit.window_seconds, clock),
      keyless_(settings.rate_limit.limit, settings.rate_limit.window_seconds, clock) {}

std::string Dependencies::verify_api_key(const std::optional<std::string>& api_key) const {
  if (settings_.api_keys.empty()) return kDevelopmentIdentity;
  if (!api_key) throw HttpError(401, "Missing API key. Provide X-API-Key header.");
  bool found = false;
  for (const auto& key : settings_.api_keys) found = constant_time_equal(*api_key, key) || found;
  if (!found) throw HttpError(403, "Invalid API key.");
  return *api_key;
}

std::string Dependencies::get_client_ip(const Request& request) const {
  if (request.peer_address.empty()) return "unknown";
  // A client is counted by its address, however it is spelt and whatever
  // port it came from: every port of one address shares one bucket.
  const std::string peer = hop_address(request.peer_address).value_or(request.peer_address);
  // Forwarding headers are anyone's to write; only a proxy we run may speak
  // for the client.
  if (!settings_.is_trusted_proxy(peer)) return peer;
  const auto real_text = request.header("X-Real-IP");
  const bool has_real = real_text && !strip(*real_text).empty();
  // A forwarded text that names no address tells no client: the request
  // counts as the proxy's own.
  const std::optional<std::string> real = has_real ? hop_address(strip(*real_text)) : std::nullopt;
  if (const auto fwd = request.header("X-Forwarded-For")) {
    // Every line of the field, joined in order (a proxy may add a line of
    // its own rather than extend the client's). Proxies append the address
    // they saw: the last hop not of our own proxies is the client; earlier
    // items are the client's to invent.
    std::vector<std::optional<std::string>> hops;
    std::size_t begin = 0;
    while (true) {
      const auto comma = fwd->find(',', begin);
      const std::string hop = strip(fwd->substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
      if (!hop.empty()) hops.push_back(hop_address(hop));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
    if (!hops.empty()) {
      const auto trusted = [&](const std::optional<std::string>& a) { return a && settings_.is_trusted_proxy(*a); };
      std::size_t i = hops.size() - 1;
      while (i > 0 && trusted(hops[i])) --i;
      // A proxy that sets only X-Real-IP hands on the client's own
      // X-Forwarded-For, and one that only appends to X-Forwarded-For the
      // client's own X-Real-IP. Where the two name different clients one
      // of them is invented and nothing tells which: the request is
      // counted as the proxy's own, so no invented address buys a bucket.
      // An X-Real-IP naming one of our proxies tells nothing against the
      // walk; a walk that meets only our proxies (an outer one set
      // X-Real-IP, an inner one appended the outer's address) tells
      // nothing against X-Real-IP.
      if (has_real && !trusted(real)) {
        if (trusted(hops[i])) return real.value_or(peer);
        if (!real || !hops[i] || *real != *hops[i]) return peer;
      }
      return hops[i].value_or(peer);
    }
  }
  if (has_real) return real.value_or(peer);
  return peer;
}

std::string Dependencies::rate_limit_dependency(const Request& request) {
  std::string identity;
  if (settings_.api_keys.empty()) {
    identity = verify_api_key(request.header("X-API-Key"));
  } else {
    // Key guessing is held to its own limit per address: past it, a wrong
    // or missing key is answered 429 instead of 401/403. A valid key is
    // never refused by it, so one guesser cannot lock out the other users
    // behind the same address.
    try {
      identity = verify_api_key(request.header("X-API-Key"));
    } catch (const HttpError&) {
      const std::string address = get_client_ip(request);
      if (const auto [ok, record] = auth_failures_.is_allowed("auth-failure", address); !ok) throw too_many(record);
      throw;
    }
  }
  if (!settings_.rate_limit.enabled) return identity;
  const auto [admitted, record] = rate_limiter_.is_allowed(identity, get_client_ip(request));
  if (!admitted) throw too_many(record);
  return identity;
}

void Dependencies::rate_limit_keyless(const Request& request) {
  if (!settings_.rate_limit.enabled) return;
  const auto [admitted, record] = keyless_.is_allowed("keyless", get_client_ip(request));
  if (!admitted) throw too_many(record);
}

std::string Dependencies::get_file_id_or_404(const std::string& file_id) const {
  if (!registry_.is_loaded(file_id)) {
    throw HttpError(404, "No loaded file found with ID: " + file_id + ". Load the file first using POST /api/v1/load.");
  }
  return file_id;
}

std::pair<std::int64_t, std::int64_t> Dependencies::validate_pixel_coords(const std::string& file_id,
                                                                          std::int64_t row, std::int64_t col) const {
  const auto meta = registry_.get_metadata(file_id);
  const std::int64_t height = meta->at("height").get<std::int64_t>();
  const std::int64_t width = meta->at("width").get<std::int64_t>();
  std::string complaints;
  if (row < 0 || row >= height) complaints += fmt::format("row={} is outside bounds [0, {}]", row, height - 1);
  if (col < 0 || col >= width) {
    if (!complaints.empty()) complaints += "; ";
    complaints += fmt::format("col={} is outside bounds [0, {}]", col, width - 1);
  }
  if (!complaints.empty()) {
    throw HttpError(400, fmt::format("Invalid coordinates: {}. Dataset dimensions: height={}, width={}", complaints,
                                     height, width));
  }
  return {row, col};
}

}  // namespace qorv::server::api::v1
