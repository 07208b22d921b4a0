/*
 * Writes GeoTIFFs through GDAL, either an 8-bit image in one call or float32 values pulled block
 * by block from a callback. Both public writers pass write_export_file a lambda that fills the
 * path it receives, and both fill routines keep the same order: create, georeference, write
 * pixels, then close with a check. A GDAL step that reports an error raises an exception, and
 * DatasetPtr closes the dataset while the stack unwinds. The two affine helpers produce
 * coefficients in the form the writers take.
 */
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/viewer/interactive/exports/geotiff_writer.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/crs_text.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/viewer/interactive/exports/export_file.hpp"

namespace qorv::viewer::interactive {

namespace {

// Closes the dataset when an exception unwinds, where nobody looks at the outcome of the close.
// The normal path goes through close_checked instead.
struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// GDAL's own words for what failed. They name no file: the export names its
// target, never the temporary file GDAL writes.
void check(CPLErr err, const char* what) {
  // Anything but CE_None raises, so a step that returns CE_Warning also ends the export.
  if (err != CE_None) interop::raise_gdal_step_error(what);
}

// Takes over `options`: the list is freed here, so a caller must neither free nor reuse it
// afterwards.
DatasetPtr create(const std::string& path, std::int64_t w, std::int64_t h, std::int64_t bands, GDALDataType type,
                  char** options) {
  interop::ensure_gdal();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) {
    CSLDestroy(options);
    throw core::RuntimeError("GDAL has no GTiff driver");
  }
  // Clears GDAL's last error so that a leftover from an earlier call is not taken for a failure of
  // this creation.
  CPLErrorReset();
  DatasetPtr ds(core::create_raster(*driver, path, w, h, bands, type, options));
  CSLDestroy(options);
  if (!ds) interop::raise_gdal_step_error("creating the GeoTIFF");
  return ds;
}

void georeference(GDALDataset& ds, const Affine6& t, const core::Json& crs) {
  // GDAL wants the origin first in each row of the transform: c, a, b, f, d, e. For example {10,
  // 0, 500000, 0, -10, 4600000} becomes {500000, 10, 0, 4600000, 0, -10}.
  double gt[6] = {t[2], t[0], t[1], t[5], t[3], t[4]};
  check(ds.SetGeoTransform(gt), "setting the transform");
  // A crs that is null, not a string or empty leaves the file with a transform but no reference
  // system. A non-empty text that cannot be read is an error, not a silent omission.
  if (crs.is_string() && !crs.get<std::string>().empty()) {
    OGRSpatialReference srs;
    const format::CrsReading reading = format::read_crs_text(crs.get<std::string>(), srs);
    if (reading != format::CrsReading::reads) {
      throw core::ValueError(fmt::format("crs {} {}", core::dumps_prefix(crs), format::crs_refusal(reading)));
    }
    const format::QuietCplErrors quiet;
    check(ds.SetSpatialRef(&srs), "setting the coordinate reference system");
  }
}

// Closing flushes the last strips; a failure there is a failed write.
void close_checked(DatasetPtr& ds) {
  // The result is judged by GDAL's last error, so that must be cleared before the close or an old
  // failure would count against this file.
  CPLErrorReset();
  // Ownership is given up before closing, so a raise below cannot make the smart pointer close the
  // dataset a second time.
  GDALDataset* raw = ds.release();
  GDALClose(raw);
  if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) interop::raise_gdal_step_error("completing the GeoTIFF");
}

void fill_raw_geotiff(const std::string& path, std::int64_t height, std::int64_t width, std::int64_t bands,
                      const Affine6& transform, const core::Json& crs, const BlockReader& read_block,
                      bool describe_bands, std::int64_t block_rows) {
  char** opts = nullptr;
  opts = CSLSetNameValue(opts, "COMPRESS", "LZW");
  // Predictor 2 stores differences between neighbouring samples, which LZW usually packs better
  // than the samples themselves.
  opts = CSLSetNameValue(opts, "PREDICTOR", "2");
  DatasetPtr ds = create(path, width, height, bands, GDT_Float32, opts);
  georeference(*ds, transform, crs);
  // Nodata and descriptions are set before any pixels are written, while the TIFF directory can
  // still be laid out with them. GDAL numbers bands from 1.
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    check(band->SetNoDataValue(std::numeric_limits<double>::quiet_NaN()), "setting the nodata value");
    if (describe_bands) band->SetDescription(fmt::format("Band_{}", b).c_str());
  }
  std::vector<int> band_map(static_cast<std::size_t>(bands));
  for (int b = 0; b < bands; ++b) band_map[b] = b + 1;
  // The last block is cut to the rows that remain: a height of 1100 with 512 rows per block asks
  // for 512, 512 and 76. `block_rows` must be positive, since it is what moves the loop forward.
  for (std::int64_t r0 = 0; r0 < height; r0 += block_rows) {
    const std::int64_t rows = std::min(block_rows, height - r0);
    core::NdArray<float> block = read_block(r0, rows);
    // RasterIO gets a bare pointer and strides and cannot know the buffer's size, so a block of
    // another shape would be read past its end or scrambled.
    if (block.ndim() != 3 || block.shape(0) != rows || block.shape(1) != width || block.shape(2) != bands)
      throw core::ValueError("decoded block does not match the file's size");
    // Samples are interleaved by pixel, so the strides are pixel, line, then band. With 3 bands
    // and a width of 100 they are 12, 1200 and 4 bytes.
    check(ds->RasterIO(GF_Write, 0, static_cast<int>(r0), static_cast<int>(width), static_cast<int>(rows),
                       block.data(), static_cast<int>(width), static_cast<int>(rows), GDT_Float32,
                       static_cast<int>(bands), band_map.data(), static_cast<GSpacing>(bands) * sizeof(float),
                       static_cast<GSpacing>(width) * bands * sizeof(float), sizeof(float), nullptr),
          "writing raw values");
  }
  close_checked(ds);
}

// The image's channel count becomes the band count, and `pixels` must hold width x height x
// channels interleaved bytes.
void fill_view_geotiff(const std::string& path, const Image& image, const Affine6& transform, const core::Json& crs) {
  char** opts = nullptr;
  opts = CSLSetNameValue(opts, "COMPRESS", "LZW");
  opts = CSLSetNameValue(opts, "BIGTIFF", "YES");
  DatasetPtr ds = create(path, image.width, image.height, image.channels, GDT_Byte, opts);
  georeference(*ds, transform, crs);
  std::vector<int> band_map(image.channels);
  for (int b = 0; b < image.channels; ++b) band_map[b] = b + 1;
  // RasterIO takes a non-const buffer because it serves both directions; with GF_Write it only
  // reads from it, which is why the const_cast is acceptable.
  check(ds->RasterIO(GF_Write, 0, 0, image.width, image.height, const_cast<std::uint8_t*>(image.pixels.data()),
                     image.width, image.height, GDT_Byte, image.channels, band_map.data(), image.channels,
                     static_cast<GSpacing>(image.width) * image.channels, 1, nullptr),
        "writing the view");
  close_checked(ds);
}

}  // namespace

Affine6 affine_from_meta(const core::Json& transform) {
  // Only the first six entries are used, so a longer array passes and its remainder is ignored.
  if (!transform.is_array() || transform.size() < 6)
    throw core::TypeError("the container has no georeference (transform is not six numbers)");
  Affine6 a{};
  for (int i = 0; i < 6; ++i) {
    if (!transform[i].is_number()) throw core::TypeError("transform coefficients must be numbers");
    a[i] = transform[i].get<double>();
  }
  return a;
}

// Scales the pixel steps and moves the origin by (left, top) base pixels. From a=10, c=500000,
// e=-10, f=4600000 with no rotation, left=100, top=50 and a scale of 2 give a=20, c=501000, e=-20,
// f=4599500.
Affine6 window_affine(const Affine6& b, double left, double top, double sx, double sy) {
  return {b[0] * sx, b[1] * sy, b[2] + b[0] * left + b[1] * top, b[3] * sx, b[4] * sy, b[5] + b[3] * left + b[4] * top};
}

void write_view_geotiff(const std::filesystem::path& path, const Image& image, const Affine6& transform,
                        const core::Json& crs) {
  const interop::QuietGdalErrors quiet;
  write_export_file(path, [&](const std::string& part) { fill_view_geotiff(part, image, transform, crs); });
}

void write_raw_geotiff(const std::filesystem::path& path, std::int64_t height, std::int64_t width,
                       std::int64_t bands, const Affine6& transform, const core::Json& crs,
                       const BlockReader& read_block, bool describe_bands, std::int64_t block_rows) {
  // Decoding can fail part-way, as can the disk: the file takes its name
  // only once every block is in.
  const interop::QuietGdalErrors quiet;
  write_export_file(path, [&](const std::string& part) {
    fill_raw_geotiff(part, height, width, bands, transform, crs, read_block, describe_bands, block_rows);
  });
}

}  // namespace qorv::viewer::interactive
