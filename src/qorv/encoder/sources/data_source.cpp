// The DataSource base: defaults, the raster handle cache, the text form and
// the GeoTIFF summary and window reads every GDAL-backed layout shares.
#include "qorv/encoder/sources/data_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"

namespace qorv::encoder {

// Supplies the behaviour raster sources share and the GeoTIFF helpers beneath it. Full-frame and
// double-precision reads both go through read_window, which throws here until a layout provides
// its own. Narrowing to a date window keeps the frame list, dates, sensor ids and T in step, and
// remembers the files it drops. Open datasets are cached by path and owned by the source until
// close(). The helpers open files with the GeoTIFF driver alone, return windows in row, column,
// band order and turn GDAL failures into core errors.
DataSource::DataSource() = default;

// An exception leaving a destructor would end the program, so whatever close() throws is dropped.
DataSource::~DataSource() {
  try {
    close();
  } catch (...) {
  }
}

core::NdArray<float> DataSource::read_window(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                             std::int64_t) {
  throw core::NotImplementedError("");
}

// Widens the float window, so the result is no more precise than float32: a stored 16777217
// arrives as 16777216. A layout that needs the exact value has to read it in double itself.
core::NdArray<double> DataSource::read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                   std::int64_t c1) {
  const core::NdArray<float> a = read_window(t, r0, r1, c0, c1);
  core::NdArray<double> out(a.shape());
  std::copy(a.begin(), a.end(), out.begin());
  return out;
}

core::NdArray<float> DataSource::read_full(std::int64_t t) { return read_window(t, 0, H, 0, W); }

void DataSource::keep_frames(const std::vector<std::size_t>&) {
  throw core::NotImplementedError(fmt::format("{} cannot leave out frames", class_name()));
}

void DataSource::take_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& end) {
  if (!start && !end) return;
  // A source without dates is left whole, and the window is not recorded either.
  if (!dates || dates->empty()) return;
  const std::vector<std::size_t> taken = take_window_frames(*dates, start, end);
  if (taken.size() != dates->size()) {
    if (const auto* per_frame = files()) {
      // Walks files and kept indices together, which relies on `taken` being in ascending order.
      // With five files and taken {1, 3}, files 0, 2 and 4 are noted as left out. It runs before
      // keep_frames, which may change what files() returns.
      for (std::size_t i = 0, k = 0; i < per_frame->size(); ++i) {
        if (k < taken.size() && taken[k] == i) {
          ++k;
        } else {
          left_out_files_.push_back((*per_frame)[i]);
        }
      }
    }
    keep_frames(taken);
    const auto pick = [&](auto& values) {
      std::remove_reference_t<decltype(values)> kept;
      for (std::size_t i : taken) kept.push_back(values[i]);
      values = std::move(kept);
    };
    pick(*dates);
    // Sensor ids are narrowed only when there is one per frame. The comparison needs the old frame
    // count, so T is updated after it.
    if (sensor_ids && sensor_ids->size() == static_cast<std::size_t>(T)) pick(*sensor_ids);
    T = static_cast<std::int64_t>(taken.size());
  }
  // Recorded even when the window dropped no frame.
  window_start = start;
  window_end = inclusive_end(end);
}

// Kept files come first and left-out ones after them, so the result is not in time order once a
// window has dropped frames.
std::vector<std::filesystem::path> DataSource::read_files() const {
  std::vector<std::filesystem::path> read;
  if (const auto* per_frame = files()) read = *per_frame;
  read.insert(read.end(), left_out_files_.begin(), left_out_files_.end());
  return read;
}

void DataSource::HandleCloser::operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }

// Paths are compared as text, so two spellings of one file get two handles. The pointer returned
// belongs to the cache and is valid until close(); adding entries moves the owning pointers, not
// the datasets. A failed open throws before anything is cached.
GDALDataset* DataSource::ds(const std::string& path) {
  for (auto& [key, handle] : handles_) {
    if (key == path) return handle.get();
  }
  GDALDataset* opened = detail::open_geotiff(path);
  handles_.emplace_back(path, std::unique_ptr<GDALDataset, HandleCloser>(opened));
  return opened;
}

void DataSource::close() {
  for (auto& entry : handles_) {
    // Guarded one by one, so a failure on one dataset does not keep the rest from being closed.
    try {
      entry.second.reset();
    } catch (...) {
    }
  }
  handles_.clear();
}

std::string DataSource::repr() const {
  return fmt::format("{}(T={}, H={}, W={}, C={}, dtype={})", class_name(), T, H, W, C, dtype);
}

namespace {

struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};

}  // namespace

RasterSummary read_meta(const std::filesystem::path& path) {
  // Opened outside the handle cache and closed on return or throw, so a summary leaves no file
  // open.
  std::unique_ptr<GDALDataset, DatasetCloser> ds(detail::open_geotiff(path.string()));
  RasterSummary s;
  s.H = ds->GetRasterYSize();
  s.W = ds->GetRasterXSize();
  s.bands = ds->GetRasterCount();
  if (s.bands < 1) throw core::ValueError(fmt::format("{}: raster has no bands", path.string()));
  detail::check_frame_size(s.H, s.W, s.bands, path.string());
  // Type and no-data value are taken from the first band and stand for the whole raster.
  GDALRasterBand* b1 = ds->GetRasterBand(1);
  s.dtype = detail::gdal_type_name(b1->GetRasterDataType());
  if (const OGRSpatialReference* srs = ds->GetSpatialRef(); srs != nullptr && !srs->IsEmpty()) {
    const char* auth = srs->GetAuthorityName(nullptr);
    const char* code = srs->GetAuthorityCode(nullptr);
    // A system with an authority and code is written short, such as "EPSG:32633"; otherwise its
    // full WKT is kept. The exported text is allocated by GDAL, so it is copied into the string
    // and then released with CPLFree.
    if (auth != nullptr && code != nullptr && *auth != '\0' && *code != '\0') {
      s.crs = fmt::format("{}:{}", auth, code);
    } else {
      char* wkt = nullptr;
      srs->exportToWkt(&wkt);
      s.crs = wkt != nullptr ? std::string(wkt) : std::string();
      CPLFree(wkt);
    }
  }
  double gt[6];
  // Reorders GDAL's origin-first terms into affine order, x = a*col + b*row + c and then y. For
  // example {500000, 10, 0, 4000000, 0, -10} becomes {10, 0, 500000, 0, -10, 4000000}. Without a
  // geotransform the summary keeps its default.
  if (ds->GetGeoTransform(gt) == CE_None) s.transform = {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
  int has_nodata = 0;
  const double nd = b1->GetNoDataValue(&has_nodata);
  // GDAL returns a number even when no no-data value is set, so the flag decides and not the
  // value.
  if (has_nodata) s.nodata = nd;
  return s;
}

namespace detail {

GDALDataset* open_geotiff(const std::string& path) {
  ensure_gdal_registered();
  QuietGdalErrors quiet;
  core::check_openable(path);
  std::error_code ec;
  // Tested before the open, so a missing file gives FileNotFoundError and not the OSError of an
  // unreadable one.
  if (!std::filesystem::exists(path, ec)) {
    throw core::FileNotFoundError(fmt::format("[Errno 2] No such file or directory: '{}'", path));
  }
  // The GeoTIFF driver only: a file named like a layout's raster that holds
  // something else must not make GDAL open other files or addresses.
  const char* const drivers[] = {"GTiff", nullptr};
  GDALDataset* ds = open_raster(path, drivers);
  if (ds == nullptr) {
    throw core::OSError(gdal_last_error(fmt::format("{}: not recognized as a supported file format", path)));
  }
  return ds;
}

std::vector<double> read_window_hwc(GDALDataset& ds, int first_band, int n_bands, std::int64_t r0, std::int64_t r1,
                                    std::int64_t c0, std::int64_t c1) {
  const std::int64_t rows = r1 - r0, cols = c1 - c0;
  // Ranges are half-open and may be empty. Passing this test also means the offsets and sizes fit
  // the int casts in the read below.
  if (r0 < 0 || c0 < 0 || rows < 0 || cols < 0 || r1 > ds.GetRasterYSize() || c1 > ds.GetRasterXSize()) {
    throw core::ValueError(fmt::format("window rows [{}, {}) x columns [{}, {}) outside the raster of {}x{}", r0,
                                       r1, c0, c1, ds.GetRasterYSize(), ds.GetRasterXSize()));
  }
  if (n_bands < 1) throw core::ValueError("no band to read");
  // Bands count from 1: first_band 3 with n_bands 2 ends at band 4, which a four-band raster has.
  if (first_band < 1 || first_band + n_bands - 1 > ds.GetRasterCount()) {
    throw core::IndexError(fmt::format("band {} out of range 1..{}", first_band < 1 ? first_band : first_band + n_bands - 1,
                                       ds.GetRasterCount()));
  }
  std::vector<double> out(static_cast<std::size_t>(rows * cols * n_bands));
  // An empty window is a valid request, answered without asking GDAL for a read of zero size.
  if (out.empty()) return out;
  std::vector<int> band_list(static_cast<std::size_t>(n_bands));
  for (int i = 0; i < n_bands; ++i) band_list[static_cast<std::size_t>(i)] = first_band + i;
  QuietGdalErrors quiet;
  // Spacings interleave the bands. With three bands a pixel takes 24 bytes, a row 24 * cols, and
  // neighbouring bands lie 8 bytes apart, so the value at row r, column c, band b has index (r *
  // cols + c) * n_bands + b.
  const GSpacing pixel = static_cast<GSpacing>(sizeof(double)) * n_bands;
  const CPLErr err = ds.RasterIO(GF_Read, static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(cols),
                                 static_cast<int>(rows), out.data(), static_cast<int>(cols), static_cast<int>(rows),
                                 GDT_Float64, n_bands, band_list.data(), pixel, pixel * cols,
                                 static_cast<GSpacing>(sizeof(double)), nullptr);
  if (err != CE_None) {
    throw core::OSError(gdal_last_error(fmt::format("{}: read failed", ds.GetDescription())));
  }
  return out;
}

// Decodes all pixels of all bands and throws them away, so the result is only whether the data can
// be read. Damage in the pixel data shows up here, where opening the file alone need not reveal
// it.
void read_whole(GDALDataset& ds) {
  const std::int64_t width = ds.GetRasterXSize(), height = ds.GetRasterYSize();
  const int bands = ds.GetRasterCount();
  if (width <= 0 || height <= 0 || bands <= 0) return;
  GDALRasterBand* first = ds.GetRasterBand(1);
  GDALDataType type = first->GetRasterDataType();
  // A type without a byte size would make row_bytes zero and the buffer empty, so such data are
  // read as doubles.
  if (GDALGetDataTypeSizeBytes(type) <= 0) type = GDT_Float64;
  const std::int64_t row_bytes = width * bands * GDALGetDataTypeSizeBytes(type);
  int block_w = 0, block_h = 0;
  first->GetBlockSize(&block_w, &block_h);
  // Whole rows of blocks, so each block is decoded once; fewer rows where
  // one row of blocks alone would pass the bound.
  const std::int64_t rows = std::clamp<std::int64_t>(
      std::min<std::int64_t>(std::max(block_h, 1), kWholeReadBytes / std::max<std::int64_t>(row_bytes, 1)), 1, height);
  std::vector<std::byte> buffer(static_cast<std::size_t>(rows * row_bytes));
  QuietGdalErrors quiet;
  for (std::int64_t r = 0; r < height; r += rows) {
    // The last strip may be shorter: 1000 rows in strips of 256 end with one of 232.
    const int h = static_cast<int>(std::min(rows, height - r));
    const CPLErr err = ds.RasterIO(GF_Read, 0, static_cast<int>(r), static_cast<int>(width), h, buffer.data(),
                                   static_cast<int>(width), h, type, bands, nullptr, 0, 0, 0, nullptr);
    if (err != CE_None) {
      // GDAL leads its text with the file and the band ("<file>, band 1: ...").
      const std::string file = ds.GetDescription();
      std::string why = gdal_last_error("read failed");
      // Drops the leading file name and the separators after it, since the message thrown below
      // names the file itself: "a.tif, band 1: bad" becomes "band 1: bad".
      if (!file.empty() && why.starts_with(file)) why.erase(0, why.find_first_not_of(",: ", file.size()));
      throw core::OSError(fmt::format("{}: its data do not read whole: {}", file, why));
    }
    // Blocks read once are not read again: kept in GDAL's cache they would
    // only crowd out the blocks of the reads that follow.
    ds.FlushCache();
  }
}

// `values` must already be in row, column, band order and hold no more than rows * cols * bands
// entries, as read_window_hwc returns them; the loop follows its length. Each value is rounded to
// float32 here, whereas window_as_float64 keeps it as read.
core::NdArray<float> window_as_float32(const std::vector<double>& values, std::int64_t rows, std::int64_t cols,
                                       std::int64_t bands) {
  core::NdArray<float> out({rows, cols, bands});
  float* dst = out.data();
  for (std::size_t i = 0; i < values.size(); ++i) dst[i] = static_cast<float>(values[i]);
  return out;
}

core::NdArray<double> window_as_float64(const std::vector<double>& values, std::int64_t rows, std::int64_t cols,
                                        std::int64_t bands) {
  return core::NdArray<double>::from_vector({rows, cols, bands}, values);
}

}  // namespace detail

}  // namespace qorv::encoder
