// Inputs other than GeoTIFF files and folders are probed through their data source.
#include "qorv/encoder/auto_encode/compound_probe.hpp"

#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/encoder/sources/source_probe.hpp"

namespace qorv::encoder {

ProbeResult probe_compound(const std::filesystem::path& input, const std::string& dataset_mode,
                           const core::Json& layout) {
  OpenSourceOptions o;
  o.dataset_mode = dataset_mode;
  if (!layout.is_null()) o.layout = layout;
  const auto src = open_source(input, o);
  return source_to_probe(*src, input);
}

}  // namespace qorv::encoder
