// The settings check of encode_tiled.
#include "qorv/tiled/run_settings.hpp"

#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/tiled/train_options.hpp"

namespace qorv::tiled {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The checks that need the band count C. The data scale, the residual thresholds and the block
// size already passed check_options without it; here the same rules run again with C, so a list of
// the wrong length can be caught.
void check_counts(const EncodeTiledOptions& o, std::int64_t C) {
  // An unset n_bands accepts any input; a set one must match exactly, so 4 against a 6-band input
  // is a ValueError.
  if (o.n_bands && *o.n_bands != C) {
    throw core::ValueError(fmt::format("n_bands is {} but the input has {} bands", *o.n_bands, C));
  }
  if (o.data_scale) encoder::check_data_scale(*o.data_scale, C, o.data_scale_name);
  // The thresholds are looked at only when residuals are to be saved; otherwise a value that would
  // fail goes unchecked here, as in check_options.
  if (o.save_residuals) encoder::check_residual_threshold(json_numbers(o.residual_threshold), C);
  encoder::check_block_size(o.block_size.first, o.block_size.second,
                            encoder::train_mode_of(run_train_opts(o.params_override)), C);
}

// The rate every chunk trains at, before any chunk is read; a value that
// is not a number fails where the chunk reads it. lr_hash is left to the
// network trainer, the one that uses it (the native one ignores it).
void check_learning_rates(const std::optional<Json>& params_override) {
  if (!params_override) return;
  const Json* v = core::find(*params_override, "lr");
  if (v && v->is_number()) encoder::check_learning_rate(v->get<double>(), "params_override lr");
}

}  // namespace

// The names come whole from one place; the two lists are not merged. An override that is absent,
// not an array or empty falls through to the source. When neither has names both fields stay
// empty, and check_options_for_input then skips the name check.
GivenBandNames given_band_names(const EncodeTiledOptions& o, const encoder::DataSource& src,
                                const fs::path& input_path) {
  GivenBandNames given;
  if (o.params_override) {
    if (const Json* bn = core::find(*o.params_override, "band_names"); bn && bn->is_array() && !bn->empty()) {
      for (const auto& b : *bn) given.names.push_back(core::to_text(b));
      given.whose = "params_override ";
      return given;
    }
  }
  if (src.band_names && !src.band_names->empty()) {
    given.names = *src.band_names;
    given.whose = input_path.string() + ": ";
  }
  return given;
}

// The first check that fails throws, so the order decides which of several bad options is
// reported.
void check_options(const EncodeTiledOptions& o) {
  encoder::check_overlap(o.overlap);
  encoder::check_overlap(o.t_overlap, "t_overlap");
  // Has to come before check_learning_rates, which looks up a key in this value and relies on it
  // being an object.
  if (o.params_override && !o.params_override->is_object()) throw core::TypeError("params_override must be a dict");
  check_learning_rates(o.params_override);
  encoder::check_date_window(o.global_start_date, o.global_end_date);
  encoder::check_gpu_mem_gb(o.gpu_mem_gb);
  if (o.data_scale) encoder::check_data_scale(*o.data_scale, std::nullopt, o.data_scale_name);
  if (o.valid_range) encoder::check_valid_range(o.valid_range->first, o.valid_range->second);
  encoder::check_block_size(o.block_size.first, o.block_size.second,
                            encoder::train_mode_of(run_train_opts(o.params_override)));
  if (o.save_residuals) encoder::check_residual_threshold(json_numbers(o.residual_threshold));
  if (o.only_tiles) encoder::check_only_tiles(*o.only_tiles);
  if (const auto note = encoder::check_mask_mode(o.mask_mode)) std::cout << "[encode_tiled] " << *note << "\n" << std::flush;
}

// Each end is chosen on its own: a source that sets only window_start is paired with the run's
// global_end_date. An end that neither side sets stays empty.
std::pair<std::optional<core::DateTime>, std::optional<core::DateTime>> run_window_ends(
    const EncodeTiledOptions& o, const encoder::DataSource& src) {
  return {src.window_start ? src.window_start : o.global_start_date,
          src.window_end ? src.window_end : o.global_end_date};
}

void check_options_for_input(const EncodeTiledOptions& o, const encoder::DataSource& src, const fs::path& input_path,
                             const InputFacts& facts) {
  // The encoder's own limit goes first, so an input with too many bands is reported as such and
  // not as a mismatch with some option.
  if (facts.C > engine::ConfigLimits::kMaxBands) {
    throw core::ValueError(fmt::format("{}: {} bands; the encoder takes at most {} bands", input_path.string(),
                                       facts.C, engine::ConfigLimits::kMaxBands));
  }
  check_counts(o, facts.C);
  const GivenBandNames names = given_band_names(o, src, input_path);
  if (!names.names.empty()) {
    encoder::check_band_names(static_cast<std::int64_t>(names.names.size()), facts.C, names.whose);
  }
  if (o.only_tiles) encoder::check_only_tiles(*o.only_tiles, encoder::TileGrid{facts.n_r, facts.n_c});
  const auto [start, end] = run_window_ends(o, src);
  // The resolved window is discarded; the call is made for the errors it raises. The ends are the
  // ones from run_window_ends, so the check sees the same window the run uses.
  encoder::resolve_date_window(start, end, facts.dates);
}

// A lone number becomes a list of one, so callers handle both forms alike: 0.5 gives {0.5}, [1, 2]
// gives {1.0, 2.0} and an empty array gives an empty list.
std::vector<double> json_numbers(const Json& v) {
  std::vector<double> out;
  if (v.is_array()) {
    for (const auto& x : v) out.push_back(core::to_float(x));
  } else {
    out.push_back(core::to_float(v));
  }
  return out;
}

}  // namespace qorv::tiled
