// The probe of inputs the GeoTIFF probe does not see as the encoder reads
// them (a stack whose bands are frames, array folders, two-variable year
// files, HLS tiles): the data source describes itself as a ProbeResult.
#pragma once

#include <filesystem>
#include <string>

#include "qorv/core/json.hpp"
#include "qorv/encoder/planner/probe_result.hpp"

namespace qorv::encoder {

ProbeResult probe_compound(const std::filesystem::path& input, const std::string& dataset_mode,
                           const core::Json& layout);

}  // namespace qorv::encoder
