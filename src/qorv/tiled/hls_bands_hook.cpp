// HLS band records: the ten canonical channels with the reflectance scale.
#include "qorv/tiled/hls_bands_hook.hpp"

#include "qorv/core/errors.hpp"

namespace qorv::tiled {

std::vector<format::BandInfo> hls_band_infos() {
  throw core::ImportError("the HLS band table is not available in this build");
}

}  // namespace qorv::tiled
