// Decoding one chunk's share of a decimated grid: through the native engine
// (pixel coordinates, one query) or through the chunk's GPU network (the
// coordinates of the chunk's normalisation mode, in bounded batches), then
// the pick of each pixel's value from its block and de-normalisation to
// physical units. No mask or residuals here: the renderer applies them.
#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/decoded_values.hpp"
#include "qorv/reader/network_coords.hpp"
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
        for (std::int64_t b = 0; b < c; ++b) p[i * c + b] = reader::denormalised(p[i * c + b], span[b], lo[b]);
    } else if (dr->size() == 2 && !(*dr)[0].is_array() && !(*dr)[1].is_array()) {
      const double lo = core::to_float((*dr)[0]), hi = core::to_float((*dr)[1]);
      const auto scale = static_cast<float>(hi - lo);
      const auto lo32 = static_cast<float>(lo);
      for (std::int64_t i = 0; i < v.size(); ++i) p[i] = reader::denormalised(p[i], scale, lo32);
    } else {
      throw core::ValueError("data_range of " + std::to_string(dr->size()) + " entries fits neither " +
                             std::to_string(c) + " bands nor one [min, max] pair");
    }
  }
  const Json* use_log = core::find(meta, "use_log");
  if (use_log != nullptr && core::truthy(*use_log)) {
    for (std::int64_t i = 0; i < v.size(); ++i) p[i] = reader::log_restored(p[i]);
  }
}

// Network inputs of cells (rows[i], cols[i]) of the chunk's grid of pixels,
// or of bh x bw blocks, by the one rule its compressor trained at and its
// own reader decodes at; only the pixel mode needs the grid's size.
NdArray<float> cell_coords(const Json& meta, const std::vector<std::int64_t>& rows,
                           const std::vector<std::int64_t>& cols, std::int64_t bh, std::int64_t bw) {
  std::int64_t hc = 1, wc = 1;
  if (format::norm_mode_in(meta) == format::kPixelMode) {
    hc = (shape_entry(meta, 1) + bh - 1) / bh;
    wc = (shape_entry(meta, 2) + bw - 1) / bw;
  }
  return reader::network_spatial_coords(meta, rows, cols, hc, wc);
}

// The cells of the grid rows x cols, row index outermost: its pixels, or
// with blocks the blocks that hold them.
struct GridCells {
  std::vector<std::int64_t> rows, cols;
};

GridCells grid_cells(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols, std::int64_t bh,
                     std::int64_t bw) {
  const auto floordiv = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  GridCells out;
  out.rows.reserve(rows.size() * cols.size());
  out.cols.reserve(rows.size() * cols.size());
  for (const std::int64_t r : rows) {
    for (const std::int64_t c : cols) {
      out.rows.push_back(floordiv(r, bh));
      out.cols.push_back(floordiv(c, bw));
    }
  }
  return out;
}

// Query rows [start, end) of (N, S) spatial inputs, each followed by the
// time: (end - start, S + 1).
NdArray<float> with_time(const NdArray<float>& spatial, std::int64_t start, std::int64_t end, float t) {
  const std::int64_t s = spatial.shape(1);
  NdArray<float> out({end - start, s + 1});
  for (std::int64_t i = start; i < end; ++i) {
    float* row = out.data() + (i - start) * (s + 1);
    std::copy(spatial.data() + i * s, spatial.data() + (i + 1) * s, row);
    row[s] = t;
  }
  return out;
}

}  // namespace

NdArray<float> spatial_coords(const reader::QORVReader& cr, const std::vector<std::int64_t>& rows,
                              const std::vector<std::int64_t>& cols) {
  return cell_coords(meta_of(cr), rows, cols, 1, 1);
}

NdArray<float> MultiChunkReaderShim::_decode_grid_native(reader::QORVReader& cr,
                                                         const std::vector<std::int64_t>& local_rows,
                                                         const std::vector<std::int64_t>& local_cols, double t_val_f,
                                                         std::int64_t bh, std::int64_t bw) const {
  const Json& meta = meta_of(cr);
  if (format::norm_mode_in(meta) != format::kPixelMode) throw core::NotImplementedError("native viewer render supports norm_mode=3 only");
  const std::int64_t c = core::to_int(core::require(meta, "n_bands"));
  const bool block_mode = !(bh == 1 && bw == 1);
  const std::int64_t r_count = static_cast<std::int64_t>(local_rows.size());
  const std::int64_t k_count = static_cast<std::int64_t>(local_cols.size());
  const GridCells cells = grid_cells(local_rows, local_cols, bh, bw);
  const NdArray<float> spatial = cell_coords(meta, cells.rows, cells.cols, bh, bw);
  const NdArray<float> coords = with_time(spatial, 0, spatial.shape(0), static_cast<float>(t_val_f));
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
  const GridCells cells = grid_cells(local_rows, local_cols, bh, bw);
  const NdArray<float> spatial = cell_coords(meta, cells.rows, cells.cols, bh, bw);
  const std::int64_t out_dim = block_mode ? bh * bw * b_count : b_count;
  if (cr.network() == nullptr) throw core::RuntimeError("chunk reader has no GPU network loaded");
  NdArray<float> buffer({n, out_dim});
  for (std::int64_t start = 0; start < n; start += kNetworkBatch) {
    const std::int64_t end = std::min(start + kNetworkBatch, n);
    const NdArray<float> pred = cr.network()->forward(with_time(spatial, start, end, static_cast<float>(t_val_f)));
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

NdArray<float> MultiChunkReaderShim::_decode_pixel_times(reader::QORVReader& cr, std::int64_t local_row,
                                                         std::int64_t local_col, const std::vector<double>& t_vals,
                                                         std::int64_t bh, std::int64_t bw) const {
  const Json& meta = meta_of(cr);
  const std::int64_t c = core::to_int(core::require(meta, "n_bands"));
  const std::int64_t n = static_cast<std::int64_t>(t_vals.size());
  const bool block_mode = !(bh == 1 && bw == 1);
  const std::int64_t out_dim = block_mode ? bh * bw * c : c;
  if (cr.backend() == "native" && format::norm_mode_in(meta) != format::kPixelMode) {
    throw core::NotImplementedError("native viewer render supports norm_mode=3 only");
  }
  const GridCells cell = grid_cells({local_row}, {local_col}, bh, bw);
  const NdArray<float> spatial = cell_coords(meta, cell.rows, cell.cols, bh, bw);
  const std::int64_t s = spatial.shape(1);
  // The one cell's inputs repeated, each row with its own time.
  NdArray<float> coords({n, s + 1});
  for (std::int64_t i = 0; i < n; ++i) {
    std::copy_n(spatial.data(), s, coords.data() + i * (s + 1));
    coords.data()[i * (s + 1) + s] = static_cast<float>(t_vals[static_cast<std::size_t>(i)]);
  }
  NdArray<float> raw;
  if (cr.backend() == "native") {
    if (cr.native_model() == nullptr) throw core::RuntimeError("chunk reader has no native decoder loaded");
    raw = cr.native_model()->forward(coords).clone();  // never write into the decoder's buffer
  } else if (cr.backend() == "tcnn") {
    if (cr.network() == nullptr) throw core::RuntimeError("chunk reader has no GPU network loaded");
    raw = NdArray<float>({n, out_dim});
    for (std::int64_t start = 0; start < n; start += kNetworkBatch) {
      const std::int64_t end = std::min(start + kNetworkBatch, n);
      const NdArray<float> pred = cr.network()->forward(coords.slice(start, end));
      if (pred.size() != (end - start) * out_dim) {
        throw core::ValueError("network output of shape " + core::shape_str(pred.shape()) + ", expected (" +
                               std::to_string(end - start) + ", " + std::to_string(out_dim) + ")");
      }
      std::copy(pred.begin(), pred.end(), raw.data() + start * out_dim);
    }
  } else {
    throw core::RuntimeError("Unsupported viewer decode backend: " + core::repr_str(cr.backend()));
  }
  if (raw.ndim() != 2 || raw.shape(0) != n || raw.shape(1) != out_dim) {
    throw core::ValueError("decoder output of shape " + core::shape_str(raw.shape()) + " for " + std::to_string(c) +
                           " bands");
  }
  NdArray<float> values =
      block_mode ? pick_block_pixels(raw, std::vector<std::int64_t>(static_cast<std::size_t>(n), local_row),
                                     {local_col}, bh, bw, c)
                 : raw;
  denormalize(values, meta, c);
  return values;
}

}  // namespace qorv::viewer
