// The chunk field every decoder picks its coordinate rule by.
#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/chunk_codec.hpp"

namespace qorv::dataset {

// Every decoder picks its coordinate rule by the chunk's norm_mode, and
// each reads another value out of anything but one of the four rules (the
// native engine refuses it at the first decode, the network takes a text or
// a fraction for a whole number): refused here, naming the chunk and field.
inline void check_norm_mode(const format::ChunkMeta& chunk_meta, const std::string& file) {
  const core::Json* nm = core::find(chunk_meta.extras, "norm_mode");
  if (nm == nullptr) return;
  const bool rule = nm->is_number() && !nm->is_boolean() && std::isfinite(nm->get<double>()) &&
                    nm->get<double>() == std::trunc(nm->get<double>()) && nm->get<double>() >= 0 &&
                    nm->get<double>() <= 3;
  if (!rule) throw core::ValueError(fmt::format("{}: chunk metadata norm_mode is not 0, 1, 2 or 3: {}", file, core::dumps(*nm)));
}

}  // namespace qorv::dataset
