// The LibTorch half of the programs lives in a plugin library the program
// opens on first use of a network path (mode "tcnn_cuda" reading or
// training, the viewer's CUDA devices), so a program that never meets one
// starts without LibTorch and its hundreds of shared libraries.
//
// The plugin carries only the LibTorch sources; every other symbol it uses
// it finds in the program that opened it (programs export theirs), so the
// registries it fills are the program's own and exist once.
#pragma once

#include <cstdint>
#include <string>

namespace qorv::core {

// The version of the entry and table below; a plugin of another refuses.
inline constexpr int kNetworkPluginAbi = 1;

// What the plugin hands back besides the networks it registers: LibTorch's
// CUDA runtime, for callers that cannot include LibTorch.
struct NetworkPluginApi {
  int abi = kNetworkPluginAbi;
  bool (*cuda_available)() = nullptr;
  std::int64_t (*cuda_device_count)() = nullptr;
  std::int64_t (*cuda_current_device)() = nullptr;
  void (*cuda_set_current_device)(std::int64_t index) = nullptr;
};

// The plugin's one entry, resolved by this name and called with the
// caller's kNetworkPluginAbi: registers the reader's "tcnn_cuda" network and
// the GPU compressor into the calling program's registries and returns the
// table; a plugin of another version registers nothing and returns nullptr.
using NetworkPluginEntry = const NetworkPluginApi* (*)(int abi);
inline constexpr const char* kNetworkPluginEntryName = "qorv_network_plugin_entry";

// Programs at start-up: the plugin is the file `file_name` in the folder of
// the running program, or the file PYQORV_TORCH_PLUGIN names. Nothing is
// opened until a network path asks for it.
void use_network_plugin(std::string file_name);

// A program or test that links the LibTorch half itself hands its entry
// here instead; nothing is opened then.
void use_linked_network_plugin(NetworkPluginEntry entry);

// On the first call the plugin is opened and its entry run once; later calls
// return the same table. nullptr when this program has no plugin. A plugin
// (or LibTorch) that cannot be opened raises ImportError naming what is
// missing in one line, the same on every call.
const NetworkPluginApi* network_plugin();

// What `registered()` returns, else what it returns once the plugin has been
// opened: the plugin registers its networks on opening, so a registry asked
// before the first network path finds them then. Errors of opening propagate.
template <typename Registered>
auto registered_or_from_plugin(Registered registered) -> decltype(registered()) {
  if (auto found = registered()) return found;
  network_plugin();
  return registered();
}

}  // namespace qorv::core
