// Folding the chunks' quality-metrics records into the container's
// "metrics.json" sidecar: per band, the count-weighted quadratic mean of
// the chunks' RMSEs, the weighted mean of their MAEs, the largest maximum,
// the total count and a PSNR.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/format/container.hpp"

namespace qorv::tiled {

// The aggregate {"source", "bands"} of the records under `key`; nullopt when
// no chunk carries a usable one. Unparsable blobs are left out.
std::optional<core::Json> aggregate_metrics_key(const format::NamedEntries& payload,
                                                const std::vector<std::string>& band_names, const std::string& key);

// {} or {"metrics.json": bytes}.
format::NamedEntries aggregate_metrics_sidecar(const format::NamedEntries& payload,
                                               const std::vector<std::string>& band_names);

}  // namespace qorv::tiled
