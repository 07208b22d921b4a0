// The parts of the chunk contract beyond the record checks: model settings
// as the engines read them, what a storage mode can hold, and weights that
// are numbers.
#include "qorv/format/chunk_contract.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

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

}  // namespace

std::optional<std::string> model_config_problem(const Json& model_config) {
  const Json* v = model_config.is_object() ? core::find(model_config, "spatial_scale") : nullptr;
  if (v == nullptr) return std::nullopt;
  const auto x = stored_real(*v);
  if (!x || !std::isfinite(*x) || *x <= 0.0) {
    return fmt::format("model_config.spatial_scale is not a finite positive number: {}", core::dumps(*v));
  }
  if (const auto loss = single_precision_loss(*x)) {
    return fmt::format(
        "model_config.spatial_scale {} is {} in single precision, the width the engines read it at; give a value "
        "from {} to {}",
        core::dumps(*v), *loss, std::numeric_limits<float>::min(), std::numeric_limits<float>::max());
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
