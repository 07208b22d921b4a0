// The dataset's band indices, gradients and exports: each reads frames
// through read()/interpolate() and hands them to the analysis and interop
// functions, which do the arithmetic and the file writing.
#include <cmath>

#include <fmt/format.h>

#include "qorv/analysis/vegetation.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/dataset/export_source.hpp"
#include "qorv/interop/georeference.hpp"
#include "qorv/interop/geotiff_export.hpp"

namespace qorv::dataset {

using core::NdArray;

namespace {

// Band plane k of an (h, w, k') frame.
NdArray<float> plane(const NdArray<float>& frame, std::int64_t k) {
  const std::int64_t h = frame.shape(0), w = frame.shape(1), c = frame.shape(2);
  NdArray<float> out({h, w});
  // Bands are interleaved by pixel: with c = 3 and k = 1, pixel 2 is read from element 2 * 3 + 1 =
  // 7.
  for (std::int64_t p = 0; p < h * w; ++p) out.data()[p] = frame.data()[p * c + k];
  return out;
}

// Takes the base options, so every index and gradient passes its region on the same way. An unset
// `bands` makes no band selection, which is how gradient() calls it.
ReadOptions region_read(const RegionOptions& r, std::optional<std::vector<std::int64_t>> bands) {
  ReadOptions o;
  o.window = r.window;
  o.bbox = r.bbox;
  o.bands = std::move(bands);
  return o;
}

NdArray<float> difference(const NdArray<float>& later, const NdArray<float>& earlier) {
  // The loop indexes both inputs by the size of the result, so unequal shapes have to be stopped
  // first.
  if (later.shape() != earlier.shape()) throw core::ValueError("frames of different shapes cannot be differenced");
  NdArray<float> out(later.shape());
  for (std::int64_t i = 0; i < out.size(); ++i) out[i] = later[i] - earlier[i];
  return out;
}

}  // namespace

NdArray<float> QORVDataset::ndvi(const TimeValue& t, const NdviOptions& o) {
  // The order of this list fixes the plane numbers below: red is plane 0 and near infrared plane
  // 1, whatever their indices in the dataset. Changing one without the other would swap the
  // arguments of the formula.
  const NdArray<float> f = read(t, region_read(o, std::vector<std::int64_t>{o.red_band, o.nir_band}));
  return analysis::compute_ndvi(plane(f, 0), plane(f, 1));
}

NdArray<float> QORVDataset::evi(const TimeValue& t, const EviOptions& o) {
  const NdArray<float> f = read(t, region_read(o, std::vector<std::int64_t>{o.blue_band, o.red_band, o.nir_band}));
  return analysis::compute_evi(plane(f, 0), plane(f, 1), plane(f, 2));
}

NdArray<float> QORVDataset::ndwi(const TimeValue& t, const NdwiOptions& o) {
  const NdArray<float> f = read(t, region_read(o, std::vector<std::int64_t>{o.green_band, o.nir_band}));
  return analysis::compute_ndwi(plane(f, 0), plane(f, 1));
}

NdArray<float> QORVDataset::ndmi(const TimeValue& t, const NdmiOptions& o) {
  // Near infrared comes first here, unlike in ndvi() and ndwi(), where it is the second plane.
  const NdArray<float> f = read(t, region_read(o, std::vector<std::int64_t>{o.nir_band, o.swir_band}));
  return analysis::compute_ndmi(plane(f, 0), plane(f, 1));
}

// Temporal mode returns early with a forward difference in time. The other modes share one read
// and one pass of central differences in space, and differ only in what they return.
GradientResult QORVDataset::gradient(const TimeValue& t, const GradientOptions& o) {
  if (o.mode == "temporal") {
    // A double is a position on the time axis and is interpolated; other kinds of time are
    // resolved to an observed frame and differenced with the frame after it.
    if (const double* tn = std::get_if<double>(&t)) {
      const NdArray<float> now = interpolate(*tn, region_read(o, std::nullopt));
      // The step is capped at the end of the axis: 0.5 is compared with 0.501, but 0.9995 with
      // 1.0. The difference is not divided by the step, so it is a change in value and not a rate.
      const NdArray<float> next = interpolate(std::min(*tn + 0.001, 1.0), region_read(o, std::nullopt));
      return difference(next, now);
    }
    const std::int64_t i = _resolve_observed_time(t);
    // With 5 frames, index 3 uses frames 3 and 4 while index 4 is refused. A dataset of one frame
    // has no temporal gradient by index.
    if (i >= n_timestamps() - 1) throw core::ValueError("temporal gradient unavailable at last frame");
    const NdArray<float> now = read(TimeValue(i), region_read(o, std::nullopt));
    const NdArray<float> next = read(TimeValue(i + 1), region_read(o, std::nullopt));
    return difference(next, now);
  }
  const NdArray<float> f = read(t, region_read(o, std::nullopt));
  const std::int64_t h = f.shape(0), w = f.shape(1), c = f.shape(2);
  // The zero fill is the result at the borders, since the loops below visit only pixels with a
  // neighbour on both sides. A frame under 3 rows high has dy zero throughout, and one under 3
  // columns wide has dx zero.
  NdArray<float> dx(f.shape(), 0.0f), dy(f.shape(), 0.0f);
  // A row is w * c floats, so the same column and band one row away is w * c elements off, and a
  // single loop covers columns and bands. Neighbours of 2 and 8 give (8 - 2) * 0.5 = 3 per pixel.
  for (std::int64_t r = 1; r + 1 < h; ++r)
    for (std::int64_t q = 0; q < w * c; ++q) dy.data()[r * w * c + q] = (f.data()[(r + 1) * w * c + q] - f.data()[(r - 1) * w * c + q]) * 0.5f;
  for (std::int64_t r = 0; r < h; ++r)
    for (std::int64_t col = 1; col + 1 < w; ++col)
      for (std::int64_t b = 0; b < c; ++b) {
        // With w = 4 and c = 2, row 1, column 2, band 1 is element (1 * 4 + 2) * 2 + 1 = 13; its
        // neighbours in the same band are c away, at 11 and 15.
        const std::int64_t at = (r * w + col) * c + b;
        dx.data()[at] = (f.data()[at + c] - f.data()[at - c]) * 0.5f;
      }
  if (o.mode == "spatial") return std::pair{dx, dy};
  if (o.mode == "dx") return dx;
  if (o.mode == "dy") return dy;
  if (o.mode == "mag" || o.mode == "spatial_mag") {
    NdArray<float> mag(f.shape());
    // Taken per band: dx = 3 and dy = 4 give 5.
    for (std::int64_t i = 0; i < mag.size(); ++i) mag[i] = std::sqrt(dx[i] * dx[i] + dy[i] * dy[i]);
    return mag;
  }
  // An unknown mode gets here only after the frame is read, so a bad time or region is reported
  // before a bad mode.
  throw core::ValueError("unknown gradient mode: " + core::repr_prefix(o.mode));
}

void QORVDataset::to_tif(const std::string& path, const TimeValue& t, const std::string& out_dtype) {
  _check_open();
  // The metadata and the output path are judged before read(), so a refused export decodes no
  // frame and writes nothing.
  check_export_fields();
  core::check_output_path(path);
  core::check_output_not_input(path, path_, "the GeoTIFF", "the container");
  NdArray<float> frame = read(t);
  // A two-dimensional frame gets a band axis of length 1, so the writer is handed (h, w, bands) in
  // either case.
  if (frame.ndim() == 2) frame = frame.reshape({frame.shape(0), frame.shape(1), 1});
  interop::save_frame_as_tif(frame, path, crs(), transform(), out_dtype, stored_units());
}

std::vector<std::string> QORVDataset::tif_file_names(const std::string& name_prefix) {
  const std::int64_t n = n_timestamps();
  const std::vector<core::DateTime> stamps = timestamps();
  // No timestamps at all is accepted, and so are more than there are frames. Only a partial list
  // is refused: 3 timestamps for 5 frames would leave two without a date.
  if (!stamps.empty() && static_cast<std::int64_t>(stamps.size()) < n) {
    throw core::IndexError("the dataset has " + std::to_string(stamps.size()) + " timestamps for " +
                           std::to_string(n) + " frames");
  }
  return frame_tif_names(name_prefix);
}

namespace {

// Shared by frame_tif_names() and plan_tifs(), so the names listed and the names planned follow
// one pattern.
interop::FrameNaming tif_naming(const std::string& name_prefix) {
  return {.name_prefix = name_prefix, .date_format = "%Y-%m-%d", .index_digits = 4};
}

}  // namespace

std::vector<std::string> QORVDataset::frame_tif_names(const std::string& name_prefix) {
  return interop::frame_file_names(timestamps(), n_timestamps(), tif_naming(name_prefix));
}

namespace {

// A stored date as the chunk readers and the open-time checks read it; the
// dataset's own reading is the more lenient one, and both read the same
// instant.
bool reads_as_date(const core::Json& v) {
  // Both parsers have to accept the text. A value that is no string, null included, fails here
  // before get<std::string>() could throw on it.
  if (!v.is_string() || !core::parse_stored_date(v.get<std::string>())) return false;
  try {
    _parse_iso(v.get<std::string>());
  } catch (const core::ValueError&) {
    return false;
  }
  return true;
}

// A global bound the dataset reads: present, not null and not blank (the
// forms it takes for no bound at all).
void check_global_bound(const std::optional<core::Json>& bound, const char* name) {
  // Only a zero-length string is passed over; a number or a string of spaces goes on to the date
  // test.
  if (!bound || bound->is_null() || (bound->is_string() && bound->get_ref<const std::string&>().empty())) return;
  if (reads_as_date(*bound)) return;
  throw core::ValueError(fmt::format("meta.json time.{} {} is not an ISO 8601 date-time, but it bounds the time "
                                     "every frame is placed at",
                                     name, core::dumps_prefix(*bound)));
}

}  // namespace

// Throws on the first field that fails, in the order crs, global bounds, time values. Absent
// fields pass.
void QORVDataset::check_export_fields() {
  if (meta_.crs && !meta_.crs->is_null()) {
    if (const auto why = interop::crs_text_refusal(core::to_text(*meta_.crs))) {
      throw core::ValueError(fmt::format("meta.json crs {} {}", core::dumps_prefix(*meta_.crs), *why));
    }
  }
  if (!meta_.time) return;
  check_global_bound(meta_.time->global_start, "global_start");
  check_global_bound(meta_.time->global_end, "global_end");
  if (!meta_.time->values) return;
  const auto& values = *meta_.time->values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Stricter than for the bounds: a null or empty entry is refused here too, and the message
    // gives its index counted from 0.
    if (reads_as_date(values[i])) continue;
    throw core::ValueError(fmt::format("meta.json time.values[{}] {} is not an ISO 8601 date-time", i,
                                       core::dumps_prefix(values[i])));
  }
}

interop::FrameFolderPlan QORVDataset::plan_tifs(const TifsRequest& request) {
  _check_open();
  DatasetExportSource source(*this);
  return interop::plan_frame_folder(source, {.frames = request.frames,
                                             .bands = request.bands,
                                             .out_dtype = request.out_dtype,
                                             .naming = tif_naming(request.name_prefix)});
}

std::size_t QORVDataset::write_tifs(const std::filesystem::path& folder, const interop::FrameFolderPlan& plan,
                                    const interop::FrameFolderProgress& progress,
                                    const interop::HeldFrameFolder* held) {
  // A frame's name in the folder may be the container itself (a link, or a
  // container named like a frame): its file would replace what is decoded.
  core::RunInputs inputs;
  // The container is the one input recorded here; the writer gets the list along with the plan.
  inputs.add(path_, "the container");
  DatasetExportSource source(*this);
  return interop::write_frame_folder(source, folder, plan, progress, inputs, held);
}

void QORVDataset::to_tifs(const std::string& output_dir, const ToTifsOptions& options) {
  const interop::FrameFolderPlan plan = plan_tifs({.out_dtype = options.out_dtype, .name_prefix = options.name_prefix});
  // Frames past the time values have no date to be named by here.
  tif_file_names(options.name_prefix);
  write_tifs(output_dir, plan, {.label = "exporting frames", .enabled = options.progress});
}

interop::LabelledDataset QORVDataset::to_xarray(const std::optional<std::vector<std::int64_t>>& times,
                                                const std::optional<std::vector<std::int64_t>>& bands) {
  _check_open();
  DatasetExportSource source(*this);
  interop::LabelledDataset labelled = interop::dataset_to_xarray(source, times, bands);
  // Set after the conversion, so the labelled result carries the path of the container it came
  // from.
  labelled.source_file = path_;
  return labelled;
}

}  // namespace qorv::dataset
