// The facts of the open container and its stored per-band accuracy metrics,
// as the model information window shows them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::viewer::interactive {

struct ModelInfo {
  std::vector<std::pair<std::string, std::string>> summary_rows;
  std::vector<core::Json> band_rows;  // sidecar records, "_pre" added where matched
  std::vector<std::string> notes;
};

// `dataset_meta` of the open reader ("shape", "crs", "scale_factor").
ModelInfo gather_model_info(const core::Json& dataset_meta, bool has_residuals,
                            const std::filesystem::path& loaded_path);

// A metric with `nd` decimals; "—" for null; other non-numbers as text.
std::string metric_text(const core::Json& v, int nd = 4);
// Post-residual value with the pre-residual one in parentheses.
std::string metric_cell(const core::Json& record, const std::string& key, int nd = 4);
// "n_valid" with thousands separators, "—" when absent.
std::string n_valid_text(const core::Json& record);

}  // namespace qorv::viewer::interactive
