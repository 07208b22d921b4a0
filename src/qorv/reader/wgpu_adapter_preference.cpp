/*
 * Keeps one adapter index as a small JSON object such as {"index": 1} in the user's configuration
 * folder, and reads an independent text preference from the environment. The index reader and
 * writer both ask the same function for the path. Reading turns malformed content into "no
 * preference", whereas saving reports its problems by throwing.
 */
#include "qorv/reader/wgpu_adapter_preference.hpp"

#include <sstream>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/part_files.hpp"

namespace qorv::reader {

namespace fs = std::filesystem;

namespace {

// The file holds one small JSON object; anything longer is not ours.
constexpr std::uintmax_t kMaxPreferenceBytes = 4096;

}  // namespace

// A variable that is set but empty counts as unset. The empty path is a signal that callers must
// test before using it.
fs::path wgpu_adapter_preference_file() {
  if (auto xdg = core::env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty())
    return fs::path(*xdg) / "qorv" / "wgpu_adapter.json";
  if (auto home = core::env_text("HOME"); home && !home->empty())
    return fs::path(*home) / ".config" / "qorv" / "wgpu_adapter.json";
  return {};
}

std::optional<std::int64_t> get_wgpu_adapter_index() {
  const fs::path file = wgpu_adapter_preference_file();
  if (file.empty()) return std::nullopt;
  const std::optional<std::string> text = core::read_small_text(file, kMaxPreferenceBytes);
  if (!text) return std::nullopt;
  const core::Json doc = core::Json::parse(*text, nullptr, false);
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object. The
  // order matters: indexing a const object by an absent key is undefined. A value like 1.0 is
  // refused as non-integer.
  if (!doc.is_object() || !doc.contains("index") || !doc["index"].is_number_integer()) return std::nullopt;
  const auto index = doc["index"].get<std::int64_t>();
  if (index < 0) return std::nullopt;
  return index;
}

std::optional<std::string> get_wgpu_adapter() {
  auto text = core::env_text("PYQORV_WGPU_ADAPTER");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void set_wgpu_adapter_index(std::int64_t index) {
  if (index < 0) throw core::ValueError("adapter index must be 0 or more, got " + std::to_string(index));
  const fs::path file = wgpu_adapter_preference_file();
  if (file.empty()) throw core::RuntimeError("no configuration folder for the WGPU adapter preference: set HOME");
  core::write_file_atomically(file, core::as_bytes(core::Json::object({{"index", index}}).dump() + "\n"));
}

}  // namespace qorv::reader
