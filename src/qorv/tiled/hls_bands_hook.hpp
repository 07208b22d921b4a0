// The HLS band records for the metadata of an HLS input.
#pragma once

#include <vector>

#include "qorv/format/meta.hpp"

namespace qorv::tiled {

// One BandInfo per canonical HLS channel, in channel order.
std::vector<format::BandInfo> hls_band_infos();

}  // namespace qorv::tiled
