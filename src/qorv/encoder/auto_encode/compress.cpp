// compress: the configuration's arguments handed to the tiled encoder.
#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/tiled/staging.hpp"

namespace qorv::encoder {

namespace {

// An absent date stays absent. `name` is the configuration key the text came from, handed on with
// it to writable_date.
std::optional<core::DateTime> date_of(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return std::nullopt;
  return core::writable_date(*text, name);
}

}  // namespace

std::string compress(const QORVConfig& cfg) {
  const EncodeTiledCall a = compress_arguments(cfg);
  tiled::EncodeTiledOptions o;
  o.xy_tile_size = a.xy_tile_size;
  o.t_tile_size = a.t_tile_size;
  o.overlap = a.overlap;
  o.t_overlap = a.t_overlap;
  o.block_size = a.block_size;
  o.params_override = a.params_override;
  o.only_tiles = a.only_tiles;
  o.quantization_bit = a.quantization_bit;
  o.mask_mode = a.mask_mode;
  o.save_residuals = a.save_residuals;
  o.residual_threshold = a.residual_threshold;
  o.cords_norm_mode = a.cords_norm_mode;
  // Null leaves the encoder's own default. compress_arguments also makes it null for the built-in
  // year-file layout, whose variables already carry the scales, so copying cfg.data_scale here
  // instead would scale those values twice.
  if (!a.data_scale.is_null()) o.data_scale = a.data_scale;
  o.data_scale_name = "data.data_scale";
  // Indexed without a length check: from_dict admits null or exactly two numbers, and a record
  // filled in by other code must keep to that.
  if (a.valid_range.is_array()) {
    o.valid_range = std::pair{core::to_float(a.valid_range[0]), core::to_float(a.valid_range[1])};
  }
  o.global_start_date = date_of(a.global_start_date, "data.global_start_date");
  o.global_end_date = date_of(a.global_end_date, "data.global_end_date");
  o.dataset_mode = a.dataset_mode;
  if (!a.layout.is_null()) o.layout = a.layout;
  o.bake_preview = a.bake_preview;
  o.prefetch_chunks = a.prefetch_chunks;
  o.n_bands = a.n_bands;
  // Just the refusal of a foreign staging folder is reworded, with a remedy that a configuration's
  // user can follow; other exceptions leave unchanged.
  try {
    return tiled::encode_tiled(a.input_path, a.output_path, o).string();
  } catch (const tiled::ForeignStagingError& e) {
    // A configuration has no skip_existing: the stale folder is the user's
    // to remove.
    throw core::ValueError(e.with_remedy("remove that folder to retrain every chunk, or choose another output"));
  }
}

}  // namespace qorv::encoder
