// Compares exported GeoTIFF frames with the source frames they came from:
// every valid source value (finite and not its band's declared nodata) must
// come back with data, within the bound. A pixel with some band missing is
// masked whole (the container masks pixels, not band values), so its other
// values may come back missing: they are counted apart, not as lost.
//
//   export_check SOURCE_DIR EXPORT_DIR --scale S --bound B [--stored] [--list N]
//   export_check SOURCE_DIR EXPORT_DIR --container FILE [--strict] [--list N]
//
// Frames pair up in name order (both folders sort by date). Without
// --stored the export holds physical values, compared with source * S and
// bound B; with --stored it holds the source's own units, compared with
// the source directly and bound B / S + 0.5 (half a unit of rounding).
// --container takes each band's scale and offset from the container's
// metadata and its bound from the residual thresholds its chunks store (the
// largest, per band); a container without corrections has no bound.
// --strict holds each band to its bound exactly (no allowance for the
// export's float32 rounding: the recorded bound must already cover it) and
// prints each band's largest error beside its bound.
// Prints the counts (and with --list the first N values over the bound or
// lost, to trace them) and exits 1 when a valid value was lost or over the
// bound.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gdal_priv.h>

#include "command_line.hpp"

#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"

namespace fs = std::filesystem;

namespace {

struct Raster {
  int w = 0, h = 0, c = 0;
  std::vector<double> values;  // band-sequential
  std::vector<std::optional<double>> nodata;
};

Raster load(const fs::path& path) {
  GDALDataset* ds = qorv::core::open_gdal(path, GDAL_OF_RASTER | GDAL_OF_READONLY);
  if (ds == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(2);
  }
  Raster r;
  r.w = ds->GetRasterXSize();
  r.h = ds->GetRasterYSize();
  r.c = ds->GetRasterCount();
  r.values.resize(static_cast<std::size_t>(r.w) * r.h * r.c);
  for (int b = 0; b < r.c; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b + 1);
    int has = 0;
    const double nd = band->GetNoDataValue(&has);
    r.nodata.push_back(has ? std::optional<double>(nd) : std::nullopt);
    if (band->RasterIO(GF_Read, 0, 0, r.w, r.h, r.values.data() + static_cast<std::size_t>(b) * r.w * r.h, r.w, r.h,
                       GDT_Float64, 0, 0) != CE_None) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      std::exit(2);
    }
  }
  GDALClose(GDALDataset::ToHandle(ds));
  return r;
}

std::vector<fs::path> tifs(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tif") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_missing(double v, const std::optional<double>& nodata) {
  return std::isnan(v) || (nodata && v == *nodata);
}

// Per band: physical = source * scale + offset, and the bound a decoded
// value keeps.
struct BandBounds {
  std::vector<double> scale, offset, bound;
};

BandBounds container_bounds(const fs::path& file) {
  const qorv::format::Container c = qorv::format::Container::open(file);
  BandBounds out;
  for (const auto& b : c.meta.bands) {
    out.scale.push_back(b.scale_factor);
    out.offset.push_back(b.add_offset);
  }
  out.bound.assign(c.meta.bands.size(), 0.0);
  bool corrected = false;
  for (const auto& entry : c.manifest.chunks) {
    const qorv::core::Bytes blob = c.read_chunk(entry.file);
    const auto sections = qorv::format::read_chunk_bytes(qorv::core::ByteView(blob.data(), blob.size()));
    const auto& info = sections.chunk_meta.residual_info;
    if (!sections.chunk_meta.has_residuals || !info) continue;
    corrected = true;
    for (std::size_t b = 0; b < out.bound.size(); ++b) {
      const double t = std::holds_alternative<double>(info->threshold)
                           ? std::get<double>(info->threshold)
                           : std::get<std::vector<double>>(info->threshold).at(b);
      out.bound[b] = std::max(out.bound[b], t);
    }
  }
  if (!corrected) out.bound.assign(out.bound.size(), std::numeric_limits<double>::infinity());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compare exported GeoTIFF frames with the source frames they came from; exit 1 when a valid value "
               "was lost or is over the bound.",
               "export_check"};
  std::string source_dir, export_dir, container_file;
  double scale = 1.0, bound = 0.0;
  bool stored = false, strict = false;
  long long list = 0;
  app.add_option("SOURCE_DIR", source_dir, "Folder of the source frames")->required();
  app.add_option("EXPORT_DIR", export_dir, "Folder of the exported frames")->required();
  auto* scale_option = app.add_option("--scale", scale, "Scale of the source values into physical ones");
  auto* bound_option = app.add_option("--bound", bound, "Largest error allowed, in physical units");
  auto* stored_option = app.add_flag("--stored", stored, "The export holds the source's own units");
  app.add_option("--container", container_file,
                 "Take each band's scale, offset and bound from this container instead")
      ->excludes(scale_option)
      ->excludes(bound_option)
      ->excludes(stored_option);
  app.add_flag("--strict", strict, "Hold each band to its bound exactly and print its largest error");
  app.add_option("--list", list, "Print the first N values lost or over the bound");
  if (const auto status = qorv::apps::parse_command_line(app, argc, argv)) return *status;
  std::optional<fs::path> container;
  if (!container_file.empty()) container = container_file;
  qorv::core::gdal_ready();
  const auto sources = tifs(source_dir), exports = tifs(export_dir);
  if (sources.size() != exports.size()) {
    std::fprintf(stderr, "%zu source frames, %zu exported frames\n", sources.size(), exports.size());
    return 2;
  }
  BandBounds bands;
  if (container) {
    try {
      bands = container_bounds(*container);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot read %s: %s\n", container->c_str(), e.what());
      return 2;
    }
    stored = false;
  }
  // Float32 physical values differ from source * scale by their own rounding.
  const auto limit_of = [&](int b) {
    if (stored) return bound / scale + 0.5;
    const double t = container ? bands.bound.at(static_cast<std::size_t>(b)) : bound;
    return strict ? t : t * (1.0 + 1e-5) + 1e-7;
  };
  const auto physical = [&](double src, int b) {
    if (stored) return src;
    if (container) return src * bands.scale.at(static_cast<std::size_t>(b)) + bands.offset.at(static_cast<std::size_t>(b));
    return src * scale;
  };
  double limit = 0.0;
  long long valid = 0, lost = 0, over = 0, masked = 0;
  double worst = 0.0;
  std::vector<double> band_worst;
  for (std::size_t f = 0; f < sources.size(); ++f) {
    const Raster s = load(sources[f]), e = load(exports[f]);
    if (s.w != e.w || s.h != e.h || s.c != e.c) {
      std::fprintf(stderr, "%s and %s differ in size\n", sources[f].c_str(), exports[f].c_str());
      return 2;
    }
    if (container && bands.scale.size() != static_cast<std::size_t>(s.c)) {
      std::fprintf(stderr, "%s has %zu bands, %s has %d\n", container->c_str(), bands.scale.size(),
                   sources[f].c_str(), s.c);
      return 2;
    }
    const std::size_t plane = static_cast<std::size_t>(s.w) * s.h;
    for (std::size_t p = 0; p < plane; ++p) {
      bool partly_missing = false;
      for (int b = 0; b < s.c; ++b)
        partly_missing = partly_missing || is_missing(s.values[b * plane + p], s.nodata[static_cast<std::size_t>(b)]);
      for (int b = 0; b < s.c; ++b) {
        const double src = s.values[b * plane + p];
        if (!std::isfinite(src) || is_missing(src, s.nodata[static_cast<std::size_t>(b)])) continue;
        ++valid;
        const double got = e.values[b * plane + p];
        const auto report = [&](const char* what) {
          if (lost + over > list) return;
          std::printf("%s: frame %zu row %zu col %zu band %d source %.9g export %.9g\n", what, f, p / s.w, p % s.w, b,
                      src, got);
        };
        if (is_missing(got, e.nodata[static_cast<std::size_t>(b)])) {
          if (partly_missing) {
            ++masked;
            continue;
          }
          ++lost;
          report("lost");
          continue;
        }
        const double err = std::fabs(got - physical(src, b));
        worst = std::max(worst, err);
        if (band_worst.size() <= static_cast<std::size_t>(b)) band_worst.resize(static_cast<std::size_t>(b) + 1, 0.0);
        band_worst[static_cast<std::size_t>(b)] = std::max(band_worst[static_cast<std::size_t>(b)], err);
        limit = std::max(limit, limit_of(b));
        if (err > limit_of(b)) {
          ++over;
          report("over");
        }
      }
    }
  }
  for (std::size_t b = 0; strict && b < band_worst.size(); ++b) {
    std::printf("band %zu  largest error %.17g  bound %.17g\n", b, band_worst[b], limit_of(static_cast<int>(b)));
  }
  std::printf("values of pixels with a band missing, masked with their pixel: %lld\n", masked);
  std::printf("frames %zu  valid values %lld  lost %lld  over the bound %lld  largest error %.6g (bound %.6g)\n",
              sources.size(), valid, lost, over, worst, limit);
  return lost == 0 && over == 0 ? 0 : 1;
}
