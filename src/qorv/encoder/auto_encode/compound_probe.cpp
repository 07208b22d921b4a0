// Compound inputs are probed through their data source.
#include "qorv/encoder/auto_encode/compound_probe.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::encoder {

ProbeResult probe_compound(const std::filesystem::path& input, const std::string& dataset_mode,
                           const core::Json& layout) {
  throw core::NotImplementedError(fmt::format("dataset_mode={} needs the windowed data sources, which this build "
                                              "does not have yet",
                                              core::repr_str(dataset_mode)));
}

}  // namespace qorv::encoder
