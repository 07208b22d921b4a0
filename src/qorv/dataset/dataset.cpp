/*
 * Opens one container, by path or already open, and answers questions about its grid, bands, times
 * and sensors from its metadata and manifest. Both constructors check the options first, then take
 * over the container, then let take_options store the settings and the key and version that
 * identify the source to a shared reader pool. Parsed timestamps and the residual flag are worked
 * out on first request and kept. close() drops the chunk readers and closes the container; after
 * it, the methods that call _check_open throw, while others still answer from the metadata.
 */
#include "qorv/dataset/dataset.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::dataset {

namespace fs = std::filesystem;

namespace {

// (modification time in ns, size in bytes) of the container's file as it
// was opened, so a shared pool never hands a reader of one file's bytes to a
// handle of another at the same name.
std::pair<std::int64_t, std::int64_t> file_version(const format::Container& container) {
  // A container without a recorded version gets {0, 0} instead of an error.
  return container.archive().opened_version().value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
}

}  // namespace

core::Json PrefetchStats::to_dict() const {
  core::Json d = core::Json::object();
  d["reads"] = reads;
  d["bytes"] = bytes;
  d["waits_seconds"] = waits_seconds;
  d["peak_pending_bytes"] = peak_pending_bytes;
  d["prepared"] = prepared;
  d["prepare_fallbacks"] = prepare_fallbacks;
  d["peak_prepared_bytes"] = peak_prepared_bytes;
  return d;
}

std::string BoundingBox::repr() const {
  return fmt::format("BoundingBox(left={}, bottom={}, right={}, top={})", core::float_repr(left),
                     core::float_repr(bottom), core::float_repr(right), core::float_repr(top));
}

// The checks that come before the file is touched; returns the path made
// absolute.
std::string QORVDataset::checked_path(const std::string& path, const std::string& mode,
                                      const DatasetOptions& options) {
  // Runs while path_ is being initialised, so a bad mode or option throws before the container is
  // opened. Zero is allowed for both byte budgets, but the prefetch depth must be at least 1.
  reader::QORVReader::check_mode(mode);
  if (options.prefetch_bytes < 0 || options.prefetch_depth < 1) {
    throw core::ValueError("prefetch_bytes must be nonnegative and prefetch_depth positive");
  }
  if (options.prepare_bytes < 0) throw core::ValueError("prepare_bytes must be nonnegative");
  if (options.decoder_pool && mode != "native_wgpu") {
    throw core::ValueError("decoder_pool is only supported by mode='native_wgpu'");
  }
  return source_path_key(path);
}

// path_ has to be initialised first: it reads `mode` before mode_ moves it away, and container_
// opens the path it holds. The options are moved only in the body, after engine_ has read them.
QORVDataset::QORVDataset(const std::string& path, std::string mode, DatasetOptions options)
    : path_(checked_path(path, mode, options)),
      mode_(std::move(mode)),
      container_(format::Container::open(path_, path_)),
      meta_(container_.meta),
      manifest_(container_.manifest),
      engine_(options.engine) {
  take_options(std::move(options));
}

// The comma expression runs checked_path for its exceptions and discards its result. It reads the
// label while `container` is still whole, before container_ takes it over.
QORVDataset::QORVDataset(format::Container container, std::string mode, DatasetOptions options)
    // The options are checked as for a path; the handle is named by the label.
    : path_((checked_path(container.source_label(), mode, options), container.source_label())),
      mode_(std::move(mode)),
      container_(std::move(container)),
      meta_(container_.meta),
      manifest_(container_.manifest),
      engine_(options.engine) {
  take_options(std::move(options));
}

void QORVDataset::take_options(DatasetOptions options) {
  if (options.check_fields) check_export_fields();
  prefetch_bytes_ = options.prefetch_bytes;
  prefetch_depth_ = options.prefetch_depth;
  prepare_bytes_ = options.prepare_bytes;
  // Quantized preparation needs both the option and mode "native_wgpu"; in other modes the option
  // has no effect.
  prepare_quantized_ = options.gpu_quantized_upload && mode_ == "native_wgpu";
  // An absent limit is stored as absent; a given one must be at least 1.
  if (options.max_cached_readers && *options.max_cached_readers < 1) {
    throw core::ValueError("max_cached_readers must be positive");
  }
  max_cached_readers_ = options.max_cached_readers;
  reader_pool_ = std::move(options.reader_pool);
  decoder_pool_ = std::move(options.decoder_pool);
  // path_ may be a plain label when the handle was built from a container, so the key is derived
  // again here. QORVCollection::_path_key uses the same function, which lets the collection
  // invalidate this source's readers by key.
  cache_source_key_ = source_path_key(path_);
  cache_source_version_ = file_version(container_);
}

QORVDataset::~QORVDataset() { close(); }

// May be called repeatedly; the destructor calls it too, and a second call returns at once.
void QORVDataset::close() {
  if (closed_) return;
  for (auto& [key, reader] : chunk_readers_) {
    // A reader still held by a caller stays loaded for that caller; the last
    // holder releases it.
    if (reader.use_count() == 1) {
      // A reader whose reset throws must not keep the remaining readers and the container from
      // being released, so the error is dropped.
      try {
        reader->reset();
      } catch (const std::exception&) {
      }
    }
  }
  chunk_readers_.clear();
  container_.close();
  closed_ = true;
}

void QORVDataset::_check_open() const {
  if (closed_) throw core::QORVError("Dataset is closed.");
}

// Does not throw on a closed handle, which prints its full path; an open one prints only the file
// name.
std::string QORVDataset::repr() const {
  if (closed_) return "QORVDataset(<closed: " + core::repr_str(path_) + ">)";
  const std::string name = fs::path(path_).filename().string();
  const std::string crs_text = meta_.crs ? core::repr_str(core::to_text(*meta_.crs)) : std::string("None");
  return fmt::format("QORVDataset({}: shape=({}, {}, {}, {}), chunks={}, crs={})", core::repr_str(name),
                     meta_.n_frames(), meta_.height(), meta_.width(), meta_.n_bands(), manifest_.chunks.size(),
                     crs_text);
}

std::array<std::int64_t, 4> QORVDataset::shape() const {
  _check_open();
  return {meta_.n_frames(), meta_.height(), meta_.width(), meta_.n_bands()};
}

std::optional<std::string> QORVDataset::crs() const {
  if (!meta_.crs) return std::nullopt;
  return core::to_text(*meta_.crs);
}

std::optional<format::Affine> QORVDataset::transform() const { return meta_.transform; }

// The extent follows from the origin and the pixel steps: with c=100, f=200, a=10, e=-10, a width
// of 5 and a height of 4, it is left 100, bottom 160, right 150, top 200. The rotation terms are
// not used. Without a transform the box is in pixels, starting at 0.
BoundingBox QORVDataset::bounds() const {
  _check_open();
  const double w = static_cast<double>(width()), h = static_cast<double>(height());
  if (!meta_.transform) return {0.0, 0.0, w, h};
  const auto& t = *meta_.transform;
  return {t.c(), t.f() + t.e() * h, t.c() + t.a() * w, t.f()};
}

// Absolute values, because e is negative when rows run from north to south.
std::pair<double, double> QORVDataset::resolution() const {
  _check_open();
  if (!meta_.transform) return {1.0, 1.0};
  return {std::fabs(meta_.transform->a()), std::fabs(meta_.transform->e())};
}

std::optional<std::vector<std::int64_t>> QORVDataset::sensor_ids() const {
  if (!meta_.time || !meta_.time->sensor_id) return std::nullopt;
  return *meta_.time->sensor_id;
}

// Maps the time to an index, the index to a sensor id, and the id to a sensor record. The answer
// is nullopt when there are no ids, when the index lies past the end of the id list, or when no
// record has that id.
std::optional<std::string> QORVDataset::sensor_name(const TimeValue& time) {
  const auto ids = sensor_ids();
  if (!ids) return std::nullopt;
  const std::int64_t t = _resolve_observed_time(time);
  if (t >= static_cast<std::int64_t>(ids->size())) return std::nullopt;
  const auto* s = meta_.sensor_by_id((*ids)[static_cast<std::size_t>(t)]);
  if (!s) return std::nullopt;
  return s->name;
}

// Takes the same steps as sensor_name, with the same three cases of nullopt.
std::optional<std::vector<std::string>> QORVDataset::observed_bands(const TimeValue& time) {
  const auto ids = sensor_ids();
  if (!ids) return std::nullopt;
  const std::int64_t t = _resolve_observed_time(time);
  if (t >= static_cast<std::int64_t>(ids->size())) return std::nullopt;
  const auto* s = meta_.sensor_by_id((*ids)[static_cast<std::size_t>(t)]);
  if (!s) return std::nullopt;
  return s->bands;
}

// Parsed once and returned by reference to the stored list, which is empty when there is no time
// axis. The list is built aside, so if parsing throws, nothing is stored and the next call tries
// again.
const std::vector<core::DateTime>& QORVDataset::timestamps() {
  if (timestamps_parsed_) return *timestamps_parsed_;
  std::vector<core::DateTime> out;
  if (meta_.time && meta_.time->values) {
    for (const auto& v : *meta_.time->values) out.push_back(_parse_iso(core::to_text(v)));
  }
  timestamps_parsed_ = std::move(out);
  return *timestamps_parsed_;
}

std::optional<std::vector<std::string>> QORVDataset::band_names() const {
  if (meta_.bands.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& b : meta_.bands) out.push_back(b.name);
  return out;
}

// One entry per band, in band order, with gaps left as nullopt: if only the first of two bands has
// 665, the result is {665, nullopt}. If no band has a wavelength, the whole result is nullopt.
std::optional<std::vector<std::optional<double>>> QORVDataset::band_wavelengths() const {
  std::vector<std::optional<double>> out;
  bool any = false;
  for (const auto& b : meta_.bands) {
    if (b.center_wavelength && !b.center_wavelength->is_null()) {
      out.emplace_back(core::to_float(*b.center_wavelength));
      any = true;
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<double> QORVDataset::nodata() const {
  // A JSON null counts as no value, just like a missing entry.
  if (!meta_.missing_fill || meta_.missing_fill->is_null()) return std::nullopt;
  return core::to_float(*meta_.missing_fill);
}

// NaN stands in when no nodata value is set, so callers always get a usable fill.
float QORVDataset::fill_value() const {
  const auto nd = nodata();
  return nd ? static_cast<float>(*nd) : std::numeric_limits<float>::quiet_NaN();
}

// Reads chunk heads until one reports residuals, so a container without them has every head read
// once. The answer is then kept, including a "no" that passed over unreadable heads.
bool QORVDataset::has_residuals() const {
  if (has_residuals_) return *has_residuals_;
  bool any = false;
  for (const auto& e : manifest_.chunks) {
    try {
      any = container_.peek_chunk_flags(e.file).has_residuals;
    } catch (const std::exception&) {
      continue;  // an unreadable head carries nothing
    }
    if (any) break;
  }
  has_residuals_ = any;
  return any;
}

// Scale and offset follow the order of the requested bands: {2, 0} puts band 2 first. Without a
// request all bands are taken, and a single index out of range makes the whole result nullopt.
std::optional<interop::StoredUnits> QORVDataset::stored_units(
    const std::optional<std::vector<std::int64_t>>& bands) const {
  if (meta_.dtype.empty() || meta_.bands.empty()) return std::nullopt;
  std::vector<std::int64_t> picked;
  if (bands) {
    picked = *bands;
  } else {
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(meta_.bands.size()); ++b) picked.push_back(b);
  }
  interop::StoredUnits units;
  units.source_dtype = meta_.dtype;
  for (auto b : picked) {
    if (b < 0 || b >= static_cast<std::int64_t>(meta_.bands.size())) return std::nullopt;
    const auto& info = meta_.bands[static_cast<std::size_t>(b)];
    units.scale.push_back(info.scale_factor);
    units.offset.push_back(info.add_offset);
  }
  // The fill is read from the container's first band, whichever bands were picked, and is set only
  // when it is a number.
  const auto& fill = meta_.bands.front().fill_value;
  if (fill && fill->is_number()) units.fill = fill->get<double>();
  return units;
}

// A negative overlap in the manifest counts as none, so neither halo is ever below zero.
std::int64_t QORVDataset::halo() const { return std::max<std::int64_t>(0, manifest_.overlap); }
std::int64_t QORVDataset::t_halo() const { return std::max<std::int64_t>(0, manifest_.t_overlap); }

}  // namespace qorv::dataset
