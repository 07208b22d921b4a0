// Decoding one chunk's share of a decimated grid: through the native engine
// (pixel coordinates, one query) or through the chunk's GPU network (the
// coordinates of the chunk's normalisation mode, in bounded batches), then
// the pick of each pixel's value from its block and de-normalisation to
// physical units. No mask or residuals here: the renderer applies them.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

namespace qorv::viewer {

using core::Json;
using core::NdArray;

namespace {

constexpr std::int64_t kNetworkBatch = 2'097'152;

const Json& meta_of(const reader::QORVReader& r) {
  if (!r.dataset_meta()) throw core::RuntimeError("chunk reader holds no loaded chunk");
  return *r.dataset_meta();
}

std::int64_t shape_entry(const Json& meta, std::size_t i) {
  const Json& shape = core::require(meta, "shape");
  if (!shape.is_array() || shape.size() <= i) throw core::IndexError("list index out of range");
  return core::to_int(shape[i]);
}

// (N, D) rows -> (N, C): each grid point's own pixel out of its block row.
NdArray<float> pick_block_pixels(const NdArray<float>& raw, const std::vector<std::int64_t>& rows,
                                 const std::vector<std::int64_t>& cols, std::int64_t bh, std::int64_t bw,
                                 std::int64_t c) {
  const std::int64_t k = static_cast<std::int64_t>(cols.size());
  const std::int64_t n = static_cast<std::int64_t>(rows.size()) * k;
  const std::int64_t d = bh * bw * c;
  if (raw.ndim() != 2 || raw.shape(0) != n || raw.shape(1) != d) {
    throw core::ValueError("decoder output of shape " + core::shape_str(raw.shape()) + " cannot hold blocks of " +
                           std::to_string(bh) + " x " + std::to_string(bw) + " x " + std::to_string(c));
  }
  NdArray<float> out({n, c});
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(rows.size()); ++r) {
    const std::int64_t i = ((rows[r] % bh) + bh) % bh;
    for (std::int64_t q = 0; q < k; ++q) {
      const std::int64_t j = ((cols[q] % bw) + bw) % bw;
      const float* src = raw.data() + (r * k + q) * d + (i * bw + j) * c;
      std::copy(src, src + c, out.data() + (r * k + q) * c);
    }
  }
  return out;
}

// Normalised (N, C) values to physical units in place, by the chunk's
// "data_range" (one [lo, hi] per band, or one pair or one row for all bands) and
// "use_log". A range of any other form is an error rather than values
// silently left normalised.
void denormalize(NdArray<float>& v, const Json& meta, std::int64_t c) {
  const Json* dr = core::find(meta, "data_range");
  const std::int64_t n = c > 0 ? v.size() / c : 0;
  float* p = v.data();
  if (dr != nullptr && !dr->is_null()) {
    if (!dr->is_array() || dr->empty()) throw core::ValueError("data_range must be a non-empty list");
    const auto rows = static_cast<std::int64_t>(dr->size());
    if ((rows == c || rows == 1) && (*dr)[0].is_array()) {
      std::vector<float> lo(static_cast<std::size_t>(c)), span(static_cast<std::size_t>(c));
      for (std::int64_t b = 0; b < c; ++b) {
        const Json& pair = (*dr)[static_cast<std::size_t>(rows == 1 ? 0 : b)];
        if (!pair.is_array() || pair.size() < 2) throw core::ValueError("data_range entry " + std::to_string(b) + " is not a [min, max] pair");
        lo[b] = static_cast<float>(core::to_float(pair[0]));
        span[b] = static_cast<float>(core::to_float(pair[1])) - lo[b];
      }
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t b = 0; b < c; ++b) p[i * c + b] = p[i * c + b] * span[b] + lo[b];
    } else if (dr->size() == 2 && !(*dr)[0].is_array() && !(*dr)[1].is_array()) {
      const double lo = core::to_float((*dr)[0]), hi = core::to_float((*dr)[1]);
      const auto scale = static_cast<float>(hi - lo);
      const auto lo32 = static_cast<float>(lo);
      for (std::int64_t i = 0; i < v.size(); ++i) p[i] = p[i] * scale + lo32;
    } else {
      throw core::ValueError("data_range of " + std::to_string(dr->size()) + " entries fits neither " +
                             std::to_string(c) + " bands nor one [min, max] pair");
    }
  }
  const Json* use_log = core::find(meta, "use_log");
  if (use_log != nullptr && core::truthy(*use_log)) {
    for (std::int64_t i = 0; i < v.size(); ++i) p[i] = std::expm1(p[i]);
  }
}

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

}  // namespace

NdArray<float> spatial_coords(const reader::QORVReader& cr, const std::vector<std::int64_t>& rows,
                              const std::vector<std::int64_t>& cols) {
  const Json& meta = meta_of(cr);
  const std::int64_t n = static_cast<std::int64_t>(rows.size());
  const Json* nm = core::find(meta, "norm_mode");
  const std::int64_t mode = nm != nullptr && !nm->is_null() ? core::to_int(*nm) : 2;
  if (mode == 3) {
    const auto h = static_cast<float>(shape_entry(meta, 1)), w = static_cast<float>(shape_entry(meta, 2));
    NdArray<float> out({n, 2});
    for (std::int64_t i = 0; i < n; ++i) {
      out(i, 0) = clamp01((static_cast<float>(cols[i]) + 0.5f) / w);
      out(i, 1) = clamp01((static_cast<float>(rows[i]) + 0.5f) / h);
    }
    return out;
  }
  const Json* tr = core::find(meta, "transform");
  if (tr == nullptr || tr->is_null()) throw core::RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  if (!tr->is_array() || tr->size() < 6) throw core::IndexError("list index out of range");
  const auto c = static_cast<float>(core::to_float((*tr)[2])), a = static_cast<float>(core::to_float((*tr)[0]));
  const auto f = static_cast<float>(core::to_float((*tr)[5])), e = static_cast<float>(core::to_float((*tr)[4]));
  std::vector<float> lon(static_cast<std::size_t>(n)), lat(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    lon[i] = c + (static_cast<float>(cols[i]) + 0.5f) * a;
    lat[i] = f + (static_cast<float>(rows[i]) + 0.5f) * e;
  }
  if (mode == 2) {
    const Json* pp = core::find(meta, "local_planar_params");
    if (pp == nullptr || pp->is_null()) throw core::RuntimeError("local_planar_params are required for norm_mode=2");
    const auto lon_min = static_cast<float>(core::to_float(core::require(*pp, "lon_min")));
    const auto lon_span = static_cast<float>(core::to_float(core::require(*pp, "lon_span")));
    const auto lat_min = static_cast<float>(core::to_float(core::require(*pp, "lat_min")));
    const auto lat_span = static_cast<float>(core::to_float(core::require(*pp, "lat_span")));
    NdArray<float> out({n, 2});
    for (std::int64_t i = 0; i < n; ++i) {
      out(i, 0) = clamp01((lon[i] - lon_min) / lon_span);
      out(i, 1) = clamp01((lat[i] - lat_min) / lat_span);
    }
    return out;
  }
  const float deg = static_cast<float>(std::numbers::pi / 180.0);
  const Json* xyz = core::find(meta, "local_xyz_params");
  const bool local = mode == 1 && xyz != nullptr && !xyz->is_null();
  float mins[3] = {0, 0, 0}, spans[3] = {1, 1, 1};
  if (local) {
    const char* keys[3][2] = {{"x_min", "x_span"}, {"y_min", "y_span"}, {"z_min", "z_span"}};
    for (int k = 0; k < 3; ++k) {
      mins[k] = static_cast<float>(core::to_float(core::require(*xyz, keys[k][0])));
      spans[k] = static_cast<float>(core::to_float(core::require(*xyz, keys[k][1])));
    }
  }
  NdArray<float> out({n, 3});
  for (std::int64_t i = 0; i < n; ++i) {
    const float lon_rad = lon[i] * deg, lat_rad = lat[i] * deg;
    const float cos_lat = std::cos(lat_rad);
    const float raw[3] = {cos_lat * std::cos(lon_rad), cos_lat * std::sin(lon_rad), std::sin(lat_rad)};
    for (int k = 0; k < 3; ++k) {
      out(i, k) = local ? clamp01((raw[k] - mins[k]) / spans[k]) : (raw[k] + 1.0f) * 0.5f;
    }
  }
  return out;
}

NdArray<float> MultiChunkReaderShim::_decode_grid_native(reader::QORVReader& cr,
                                                         const std::vector<std::int64_t>& local_rows,
                                                         const std::vector<std::int64_t>& local_cols, double t_val_f,
                                                         std::int64_t bh, std::int64_t bw) const {
  const Json& meta = meta_of(cr);
  const Json* nm = core::find(meta, "norm_mode");
  if (nm == nullptr || nm->is_null() || core::to_int(*nm) != 3) {
    throw core::NotImplementedError("native viewer render supports norm_mode=3 only");
  }
  const std::int64_t c = core::to_int(core::require(meta, "n_bands"));
  const bool block_mode = !(bh == 1 && bw == 1);
  const std::int64_t hc = shape_entry(meta, 1), wc = shape_entry(meta, 2);
  const std::int64_t r_count = static_cast<std::int64_t>(local_rows.size());
  const std::int64_t k_count = static_cast<std::int64_t>(local_cols.size());
  const std::int64_t h_blk = (hc + bh - 1) / bh, w_blk = (wc + bw - 1) / bw;
  auto floordiv = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  NdArray<float> coords({r_count * k_count, 3});
  const auto t32 = static_cast<float>(t_val_f);
  for (std::int64_t r = 0; r < r_count; ++r) {
    const double y = block_mode ? (static_cast<double>(floordiv(local_rows[r], bh)) + 0.5) / static_cast<double>(h_blk)
                                : (static_cast<double>(local_rows[r]) + 0.5) / static_cast<double>(hc);
    const auto y32 = static_cast<float>(std::clamp(y, 0.0, 1.0));
    for (std::int64_t k = 0; k < k_count; ++k) {
      const double x = block_mode
                           ? (static_cast<double>(floordiv(local_cols[k], bw)) + 0.5) / static_cast<double>(w_blk)
                           : (static_cast<double>(local_cols[k]) + 0.5) / static_cast<double>(wc);
      float* row = coords.data() + (r * k_count + k) * 3;
      row[0] = static_cast<float>(std::clamp(x, 0.0, 1.0));
      row[1] = y32;
      row[2] = t32;
    }
  }
  if (cr.native_model() == nullptr) throw core::RuntimeError("chunk reader has no native decoder loaded");
  NdArray<float> raw = cr.native_model()->forward(coords);
  NdArray<float> values = block_mode ? pick_block_pixels(raw, local_rows, local_cols, bh, bw, c) : raw;
  if (!block_mode && (values.ndim() != 2 || values.shape(1) != c || values.shape(0) != r_count * k_count)) {
    throw core::ValueError("decoder output of shape " + core::shape_str(values.shape()) + " for " +
                           std::to_string(c) + " bands");
  }
  if (!block_mode) values = values.clone();  // never write into the decoder's buffer
  denormalize(values, meta, c);
  return values.reshape({r_count, k_count, c});
}

NdArray<float> MultiChunkReaderShim::_decode_grid_tcnn(reader::QORVReader& cr,
                                                       const std::vector<std::int64_t>& local_rows,
                                                       const std::vector<std::int64_t>& local_cols, double t_val_f,
                                                       std::int64_t bh, std::int64_t bw) const {
  const Json& meta = meta_of(cr);
  const std::int64_t b_count = core::to_int(core::require(meta, "n_bands"));
  const bool block_mode = !(bh == 1 && bw == 1);
  const std::int64_t r_count = static_cast<std::int64_t>(local_rows.size());
  const std::int64_t k_count = static_cast<std::int64_t>(local_cols.size());
  const std::int64_t n = r_count * k_count;
  auto floordiv = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };

  std::vector<std::int64_t> flat_rows, flat_cols;
  flat_rows.reserve(static_cast<std::size_t>(n));
  flat_cols.reserve(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < r_count; ++r)
    for (std::int64_t k = 0; k < k_count; ++k) {
      flat_rows.push_back(block_mode ? floordiv(local_rows[r], bh) : local_rows[r]);
      flat_cols.push_back(block_mode ? floordiv(local_cols[k], bw) : local_cols[k]);
    }
  NdArray<float> spatial;
  const Json* nm = core::find(meta, "norm_mode");
  if (block_mode && nm != nullptr && !nm->is_null() && core::to_int(*nm) == 3) {
    const std::int64_t hb = (shape_entry(meta, 1) + bh - 1) / bh, wb = (shape_entry(meta, 2) + bw - 1) / bw;
    spatial = NdArray<float>({n, 2});
    for (std::int64_t i = 0; i < n; ++i) {
      spatial(i, 0) = clamp01((static_cast<float>(flat_cols[i]) + 0.5f) / static_cast<float>(wb));
      spatial(i, 1) = clamp01((static_cast<float>(flat_rows[i]) + 0.5f) / static_cast<float>(hb));
    }
  } else {
    spatial = spatial_coords(cr, flat_rows, flat_cols);
  }
  const std::int64_t s = spatial.shape(1);
  const std::int64_t out_dim = block_mode ? bh * bw * b_count : b_count;
  if (cr.network() == nullptr) throw core::RuntimeError("chunk reader has no GPU network loaded");
  NdArray<float> buffer({n, out_dim});
  const auto t32 = static_cast<float>(t_val_f);
  for (std::int64_t start = 0; start < n; start += kNetworkBatch) {
    const std::int64_t end = std::min(start + kNetworkBatch, n);
    NdArray<float> batch({end - start, s + 1});
    for (std::int64_t i = start; i < end; ++i) {
      std::copy(spatial.data() + i * s, spatial.data() + (i + 1) * s, batch.data() + (i - start) * (s + 1));
      batch.data()[(i - start) * (s + 1) + s] = t32;
    }
    const NdArray<float> pred = cr.network()->forward(batch);
    if (pred.ndim() != 2 || pred.shape(0) != end - start || pred.shape(1) != out_dim) {
      throw core::ValueError("network output of shape " + core::shape_str(pred.shape()) + ", expected (" +
                             std::to_string(end - start) + ", " + std::to_string(out_dim) + ")");
    }
    std::copy(pred.begin(), pred.end(), buffer.data() + start * out_dim);
  }
  NdArray<float> values = block_mode ? pick_block_pixels(buffer, local_rows, local_cols, bh, bw, b_count) : buffer;
  denormalize(values, meta, b_count);
  return values.reshape({r_count, k_count, b_count});
}

}  // namespace qorv::viewer
