#include "qorv/format/chunk_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/format/document_checks.hpp"

namespace qorv::format {

namespace {

// `label` names the chunk; a reader handed a chunk by no name leaves it out.
[[noreturn]] void refuse_chunk(std::string_view label, const std::string& what) {
  if (label.empty()) throw core::ValueError("chunk metadata " + what);
  throw core::ValueError(fmt::format("{}: chunk metadata {}", label, what));
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// A stored scale as a real, as readers convert it, or nullopt when it is
// not one at all.
std::optional<double> real(const Json& v) {
  try {
    return core::to_float(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> scale_problem(const std::string& field, const Json& v) {
  const auto x = real(v);
  if (x && finite_positive(*x)) return std::nullopt;
  return fmt::format("{} is not a finite positive number: {}", field, core::dumps_prefix(v));
}

void check_scale(std::string_view entry, const std::string& field, const Json& v) {
  if (auto problem = scale_problem(field, v)) refuse_chunk(entry, *problem);
}

// Decoded values are single precision: a scale whose product with the
// largest stored integer leaves that range would decode to infinities.
void check_product(std::string_view entry, const std::string& field, double scale, double largest, bool divides) {
  const double extreme = divides ? largest / scale : largest * scale;
  if (!(extreme <= std::numeric_limits<float>::max())) {
    refuse_chunk(entry, fmt::format("{} {} {} the largest stored value {} beyond single precision", field,
                                    core::float_repr(scale), divides ? "divides" : "multiplies",
                                    core::float_repr(largest)));
  }
}

// Weights are stored as integers times their component's scale and divided
// by it again on reading; float16 weights carry no scale.
void check_quantization(std::string_view entry, const QuantizationInfo& q) {
  if (q.mode == "float16") return;
  const double largest = largest_stored(q.mode.starts_with("int8"));
  if (q.scales && q.scales->is_array()) {
    for (std::size_t i = 0; i < q.scales->size(); ++i) {
      const std::string field = fmt::format("quantization_info.scales[{}]", i);
      check_scale(entry, field, (*q.scales)[i]);
      check_product(entry, field, *real((*q.scales)[i]), largest, true);
    }
  }
  if (q.scale) {
    check_scale(entry, "quantization_info.scale", Json(*q.scale));
    check_product(entry, "quantization_info.scale", *q.scale, largest, true);
  }
}

// The layouts and value modes this reader decodes; any other name would
// leave the corrections out or scale them by the wrong unit.
void check_residuals(std::string_view entry, const ChunkMeta& chunk, std::int64_t n_bands) {
  if (!chunk.has_residuals || !chunk.residual_info) return;
  const ResidualInfo& r = *chunk.residual_info;
  if (r.outlier_layout != "chunked_v1" && r.outlier_layout != "bitmap_v1") {
    refuse_chunk(entry, fmt::format("residual_info.outlier_layout {} is not a layout this reader decodes (chunked_v1, "
                                    "bitmap_v1)",
                                    core::repr_prefix(r.outlier_layout)));
  }
  if (r.value_mode != "perframe_int16" && r.value_mode != "native") {
    refuse_chunk(entry, fmt::format("residual_info.value_mode {} is not a value mode this reader decodes "
                                    "(perframe_int16, native)",
                                    core::repr_prefix(r.value_mode)));
  }
  if (r.value_mode != "native") return;
  if (!r.band_scales) refuse_chunk(entry, "residual_info.band_scales is missing, but value_mode 'native' scales by it");
  const auto n = static_cast<std::int64_t>(r.band_scales->size());
  if (n != 1 && n != n_bands) {
    refuse_chunk(entry, fmt::format("residual_info.band_scales has {} scales for {} bands", n, n_bands));
  }
  const double largest = largest_stored(r.dtype == "int8");
  for (std::size_t i = 0; i < r.band_scales->size(); ++i) {
    const std::string field = fmt::format("residual_info.band_scales[{}]", i);
    check_scale(entry, field, Json((*r.band_scales)[i]));
    check_product(entry, field, (*r.band_scales)[i], largest, false);
  }
}

std::optional<core::DateTime> instant(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return core::parse_stored_date(v.get<std::string>());
}

// Frames [t0, t1) of the dataset that the chunk holds: its time bounds
// widened by the halo, as it was trained on them.
std::pair<std::int64_t, std::int64_t> chunk_frames(const Meta& meta, const ChunkEntry& entry, std::int64_t t_overlap) {
  const std::int64_t n = meta.n_frames();
  const IndexRange* tb = entry.bounds.find("time");
  IndexRange r = tb ? *tb : IndexRange{0, n};
  if (t_overlap > 0) r = {std::max<std::int64_t>(0, r.lo - t_overlap), std::min(n, r.hi + t_overlap)};
  return {r.lo, r.hi};
}

// The training window's own ends: two date-times in order. Without a window
// of its own the chunk is read in the dataset's.
void check_time_range(std::string_view entry, const ChunkMeta& chunk) {
  if (!chunk.train_time_range) return;
  const TrainTimeRange& range = *chunk.train_time_range;
  // Each end names its instant to the microsecond, by the rule of every
  // stored date (core::date_text_problem).
  const auto read_end = [&](const std::string& text, const char* field) {
    const auto at = core::parse_stored_date(text);
    if (!at) refuse_chunk(entry, fmt::format("train_time_range.{} {} is not a date-time", field, core::repr_prefix(text)));
    if (auto problem = core::date_text_problem(text, *at)) {
      refuse_chunk(entry, fmt::format("train_time_range.{} {}{}", field, core::repr_prefix(text), *problem));
    }
    return *at;
  };
  const core::DateTime start = read_end(range.start, "start");
  const core::DateTime end = read_end(range.end, "end");
  if (start > end) {
    refuse_chunk(entry, fmt::format("train_time_range runs backwards: start {} is after end {}",
                                    core::repr_prefix(range.start), core::repr_prefix(range.end)));
  }
}

// A chunk's normalised times run over its training window; a frame outside
// it is clamped to the window's edge and decoded at the wrong time. Only
// when the window is the dataset's own global window, which the encoder
// clamps its frames to as well, may frames lie outside. Run after
// `check_time_range`.
void check_time_window(const ChunkEntry& entry, const ChunkMeta& chunk, const Meta& meta, std::int64_t t_overlap) {
  if (!chunk.train_time_range) return;
  const TrainTimeRange& range = *chunk.train_time_range;
  const auto start = core::parse_stored_date(range.start), end = core::parse_stored_date(range.end);
  if (!start || !end) return;
  if (meta.time && meta.time->global_start && meta.time->global_end) {
    const auto g_start = instant(*meta.time->global_start), g_end = instant(*meta.time->global_end);
    if (g_start && g_end && *g_start == *start && *g_end == *end) return;
  }
  const std::vector<Json> none;
  const std::vector<Json>& values = meta.time && meta.time->values ? *meta.time->values : none;
  const auto [t0, t1] = chunk_frames(meta, entry, t_overlap);
  for (std::int64_t t = t0; t < t1 && t < static_cast<std::int64_t>(values.size()); ++t) {
    const auto at = instant(values[static_cast<std::size_t>(t)]);
    if (at && (*at < *start || *at > *end)) {
      refuse_chunk(entry.file,
                   fmt::format("train_time_range {} to {} does not hold frame {} ({}) of the chunk's manifest bounds",
                               core::repr_prefix(range.start), core::repr_prefix(range.end), t,
                               core::dumps_prefix(values[static_cast<std::size_t>(t)])));
    }
  }
}

// The chunk's value range of each band against the band's scale, offset
// and source type: values that no stored number of that type comes back
// from are not the values those describe.
void check_band_values(const ChunkEntry& entry, const ChunkMeta& chunk, const Meta& meta) {
  const Json& rows = chunk.train_data_range;
  if (meta.use_log || !rows.is_array() || rows.empty()) return;
  for (std::size_t b = 0; b < meta.bands.size(); ++b) {
    const std::size_t r = rows.size() == 1 ? 0 : std::min(b, rows.size() - 1);
    const Json& row = rows[r];
    if (!row.is_array() || row.size() != 2 || !row[0].is_number() || !row[1].is_number()) return;
    const BandInfo& band = meta.bands[b];
    auto problem = band_values_problem(fmt::format("train_data_range[{}]", r), fmt::format("meta.json bands[{}]", b),
                                       row[0].get<double>(), row[1].get<double>(), band.scale_factor,
                                       band.add_offset, meta.dtype);
    if (problem) refuse_chunk(entry.file, *problem);
  }
}

}  // namespace

void check_chunk_records(const ChunkMeta& chunk, const Json& stored, std::int64_t n_bands, std::string_view label) {
  check_train_data_range(chunk.train_data_range, n_bands, label);
  check_quantization(label, chunk.quantization_info);
  if (const Json* q = core::find(stored, "quantization_info")) {
    if (auto problem = quantization_counts_problem(*q)) refuse_chunk(label, *problem);
  }
  if (auto problem = model_config_problem(chunk.model_config)) refuse_chunk(label, *problem);
  check_residuals(label, chunk, n_bands);
  if (const Json* residuals = core::find(stored, "residual_info"); residuals && chunk.has_residuals) {
    if (auto problem = band_scales_problem(*residuals, chunk.model_config)) refuse_chunk(label, *problem);
  }
  check_time_range(label, chunk);
}

std::optional<bool> chunk_log_flag(const ChunkMeta& chunk) {
  const Json* log = core::find(chunk.extras, "use_log");
  if (log == nullptr) return std::nullopt;
  return log_flag(*log);
}

void check_chunk_meta(const ChunkMeta& chunk, const Json& stored, const Meta& meta, const ChunkEntry& entry,
                      std::int64_t t_overlap, bool values_in_units) {
  check_chunk_records(chunk, stored, meta.n_bands(), entry.file);
  if (auto problem = data_scales_problem(meta)) throw core::ValueError(fmt::format("{}: {}", entry.file, *problem));
  if (values_in_units) check_band_values(entry, chunk, meta);
  if (const auto log = chunk_log_flag(chunk); log && *log != meta.use_log) {
    throw core::ValueError(fmt::format("{}: chunk metadata use_log is {} where meta.json use_log is {}", entry.file,
                                       *log ? "true" : "false", meta.use_log ? "true" : "false"));
  }
  check_time_window(entry, chunk, meta, t_overlap);
}

}  // namespace qorv::format
