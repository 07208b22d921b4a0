// The saved WGPU adapter preference: which adapter the engine's WGPU devices
// are created on. It outlives the process: the index is kept in the user's
// configuration folder ($XDG_CONFIG_HOME/qorv, else ~/.config/qorv); a text
// preference (backend or adapter name, matched case-insensitively by those
// who read it) comes from PYQORV_WGPU_ADAPTER. A device that exists keeps
// its adapter; the preference governs devices created afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qorv::reader {

// The saved adapter index, or none when no readable one is saved.
std::optional<std::int64_t> get_wgpu_adapter_index();
// The text preference, or none when PYQORV_WGPU_ADAPTER is unset or empty.
std::optional<std::string> get_wgpu_adapter();
// Saves `index` (whole file or nothing); ValueError below 0, RuntimeError
// when there is no configuration folder, OS errors of writing propagate.
void set_wgpu_adapter_index(std::int64_t index);
// Where the index is kept; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::filesystem::path wgpu_adapter_preference_file();

}  // namespace qorv::reader
