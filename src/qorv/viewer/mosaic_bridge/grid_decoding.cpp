// Decoding a chunk's field at chunk-local cells: a decimated grid at one
// time, or one pixel at many times. Both only build their (N, S + 1) network
// inputs; one decoder runs them through the native engine or the chunk's GPU
// network in bounded batches, picks each pixel's value from its block and
// converts to physical units. No mask or residuals here: callers apply them.
#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/meta.hpp"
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
  if (format::log_flag_of(meta)) {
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

// (N, S) spatial inputs, each row followed by the time t: (N, S + 1).
NdArray<float> with_time(const NdArray<float>& spatial, float t) {
  const std::int64_t n = spatial.shape(0), s = spatial.shape(1);
  NdArray<float> out({n, s + 1});
  for (std::int64_t i = 0; i < n; ++i) {
    float* row = out.data() + i * (s + 1);
    std::copy(spatial.data() + i * s, spatial.data() + (i + 1) * s, row);
    row[s] = t;
  }
  return out;
}

// One (1, S) spatial input repeated, row i at times[i]: (N, S + 1).
NdArray<float> at_times(const NdArray<float>& spatial, const std::vector<double>& times) {
  const std::int64_t n = static_cast<std::int64_t>(times.size()), s = spatial.shape(1);
  NdArray<float> out({n, s + 1});
  for (std::int64_t i = 0; i < n; ++i) {
    std::copy_n(spatial.data(), s, out.data() + i * (s + 1));
    out.data()[i * (s + 1) + s] = static_cast<float>(times[static_cast<std::size_t>(i)]);
  }
  return out;
}

// The native engine reads pixel-mode coordinates only.
void require_engine_inputs(const Json& meta, DecodeEngine engine) {
  if (engine == DecodeEngine::kNative && format::norm_mode_in(meta) != format::kPixelMode) {
    throw core::NotImplementedError("native viewer render supports norm_mode=3 only");
  }
}

// (end - start, D) raw outputs of rows [start, end) of the inputs.
NdArray<float> forward_rows(reader::QORVReader& cr, DecodeEngine engine, const NdArray<float>& coords,
                            std::int64_t start, std::int64_t end) {
  const NdArray<float> rows = start == 0 && end == coords.shape(0) ? coords : coords.slice(start, end);
  if (engine == DecodeEngine::kNative) {
    if (cr.native_model() == nullptr) throw core::RuntimeError("chunk reader has no native decoder loaded");
    return cr.native_model()->forward(rows);
  }
  if (cr.network() == nullptr) throw core::RuntimeError("chunk reader has no GPU network loaded");
  return cr.network()->forward(rows);
}

// (N, C) physical values of prepared inputs (N, S + 1), whose row r * K + q
// is the cell of pixel (rows[r], cols[q]) (its block with block sizes above
// one); the decoder's own buffers are never written.
NdArray<float> decode_inputs(reader::QORVReader& cr, DecodeEngine engine, const NdArray<float>& coords,
                             const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols,
                             std::int64_t bh, std::int64_t bw) {
  const Json& meta = meta_of(cr);
  const std::int64_t c = core::to_int(core::require(meta, "n_bands"));
  const bool block_mode = !(bh == 1 && bw == 1);
  const std::int64_t n = coords.shape(0);
  const std::int64_t out_dim = block_mode ? bh * bw * c : c;
  NdArray<float> raw({n, out_dim});
  for (std::int64_t start = 0; start < n; start += kNetworkBatch) {
    const std::int64_t end = std::min(start + kNetworkBatch, n);
    const NdArray<float> pred = forward_rows(cr, engine, coords, start, end);
    if (pred.ndim() != 2 || pred.shape(0) != end - start || pred.shape(1) != out_dim) {
      throw core::ValueError("decoder output of shape " + core::shape_str(pred.shape()) + ", expected (" +
                             std::to_string(end - start) + ", " + std::to_string(out_dim) + ")");
    }
    std::copy(pred.begin(), pred.end(), raw.data() + start * out_dim);
  }
  NdArray<float> values = block_mode ? pick_block_pixels(raw, rows, cols, bh, bw, c) : std::move(raw);
  denormalize(values, meta, c);
  return values;
}

// (R, K, C) of the grid local_rows x local_cols at one chunk-local time.
NdArray<float> decode_grid(reader::QORVReader& cr, DecodeEngine engine, const std::vector<std::int64_t>& local_rows,
                           const std::vector<std::int64_t>& local_cols, double t_val_f, std::int64_t bh,
                           std::int64_t bw) {
  const Json& meta = meta_of(cr);
  require_engine_inputs(meta, engine);
  const GridCells cells = grid_cells(local_rows, local_cols, bh, bw);
  const NdArray<float> coords =
      with_time(cell_coords(meta, cells.rows, cells.cols, bh, bw), static_cast<float>(t_val_f));
  NdArray<float> values = decode_inputs(cr, engine, coords, local_rows, local_cols, bh, bw);
  return values.reshape({static_cast<std::int64_t>(local_rows.size()), static_cast<std::int64_t>(local_cols.size()),
                         values.shape(1)});
}

}  // namespace

DecodeEngine decode_engine(const reader::QORVReader& cr) {
  if (cr.backend() == "native") return DecodeEngine::kNative;
  if (cr.backend() == "tcnn") return DecodeEngine::kNetwork;
  throw core::RuntimeError("Unsupported viewer decode backend: " + core::repr_str(cr.backend()));
}

NdArray<float> spatial_coords(const reader::QORVReader& cr, const std::vector<std::int64_t>& rows,
                              const std::vector<std::int64_t>& cols) {
  return cell_coords(meta_of(cr), rows, cols, 1, 1);
}

NdArray<float> MultiChunkReaderShim::_decode_grid_native(reader::QORVReader& cr,
                                                         const std::vector<std::int64_t>& local_rows,
                                                         const std::vector<std::int64_t>& local_cols, double t_val_f,
                                                         std::int64_t bh, std::int64_t bw) const {
  return decode_grid(cr, DecodeEngine::kNative, local_rows, local_cols, t_val_f, bh, bw);
}

NdArray<float> MultiChunkReaderShim::_decode_grid_tcnn(reader::QORVReader& cr,
                                                       const std::vector<std::int64_t>& local_rows,
                                                       const std::vector<std::int64_t>& local_cols, double t_val_f,
                                                       std::int64_t bh, std::int64_t bw) const {
  return decode_grid(cr, DecodeEngine::kNetwork, local_rows, local_cols, t_val_f, bh, bw);
}

NdArray<float> MultiChunkReaderShim::_decode_pixel_times(reader::QORVReader& cr, std::int64_t local_row,
                                                         std::int64_t local_col, const std::vector<double>& t_vals,
                                                         std::int64_t bh, std::int64_t bw) const {
  const Json& meta = meta_of(cr);
  const DecodeEngine engine = decode_engine(cr);
  require_engine_inputs(meta, engine);
  const GridCells cell = grid_cells({local_row}, {local_col}, bh, bw);
  const NdArray<float> coords = at_times(cell_coords(meta, cell.rows, cell.cols, bh, bw), t_vals);
  // Time i is the pixel's i-th row of an N x 1 grid.
  return decode_inputs(cr, engine, coords, std::vector<std::int64_t>(t_vals.size(), local_row), {local_col}, bh, bw);
}

}  // namespace qorv::viewer
