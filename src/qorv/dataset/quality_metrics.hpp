// Per-band accuracy of a container from its chunks' quality-metrics records:
// the count-weighted quadratic mean of the chunks' RMSEs, the weighted mean
// of their MAEs, the largest maximum and the total count, with a PSNR
// against the largest upper value-range bound of the contributing chunks.
// The encoder writes the "metrics.json" sidecar with these functions, and a
// container without that sidecar gets the same figures rebuilt from its
// chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/format/chunk_codec.hpp"

namespace qorv::dataset {

// {"source", "bands"} folded from the records under `key` of the chunks'
// extras, or absent when no chunk carries one. A band entry with a count
// of 0 or a missing or non-finite rmse adds nothing to the sums and counts;
// its "max" still raises the band's maximum. A band's "n_screened" (what a
// valid range screened out), "n_without_log" and "n_masked_with_pixel"
// (what use_log left out) are the sums of the records that carry them,
// absent when none does; so is the whole's "n_screened_pixels", and its
// "valid_range" is the first record's that carries one.
std::optional<core::Json> aggregate_quality_metrics(const std::vector<format::ChunkMeta>& chunks,
                                                    const std::vector<std::string>& band_names, std::string_view key);

// {"unit": "physical", "source"[, "valid_range", "n_screened_pixels"],
// "bands"[, "pre_residual"]}, or absent.
std::optional<core::Json> quality_metrics_document(const std::vector<format::ChunkMeta>& chunks,
                                                   const std::vector<std::string>& band_names);

}  // namespace qorv::dataset
