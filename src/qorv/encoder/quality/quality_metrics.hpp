// Quality metrics of a trained chunk: per-band RMSE, MAE and largest error in
// physical units, from evenly spaced frames of the training cube (sampled
// positions in memory, whole frames from a streaming source), and the
// record they are stored as.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/encoder/quality/field_evaluation.hpp"

namespace qorv::encoder {

// {"unit": "physical", "source", "n_valid", "bands": [{"rmse", "mae", "max"}]}
// with every band divided by the one count; nullopt when count <= 0.
std::optional<core::Json> finalize_metrics(std::span<const double> sse, std::span<const double> sae,
                                           std::span<const double> max_error, double count,
                                           const std::string& source);

// The same record with a count per band: each band divided by its own count
// (0.0 for a band without any) and carrying it as "n_valid", the record's
// "n_valid" their sum; nullopt when no band has a count above 0.
std::optional<core::Json> finalize_band_metrics(std::span<const double> sse, std::span<const double> sae,
                                                std::span<const double> max_error, std::span<const double> counts,
                                                const std::string& source);

// Where compressors' metrics passes differ: every valid position of a
// chosen frame and the source "sampled(<frames>f)", with a count per band,
// instead of a sample of positions per frame.
struct MetricsStyle {
  bool whole_frames = false;
};

// The in-frame positions to evaluate: every flagged position, or when there
// are more than `max_samples`, an integer stride through them.
std::vector<std::int64_t> sample_positions(std::span<const bool> frame_mask, std::int64_t max_samples);

// Sampled metrics of an in-memory cube (each band entry also carries its own
// "n_valid"); non-finite errors are left out. Limits come from
// PYQORV_NATIVE_QUALITY_BATCH_MAX and PYQORV_NATIVE_QUALITY_SAMPLES_PER_FRAME.
std::optional<core::Json> quality_metrics_in_memory(const InMemoryField& field, std::int64_t n_frames,
                                                    std::int64_t batch_size, const MetricsStyle& style = {});

// Metrics over whole evenly spaced frames of a streamed cube, in batches of
// at most 65536 blocks; non-finite errors are left out.
std::optional<core::Json> quality_metrics_streaming(const StreamingField& field, std::int64_t n_frames,
                                                    std::int64_t batch_size);

}  // namespace qorv::encoder
