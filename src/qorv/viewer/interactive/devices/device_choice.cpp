/*
 * Turns adapter and device records into dialog captions and picks the adapter to preselect. The
 * choice first settles a fallback from the preferred marks, then lets a saved index or, without
 * one, a text preference override it. Adapter records are JSON read leniently, except for the
 * index, which must be present and an integer.
 */
#include "qorv/viewer/interactive/devices/device_choice.hpp"

#include <algorithm>
#include <cctype>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::viewer::interactive {

namespace {

// A missing or null field reads as empty, and a value that is not a string as its JSON text, so a
// caption can still be built.
std::string text_of(const core::Json& record, const char* key) {
  if (!record.contains(key) || record[key].is_null()) return {};
  return record[key].is_string() ? record[key].get<std::string>() : record[key].dump();
}

bool preferred(const core::Json& record) { return record.contains("preferred") && core::truthy(record["preferred"]); }

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The record a caption stands for: the one at the position its index gives.
const core::Json* record_at(const core::Json& adapters, std::int64_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= adapters.size()) return nullptr;
  return &adapters[static_cast<std::size_t>(index)];
}

}  // namespace

std::int64_t adapter_index(const core::Json& adapter) { return core::to_int(core::require(adapter, "index")); }

std::string adapter_caption(const core::Json& adapter) {
  return "[" + std::to_string(adapter_index(adapter)) + "] " + text_of(adapter, "backend") + ": " +
         text_of(adapter, "name") + " (" + text_of(adapter, "device_type") + ")" +
         (preferred(adapter) ? " [preferred]" : "");
}

std::size_t initial_adapter(const core::Json& adapters, std::optional<std::int64_t> index_pref,
                            const std::optional<std::string>& text_pref) {
  // Reading each index up front means one bad record throws even when another would match the
  // preference.
  std::vector<std::int64_t> indices;
  for (const auto& a : adapters) indices.push_back(adapter_index(a));
  // An empty list also yields 0, so the result is a valid position only when there are adapters.
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const core::Json* r = record_at(adapters, indices[i]);
    if (r != nullptr && preferred(*r)) {
      chosen = i;
      break;
    }
  }
  if (index_pref) {
    for (std::size_t i = 0; i < indices.size(); ++i)
      if (indices[i] == *index_pref) return i;
    // A saved index that no adapter has ends here, without trying the text: index 7 against
    // adapters 0 and 1, with 1 preferred, selects position 1.
    return chosen;
  }
  if (text_pref && !text_pref->empty()) {
    const std::string wanted = lower(*text_pref);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const core::Json* r = record_at(adapters, indices[i]);
      if (r != nullptr && lower(text_of(*r, "backend") + ": " + text_of(*r, "name")).find(wanted) != std::string::npos)
        return i;
    }
  }
  return chosen;
}

std::string cuda_caption(const CudaDeviceRecord& d) {
  return "[" + std::to_string(d.index) + "] " + d.name + " (" + core::fixed(d.memory_gb, 1) + " GB)";
}

}  // namespace qorv::viewer::interactive
