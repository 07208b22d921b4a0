// The band and sensor records of a container's metadata, taken from the
// source it was encoded from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::tiled {

// One record per band carrying its name; for an HLS tile the full spectral
// description of its ten channels. IndexError when names run short.
std::vector<format::BandInfo> band_info_from_source(const encoder::DataSource& src,
                                                    const std::vector<std::string>& band_names, std::int64_t n_bands);

// The source's sensors, nullopt when it has none.
std::optional<std::vector<format::SensorInfo>> sensors_from_source(const encoder::DataSource& src);

}  // namespace qorv::tiled
