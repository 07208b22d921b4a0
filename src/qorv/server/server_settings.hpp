// The server's settings: API keys, rate limits, data folders, trusted
// proxies, the cap on loaded files and the listener's bounds (threads,
// connections, deadlines, header sizes), read from a YAML file with
// QORV_SERVER_* environment overrides, and the load-path rule that keeps
// loads inside the data folders. Read-only once the server runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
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

// The room a request head keeps beside the key's own field line, for the
// request line and the other fields a client and its proxies send.
inline constexpr std::int64_t kHeadRoomBesideKey = 512;
// The longest key a request head of `max_header_bytes` carries with that
// room beside it; validate() refuses a longer one.
std::int64_t longest_sendable_key(std::int64_t max_header_bytes);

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
  // The name each setting was last given by, where it is not its file key
  // ("QORV_SERVER_HOST", "--port"): validate()'s refusals name it so.
  std::map<std::string, std::string> given_as;
  std::string name_of(const std::string& key) const;
  // The settings file read (empty for none) and the settings it gave: a
  // refusal of one of them that no variable or option overrode is led by
  // the file, at every check, also those validate() makes.
  std::filesystem::path settings_file;
  std::set<std::string> file_keys;

  // Every setting is read and checked by one rule per kind, from the file
  // and from its variable alike, and the refusal (ValueError) names the
  // setting by the name its source gave it ("rate_limit.window_seconds",
  // "QORV_SERVER_RATE_LIMIT_WINDOW_SECONDS") and the value: a text, or an
  // item of a list, that is null, empty or blank; an integer outside its
  // range, judged at the width it was written in before it is narrowed; a
  // number of seconds not above 0 or beyond a day; an api_keys item no
  // client can send (a control byte, blanks around it, longer than
  // longest_sendable_key(max_header_bytes)); a trusted_proxies
  // item that is neither an address nor a network; a key the file gives
  // twice, also by two spellings (nested and dotted); a file of more than
  // one document; a host that resolves to nothing. A variable's "null",
  // "~", "" or '' is no value, as the file's is. A settings file that
  // cannot be read, in the open or any read, is refused naming the file
  // and the system's reason (OSError).
  //
  // The YAML settings file; unknown keys and ill-typed values are errors,
  // led by the file.
  static ServerSettings from_yaml_file(const std::filesystem::path& path);
  static ServerSettings from_yaml_text(const std::string& text);
  // One QORV_SERVER_* variable per setting (variable_names(); lists cut at
  // "," and data_roots at ":"), each overriding the file's value. A
  // variable of that prefix that names no setting is refused.
  void apply_environment();
  // A program's own option for a single-valued setting (`key` "port", given
  // as "--port"), read as text by the same rule as the file and the
  // variable; its refusal names the option.
  void apply_option(const std::string& key, const std::string& option, const std::string& text);
  static std::vector<std::string> variable_names();
  // Checks the whole and resolves the data folders; ValueError on the first
  // setting that cannot work (a value out of its kind's rule, however it
  // was set; no keys outside development; no data folder). Resolves
  // `workers` 0 to the hardware threads.
  void validate();

  // Whether `address` lies in a trusted_proxies entry, matched as an
  // address (trusted_proxies.hpp); entries validate() refuses match nothing.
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
