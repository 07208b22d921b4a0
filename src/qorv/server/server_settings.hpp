// The server's settings: API keys, rate limits, data folders, trusted
// proxies, the cap on loaded files and the listener's bounds (threads,
// connections, deadlines, header sizes), read from a YAML file with
// QORV_SERVER_* environment overrides, and the load-path rule that keeps
// loads inside the data folders. Read-only once the server runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qorv/core/errors.hpp"

namespace qorv::server {

// A load path outside the data folders (answered 403).
class PermissionError : public core::OSError {
 public:
  using core::OSError::OSError;
  const char* kind() const noexcept override { return "PermissionError"; }
};

// A load path that cannot name a container (answered 400).
class InvalidPathError : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

struct RateLimitSettings {
  bool enabled = true;
  std::int64_t limit = 60;            // requests per window and caller
  std::int64_t window_seconds = 60;
  std::int64_t auth_failure_limit = 10;  // failed key checks per window and address
};

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::vector<std::string> api_keys;
  std::vector<std::filesystem::path> data_roots;
  RateLimitSettings rate_limit;
  std::vector<std::string> trusted_proxies;
  std::int64_t max_loaded = 16;
  // Without keys every caller is let in; only allowed when asked for.
  bool development = false;
  std::int64_t max_body_bytes = 64 * 1024;
  std::int64_t max_query_bytes = 4096;
  // Threads that run the routes (decoding); 0 means one per hardware thread.
  int workers = 0;
  // Threads that only accept, read and write sockets.
  int io_threads = 2;
  // Open connections in all and per client address. Beyond the cap per
  // address a new connection is refused at once; at the total cap it
  // displaces the connection that has waited longest for a whole request
  // (head, and the body it promised), and is refused only when every
  // connection is working on a request received in full.
  std::int64_t max_connections = 1024;
  std::int64_t max_connections_per_client = 256;
  // A request head must be complete this long after its first byte (and a
  // new connection must start one within it).
  double header_timeout_seconds = 5;
  // An idle keep-alive connection is closed after this long.
  double keep_alive_timeout_seconds = 30;
  // A request body must be complete this long after its head.
  double body_timeout_seconds = 15;
  // On SIGINT/SIGTERM, requests in flight get this long to finish.
  double shutdown_grace_seconds = 10;
  // Bounds of one request head (start line and fields), answered 431.
  std::int64_t max_header_bytes = 16 * 1024;
  std::int64_t max_header_count = 100;

  // The YAML settings file; unknown keys and ill-typed values are errors
  // (ValueError naming the key).
  static ServerSettings from_yaml_file(const std::filesystem::path& path);
  static ServerSettings from_yaml_text(const std::string& text);
  // QORV_SERVER_HOST, _PORT, _API_KEYS (comma-separated), _DATA_ROOTS
  // (":"-separated), _RATE_LIMIT_ENABLED, _RATE_LIMIT_LIMIT,
  // _RATE_LIMIT_WINDOW_SECONDS, _AUTH_FAILURE_LIMIT, _TRUSTED_PROXIES
  // (comma-separated), _MAX_LOADED, _WORKERS, _MAX_CONNECTIONS,
  // _MAX_CONNECTIONS_PER_CLIENT.
  void apply_environment();
  // Checks the whole and resolves the data folders; ValueError on the first
  // setting that cannot work (no keys outside development, no data folder,
  // limits below 1, a port out of range). Resolves `workers` 0 to the
  // hardware threads.
  void validate();

  bool is_trusted_proxy(const std::string& address) const;
  // The container a requested load path names: the path resolved against
  // the data folders, every link followed (dangling ones too), which must
  // lie under a folder and end in ".qorv"; load exactly the path returned.
  // PermissionError for a path or link leading outside every folder,
  // InvalidPathError for paths that cannot name a container. Says nothing
  // about files outside.
  std::filesystem::path validate_file_path(const std::string& path) const;
  // The place a load really opened (links the open met followed) must lie
  // under a data folder as well: PermissionError, with the same message as
  // validate_file_path, where it does not.
  void check_opened_path(const std::filesystem::path& opened) const;
};

}  // namespace qorv::server
