// What a chunk may hold, as one contract for both sides: the readers run
// these functions on every chunk they load, and the compressors run the same
// ones on the chunk they are about to store (and on its model settings before
// they train it), so a chunk a reader would refuse is never written.
//
// The contract:
//  - its records (`check_chunk_meta`, chunk_checks.hpp): value range
//    (`check_train_data_range`, document_checks.hpp), quantisation scales and
//    their products with the largest stored integer, model settings
//    (`model_config_problem`), residual layout and value mode, the band
//    scales against the value mode and the block (`band_scales_problem`),
//    the dataset's data scales and offsets against the source's type
//    (`data_scales_problem`), the chunk's values against them
//    (`band_values_problem`), training time window;
//  - its weights (`check_chunk_weights`): every stored float16 value finite,
//    so with the scales above every weight is finite after dequantisation;
//  - its model settings read at the width the engines read them, and the
//    largest `spatial_scale` the temporal grid keeps finite, which needs the
//    engine's grid layout and so lives in `reader::spatial_scale_problem`
//    (reader/model_checks.hpp), run at load and before training alike;
//  - writers only: for the storage a run asks for, grids that hold weights
//    (`model_storage_problem`); a stored chunk shows its storage, so a
//    reader has nothing of it left to refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/document_checks.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::format {

// What a chunk's model configuration is held to, as one problem
// ("model_config.spatial_scale 1e-300 is 0 in single precision, ..."), or
// nullopt:
//  - `spatial_scale`: pixel coordinates are multiplied by it in single
//    precision before the spatial grid looks them up, so a value that is not
//    a normal positive float32 folds every pixel onto one (0, subnormal),
//    mirrors the chunk (negative) or makes every coordinate infinite;
//  - `block_size`: block rows and columns are whole numbers (a block may be
//    rectangular); 2.5 would be read as some other block than was trained;
//  - every size and count (`n_bands`, the grids' `*_hash_size`,
//    `*_base_resolution`, `*_n_levels`, `*_features_per_level`,
//    `decoder_hidden`, `n_hidden_layers`, `spatial_dims`): a whole number,
//    since the native engine truncates 16.4 while the network sizes its grid
//    from the fraction, so the two decoders would read different models;
//  - `enable_deformation`: a chunk never stores the deformation branch's
//    weights, so a field trained with it cannot be rebuilt from the chunk.
std::optional<std::string> model_config_problem(const core::Json& model_config);

// The counts of a chunk's quantization info as stored (`sizes`,
// `decoder_size`), as one problem naming the member, or nullopt: each counts
// stored values, so a number with a fraction describes no payload.
std::optional<std::string> quantization_counts_problem(const core::Json& quantization_info);

// How a chunk's corrections are scaled, as one problem naming the field, or
// nullopt. `residual_info` is the residual record as stored (JSON: true or
// "1" are not numbers there) and `model_config` the chunk's. Only
// value_mode "native" carries band scales, and only for one-pixel blocks.
// Each band scale is the step of the band's stored corrections, which the
// writer chooses (the source's data number, a finer step for a threshold
// below half of one, or whatever its meta_info gives); a reader multiplies
// each stored integer by it and needs nothing else, so the dataset's
// `scale_factor` is no measure of it. Run after the record checks of
// `check_chunk_meta`, which refuse a native mode without one scale or one
// per band, finite and positive.
std::optional<std::string> band_scales_problem(const core::Json& residual_info, const core::Json& model_config);

// What a scale applied to values cannot be, whatever entry it comes from (a
// source's own scale: a layout's, a variable's scale_factor attribute, a
// loader's; a run's data scale; a band's stored scale factor). Values are
// scaled in single precision, so besides a finite number above 0 it is one
// that keeps them from all becoming 0 or infinite.
enum class ScaleFault { not_positive_finite, below_single_precision, past_single_precision };
std::optional<ScaleFault> value_scale_fault(double scale);
// The same rule as one problem naming the scale by `what`
// ("layout['variables'][0]['scale'] 0.0 is not a finite number above 0"), or
// nullopt.
std::optional<std::string> value_scale_problem(std::string_view what, double scale);

// What an offset added to values cannot be, whatever entry it comes from (a
// band's stored `add_offset`, a Zarr variable's): values are offset in
// single precision, so a number it holds, neither NaN, infinite nor past
// +-3.4e38 (every value would be NaN or infinite). The problem names the
// offset by `what`, or nullopt.
std::optional<std::string> value_offset_problem(std::string_view what, double offset);

// Whether the stored numbers of a source of type `dtype` can be put back
// from their physical values, physical = stored * scale + offset, as an
// export to an integer type does ((physical - offset) / scale, rounded): a
// problem naming the band by `what` ("meta.json bands[0]"), or nullopt.
// Past the rules of each scale and offset, for an integer type the lowest
// and highest number it stores must map to values single precision holds
// (else they decode infinite), and not both to one value (else every
// stored number reads alike). A type that is no integer type, or one this
// table does not know, is held to the rules of each alone.
std::optional<std::string> stored_units_problem(std::string_view what, double scale, double offset,
                                                const std::string& dtype);

// Whether the values a chunk holds of a band ([lo, hi], its value range,
// named by `values`) come back to stored numbers through the band's scale
// and offset, for a source of the integer type `dtype`: nullopt when some of
// them do, else the problem naming the band by `what`. An export chooses
// any integer type that holds the source's, so only a quotient (v - offset)
// / scale wholly past the widest of them (int64 to uint64) is refused: no
// export can put such values back, and such a scale or offset describes
// other values than these. A range partly past (a valid range setting's)
// passes. At the other end, a scale so coarse that the whole range comes
// back as one stored number (1000 or 1e30 for values 0.0048 to 0.325) is
// refused too, unless that number reads back as the range (a band of one
// value, within the float32 and float16 rounding of a range, 2^-10 of its
// magnitude, and the single-precision rounding of its offset, 2^-23 of the
// offset's): an export would write the band as that one number, most often
// 0.
// nullopt for a type that is no integer type (no integer export reads it),
// and the caller passes no range in log units (`use_log`).
std::optional<std::string> band_values_problem(std::string_view values, std::string_view what, double lo, double hi,
                                               double scale, double offset, const std::string& dtype);

// The dataset's data scales and offsets, as one problem naming the band, or
// nullopt: each band's `scale_factor` is the physical value of one stored
// data number, which an export to the source's integer type divides by, so
// one that `value_scale_fault` refuses has no meaning, and its `add_offset`
// is taken away first, so one `value_offset_problem` refuses has none
// either; together they must undo the source's type (`stored_units_problem`).
std::optional<std::string> data_scales_problem(const Meta& meta);
// The same rule over the scale factors a writer is about to store, band by
// band, with no offsets, for a source of type `dtype` (empty: the scales
// alone).
std::optional<std::string> data_scales_problem(const std::vector<double>& scale_factors,
                                               const std::string& dtype = "");

// The largest magnitude a stored integer of that width holds (int8 or
// int16), for weights and corrections alike.
double largest_stored(bool int8);

// Whether native corrections of that width can be stored in steps of
// `scale`: a finite positive number whose product with the largest stored
// integer stays in single precision, what the readers' band-scale check
// asks. Writers choose the native value mode only with such scales.
bool band_scale_storable(double scale, bool int8);

// What a model of `model_config` cannot be stored as in the quantisation
// mode `quant_mode` ("int8_per_tensor_f16dec", "float16", ...), or nullopt:
// the integer modes scale each grid by its largest weight, so a grid of no
// weights (no levels, or no features per level) cannot be stored in them.
std::optional<std::string> model_storage_problem(const core::Json& model_config, std::string_view quant_mode);

// A chunk's weight payload (the decompressed weights section) as
// `q_info` (its quantization info as a dictionary) describes it:
// ValueError when one of its float16 values (the decoder's, or all in the
// float16 mode) is NaN or infinite ("weights section: decoder value 9687 is
// infinite (float16 bits 0x7c00)"). No trained weight is, and one such
// weight makes every decoded value NaN. A payload too short for its
// description is left to the decoding, which says why.
void check_chunk_weights(core::ByteView weights_raw, const core::Json& q_info);

}  // namespace qorv::format
