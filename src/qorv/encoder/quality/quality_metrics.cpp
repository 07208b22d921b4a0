// Sampled quality metrics. Frames are spaced evenly over the time axis and,
// in memory, positions are strided through each frame's valid blocks with
// exact integer arithmetic, so equal inputs always measure the same values.
#include "qorv/encoder/quality/quality_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/reader/decoded_values.hpp"

namespace qorv::encoder {

namespace {

using core::Json;

// Bounds the rows of one model call in the streaming pass whatever batch size the caller asks for;
// the in-memory pass reads its cap from the environment instead.
constexpr std::int64_t kStreamingBatchCap = 65536;

// An unset variable gives 1048576. Text that does not parse as an integer throws, rather than
// falling back to the default.
std::int64_t positive_env_limit(const char* name) {
  const auto text = core::env_text(name);
  std::int64_t value = 1048576;
  if (text) {
    const auto parsed = core::parse_py_int(*text);
    if (!parsed) throw core::ValueError("invalid literal for int() with base 10: " + core::repr_str(*text));
    value = *parsed;
  }
  // The batch cap becomes a loop step in quality_metrics_in_memory, so a zero let through here
  // would keep that loop from advancing.
  if (value <= 0) throw core::ValueError(std::string(name) + " must be positive");
  return value;
}

// Per-band error sums over kept slots; a value that is not finite is left
// out of its band, and a slot without any finite band is not counted.
struct BandSums {
  // Maxima start at 0, so a band that never receives a value reports a largest error of 0.
  explicit BandSums(std::int64_t C) : sse(C, 0.0), sae(C, 0.0), max_error(C, 0.0), count(C, 0) {}
  std::vector<double> sse, sae, max_error;
  std::vector<std::int64_t> count;
  std::int64_t valid_total = 0;

  // `diff` holds slots * C errors with the bands fastest, and `valid` one flag per slot: with C =
  // 3, band 1 of slot 2 is diff[7]. Squares and absolute errors are summed per call and then added
  // to the totals, so the last digits of the sums may depend on how the caller splits its batches;
  // maxima and counts do not.
  void add(const float* diff, const bool* valid, std::int64_t slots) {
    const std::size_t C = sse.size();
    std::vector<double> bsse(C, 0.0), bsae(C, 0.0);
    for (std::int64_t k = 0; k < slots; ++k) {
      if (!valid[k]) continue;
      bool any = false;
      for (std::size_t c = 0; c < C; ++c) {
        const float d = diff[static_cast<std::size_t>(k) * C + c];
        // Only NaN is skipped. An infinite error is counted and makes the sums and the maximum of
        // its band infinite.
        if (std::isnan(d)) continue;  // no data; +inf is an error the field cannot avoid
        any = true;
        const double a = static_cast<double>(std::fabs(d));
        // Widened before the product: an error of 3e38 squares to 9e76, which a double holds and a
        // float does not.
        bsse[c] += static_cast<double>(d) * static_cast<double>(d);
        bsae[c] += a;
        max_error[c] = std::max(max_error[c], a);
        ++count[c];
      }
      // Counts slots, not values: a slot with data in two of three bands adds 1 here and 1 to each
      // of those two band counts.
      if (any) ++valid_total;
    }
    for (std::size_t c = 0; c < C; ++c) {
      sse[c] += bsse[c];
      sae[c] += bsae[c];
    }
  }
};

std::string frames_label(std::size_t n) { return n == 1 ? "frame" : "frames"; }

bool use_log_of(const Json& meta_info) {
  return format::log_flag_of(meta_info);
}

}  // namespace

std::optional<Json> finalize_metrics(std::span<const double> sse, std::span<const double> sae,
                                     std::span<const double> max_error, double count, const std::string& source) {
  // Written as a negation so that a NaN count also gives no record.
  if (!(count > 0)) return std::nullopt;
  // The length of `sse` sets the number of bands; the other spans may be longer, but not shorter.
  if (sae.size() < sse.size() || max_error.size() < sse.size()) throw core::IndexError("index out of range");
  Json record = Json::object();
  record["unit"] = "physical";
  record["source"] = source;
  record["n_valid"] = static_cast<std::int64_t>(count);
  Json bands = Json::array();
  for (std::size_t b = 0; b < sse.size(); ++b) {
    Json band = Json::object();
    band["rmse"] = reader::root_mean_square(sse[b], sae[b], count);
    band["mae"] = sae[b] / count;
    band["max"] = max_error[b];
    bands.push_back(std::move(band));
  }
  record["bands"] = std::move(bands);
  return record;
}

std::optional<Json> finalize_band_metrics(std::span<const double> sse, std::span<const double> sae,
                                          std::span<const double> max_error, std::span<const double> counts,
                                          const std::string& source) {
  // Tested before the lengths, so empty `counts` give no record instead of an IndexError.
  if (std::none_of(counts.begin(), counts.end(), [](double n) { return n > 0; })) return std::nullopt;
  if (sae.size() < sse.size() || max_error.size() < sse.size() || counts.size() < sse.size()) {
    throw core::IndexError("index out of range");
  }
  double total = 0;
  // The total adds up values over the bands, so a pixel with data in two bands counts twice:
  // counts of 10 and 8 give 18.
  for (const double n : counts) total += n;
  Json record = Json::object();
  record["unit"] = "physical";
  record["source"] = source;
  record["n_valid"] = static_cast<std::int64_t>(total);
  Json bands = Json::array();
  for (std::size_t b = 0; b < sse.size(); ++b) {
    const double n = counts[b];
    Json band = Json::object();
    band["rmse"] = reader::root_mean_square(sse[b], sae[b], n);
    band["mae"] = n > 0 ? sae[b] / n : 0.0;
    band["max"] = max_error[b];
    band["n_valid"] = static_cast<std::int64_t>(n);
    bands.push_back(std::move(band));
  }
  record["bands"] = std::move(bands);
  return record;
}

// Positions come back ascending and relative to the frame. With 10 valid positions and max_samples
// = 4 the stride i * 10 / 4 picks 0, 2, 5 and 7. With only 1, 4, 5, 8 and 9 valid and max_samples
// = 2 it picks entries 0 and 2 of that list, positions 1 and 5.
std::vector<std::int64_t> sample_positions(std::span<const bool> frame_mask, std::int64_t max_samples) {
  const std::int64_t S = static_cast<std::int64_t>(frame_mask.size());
  const std::int64_t valid_count = std::count(frame_mask.begin(), frame_mask.end(), true);
  const std::int64_t sample_count = std::min(valid_count, max_samples);
  std::vector<std::int64_t> out;
  // Covers an empty mask, a frame without valid positions and a limit of zero or less; it also
  // keeps the divisor in `stride` above zero.
  if (sample_count <= 0) return out;
  out.reserve(static_cast<std::size_t>(sample_count));
  // i * N / k in 128-bit arithmetic: exact for every frame size.
  auto stride = [&](std::int64_t i, std::int64_t N) {
    // As i < sample_count, the quotient stays below N and is a valid index; as sample_count <= N,
    // no two results are equal.
    return static_cast<std::int64_t>(static_cast<unsigned __int128>(i) * static_cast<unsigned __int128>(N) /
                                     static_cast<unsigned __int128>(sample_count));
  };
  // In a fully valid frame the stride result is itself the position, so no list of valid positions
  // is built.
  if (valid_count == S && sample_count < S) {
    for (std::int64_t i = 0; i < sample_count; ++i) out.push_back(stride(i, S));
    return out;
  }
  std::vector<std::int64_t> valid;
  valid.reserve(static_cast<std::size_t>(valid_count));
  for (std::int64_t p = 0; p < S; ++p) {
    if (frame_mask[static_cast<std::size_t>(p)]) valid.push_back(p);
  }
  if (sample_count >= valid_count) return valid;
  for (std::int64_t i = 0; i < sample_count; ++i) out.push_back(valid[static_cast<std::size_t>(stride(i, valid_count))]);
  return out;
}

// Each batch follows one path: positions of a frame, model inputs, prediction, both sides in
// physical units, errors, band sums. Settings and shapes are checked before the first model call.
std::optional<Json> quality_metrics_in_memory(const InMemoryField& f, std::int64_t n_frames,
                                              std::int64_t batch_size, const MetricsStyle& style) {
  const Json& mi = f.meta_info;
  const std::int64_t C = core::to_int(core::require(mi, "n_bands"));
  const auto [bh, bw] = f.block_size;
  const std::int64_t A = bh * bw;
  const std::int64_t K = A * C;
  const bool use_log = use_log_of(mi);
  const PhysicalUnits units(core::require(mi, "data_range"), C, A, use_log, true);
  if (!f.cpu_values || !f.cpu_mask || !f.xyz_cache || !f.time_lut) {
    throw core::RuntimeError("training data has not been prepared");
  }
  // T and S span the rows of the training layout: S counts blocks per frame, not pixels, and block
  // b of frame t is row t * S + b.
  const std::int64_t T = static_cast<std::int64_t>(core::list_copy(core::require(mi, "timestamps")).size());
  const std::int64_t S = core::to_int(core::require(mi, "height")) * core::to_int(core::require(mi, "width"));
  const std::vector<std::int64_t> frames = evenly_spaced_frames(n_frames, T);
  const std::int64_t cap = positive_env_limit("PYQORV_NATIVE_QUALITY_BATCH_MAX");
  require_positive_batch(batch_size);
  const std::int64_t batch = std::min(batch_size, cap);
  // With whole frames the per-frame limit is not read at all, so a malformed value of that
  // variable has no effect there.
  const std::int64_t max_samples = style.whole_frames ? std::numeric_limits<std::int64_t>::max()
                                                    : positive_env_limit("PYQORV_NATIVE_QUALITY_SAMPLES_PER_FRAME");
  if (f.cpu_values.ndim() != 2 || f.cpu_values.shape(1) != K) {
    throw core::ValueError(fmt::format("training targets of shape {} do not hold {} values per row",
                                       core::shape_str(f.cpu_values.shape()), K));
  }
  // Targets and mask may differ in length; the shorter one bounds the rows, so neither is read
  // past its end.
  const std::int64_t rows_held = std::min(f.cpu_values.shape(0), f.cpu_mask.size());
  const BlockGrid grid = block_grid_of(mi, f.block_size, f.pixel_mask);

  BandSums sums(C);
  std::vector<std::int64_t> frame_ids, blocks, rows;
  std::vector<float> targets;
  for (const std::int64_t frame : frames) {
    const std::int64_t frame_start = frame * S;
    // A frame that is only partly held is cut, and one beyond the held rows becomes empty. With S
    // = 100 and 250 rows held, frame 2 covers rows 200 to 249; frame 3 starts at 300, its end is
    // clamped to 250, and the negative length becomes 0.
    const std::int64_t frame_end = std::clamp(frame_start + S, std::int64_t{0}, rows_held);
    const std::span<const bool> frame_mask(f.cpu_mask.data() + std::min(frame_start, rows_held),
                                           static_cast<std::size_t>(std::max<std::int64_t>(frame_end - frame_start, 0)));
    const std::vector<std::int64_t> positions = sample_positions(frame_mask, max_samples);
    for (std::size_t start = 0; start < positions.size(); start += static_cast<std::size_t>(batch)) {
      const std::size_t end = std::min(positions.size(), start + static_cast<std::size_t>(batch));
      const std::int64_t n = static_cast<std::int64_t>(end - start);
      blocks.assign(positions.begin() + static_cast<std::ptrdiff_t>(start),
                    positions.begin() + static_cast<std::ptrdiff_t>(end));
      frame_ids.assign(blocks.size(), frame);
      rows.resize(blocks.size());
      // Positions within the frame serve directly as block indices for the coordinates, while the
      // stored targets need the row in the whole cube.
      for (std::size_t i = 0; i < blocks.size(); ++i) rows[i] = frame_start + blocks[i];
      core::NdArray<float> prediction = evaluate(f.forward, block_coords(f.xyz_cache, f.time_lut, frame_ids, blocks), K);
      targets.resize(static_cast<std::size_t>(n * K));
      // The stored element type may be half or single precision; the visit widens either to float.
      f.cpu_values.visit([&](const auto& arr) {
        for (std::int64_t i = 0; i < n; ++i) {
          const auto* src = arr.data() + rows[static_cast<std::size_t>(i)] * K;
          for (std::int64_t j = 0; j < K; ++j) targets[static_cast<std::size_t>(i * K + j)] = static_cast<float>(src[j]);
        }
      });
      // Both sides must be in physical units before they are subtracted. errors_in_place then
      // overwrites `targets`, so what reaches the sums below is errors, not target values.
      units.convert(prediction.span());
      units.convert_targets(targets);
      errors_in_place(targets, prediction.span());
      // A row passes the row mask as a whole, yet some of its slots may not be valid pixels of the
      // cube; these flags keep them out of the sums.
      const SlotInfo slots = block_slot_info(grid, frame_ids, blocks);
      sums.add(targets.data(), slots.valid.data(), n * A);
    }
  }
  if (sums.valid_total == 0) return std::nullopt;
  if (style.whole_frames) {
    const std::vector<double> counts(sums.count.begin(), sums.count.end());
    return finalize_band_metrics(sums.sse, sums.sae, sums.max_error, counts, fmt::format("sampled({}f)", frames.size()));
  }

  Json record = Json::object();
  record["unit"] = "physical";
  record["source"] = fmt::format("sampled({} {}, up to {} spatial queries/frame)", frames.size(),
                                 frames_label(frames.size()), max_samples);
  // The number of slots with data in at least one band, whereas the whole-frames record above
  // gives the sum of the band counts.
  record["n_valid"] = sums.valid_total;
  Json bands = Json::array();
  for (std::int64_t b = 0; b < C; ++b) {
    // A band without values can occur beside one that has some; the divisor of 1 then gives a mean
    // error of 0 instead of NaN, while "n_valid" still shows 0.
    const double div = static_cast<double>(std::max<std::int64_t>(sums.count[b], 1));
    Json band = Json::object();
    band["rmse"] = reader::root_mean_square(sums.sse[b], sums.sae[b], div);
    band["mae"] = sums.sae[b] / div;
    band["max"] = sums.max_error[b];
    band["n_valid"] = sums.count[b];
    bands.push_back(std::move(band));
  }
  record["bands"] = std::move(bands);
  return record;
}

// Runs the same steps as the in-memory pass, but over every block of each chosen frame; without a
// row mask, values are left out only through the slot flags or a NaN error.
std::optional<Json> quality_metrics_streaming(const StreamingField& f, std::int64_t n_frames,
                                              std::int64_t batch_size) {
  const Json& mi = f.meta_info;
  const std::int64_t C = f.n_bands;
  const auto [bh, bw] = f.block_size;
  const std::int64_t A = bh * bw;
  const std::int64_t K = A * C;
  // The last argument demands one [min, max] pair per band; a single shared pair is accepted only
  // by the in-memory pass.
  const PhysicalUnits units(core::require(mi, "data_range"), C, A, use_log_of(mi), false);
  const std::int64_t S = core::to_int(core::require(mi, "height")) * core::to_int(core::require(mi, "width"));
  const std::vector<std::int64_t> frames = evenly_spaced_frames(n_frames, f.n_timesteps);
  require_positive_batch(batch_size);
  const std::int64_t batch = std::min(batch_size, kStreamingBatchCap);
  const BlockGrid grid = block_grid_of(mi, f.block_size, f.pixel_mask);

  BandSums sums(C);
  std::vector<std::int64_t> frame_ids, blocks;
  std::vector<float> targets;
  for (const std::int64_t frame : frames) {
    // One frame per read, so a single frame's values are held at a time, independent of the
    // field's chunk_size.
    const core::NdArray<float> pool = f.read_frames({frame});
    // Only the total size is checked, as the values are addressed by flat offset: block b starts
    // at b * K.
    if (pool.size() != S * K) {
      throw core::ValueError(fmt::format("streamed frame holds {} values, expected {} x {}", pool.size(), S, K));
    }
    for (std::int64_t start = 0; start < S; start += batch) {
      // The last batch may be shorter: 150000 blocks at the cap give batches of 65536, 65536 and
      // 18928.
      const std::int64_t end = std::min(start + batch, S);
      const std::int64_t n = end - start;
      frame_ids.assign(static_cast<std::size_t>(n), frame);
      blocks.resize(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) blocks[static_cast<std::size_t>(i)] = start + i;
      core::NdArray<float> prediction = evaluate(f.forward, block_coords(f.xyz_cache, f.time_lut, frame_ids, blocks), K);
      // Copied because the conversion and the subtraction work in place and the frame's pool is
      // const.
      targets.assign(pool.data() + start * K, pool.data() + end * K);
      units.convert(prediction.span());
      units.convert_targets(targets);
      errors_in_place(targets, prediction.span());
      const SlotInfo slots = block_slot_info(grid, frame_ids, blocks);
      sums.add(targets.data(), slots.valid.data(), n * A);
    }
  }
  // The number of slots with any data divides every band, so a band that lacks data in some of
  // those slots is still averaged over them; with no such slot the result is nullopt.
  return finalize_metrics(sums.sse, sums.sae, sums.max_error, static_cast<double>(sums.valid_total),
                          fmt::format("streaming-sampled({} {})", frames.size(), frames_label(frames.size())));
}

}  // namespace qorv::encoder
