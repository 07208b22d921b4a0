// The parts of the chunk contract beyond the record checks: model settings
// as the engines read them, band scales that agree with the chunk's value
// mode and block, data scales that are numbers, what a storage mode can
// hold, and weights that are numbers.
#include "qorv/format/chunk_contract.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/element_types.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::format {

namespace {

using core::Json;

std::optional<double> stored_real(const Json& v) {
  try {
    return core::to_float(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> int_member(const Json& config, const char* key) {
  const Json* v = core::find(config, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  try {
    return core::to_int(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A stored value in a message: its JSON text, or at most a short prefix of
// it, so a field of a megabyte does not become a line of one.
std::string shown(const Json& v) { return core::dumps_prefix(v, 60); }

// A JSON number with no fractional part; true, "2" and 2.5 are not.
bool whole_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  const double x = v.get<double>();
  return std::isfinite(x) && x == std::trunc(x);
}

// The sizes and counts of a model: each engine reads them as integers, the
// native one by truncation and the network by taking the number as it is,
// so a fraction (16.4) would give the two decoders different grids.
constexpr const char* kWholeKeys[] = {"n_bands", "n_output_dims", "decoder_hidden", "n_hidden_layers", "spatial_dims"};
constexpr const char* kGridPrefixes[] = {"xy", "t", "code", "t1d"};
constexpr const char* kGridCounts[] = {"hash_size", "base_resolution", "n_levels", "features_per_level"};

// A number with a fraction, or a real that is no number at all; other kinds
// (texts, booleans, null) are left to the engines, which say what they read.
bool fractional(const Json& v) { return v.is_number_float() && !whole_number(v); }

std::optional<std::string> fractional_count_problem(const Json& config) {
  auto problem = [&](const std::string& key) -> std::optional<std::string> {
    const Json* v = core::find(config, key);
    if (v == nullptr || !fractional(*v)) return std::nullopt;
    return fmt::format("model_config.{} {} is not a whole number, but it is a size or count the decoders read as one",
                       key, shown(*v));
  };
  for (const char* key : kWholeKeys) {
    if (auto p = problem(key)) return p;
  }
  for (const char* prefix : kGridPrefixes) {
    for (const char* count : kGridCounts) {
      if (auto p = problem(fmt::format("{}_{}", prefix, count))) return p;
    }
  }
  return std::nullopt;
}

std::optional<std::string> block_size_problem(const Json& config) {
  const Json* block = core::find(config, "block_size");
  // No list of two leaves the engine to say what a block size is.
  if (block == nullptr || !block->is_array() || block->size() < 2) return std::nullopt;
  if (whole_number((*block)[0]) && whole_number((*block)[1])) return std::nullopt;
  return fmt::format("model_config.block_size {} is not two whole numbers of pixels (block rows, block columns)",
                     shown(*block));
}

// The block's pixel count, when both sides are whole numbers.
std::optional<double> block_pixels(const Json& config) {
  const Json* block = core::find(config, "block_size");
  if (block == nullptr || block->is_null()) return 1.0;
  if (!block->is_array() || block->size() < 2 || !whole_number((*block)[0]) || !whole_number((*block)[1])) {
    return std::nullopt;
  }
  return (*block)[0].get<double>() * (*block)[1].get<double>();
}

// Band scales beside a value mode that scales by each frame's own scale
// (`mode`, missing for the default): writers store null there, so scales
// that are set say the corrections were stored in data numbers, which this
// mode would read in other units.
std::optional<std::string> scales_beside_frame_scales(const Json* scales, const Json* mode) {
  if (scales == nullptr || scales->is_null()) return std::nullopt;
  const std::string named = mode == nullptr ? std::string("is missing (so 'perframe_int16')")
                            : mode->is_string() ? "is " + core::repr_prefix(mode->get_ref<const std::string&>(), 60)
                                                : "is " + shown(*mode);
  return fmt::format(
      "residual_info.band_scales is {}, but value_mode {}, which scales each frame's corrections by the frame's own "
      "scale; only value_mode 'native' carries band scales",
      shown(*scales), named);
}

// What single precision makes of a positive finite value: nullopt when it
// stays a normal number.
std::optional<std::string> single_precision_loss(double v) {
  const float f = static_cast<float>(v);
  if (std::isinf(f)) return "infinite";
  if (f == 0.0f) return "0";
  if (!std::isnormal(f)) return fmt::format("subnormal ({})", f);
  return std::nullopt;
}

// A grid with no weights: no levels or no features per level. nullopt when
// the grid holds weights or its keys are not integers (the engines say why).
std::optional<std::string> empty_grid(const Json& config, const char* prefix, const char* name) {
  for (const char* what : {"n_levels", "features_per_level"}) {
    const std::string key = fmt::format("{}_{}", prefix, what);
    const auto n = int_member(config, key.c_str());
    if (n && *n <= 0) return fmt::format("model_config.{} is {}: the {} grid has no weights", key, *n, name);
  }
  return std::nullopt;
}

bool is_integer_mode(std::string_view mode) {
  return mode == "int8_per_tensor_f16dec" || mode == "int16_per_tensor_f16dec" || mode == "int8_per_tensor" ||
         mode == "int16_per_tensor";
}

// The float16 run of a payload: all of it in the float16 mode, the decoder
// block after the integer parts in the "_f16dec" modes, none otherwise.
struct Float16Run {
  core::ByteView bytes;
  const char* part = "float16 weight";
};

std::optional<Float16Run> float16_run(core::ByteView raw, const Json& q_info) {
  const Json* m = core::find(q_info, "mode");
  const std::string mode = m == nullptr ? "float16" : (m->is_string() ? m->get<std::string>() : "");
  if (mode == "float16") return Float16Run{raw};
  if (!mode.ends_with("_per_tensor_f16dec")) return std::nullopt;
  const auto n = int_member(q_info, "decoder_size");
  if (!n || *n <= 0 || static_cast<std::uint64_t>(*n) * 2 > raw.size()) return std::nullopt;
  const auto bytes = static_cast<std::size_t>(*n) * 2;
  return Float16Run{raw.subspan(raw.size() - bytes), "decoder"};
}

std::optional<std::string> stored_spatial_scale_problem(const Json& model_config) {
  const Json* v = core::find(model_config, "spatial_scale");
  if (v == nullptr) return std::nullopt;
  const auto x = stored_real(*v);
  if (!x || !std::isfinite(*x) || *x <= 0.0) {
    return fmt::format("model_config.spatial_scale is not a finite positive number: {}", shown(*v));
  }
  if (const auto loss = single_precision_loss(*x)) {
    return fmt::format(
        "model_config.spatial_scale {} is {} in single precision, the width the engines read it at; give a value "
        "from {} to {}",
        shown(*v), *loss, std::numeric_limits<float>::min(), std::numeric_limits<float>::max());
  }
  return std::nullopt;
}

// The deformation switch of a model (its truth value) against what a chunk
// stores.
std::optional<std::string> deformation_problem(const Json& enable_deformation) {
  if (!core::truthy(enable_deformation)) return std::nullopt;
  return fmt::format(
      "model_config.enable_deformation is {}, but a chunk stores no deformation weights (only the spatial and "
      "temporal grids and the decoder), so the field trained with them cannot be rebuilt from it",
      shown(enable_deformation));
}

// The lowest and highest number an integer element type stores, and the
// two as text; nullopt for another type or a name outside the table.
struct StoredNumbers {
  double low = 0, high = 0;
  std::string text_low, text_high;
};

std::optional<StoredNumbers> stored_numbers(const std::string& dtype) {
  core::ElementType type;
  try {
    type = core::parse_element_type(dtype);
  } catch (const core::TypeError&) {
    return std::nullopt;
  }
  const auto of = [](auto v) {
    using T = decltype(v);
    constexpr T low = std::numeric_limits<T>::lowest(), high = std::numeric_limits<T>::max();
    return StoredNumbers{static_cast<double>(low), static_cast<double>(high), std::to_string(low),
                         std::to_string(high)};
  };
  switch (type) {
    case core::ElementType::uint8: return of(std::uint8_t{});
    case core::ElementType::uint16: return of(std::uint16_t{});
    case core::ElementType::int16: return of(std::int16_t{});
    case core::ElementType::uint32: return of(std::uint32_t{});
    case core::ElementType::int32: return of(std::int32_t{});
    case core::ElementType::uint64: return of(std::uint64_t{});
    case core::ElementType::int64: return of(std::int64_t{});
    case core::ElementType::float32:
    case core::ElementType::float64: break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> model_config_problem(const Json& model_config) {
  if (!model_config.is_object()) return std::nullopt;
  auto problem = stored_spatial_scale_problem(model_config);
  if (!problem) problem = block_size_problem(model_config);
  if (!problem) problem = fractional_count_problem(model_config);
  if (const Json* deform = core::find(model_config, "enable_deformation"); !problem && deform != nullptr) {
    problem = deformation_problem(*deform);
  }
  return problem;
}

std::optional<std::string> quantization_counts_problem(const Json& quantization_info) {
  if (!quantization_info.is_object()) return std::nullopt;
  if (const Json* sizes = core::find(quantization_info, "sizes"); sizes != nullptr && sizes->is_array()) {
    for (std::size_t i = 0; i < sizes->size(); ++i) {
      if (!fractional((*sizes)[i])) continue;
      return fmt::format("quantization_info.sizes[{}] {} is not a whole number, but it counts the values of a stored "
                         "grid",
                         i, shown((*sizes)[i]));
    }
  }
  if (const Json* n = core::find(quantization_info, "decoder_size"); n != nullptr && fractional(*n)) {
    return fmt::format("quantization_info.decoder_size {} is not a whole number, but it counts the decoder's stored "
                       "values",
                       shown(*n));
  }
  return std::nullopt;
}

std::optional<std::string> band_scales_problem(const Json& residual_info, const Json& model_config) {
  if (!residual_info.is_object()) return std::nullopt;
  const Json* scales = core::find(residual_info, "band_scales");
  const Json* mode = core::find(residual_info, "value_mode");
  const bool native = mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "native";
  if (!native) return scales_beside_frame_scales(scales, mode);
  if (scales == nullptr || !scales->is_array()) {
    return fmt::format("residual_info.band_scales is {}, not a list, but value_mode 'native' scales by it",
                       scales == nullptr ? std::string("missing") : shown(*scales));
  }
  for (std::size_t i = 0; i < scales->size(); ++i) {
    if (!(*scales)[i].is_number()) {
      return fmt::format("residual_info.band_scales[{}] is not a number: {}", i, shown((*scales)[i]));
    }
  }
  const auto pixels = block_pixels(model_config);
  if (pixels && *pixels != 1.0) {
    return fmt::format(
        "residual_info.value_mode 'native' holds corrections of one-pixel blocks, but model_config.block_size is {}",
        shown(*core::find(model_config, "block_size")));
  }
  return std::nullopt;
}

double largest_stored(bool int8) { return int8 ? 128.0 : 32768.0; }

bool band_scale_storable(double scale, bool int8) {
  return std::isfinite(scale) && scale > 0.0 && largest_stored(int8) * scale <= std::numeric_limits<float>::max();
}

std::optional<ScaleFault> value_scale_fault(double scale) {
  if (!(std::isfinite(scale) && scale > 0.0)) return ScaleFault::not_positive_finite;
  if (scale < std::numeric_limits<float>::denorm_min()) return ScaleFault::below_single_precision;
  if (scale > std::numeric_limits<float>::max()) return ScaleFault::past_single_precision;
  return std::nullopt;
}

std::optional<std::string> value_scale_problem(std::string_view what, double scale) {
  const auto fault = value_scale_fault(scale);
  if (!fault) return std::nullopt;
  const std::string named = fmt::format("{} {}", what, core::json_float(scale));
  switch (*fault) {
    case ScaleFault::not_positive_finite:
      return named + " is not a finite number above 0";
    case ScaleFault::below_single_precision:
      return named + " is below the smallest single-precision number (1.4e-45), which values are scaled in: every "
                     "value would be 0";
    case ScaleFault::past_single_precision:
      break;
  }
  return named + " scales every value past single precision (+-3.4e38), which values are scaled in: every value "
                 "would be infinite";
}

std::optional<std::string> value_offset_problem(std::string_view what, double offset) {
  const std::string named = fmt::format("{} {}", what, core::json_float(offset));
  if (!std::isfinite(offset)) return named + " is not a finite number";
  if (std::fabs(offset) > std::numeric_limits<float>::max()) {
    return named + " is past single precision (+-3.4e38), which values are offset in: every value would be infinite";
  }
  return std::nullopt;
}

std::optional<std::string> stored_units_problem(std::string_view what, double scale, double offset,
                                                const std::string& dtype) {
  if (auto problem = value_scale_problem(fmt::format("{}.scale_factor", what), scale)) return problem;
  if (auto problem = value_offset_problem(fmt::format("{}.add_offset", what), offset)) return problem;
  const auto numbers = stored_numbers(dtype);
  if (!numbers) return std::nullopt;
  const double low = numbers->low * scale + offset, high = numbers->high * scale + offset;
  const std::string pair = fmt::format("{}.scale_factor {} and add_offset {} take the stored numbers of {} ({} to {})",
                                       what, core::json_float(scale), core::json_float(offset), dtype,
                                       numbers->text_low, numbers->text_high);
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (std::fabs(low) > kLargest || std::fabs(high) > kLargest) {
    return fmt::format("{} to {} .. {}, past single precision (+-3.4e38), which values decode in: an export to "
                       "the type of the source cannot put them back",
                       pair, core::float_text(low), core::float_text(high));
  }
  if (static_cast<float>(low) == static_cast<float>(high)) {
    return fmt::format("{} all to {} in single precision, which values decode in: an export to the type of the "
                       "source cannot tell them apart",
                       pair, static_cast<float>(low));
  }
  return std::nullopt;
}

namespace {

// The other end of the rule above: a scale far coarser than the values
// (1000, 1e30 or 2^64 for values 0.0048 to 0.325) takes every one of them
// onto one stored number, and an export writes the whole band as that
// number (most often 0). A band of one value passes when that value comes
// back, within the float32 and float16 rounding its range was found in (a
// share of its own magnitude) and the single-precision rounding of adding
// the offset to it (a share of the offset's): never by the offset's size
// alone, which would let an offset of 30000 pass a whole range onto 0.
std::optional<std::string> coarse_scale_problem(std::string_view values, std::string_view what, double lo, double hi,
                                                double scale, double offset) {
  const double q_lo = (lo - offset) / scale, q_hi = (hi - offset) / scale;
  // Past 2^53 every double is a whole number: the values are stored apart.
  if (!(std::fabs(q_lo) < 9007199254740992.0 && std::fabs(q_hi) < 9007199254740992.0)) return std::nullopt;
  const double stored = std::nearbyint(q_lo);
  if (std::nearbyint(q_hi) != stored) return std::nullopt;
  const double back = stored * scale + offset;
  const double slack =
      std::ldexp(std::max(std::fabs(lo), std::fabs(hi)), -10) + std::ldexp(std::fabs(offset), -23);
  if (std::fabs(back - lo) <= slack && std::fabs(back - hi) <= slack) return std::nullopt;
  return fmt::format("{} [{}, {}] comes back as the one stored number {} through {}.scale_factor {} and add_offset "
                     "{}, which reads {}: an export to the type of the source would write every value as it, so that "
                     "scale and offset do not describe these values",
                     values, core::float_repr(lo), core::float_repr(hi), fmt::format("{:.0f}", stored + 0.0), what,
                     core::json_float(scale), core::json_float(offset), core::float_text(back));
}

}  // namespace

std::optional<std::string> band_values_problem(std::string_view values, std::string_view what, double lo, double hi,
                                               double scale, double offset, const std::string& dtype) {
  if (!stored_numbers(dtype) || !std::isfinite(lo) || !std::isfinite(hi) || value_scale_fault(scale) ||
      !std::isfinite(offset)) {
    return std::nullopt;
  }
  // The numbers the widest integer types write, int64's lowest to uint64's
  // highest: an export may choose any type that holds the source's.
  constexpr double kLowest = -9223372036854775808.0, kHighest = 18446744073709551615.0;
  const double q_lo = (lo - offset) / scale, q_hi = (hi - offset) / scale;
  if (std::max(q_lo, q_hi) >= kLowest && std::min(q_lo, q_hi) <= kHighest) {
    return coarse_scale_problem(values, what, lo, hi, scale, offset);
  }
  return fmt::format(
      "{} [{}, {}] comes back as stored numbers {} to {} through {}.scale_factor {} and add_offset {}, none of "
      "which an integer type holds (int64 and uint64 reach -9223372036854775808 to 18446744073709551615): an "
      "export to the type of the source would write every value as an end of the type, so that scale and offset "
      "do not describe these values",
      values, core::float_repr(lo), core::float_repr(hi), core::float_text(q_lo), core::float_text(q_hi), what,
      core::json_float(scale), core::json_float(offset));
}

std::optional<std::string> data_scales_problem(const Meta& meta) {
  for (std::size_t b = 0; b < meta.bands.size(); ++b) {
    const BandInfo& band = meta.bands[b];
    const std::string what = fmt::format("meta.json bands[{}]", b);
    if (auto problem = value_scale_problem(what + ".scale_factor", band.scale_factor)) {
      return *problem + ", but it is the physical value of one stored data number";
    }
    if (auto problem = value_offset_problem(what + ".add_offset", band.add_offset)) {
      return *problem + ", but it is added to every stored data number";
    }
    if (auto problem = stored_units_problem(what, band.scale_factor, band.add_offset, meta.dtype)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> data_scales_problem(const std::vector<double>& scale_factors, const std::string& dtype) {
  for (std::size_t b = 0; b < scale_factors.size(); ++b) {
    const std::string what = fmt::format("meta.json bands[{}]", b);
    if (auto problem = value_scale_problem(what + ".scale_factor", scale_factors[b])) {
      return *problem + ", but it is the physical value of one stored data number";
    }
    if (auto problem = stored_units_problem(what, scale_factors[b], 0.0, dtype)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> model_storage_problem(const Json& model_config, std::string_view quant_mode) {
  if (!model_config.is_object() || !is_integer_mode(quant_mode)) return std::nullopt;
  auto problem = empty_grid(model_config, "xy", "spatial");
  const Json* disabled = core::find(model_config, "disable_temporal");
  if (!problem && !(disabled && core::truthy(*disabled))) problem = empty_grid(model_config, "t", "temporal");
  if (!problem) return std::nullopt;
  return fmt::format("{}, and the {} weights section scales every grid by its largest weight", *problem, quant_mode);
}

void check_chunk_weights(core::ByteView weights_raw, const Json& q_info) {
  const auto run = float16_run(weights_raw, q_info);
  if (!run) return;
  for (std::size_t i = 0; i + 1 < run->bytes.size(); i += 2) {
    const std::uint16_t bits = core::load_le<std::uint16_t>(run->bytes, i);
    if ((bits & 0x7C00u) == 0x7C00u) {
      throw core::ValueError(fmt::format("weights section: {} value {} is {} (float16 bits 0x{:04x})", run->part,
                                         i / 2, (bits & 0x03FFu) ? "NaN" : "infinite", bits));
    }
  }
}

}  // namespace qorv::format
