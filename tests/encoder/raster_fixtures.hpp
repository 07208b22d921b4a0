// Small GeoTIFFs and Zarr stores written with GDAL for the loader tests,
// plus a temporary directory that removes itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

namespace qorv::test {


// Describes one GeoTIFF for write_tiff. An empty optional leaves that item out of the file. The
// defaults give a north-up raster with one-degree pixels and its corner at 10 E, 50 N. Designated
// initialisers such as those in write_granule must follow the declaration order, so reordering
// members breaks them.
struct TiffSpec {
  int width = 3;
  int height = 2;
  int bands = 1;
  GDALDataType type = GDT_Float32;
  std::vector<double> values;  // band-sequential (bands, height, width); zeros when short
  std::optional<double> nodata;
  // GDAL's order: x origin, pixel width, row rotation, y origin, column rotation, pixel height.
  // The height is negative because rows run south.
  std::optional<std::vector<double>> geotransform = std::vector<double>{10.0, 1.0, 0.0, 50.0, 0.0, -1.0};
  std::optional<int> epsg = 4326;
  std::vector<std::string> creation_options{};  // GTiff creation options, "COMPRESS=DEFLATE"
};

// Returns void because the gtest ASSERT macros require it. A failed one leaves just this function,
// and the caller carries on unless it checks for fatal failures itself. The file is finished when
// `ds` is destroyed, so open it after the call has returned.
inline void write_tiff(const std::string& path, const TiffSpec& s) {
  GDALAllRegister();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  CPLStringList options;
  for (const std::string& o : s.creation_options) options.AddString(o.c_str());
  std::unique_ptr<GDALDataset> ds(drv->Create(path.c_str(), s.width, s.height, s.bands, s.type, options.List()));
  ASSERT_TRUE(ds) << path;
  if (s.geotransform) {
    // GDAL reads six doubles through this pointer, so a given geotransform must hold six.
    std::vector<double> gt = *s.geotransform;
    ds->SetGeoTransform(gt.data());
  }
  if (s.epsg) {
    OGRSpatialReference srs;
    srs.importFromEPSG(*s.epsg);
    ds->SetSpatialRef(&srs);
  }
  // Both sides are widened before the product, which keeps it out of int arithmetic.
  const std::size_t plane = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
  std::vector<double> values = s.values;
  // The copy is fitted to bands x height x width: three values for a 3 x 2 band gain three zeros,
  // and surplus values are cut off.
  values.resize(plane * static_cast<std::size_t>(s.bands), 0.0);
  for (int b = 0; b < s.bands; ++b) {
    auto* band = ds->GetRasterBand(b + 1);
    if (s.nodata) band->SetNoDataValue(*s.nodata);
    // GDAL counts bands from 1 and the buffer counts from 0, so band b + 1 is read from plane x b.
    // RasterIO converts the doubles to the file's own type.
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, s.width, s.height, values.data() + plane * static_cast<std::size_t>(b),
                             s.width, s.height, GDT_Float64, 0, 0, nullptr),
              CE_None);
  }
}

// The Landsat crop's own UTM zone 13N, written as a PROJ string on its
// ellipsoid with a zero datum shift: another datum name, the same pixels.
inline constexpr const char* kUtmProj = "+proj=utm +zone=13 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs";

// How one frame's file is written anew from a real frame.
struct Rewrite {
  std::optional<std::string> crs;  // a CRS text in place of the file's
  double shift_x = 0;              // metres added to the origin
  int extra_bands = 0;             // copies of band 1 appended, named "extra"
  int crop = 0;                    // rows and columns cut from the bottom right
};

// Copies a frame into a new GeoTIFF with the changes in `r`. Pixel values are carried over
// unresampled, so a new CRS or a shift changes where the pixels lie, not what they hold. The
// source must have a CRS, and the crop must be smaller than both sides.
inline void rewrite_frame(const std::filesystem::path& from, const std::filesystem::path& to, const Rewrite& r) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> src(GDALDataset::Open(from.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(src) << from;
  // Reads start at pixel (0, 0), so cutting the bottom right leaves the origin as it was.
  const int w = src->GetRasterXSize() - r.crop, h = src->GetRasterYSize() - r.crop;
  const int bands = src->GetRasterCount();
  const GDALDataType type = src->GetRasterBand(1)->GetRasterDataType();
  auto* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  std::unique_ptr<GDALDataset> dst(drv->Create(to.c_str(), w, h, bands + r.extra_bands, type, nullptr));
  ASSERT_TRUE(dst) << to;
  double gt[6];
  src->GetGeoTransform(gt);
  gt[0] += r.shift_x;
  dst->SetGeoTransform(gt);
  OGRSpatialReference srs(*src->GetSpatialRef());
  // The given text replaces the copied CRS altogether; one that GDAL cannot parse fails the test
  // here.
  if (r.crs) ASSERT_EQ(srs.SetFromUserInput(r.crs->c_str()), OGRERR_NONE);
  dst->SetSpatialRef(&srs);
  std::vector<double> values(static_cast<std::size_t>(w) * h);
  for (int b = 1; b <= bands + r.extra_bands; ++b) {
    // Output bands past the source's count wrap round to its first ones: with 7 source bands,
    // output 8 reads band 1 and output 9 would read band 2.
    GDALRasterBand* in = src->GetRasterBand(1 + (b - 1) % bands);
    ASSERT_EQ(in->RasterIO(GF_Read, 0, 0, w, h, values.data(), w, h, GDT_Float64, 0, 0), CE_None);
    GDALRasterBand* out = dst->GetRasterBand(b);
    out->SetDescription(b <= bands ? in->GetDescription() : "extra");
    int has_nodata = 0;
    // GDAL returns a number even when no nodata is declared, so the flag decides whether the copy
    // declares one.
    const double nodata = in->GetNoDataValue(&has_nodata);
    if (has_nodata) out->SetNoDataValue(nodata);
    ASSERT_EQ(out->RasterIO(GF_Write, 0, 0, w, h, values.data(), w, h, GDT_Float64, 0, 0), CE_None);
  }
}

// A folder of `dates.size()` frames "landsat_D<date>_.tif" made from the
// Landsat crop's four real frames in turn; frame i rewritten by
// `rewrites[i]` when given.
inline std::filesystem::path landsat_folder(const std::filesystem::path& folder, const std::vector<std::string>& dates,
                                            const std::map<std::size_t, Rewrite>& rewrites) {
  namespace fs = std::filesystem;
  std::vector<fs::path> real;
  for (const auto& e : fs::directory_iterator(fs::path(QORV_TEST_DATA) / "landsat_crop")) real.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes frame i come from the same real file on
  // each run.
  std::sort(real.begin(), real.end());
  fs::create_directories(folder);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const fs::path to = folder / fmt::format("landsat_D{}_.tif", dates[i]);
    // Keys are positions in `dates`, not dates, and a key past the end has no effect.
    const auto r = rewrites.find(i);
    if (r == rewrites.end()) {
      // copy_file throws when the target exists, so unrewritten frames need distinct dates and a
      // folder without earlier copies. With four real frames, index 4 starts again at the first.
      fs::copy_file(real[i % real.size()], to);
    } else {
      rewrite_frame(real[i % real.size()], to, r->second);
    }
  }
  return folder;
}

// One HLS granule folder "<dir>/<id>" of 224 x 224 pixels: asset k holds
// 1000 (k + 1), pixel 0 10000, pixel 1 the fill -9999; its Fmask marks pixel
// 2 cloud, pixel 3 fill. Uncompressed, each file takes 50 to 100 KB; with
// `deflate` each takes well under 1 KB.
inline constexpr int kGranuleSide = 224;

// Pixel values follow the position in the asset list, not the band name: B05 holds 7000 when `s30`
// is set and 4000 otherwise.
inline void write_granule(const std::filesystem::path& dir, const std::string& id, bool s30, bool skip_b8a = false,
                          bool deflate = false) {
  const std::vector<std::string> creation = deflate ? std::vector<std::string>{"COMPRESS=DEFLATE"} : std::vector<std::string>{};
  const std::vector<std::string> assets = s30 ? std::vector<std::string>{"B02", "B03", "B04", "B8A", "B11", "B12", "B05", "B06", "B07", "B08"}
                                              : std::vector<std::string>{"B02", "B03", "B04", "B05", "B06", "B07"};
  for (std::size_t k = 0; k < assets.size(); ++k) {
    // Skipping inside the loop keeps the numbering, so B11 still holds 5000 when B8A is absent.
    if (skip_b8a && assets[k] == "B8A") continue;
    // 224 x 224 Int16 pixels are 100,352 bytes before compression; the byte-sized Fmask takes half
    // of that.
    std::vector<double> v(kGranuleSide * kGranuleSide, 1000.0 * static_cast<double>(k + 1));
    v[0] = 10000;
    v[1] = -9999;  // no declared nodata: the HLS fill
    test::write_tiff((dir / id / (id + "." + assets[k] + ".tif")).string(),
                     {.width = kGranuleSide, .height = kGranuleSide, .type = GDT_Int16, .values = v,
                      .geotransform = std::vector<double>{300000, 30, 0, 5000000, 0, -30}, .epsg = 32632,
                      .creation_options = creation});
  }
  std::vector<double> q(kGranuleSide * kGranuleSide, 64.0);  // water bit only: valid
  q[2] = 2;                                     // cloud
  q[3] = 255;                                   // fill
  test::write_tiff((dir / id / (id + ".Fmask.tif")).string(),
                   {.width = kGranuleSide, .height = kGranuleSide, .type = GDT_Byte, .values = q,
                    .geotransform = std::vector<double>{300000, 30, 0, 5000000, 0, -30}, .epsg = 32632,
                    .creation_options = creation});
}

// One data variable (or several) over (time, latitude, longitude).
struct ZarrVar {
  std::string name = "tas";
  GDALDataType type = GDT_Int16;
  // These are the stored numbers. write_zarr records scale and offset beside them without applying
  // either, so 100 with a scale of 0.1 and no offset is stored as 100 and means 10. A short list
  // is filled up with zeros.
  std::vector<double> values;  // (T, H, W), row-major
  // Set as the array's nodata value, independently of the missing_value attribute, so a test can
  // give either, both or neither.
  std::optional<double> fill;
  std::optional<double> missing_value;  // a CF "missing_value" attribute, written as float64
  std::optional<double> scale;
  std::optional<double> offset;
  std::string unit;
  std::optional<std::string> long_name;
  // Writes long_name as a number in place of text. Both fields create an attribute of the same
  // name, so set at most one.
  std::optional<double> long_name_number;
};

// The axis lengths come from the three coordinate lists, so the defaults make a 3 x 2 x 3 cube, 18
// values per variable, with latitudes running from north to south.
struct ZarrSpec {
  std::string time_units = "days since 2024-01-01";
  std::optional<std::string> calendar;
  std::vector<double> times = {0, 1, 2};
  std::vector<double> lats = {50.0, 49.9};
  std::vector<double> lons = {10.0, 10.1, 10.2};
  // When false, the dimension keeps its size but gets no coordinate array.
  bool with_lat = true;
  bool with_lon = true;
  std::vector<ZarrVar> vars = {ZarrVar{}};
};

// Writes a coordinate array over `dim` and registers it as the dimension's indexing variable,
// which lets readers find the axis values from the dimension. `v` must hold as many values as the
// dimension is long.
inline void write_1d(GDALGroup& g, const std::shared_ptr<GDALDimension>& dim, const std::string& name,
                     const std::vector<double>& v, const std::string& unit = "") {
  auto f64 = GDALExtendedDataType::Create(GDT_Float64);
  auto arr = g.CreateMDArray(name, {dim}, f64);
  ASSERT_TRUE(arr);
  if (!unit.empty()) arr->SetUnit(unit);
  dim->SetIndexingVariable(arr);
  const GUInt64 start[1] = {0};
  const size_t count[1] = {v.size()};
  // An empty axis has nothing to write. The two null arguments select steps of one and a tightly
  // packed buffer.
  if (!v.empty()) ASSERT_TRUE(arr->Write(start, count, nullptr, nullptr, f64, v.data()));
}

// Creates the dimensions first, then the coordinate arrays, then the data variables over the same
// dimension objects. The inner block lets go of the group and arrays before `ds` is destroyed,
// which closes the store, so read it after the call has returned.
inline void write_zarr(const std::string& path, const ZarrSpec& s) {
  GDALAllRegister();
  auto* drv = GetGDALDriverManager()->GetDriverByName("Zarr");
  std::unique_ptr<GDALDataset> ds(drv->CreateMultiDimensional(path.c_str(), nullptr, nullptr));
  ASSERT_TRUE(ds);
  {
    auto root = ds->GetRootGroup();
    const GUInt64 nt = s.times.size(), ny = s.lats.size(), nx = s.lons.size();
    auto dt = root->CreateDimension("time", "TEMPORAL", "", nt);
    auto dy = root->CreateDimension("latitude", "HORIZONTAL_Y", "", ny);
    auto dx = root->CreateDimension("longitude", "HORIZONTAL_X", "", nx);
    write_1d(*root, dt, "time", s.times, s.time_units);
    if (s.calendar) {
      // write_1d does not hand back its array, so it is opened again by name to receive the
      // calendar.
      auto tarr = root->OpenMDArray("time");
      auto a = tarr->CreateAttribute("calendar", {}, GDALExtendedDataType::CreateString());
      a->Write(s.calendar->c_str());
    }
    if (s.with_lat) write_1d(*root, dy, "latitude", s.lats);
    if (s.with_lon) write_1d(*root, dx, "longitude", s.lons);
    for (const auto& v : s.vars) {
      auto type = GDALExtendedDataType::Create(v.type);
      auto arr = root->CreateMDArray(v.name, {dt, dy, dx}, type);
      ASSERT_TRUE(arr);
      if (v.fill) arr->SetNoDataValue(*v.fill);
      if (v.scale) arr->SetScale(*v.scale);
      if (v.offset) arr->SetOffset(*v.offset);
      if (!v.unit.empty()) arr->SetUnit(v.unit);
      if (v.long_name) {
        auto a = arr->CreateAttribute("long_name", {}, GDALExtendedDataType::CreateString());
        a->Write(v.long_name->c_str());
      }
      if (v.missing_value) {
        auto a = arr->CreateAttribute("missing_value", {}, GDALExtendedDataType::Create(GDT_Float64));
        a->Write(*v.missing_value);
      }
      if (v.long_name_number) {
        auto a = arr->CreateAttribute("long_name", {}, GDALExtendedDataType::Create(GDT_Float64));
        a->Write(*v.long_name_number);
      }
      std::vector<double> values = v.values;
      // Fitted to T x H x W: missing values become zero and surplus ones are dropped.
      values.resize(nt * ny * nx, 0.0);
      const GUInt64 start[3] = {0, 0, 0};
      const size_t count[3] = {nt, ny, nx};
      // One axis of length 0 makes the product 0, leaving a declared array without data.
      if (!values.empty()) {
        // The buffer is described as Float64 whatever the array's own type, and GDAL converts on
        // writing.
        ASSERT_TRUE(arr->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), values.data()));
      }
    }
  }
}

}  // namespace qorv::test
