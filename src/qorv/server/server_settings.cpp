#include "qorv/server/server_settings.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "qorv/core/env.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::server {

namespace fs = std::filesystem;

namespace {

template <typename T>
T scalar(const YAML::Node& node, const std::string& key) {
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    throw core::ValueError(fmt::format("setting '{}' has a value of the wrong kind", key));
  }
}

std::vector<std::string> text_list(const YAML::Node& node, const std::string& key) {
  if (node.IsNull()) return {};
  if (!node.IsSequence()) throw core::ValueError(fmt::format("setting '{}' must be a list", key));
  std::vector<std::string> out;
  for (const auto& item : node) out.push_back(scalar<std::string>(item, key));
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, sep)) {
    const auto b = piece.find_first_not_of(" \t");
    const auto e = piece.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
  }
  return out;
}

std::int64_t env_integer(const char* name, std::int64_t current) {
  const auto text = core::env_text(name);
  if (!text) return current;
  const auto value = core::parse_py_int(*text);
  if (!value) throw core::ValueError(fmt::format("{} must be an integer, got '{}'", name, *text));
  return *value;
}

bool env_flag(const char* name, bool current) {
  const auto text = core::env_text(name);
  if (!text) return current;
  std::string t = *text;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  throw core::ValueError(fmt::format("{} must be true or false, got '{}'", name, *text));
}

constexpr const char* kOutsideDataFolders = "Access denied: the path lies outside the server's data folders.";

bool inside_data_roots(const std::vector<fs::path>& roots, const fs::path& resolved) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return core::is_within(r, resolved); });
}

bool ends_with_qorv(const std::string& s) {
  return s.size() > 5 && s.compare(s.size() - 5, 5, ".qorv") == 0;
}

}  // namespace

ServerSettings ServerSettings::from_yaml_text(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw core::ValueError(fmt::format("settings file is not valid YAML: {}", e.what()));
  }
  ServerSettings s;
  if (root.IsNull()) return s;
  if (!root.IsMap()) throw core::ValueError("settings file must hold a mapping of settings");
  for (const auto& item : root) {
    const std::string key = scalar<std::string>(item.first, "settings key");
    const YAML::Node& v = item.second;
    if (key == "host") {
      s.host = scalar<std::string>(v, key);
    } else if (key == "port") {
      s.port = scalar<int>(v, key);
    } else if (key == "api_keys") {
      s.api_keys = text_list(v, key);
    } else if (key == "data_roots") {
      s.data_roots.clear();
      for (const auto& r : text_list(v, key)) s.data_roots.emplace_back(r);
    } else if (key == "trusted_proxies") {
      s.trusted_proxies = text_list(v, key);
    } else if (key == "max_loaded") {
      s.max_loaded = scalar<std::int64_t>(v, key);
    } else if (key == "workers") {
      s.workers = scalar<int>(v, key);
    } else if (key == "io_threads") {
      s.io_threads = scalar<int>(v, key);
    } else if (key == "max_connections") {
      s.max_connections = scalar<std::int64_t>(v, key);
    } else if (key == "max_connections_per_client") {
      s.max_connections_per_client = scalar<std::int64_t>(v, key);
    } else if (key == "header_timeout_seconds") {
      s.header_timeout_seconds = scalar<double>(v, key);
    } else if (key == "keep_alive_timeout_seconds") {
      s.keep_alive_timeout_seconds = scalar<double>(v, key);
    } else if (key == "body_timeout_seconds") {
      s.body_timeout_seconds = scalar<double>(v, key);
    } else if (key == "shutdown_grace_seconds") {
      s.shutdown_grace_seconds = scalar<double>(v, key);
    } else if (key == "max_header_bytes") {
      s.max_header_bytes = scalar<std::int64_t>(v, key);
    } else if (key == "max_header_count") {
      s.max_header_count = scalar<std::int64_t>(v, key);
    } else if (key == "rate_limit") {
      if (!v.IsMap()) throw core::ValueError("setting 'rate_limit' must be a mapping");
      for (const auto& r : v) {
        const std::string sub = scalar<std::string>(r.first, "rate_limit key");
        const std::string name = "rate_limit." + sub;
        if (sub == "enabled") {
          s.rate_limit.enabled = scalar<bool>(r.second, name);
        } else if (sub == "limit") {
          s.rate_limit.limit = scalar<std::int64_t>(r.second, name);
        } else if (sub == "window_seconds") {
          s.rate_limit.window_seconds = scalar<std::int64_t>(r.second, name);
        } else if (sub == "auth_failure_limit") {
          s.rate_limit.auth_failure_limit = scalar<std::int64_t>(r.second, name);
        } else {
          throw core::ValueError(fmt::format("unknown setting '{}'", name));
        }
      }
    } else {
      throw core::ValueError(fmt::format("unknown setting '{}'", key));
    }
  }
  return s;
}

ServerSettings ServerSettings::from_yaml_file(const fs::path& path) {
  core::check_openable(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::FileNotFoundError(fmt::format("cannot read settings file '{}'", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return from_yaml_text(text.str());
}

void ServerSettings::apply_environment() {
  if (auto v = core::env_text("QORV_SERVER_HOST")) host = *v;
  port = static_cast<int>(env_integer("QORV_SERVER_PORT", port));
  if (auto v = core::env_text("QORV_SERVER_API_KEYS")) api_keys = split(*v, ',');
  if (auto v = core::env_text("QORV_SERVER_DATA_ROOTS")) {
    data_roots.clear();
    for (const auto& r : split(*v, ':')) data_roots.emplace_back(r);
  }
  rate_limit.enabled = env_flag("QORV_SERVER_RATE_LIMIT_ENABLED", rate_limit.enabled);
  rate_limit.limit = env_integer("QORV_SERVER_RATE_LIMIT_LIMIT", rate_limit.limit);
  rate_limit.window_seconds = env_integer("QORV_SERVER_RATE_LIMIT_WINDOW_SECONDS", rate_limit.window_seconds);
  rate_limit.auth_failure_limit = env_integer("QORV_SERVER_AUTH_FAILURE_LIMIT", rate_limit.auth_failure_limit);
  if (auto v = core::env_text("QORV_SERVER_TRUSTED_PROXIES")) trusted_proxies = split(*v, ',');
  max_loaded = env_integer("QORV_SERVER_MAX_LOADED", max_loaded);
  workers = static_cast<int>(env_integer("QORV_SERVER_WORKERS", workers));
  max_connections = env_integer("QORV_SERVER_MAX_CONNECTIONS", max_connections);
  max_connections_per_client = env_integer("QORV_SERVER_MAX_CONNECTIONS_PER_CLIENT", max_connections_per_client);
}

void ServerSettings::validate() {
  if (api_keys.empty() && !development) {
    throw core::ValueError(
        "no API keys configured: set api_keys (or QORV_SERVER_API_KEYS), or start with --dev to serve without keys");
  }
  for (const auto& k : api_keys) {
    if (k.empty()) throw core::ValueError("api_keys holds an empty key");
  }
  if (data_roots.empty()) {
    throw core::ValueError("no data folders configured: set data_roots (or QORV_SERVER_DATA_ROOTS)");
  }
  for (auto& root : data_roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      throw core::ValueError(fmt::format("data folder '{}' is not a folder", root.string()));
    }
    root = core::real_path(root);
  }
  if (port < 0 || port > 65535) throw core::ValueError(fmt::format("port {} is out of range", port));
  if (rate_limit.limit < 1) throw core::ValueError("rate_limit.limit must be at least 1");
  if (rate_limit.window_seconds < 1) throw core::ValueError("rate_limit.window_seconds must be at least 1");
  if (rate_limit.auth_failure_limit < 1) throw core::ValueError("rate_limit.auth_failure_limit must be at least 1");
  if (max_loaded < 1) throw core::ValueError("max_loaded must be at least 1");
  if (workers < 0 || workers > 1024) throw core::ValueError("workers must be between 0 and 1024");
  if (workers == 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (io_threads < 1 || io_threads > 64) throw core::ValueError("io_threads must be between 1 and 64");
  if (max_connections < 1) throw core::ValueError("max_connections must be at least 1");
  if (max_connections_per_client < 1) throw core::ValueError("max_connections_per_client must be at least 1");
  const std::pair<const char*, double> times[] = {{"header_timeout_seconds", header_timeout_seconds},
                                                  {"keep_alive_timeout_seconds", keep_alive_timeout_seconds},
                                                  {"body_timeout_seconds", body_timeout_seconds},
                                                  {"shutdown_grace_seconds", shutdown_grace_seconds}};
  for (const auto& [name, value] : times) {
    if (!(value > 0 && value <= 86400)) throw core::ValueError(fmt::format("{} must be above 0 and at most 86400", name));
  }
  if (max_header_bytes < 1024) throw core::ValueError("max_header_bytes must be at least 1024");
  if (max_header_count < 8) throw core::ValueError("max_header_count must be at least 8");
}

bool ServerSettings::is_trusted_proxy(const std::string& address) const {
  return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) != trusted_proxies.end();
}

fs::path ServerSettings::validate_file_path(const std::string& path) const {
  if (path.empty()) throw InvalidPathError("Invalid file path: the path is empty.");
  if (path.find('\0') != std::string::npos) throw InvalidPathError("Invalid file path: the path holds a NUL character.");
  if (!ends_with_qorv(path)) throw InvalidPathError("Invalid file path: only .qorv containers can be loaded.");

  const fs::path requested(path);
  std::vector<fs::path> candidates;
  if (requested.is_absolute()) {
    candidates.push_back(requested);
  } else {
    for (const auto& root : data_roots) candidates.push_back(root / requested);
  }
  // Each candidate is resolved once, every link followed (also one whose
  // target does not exist yet), and the loader opens exactly that resolved
  // path: what lies outside the folders cannot be reached through a link,
  // not even one made to point there after this check. The first existing
  // candidate inside a folder wins; else a path that leads outside is
  // refused, and only one that stays inside is answered "not found", so
  // nothing is told about places outside.
  bool leads_outside = false;
  std::optional<fs::path> inside;
  for (const auto& c : candidates) {
    fs::path resolved;
    try {
      resolved = core::real_path(c);
    } catch (const core::OSError& e) {
      throw InvalidPathError(std::string("Invalid file path: ") + e.what());
    }
    if (!inside_data_roots(data_roots, resolved)) {
      leads_outside = true;
      continue;
    }
    std::error_code ec;
    if (fs::exists(resolved, ec)) {
      if (!ends_with_qorv(resolved.filename().string())) {
        throw InvalidPathError("Invalid file path: only .qorv containers can be loaded.");
      }
      if (!fs::is_regular_file(resolved, ec)) throw InvalidPathError("Invalid file path: not a file.");
      return resolved;
    }
    if (!inside) inside = resolved;
  }
  if (leads_outside || !inside) throw PermissionError(kOutsideDataFolders);
  return *inside;
}

void ServerSettings::check_opened_path(const fs::path& opened) const {
  if (!inside_data_roots(data_roots, core::real_path(opened))) throw PermissionError(kOutsideDataFolders);
}

}  // namespace qorv::server
