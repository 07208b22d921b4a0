// Summarising an open source as the planner's probe record, for inputs the
// GeoTIFF probe does not cover (year files, HLS tiles).
#pragma once

#include <filesystem>

#include "qorv/encoder/planner/probe_result.hpp"
#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

// Sizes, type, dates (or max(1, T) placeholder dates 2025-01-01) and CRS of
// the source; its files or else `input_path` alone; neutral values for the
// rest. Reads no file.
ProbeResult source_to_probe(const DataSource& src, const std::filesystem::path& input_path);

}  // namespace qorv::encoder
