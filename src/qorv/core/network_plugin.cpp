// Opens the LibTorch plugin once, on the first network path that asks.
#include "qorv/core/network_plugin.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/opens/libraries.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace {

struct PluginState {
  std::mutex mutex;
  std::string file_name;           // beside the program, when set
  NetworkPluginEntry linked = nullptr;
  bool done = false;               // opened (or failed) once; the answer stays
  const NetworkPluginApi* api = nullptr;
  std::string failure;             // the one-line reason when opening failed
};

PluginState& state() {
  static PluginState s;
  return s;
}

std::filesystem::path plugin_path(const std::string& file_name) {
  if (auto override_path = env_text("PYQORV_TORCH_PLUGIN"); override_path && !override_path->empty()) {
    return *override_path;
  }
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(file_name) : program.parent_path() / file_name;
}

std::string dl_reason() {
  const char* reason = ::dlerror();
  return reason ? reason : "unknown reason";
}

// RTLD_NOW: a symbol the program lacks fails here, not halfway through a
// run. RTLD_GLOBAL: LibTorch's CUDA runtime is looked up by name later, as
// when it was linked into the program. The library is never closed: the
// networks it registered live until the program ends. The file is a named
// input (PYQORV_TORCH_PLUGIN names any path): what is no regular file is
// refused before the loader opens it.
NetworkPluginEntry open_entry(const std::filesystem::path& path) {
  void* handle = nullptr;
  try {
    handle = open_library(path, RTLD_NOW | RTLD_GLOBAL);
  } catch (const Error& e) {
    throw ImportError("the LibTorch network plugin cannot be loaded: " + about_path(path, e.what()));
  }
  if (handle == nullptr) throw ImportError("the LibTorch network plugin cannot be loaded: " + dl_reason());
  void* entry = library_symbol(handle, kNetworkPluginEntryName);
  if (entry == nullptr) throw ImportError("the LibTorch network plugin cannot be loaded: " + dl_reason());
  return reinterpret_cast<NetworkPluginEntry>(entry);
}

// A plugin of another version registers nothing and answers nullptr.
const NetworkPluginApi* run_entry(NetworkPluginEntry entry, const std::string& where) {
  const NetworkPluginApi* api = entry(kNetworkPluginAbi);
  if (api == nullptr || api->abi != kNetworkPluginAbi) {
    const std::string versions = api == nullptr
                                     ? "it refused table version " + std::to_string(kNetworkPluginAbi)
                                     : "table version " + std::to_string(api->abi) + ", this program's " +
                                           std::to_string(kNetworkPluginAbi);
    throw ImportError("the LibTorch network plugin " + where + " was built for another version of this program (" +
                      versions + ")");
  }
  return api;
}

void open_once(PluginState& s) {
  if (s.linked != nullptr) {
    s.api = run_entry(s.linked, "linked into this program");
    return;
  }
  const std::filesystem::path path = plugin_path(s.file_name);
  s.api = run_entry(open_entry(path), path.string());
}

}  // namespace

void use_network_plugin(std::string file_name) {
  PluginState& s = state();
  std::lock_guard lock(s.mutex);
  s.file_name = std::move(file_name);
}

void use_linked_network_plugin(NetworkPluginEntry entry) {
  PluginState& s = state();
  std::lock_guard lock(s.mutex);
  s.linked = entry;
}

const NetworkPluginApi* network_plugin() {
  PluginState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.linked == nullptr && s.file_name.empty()) return nullptr;
  if (!s.done) {
    s.done = true;
    try {
      open_once(s);
    } catch (const ImportError& e) {
      s.failure = e.what();
    } catch (const std::exception& e) {
      const std::string what = e.what();
      s.failure = "the LibTorch network plugin failed to start: " + what.substr(0, what.find('\n'));
    }
  }
  if (!s.failure.empty()) throw ImportError(s.failure);
  return s.api;
}

}  // namespace qorv::core
