// Compares exported GeoTIFF frames with the source frames they came from:
// every valid source value must come back with data, within the bound. A
// source value is missing by the encoder's rule (NaN, infinite or the
// declared no-data value, in single precision as the encoder reads it), and
// a pixel with some band missing is masked whole (the container masks
// pixels, not band values), so its other values may come back missing:
// they are counted apart, not as lost. A container trained with use_log
// leaves out every valid value at or below -1 once scaled (log(1 + x) has
// none there) and masks its pixel, as the run reports: such values, and
// the other values of their pixels that come back missing, are counted
// apart too. So are the values a container's valid range screened out
// (outside the range its quality records name, compared in single
// precision once scaled, as the encoder screens them) and the other values
// of their pixels: they are counted as the run reports them, and held to
// the counts the container records.
//
//   export_check SOURCE_DIR EXPORT_DIR --scale S --bound B [--stored] [--list N]
//   export_check SOURCE_DIR EXPORT_DIR --container FILE [--strict] [--list N]
//
// Frames pair up in name order (both folders sort by date). A source frame
// the encoder cannot read (a named pipe, a device, no GeoTIFF) is a missing
// frame, as the encoder takes it: one line says so and it holds nothing to
// check. Without --stored the export holds physical values, compared with
// source * S and bound B; with --stored it holds the source's own units,
// compared with the source directly and bound B / S + 0.5 (half a unit of
// rounding).
// --container takes each band's scale and offset from the container's
// metadata and its bound from the residual thresholds its chunks record (the
// largest, per band), whether or not a chunk holds corrections. A container
// none of whose chunks records one (a run whose network alone kept the
// threshold stores its chunks without corrections) is held to the largest
// error its metrics.json records per band; only one recording neither has no
// bound (inf).
// --strict holds each band to its bound exactly (no allowance for the
// export's float32 rounding: the recorded bound must already cover it) and
// prints each band's largest error beside its bound.
// Prints the counts (and with --list the first N values over the bound or
// lost, to trace them) and exits 1 when a valid value was lost or over the
// bound or the container's screened counts are not the source's, or with
// one "error: ..." line when a folder, an exported frame or the container
// cannot be read.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_line.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/quality_metrics.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"

namespace fs = std::filesystem;

namespace {

using qorv::encoder::NodataValue;

struct Raster {
  int w = 0, h = 0, c = 0;
  std::vector<double> values;  // band-sequential
  NodataValue nodata;          // band 1's, as the encoder and the GeoTIFF export take it
};

// Through the loaders' own GeoTIFF opener: no named pipe or device is
// opened, neither as the frame nor beside it, and the header's sizes are
// bounded before anything is read.
Raster load(const fs::path& path) {
  const qorv::encoder::detail::RasterFile file(path.string());
  Raster r;
  r.w = static_cast<int>(file.width());
  r.h = static_cast<int>(file.height());
  r.c = static_cast<int>(file.band_count());
  r.nodata = file.nodata_value();
  r.values = file.read_bands(file.band_count());
  return r;
}

// A source frame the encoder cannot read is a missing frame of the series
// (no valid value); said in one line, and the frame holds nothing to check.
std::optional<Raster> load_source(const fs::path& path) {
  try {
    return load(path);
  } catch (const qorv::core::Error& e) {
    std::printf("%s; a missing frame, as the encoder takes it\n", qorv::core::about_path(path, e.what()).c_str());
    return std::nullopt;
  }
}

// Why `dir`, which is there but no folder, cannot be listed: a link that
// leads nowhere is named as the programs name it.
[[noreturn]] void refuse_as_folder(const fs::path& dir) {
  std::error_code lec, ec;
  if (fs::is_symlink(fs::symlink_status(dir, lec))) {
    (void)fs::status(dir, ec);
    if (ec) throw qorv::core::OSError(fmt::format("{}: a link that cannot be resolved ({})", dir.string(), ec.message()));
  }
  throw qorv::core::OSError(fmt::format("{} is not a folder", dir.string()));
}

// The frames of a folder in name order: the entries named *.tif that a
// folder scan takes (core::is_file_entry), so a frame that is a named pipe
// keeps its place in the series and is never opened here.
std::vector<fs::path> tifs(const fs::path& dir) {
  switch (qorv::core::entry_kind(dir)) {
    case qorv::core::EntryKind::absent:
      throw qorv::core::FileNotFoundError(fmt::format("{}: [Errno 2] No such file or directory", dir.string()));
    case qorv::core::EntryKind::folder:
      break;
    default:
      refuse_as_folder(dir);
  }
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tif" && qorv::core::is_file_entry(it->path())) out.push_back(it->path());
  }
  if (ec) throw qorv::core::OSError(fmt::format("{}: cannot list it: {}", dir.string(), ec.message()));
  std::sort(out.begin(), out.end());
  return out;
}

// The encoder's rule for a missing source value, on the values as its
// sources hand them over (single precision): NaN, infinite (a float64
// beyond single precision included) or the declared no-data value.
bool missing_in_source(double v, const NodataValue& nodata) {
  const auto f = static_cast<float>(v);
  return !std::isfinite(f) || nodata.matches(f);
}

// A value the export wrote as missing: NaN or its declared no-data value.
bool missing_in_export(double v, const NodataValue& nodata) { return std::isnan(v) || nodata.matches(v); }

// Per band: physical = source * scale + offset, and the bound a decoded
// value keeps.
struct BandBounds {
  std::vector<double> scale, offset, bound;
  std::vector<std::string> names;
  bool use_log = false;
  // The valid range the container's values were screened by, and what its
  // quality records count it screened out (per band; the pixels).
  std::optional<std::pair<double, double>> valid_range;
  std::vector<std::optional<long long>> recorded_screened;
  std::optional<long long> recorded_pixels;
};

// What the container's quality records say its valid range screened out,
// folded as its metrics are.
void recorded_screening(const std::vector<qorv::format::ChunkMeta>& chunks, BandBounds& out) {
  const auto record = qorv::dataset::aggregate_quality_metrics(chunks, out.names, "quality_metrics");
  if (!record) return;
  if (const qorv::core::Json* range = qorv::core::find(*record, "valid_range");
      range && range->is_array() && range->size() == 2) {
    out.valid_range = std::pair{qorv::core::to_float((*range)[0]), qorv::core::to_float((*range)[1])};
  }
  if (const qorv::core::Json* n = qorv::core::find(*record, "n_screened_pixels")) out.recorded_pixels = qorv::core::to_int(*n);
  for (const auto& band : qorv::core::require(*record, "bands")) {
    const qorv::core::Json* n = qorv::core::find(band, "n_screened");
    out.recorded_screened.push_back(n ? std::optional<long long>(qorv::core::to_int(*n)) : std::nullopt);
  }
}

// The largest error per band that the container's metrics.json records (in
// physical units), or inf for a band it records none for.
std::vector<double> measured_bounds(const qorv::format::Container& c) {
  std::vector<double> bound(c.meta.bands.size(), std::numeric_limits<double>::infinity());
  if (!c.has_sidecar("metrics.json")) return bound;
  const qorv::core::Bytes text = c.read_sidecar("metrics.json");
  const qorv::core::Json metrics =
      qorv::core::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const qorv::core::Json* unit = qorv::core::find(metrics, "unit");
  const qorv::core::Json* bands = qorv::core::find(metrics, "bands");
  if (unit == nullptr || *unit != "physical" || bands == nullptr || !bands->is_array()) return bound;
  for (std::size_t b = 0; b < bound.size() && b < bands->size(); ++b) {
    const qorv::core::Json* max = qorv::core::find((*bands)[b], "max");
    if (max != nullptr && max->is_number() && std::isfinite(max->get<double>())) bound[b] = max->get<double>();
  }
  return bound;
}

BandBounds container_bounds(const fs::path& file) {
  const qorv::format::Container c = qorv::format::Container::open(file);
  BandBounds out;
  for (const auto& b : c.meta.bands) {
    out.scale.push_back(b.scale_factor);
    out.offset.push_back(b.add_offset);
    out.names.push_back(b.name);
  }
  out.bound.assign(c.meta.bands.size(), 0.0);
  out.use_log = c.meta.use_log;
  bool recorded = false;
  std::vector<qorv::format::ChunkMeta> chunks;
  for (const auto& entry : c.manifest.chunks) {
    const qorv::core::Bytes blob = c.read_chunk(entry.file);
    const auto sections = qorv::format::read_chunk_bytes(qorv::core::ByteView(blob.data(), blob.size()));
    chunks.push_back(sections.chunk_meta);
    // A chunk that records its threshold is held to it whether or not it
    // needed corrections to keep it (a chunk whose network alone kept the
    // threshold holds none).
    const auto& info = sections.chunk_meta.residual_info;
    if (!info) continue;
    recorded = true;
    for (std::size_t b = 0; b < out.bound.size(); ++b) {
      const double t = std::holds_alternative<double>(info->threshold)
                           ? std::get<double>(info->threshold)
                           : std::get<std::vector<double>>(info->threshold).at(b);
      out.bound[b] = std::max(out.bound[b], t);
    }
  }
  if (!recorded) out.bound = measured_bounds(c);
  recorded_screening(chunks, out);
  return out;
}

// What the check holds to and what it found.
struct Check {
  double scale = 1.0, bound = 0.0;
  bool stored = false, strict = false;
  long long list = 0;
  std::optional<fs::path> container;
  BandBounds bands;

  double limit = 0.0, worst = 0.0;
  long long valid = 0, lost = 0, over = 0, masked = 0, without_log = 0, masked_without_log = 0;
  std::vector<long long> screened;
  long long screened_pixels = 0, masked_screened = 0;
  std::vector<double> band_worst;

  // Float32 physical values differ from source * scale by their own rounding.
  double limit_of(int b) const {
    if (stored) return bound / scale + 0.5;
    const double t = container ? bands.bound.at(static_cast<std::size_t>(b)) : bound;
    return strict ? t : t * (1.0 + 1e-5) + 1e-7;
  }
  double physical(double src, int b) const {
    if (stored) return src;
    const auto i = static_cast<std::size_t>(b);
    if (container) return src * bands.scale.at(i) + bands.offset.at(i);
    return src * scale;
  }
  // A value the run left out: log(1 + x) has none at or below -1, judged on
  // the value as the source holds it once scaled.
  bool left_out_by_log(double src, int b) const { return container && bands.use_log && physical(src, b) <= -1.0; }
  // A value the valid range screened out: outside it once scaled, both in
  // single precision as the encoder screens the values it reads.
  bool screened_out(double src, int b) const {
    if (!container || !bands.valid_range) return false;
    const auto i = static_cast<std::size_t>(b);
    float v = static_cast<float>(src) * static_cast<float>(bands.scale.at(i));
    if (bands.offset.at(i) != 0.0) v += static_cast<float>(bands.offset.at(i));
    return v < static_cast<float>(bands.valid_range->first) || v > static_cast<float>(bands.valid_range->second);
  }
  // Whether the container's screened counts are the source's; the line
  // that says they are not.
  std::optional<std::string> screened_miscount() const;

  void frame(std::size_t f, const fs::path& source_file, const Raster& s, const fs::path& export_file,
             const Raster& e);
  void value(std::size_t f, std::size_t p, int b, double src, double got, int width);
};

void Check::frame(std::size_t f, const fs::path& source_file, const Raster& s, const fs::path& export_file,
                  const Raster& e) {
  if (s.w != e.w || s.h != e.h || s.c != e.c) {
    throw qorv::core::ValueError(fmt::format("{} and {} differ in size", source_file.string(), export_file.string()));
  }
  if (container && bands.scale.size() != static_cast<std::size_t>(s.c)) {
    throw qorv::core::ValueError(fmt::format("{} has {} bands, {} has {}", container->string(), bands.scale.size(),
                                             source_file.string(), s.c));
  }
  const std::size_t plane = static_cast<std::size_t>(s.w) * s.h;
  if (screened.size() < static_cast<std::size_t>(s.c)) screened.resize(static_cast<std::size_t>(s.c), 0);
  for (std::size_t p = 0; p < plane; ++p) {
    // A pixel with a band missing is masked whole, as the encoder masks it.
    bool partly_missing = false, without = false, screened_pixel = false;
    for (int b = 0; b < s.c; ++b) {
      const double src = s.values[b * plane + p];
      const bool missing = missing_in_source(src, s.nodata);
      partly_missing = partly_missing || missing;
      without = without || (!missing && left_out_by_log(src, b));
      screened_pixel = screened_pixel || (!missing && screened_out(src, b));
    }
    // A pixel that held data and that the range made missing, as the run
    // counts it.
    if (screened_pixel && !partly_missing) ++screened_pixels;
    for (int b = 0; b < s.c; ++b) {
      const double src = s.values[b * plane + p];
      if (missing_in_source(src, s.nodata)) continue;
      if (screened_out(src, b)) {
        ++valid;
        ++screened[static_cast<std::size_t>(b)];
        continue;
      }
      if (left_out_by_log(src, b)) {
        ++valid;
        ++without_log;
        continue;
      }
      const double got = e.values[b * plane + p];
      if (missing_in_export(got, e.nodata)) {
        ++valid;
        if (partly_missing) {
          ++masked;
          continue;
        }
        if (without) {
          ++masked_without_log;
          continue;
        }
        if (screened_pixel) {
          ++masked_screened;
          continue;
        }
        ++lost;
        if (lost + over <= list) {
          std::printf("lost: frame %zu row %zu col %zu band %d source %.9g export %.9g\n", f, p / s.w, p % s.w, b, src,
                      got);
        }
        continue;
      }
      value(f, p, b, src, got, s.w);
    }
  }
}

void Check::value(std::size_t f, std::size_t p, int b, double src, double got, int width) {
  ++valid;
  const double err = std::fabs(got - physical(src, b));
  worst = std::max(worst, err);
  const auto i = static_cast<std::size_t>(b);
  if (band_worst.size() <= i) band_worst.resize(i + 1, 0.0);
  band_worst[i] = std::max(band_worst[i], err);
  limit = std::max(limit, limit_of(b));
  if (err <= limit_of(b)) return;
  ++over;
  if (lost + over <= list) {
    std::printf("over: frame %zu row %zu col %zu band %d source %.9g export %.9g\n", f, p / width, p % width, b, src,
                got);
  }
}

std::optional<std::string> Check::screened_miscount() const {
  if (!bands.valid_range) return std::nullopt;
  std::vector<std::string> differing;
  if (bands.recorded_pixels && *bands.recorded_pixels != screened_pixels) {
    differing.push_back(fmt::format("{} pixels (the source {})", *bands.recorded_pixels, screened_pixels));
  }
  for (std::size_t b = 0; b < bands.recorded_screened.size(); ++b) {
    const long long found = b < screened.size() ? screened[b] : 0;
    if (bands.recorded_screened[b] && *bands.recorded_screened[b] != found) {
      differing.push_back(fmt::format("{} {} (the source {})", qorv::core::escaped_text(bands.names.at(b)),
                                      *bands.recorded_screened[b], found));
    }
  }
  if (differing.empty()) return std::nullopt;
  return fmt::format("the container counts otherwise what its valid range screened out: {}",
                     fmt::join(differing, ", "));
}

// The source frames and the exported ones, paired in name order.
int run(Check& check, const fs::path& source_dir, const fs::path& export_dir) {
  const auto sources = tifs(source_dir), exports = tifs(export_dir);
  if (sources.size() != exports.size()) {
    throw qorv::core::ValueError(fmt::format("{} holds {} source frames, {} holds {} exported frames",
                                             source_dir.string(), sources.size(), export_dir.string(), exports.size()));
  }
  if (check.container) {
    try {
      check.bands = container_bounds(*check.container);
    } catch (const qorv::core::Error& e) {
      e.raise_with(qorv::core::about_path(*check.container, e.what()));
    }
    check.stored = false;
  }
  for (std::size_t f = 0; f < sources.size(); ++f) {
    const std::optional<Raster> s = load_source(sources[f]);
    const Raster e = load(exports[f]);
    if (s) check.frame(f, sources[f], *s, exports[f], e);
  }
  for (std::size_t b = 0; check.strict && b < check.band_worst.size(); ++b) {
    std::printf("band %zu  largest error %.17g  bound %.17g\n", b, check.band_worst[b],
                check.limit_of(static_cast<int>(b)));
  }
  std::printf("values of pixels with a band missing, masked with their pixel: %lld\n", check.masked);
  if (check.bands.use_log) {
    std::printf("values at or below -1 left out by use_log: %lld, other values masked with their pixel: %lld\n",
                check.without_log, check.masked_without_log);
  }
  std::optional<std::string> miscount;
  if (const auto& range = check.bands.valid_range) {
    std::vector<std::string> per_band;
    for (std::size_t b = 0; b < check.screened.size(); ++b) {
      if (check.screened[b] > 0) {
        per_band.push_back(fmt::format("{} {}", qorv::core::escaped_text(check.bands.names.at(b)), check.screened[b]));
      }
    }
    std::printf("valid range [%s, %s] screened out %lld pixels%s, other values masked with their pixel: %lld\n",
                qorv::core::float_repr(range->first).c_str(), qorv::core::float_repr(range->second).c_str(),
                check.screened_pixels,
                per_band.empty() ? "" : fmt::format(" (values out of range: {})", fmt::join(per_band, ", ")).c_str(),
                check.masked_screened);
    miscount = check.screened_miscount();
    if (miscount) std::printf("%s\n", miscount->c_str());
  }
  std::printf("frames %zu  valid values %lld  lost %lld  over the bound %lld  largest error %.6g (bound %.6g)\n",
              sources.size(), check.valid, check.lost, check.over, check.worst, check.limit);
  return check.lost == 0 && check.over == 0 && !miscount ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compare exported GeoTIFF frames with the source frames they came from; exit 1 when a valid value "
               "was lost or is over the bound.",
               "export_check"};
  Check check;
  std::string source_dir, export_dir, container_file;
  app.add_option("SOURCE_DIR", source_dir, "Folder of the source frames")->required();
  app.add_option("EXPORT_DIR", export_dir, "Folder of the exported frames")->required();
  auto* scale_option = app.add_option("--scale", check.scale, "Scale of the source values into physical ones");
  auto* bound_option = app.add_option("--bound", check.bound, "Largest error allowed, in physical units");
  auto* stored_option = app.add_flag("--stored", check.stored, "The export holds the source's own units");
  app.add_option("--container", container_file,
                 "Take each band's scale, offset and bound from this container instead")
      ->excludes(scale_option)
      ->excludes(bound_option)
      ->excludes(stored_option);
  app.add_flag("--strict", check.strict, "Hold each band to its bound exactly and print its largest error");
  app.add_option("--list", check.list, "Print the first N values lost or over the bound");
  if (const auto status = qorv::apps::parse_command_line(app, argc, argv)) return *status;
  if (!container_file.empty()) check.container = container_file;
  try {
    return run(check, source_dir, export_dir);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", qorv::apps::printed_line(e.what()).c_str());
    return 1;
  }
}
