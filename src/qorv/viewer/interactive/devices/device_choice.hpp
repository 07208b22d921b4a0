// What the WGPU adapter and CUDA device dialogs show and preselect, without
// a display: adapter captions and the initial choice from the saved
// preference, CUDA device records and their captions, and the CUDA runtime
// the CUDA dialog asks (LibTorch's, or a test double).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::viewer::interactive {

// "[<index>] <backend>: <name> (<device_type>)" plus " [preferred]";
// ValueError/TypeError when "index" is missing or not an integer.
std::string adapter_caption(const core::Json& adapter);
std::int64_t adapter_index(const core::Json& adapter);
// Position of the caption to preselect: the saved index when an adapter has
// it; else, with no saved index, the first adapter whose "backend: name"
// contains the text preference (any case); else the first adapter marked
// preferred, else the first. Records are fetched at the position their
// index gives, as the adapter list promises index i at position i.
std::size_t initial_adapter(const core::Json& adapters, std::optional<std::int64_t> index_pref,
                            const std::optional<std::string>& text_pref);

struct CudaDeviceRecord {
  std::int64_t index = 0;
  std::string name;
  double memory_gb = 0;  // total bytes / 2^30
  std::string capability;  // "8.6"
};
// "[<index>] <name> (<memory_gb, one decimal> GB)".
std::string cuda_caption(const CudaDeviceRecord& d);

// The CUDA side of LibTorch as the CUDA Device dialog needs it.
class CudaRuntime {
 public:
  virtual ~CudaRuntime() = default;
  virtual bool has_libtorch() const = 0;
  virtual bool cuda_available() const = 0;
  virtual std::vector<CudaDeviceRecord> devices() const = 0;
  virtual std::int64_t current_device() const = 0;
  virtual void set_current_device(std::int64_t index) = 0;
  // Whether the hash-grid network library for "tcnn_cuda" can be loaded.
  virtual bool network_library_loadable() const = 0;
};

// LibTorch's runtime from the program's network plugin; one that reports
// LibTorch missing when the program has none or it cannot be opened.
std::shared_ptr<CudaRuntime> libtorch_cuda_runtime();

}  // namespace qorv::viewer::interactive
