// GeoTIFF exports: settings of the written file, value conversion, nodata,
// folders, file names of whole-dataset exports, and the in-memory form.
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "interop/memory_cube.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/interop/frame_folder.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/interop/geotiff_export.hpp"
#include "support/test_helpers.hpp"

namespace qorv::interop {
namespace {

using core::NdArray;
using qorv::test::TempDir;

struct Opened {
  std::unique_ptr<GDALDataset> ds;
  explicit Opened(const std::string& path) : ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY)) {
    if (!ds) throw std::runtime_error("cannot open " + path);
  }
  std::vector<double> band(int b) {
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    std::vector<double> v(static_cast<std::size_t>(w * h));
    if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0) != CE_None)
      throw std::runtime_error("read failed");
    return v;
  }
  std::array<double, 6> geotransform() {
    std::array<double, 6> gt{};
    ds->GetGeoTransform(gt.data());
    return gt;
  }
};

NdArray<float> frame_2x3x2() {
  NdArray<float> f({2, 3, 2});
  for (std::int64_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i) + 0.25f;
  return f;
}

const format::Affine kTransform(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0);

TEST(SaveFrameAsTif, WritesBigLzwGeoTiffWithGeoreferenceAndNanNodata) {
  TempDir tmp;
  auto frame = frame_2x3x2();
  frame(1, 2, 1) = std::numeric_limits<float>::quiet_NaN();
  const auto path = tmp / "a" / "b" / "frame.tif";
  save_frame_as_tif(frame, path, std::string("EPSG:32633"), kTransform);

  std::ifstream raw(path, std::ios::binary);
  char head[4];
  raw.read(head, 4);
  EXPECT_EQ(head[2], 43) << "BigTIFF magic";
  Opened f(path.string());
  EXPECT_EQ(f.ds->GetRasterCount(), 2);
  EXPECT_EQ(f.ds->GetRasterBand(1)->GetRasterDataType(), GDT_Float32);
  EXPECT_STREQ(f.ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "LZW");
  EXPECT_EQ(f.geotransform(), kTransform.to_gdal());
  EXPECT_STREQ(f.ds->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
  int has = 0;
  EXPECT_TRUE(std::isnan(f.ds->GetRasterBand(1)->GetNoDataValue(&has)));
  EXPECT_TRUE(has);
  const auto b1 = f.band(1), b2 = f.band(2);
  for (std::int64_t p = 0; p < 6; ++p) EXPECT_EQ(b1[p], frame[p * 2]);
  EXPECT_TRUE(std::isnan(b2[5]));
  EXPECT_EQ(b2[4], frame[9]);

  // An existing file is replaced; a two-axis frame is one band.
  save_frame_as_tif(NdArray<float>({4, 5}, 1.5f), path, std::nullopt, std::nullopt);
  Opened g(path.string());
  EXPECT_EQ(g.ds->GetRasterCount(), 1);
  EXPECT_EQ(g.ds->GetRasterXSize(), 5);
  EXPECT_EQ(g.ds->GetSpatialRef(), nullptr);
}

TEST(SaveFrameAsTif, ElementTypesDecideConversionAndNodata) {
  TempDir tmp;
  NdArray<float> frame = NdArray<float>::from_vector({1, 4, 1}, {2.7f, -2.7f, std::nanf(""), 40000.0f});
  // Physical = stored * 0.5 + 1: integer files hold the source's units.
  const StoredUnits units{.source_dtype = "int16", .scale = {0.5}, .offset = {1.0}, .fill = -9999.0};
  struct Case {
    std::string dtype;
    std::optional<StoredUnits> units;
    GDALDataType type;
    std::optional<double> nodata;
    std::vector<double> values;  // NaN compared by isnan
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StoredUnits no_fill = units;
  no_fill.fill.reset();
  StoredUnits bytes = no_fill;
  bytes.source_dtype = "uint8";
  // A fill of 2^64 rounds to uint64's highest value as a double but is no uint64 value.
  StoredUnits beyond = bytes;
  beyond.fill = 18446744073709551616.0;
  const Case cases[] = {
      {"int16", units, GDT_Int16, -9999.0, {3, -7, -9999, 32767}},  // rounded half to even, saturated
      {"int32", units, GDT_Int32, -9999.0, {3, -7, -9999, 79998}},  // a wider type
      {"int16", no_fill, GDT_Int16, -32768.0, {3, -7, -32768, 32767}},
      // No fill: the type's far end, unless a value with data takes it (40000
      // saturates onto 65535, -2.7 onto 0): then the nearest free one inward.
      {"uint16", bytes, GDT_UInt16, 65534.0, {3, 0, 65534, 65535}},
      {"uint64", bytes, GDT_UInt64, 18446744073709549568.0, {3, 0, 18446744073709549568.0, 79998}},
      {"uint64", beyond, GDT_UInt64, 18446744073709549568.0, {3, 0, 18446744073709549568.0, 79998}},
      {"float64", std::nullopt, GDT_Float64, nan, {2.7f, -2.7f, nan, 40000}},
      {"f", std::nullopt, GDT_Float32, nan, {2.7f, -2.7f, nan, 40000}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = tmp / (c.dtype + std::to_string(n++) + ".tif");
    qorv::test::captured_stdout([&] { save_frame_as_tif(frame, path, std::nullopt, std::nullopt, c.dtype, c.units); });
    Opened f(path.string());
    EXPECT_EQ(f.ds->GetRasterBand(1)->GetRasterDataType(), c.type) << c.dtype;
    int has = 0;
    const double nodata = c.type == GDT_UInt64
                              ? static_cast<double>(f.ds->GetRasterBand(1)->GetNoDataValueAsUInt64(&has))
                              : f.ds->GetRasterBand(1)->GetNoDataValue(&has);
    ASSERT_TRUE(has) << c.dtype;
    EXPECT_TRUE(std::isnan(*c.nodata) ? std::isnan(nodata) : nodata == *c.nodata) << c.dtype << " " << nodata;
    const auto got = f.band(1);
    for (std::size_t i = 0; i < 4; ++i) {
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << c.dtype << " " << i;
      } else {
        EXPECT_EQ(got[i], c.values[i]) << c.dtype << " " << i;
      }
    }
  }
  // A frame without missing cells declares the source's fill, and no
  // nodata at all for a source that declares none.
  for (const auto& [u, want] :
       {std::pair{units, std::optional<double>(-9999.0)}, std::pair{no_fill, std::optional<double>()}}) {
    save_frame_as_tif(NdArray<float>({2, 2, 1}, 3.0f), tmp / "full.tif", std::nullopt, std::nullopt, "int16", u);
    Opened full((tmp / "full.tif").string());
    int has = 0;
    const double nodata = full.ds->GetRasterBand(1)->GetNoDataValue(&has);
    EXPECT_EQ(has != 0, want.has_value());
    if (want) EXPECT_EQ(nodata, *want);
    EXPECT_EQ(full.band(1), std::vector<double>(4, 4.0));
  }
}

// How one integer export writes a source that uses its type's far end: the
// nodata value both files declare, chosen over both frames (frame 0 holds
// the far end, frame 1 the missing cells), every valid value written as
// decoded, and the one line when no value of the type is left free.
TEST(IntegerExport, NoValidValueIsWrittenAsAnotherUnsaid) {
  TempDir tmp;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name, dtype, source;
    std::optional<double> fill;
    // Frame 0 and frame 1, one band each, the shorter one padded with 7s;
    // NaN is a missing cell.
    std::vector<double> frame0, frame1;
    std::optional<double> nodata;  // absent: the files declare none
    std::string line;              // what the export says, "" for nothing
  };
  // Every value of uint8 once, and twice 255.
  std::vector<double> every_byte;
  for (int v = 0; v < 256; ++v) every_byte.push_back(v);
  every_byte.push_back(255);
  std::vector<double> every_int16;
  for (int v = -32768; v < 32768; ++v) every_int16.push_back(v);
  const std::vector<Case> cases{
      {"no fill, no missing cell", "uint8", "uint8", std::nullopt, {255, 7}, {255, 1}, std::nullopt, ""},
      {"no fill, missing cells: the other end", "uint8", "uint8", std::nullopt, {255, 7}, {nan, 1}, 0.0, ""},
      {"no fill, both ends taken: inward", "uint8", "uint8", std::nullopt, {255, 0}, {nan, 254}, 253.0, ""},
      {"a fill that no value takes, no missing cell", "uint8", "uint8", 255.0, {254, 0}, {3, 4}, 255.0, ""},
      {"a fill a valid value takes", "uint8", "uint8", 255.0, {255, 255}, {nan, 9}, 0.0, ""},
      {"every value taken, no missing cell", "uint8", "uint8", 255.0, every_byte, {1, 2}, std::nullopt, ""},
      {"every value taken, missing cells", "uint8", "uint8", std::nullopt, every_byte, {nan, 255},
       255.0, "Warning: every value of uint8 (0 to 255) holds data in this export, so its 1 missing cell is written as "
              "255, and the 3 valid cells of that value as 254\n"},
      {"int16, no fill, no missing cell", "int16", "int16", std::nullopt, {-32768, 32767}, {5, -5}, std::nullopt, ""},
      {"int16, no fill, missing cells", "int16", "int16", std::nullopt, {-32768, 0}, {nan, -5}, 32767.0, ""},
      {"int16, its fill", "int16", "int16", -9999.0, {-32768, 32767}, {nan, 0}, -9999.0, ""},
      {"int16, every value taken", "int16", "int16", std::nullopt, every_int16, {nan, nan},
       -32768.0, "Warning: every value of int16 (-32768 to 32767) holds data in this export, so its 2 missing cells "
                 "are written as -32768, and the 1 valid cell of that value as -32767\n"},
      {"uint16, no fill, missing cells", "uint16", "uint16", std::nullopt, {65535, 3}, {nan, 4}, 0.0, ""},
      {"uint16 of a uint8 source", "uint16", "uint8", std::nullopt, {255, 0}, {nan, 4}, 65535.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryCube cube;
    cube.rows = 1;
    cube.cols = static_cast<std::int64_t>(std::max(c.frame0.size(), c.frame1.size()));
    cube.bands = 1;
    cube.units = StoredUnits{.source_dtype = c.source, .scale = {1.0}, .offset = {0.0}, .fill = c.fill};
    const auto cell = [&](std::int64_t t, std::int64_t col) {
      const std::vector<double>& f = t == 0 ? c.frame0 : c.frame1;
      return col < static_cast<std::int64_t>(f.size()) ? f[static_cast<std::size_t>(col)] : 7.0;
    };
    cube.value = [&](std::int64_t t, std::int64_t, std::int64_t col, std::int64_t) {
      return static_cast<float>(cell(t, col));
    };
    const std::filesystem::path out = tmp / c.name;
    const std::string said =
        qorv::test::captured_stdout([&] { save_all_tifs(cube, out, {.out_dtype = c.dtype, .progress = false}); });
    EXPECT_EQ(said, c.line);
    // Each frame is decoded once: the frames read to choose the fill are written.
    EXPECT_EQ(cube.reads, 2);
    for (std::int64_t t = 0; t < 2; ++t) {
      Opened f((out / fmt::format("Frame_{}.tif", t)).string());
      int has = 0;
      const double nodata = f.ds->GetRasterBand(1)->GetNoDataValue(&has);
      EXPECT_EQ(has != 0, c.nodata.has_value()) << t;
      if (c.nodata && has) EXPECT_EQ(nodata, *c.nodata) << t;
      const std::vector<double> got = f.band(1);
      std::int64_t moved = 0, wrong = 0;
      for (std::int64_t col = 0; col < cube.cols; ++col) {
        const double want = cell(t, col), have = got[static_cast<std::size_t>(col)];
        if (std::isnan(want)) {
          wrong += have != *c.nodata;
        } else if (have != want) {
          moved += c.nodata && want == *c.nodata && have == want + (want == 255.0 ? -1 : 1);
          wrong += !(c.nodata && want == *c.nodata);
        }
      }
      EXPECT_EQ(wrong, 0) << t;
      if (c.line.empty()) EXPECT_EQ(moved, 0) << t;
    }
  }
}

// Stored numbers past the export's type (an offset that does not describe
// the values) are written as its nearest end, and one line counts them per
// band, with the numbers they were.
TEST(IntegerExport, StoredNumbersPastTheTypeAreCounted) {
  TempDir tmp;
  test::MemoryCube cube;  // 2 frames of 2 x 3, 2 bands, values 0 to 1112
  cube.units = StoredUnits{.source_dtype = "int16", .scale = {1e-4, 1.0}, .offset = {30000.0, 0.0}};
  const std::string said = qorv::test::captured_stdout(
      [&] { save_all_tifs(cube, tmp / "out", {.out_dtype = "int16", .progress = false}); });
  EXPECT_EQ(said,
            "Warning: 12 valid values lie past int16's range (-32768 to 32767) in the source's stored units and are "
            "written as its nearest end (write float32 to keep them): band 1: 12 of 12 (stored numbers -300000000 to "
            "-289880000)\n");
  Opened f((tmp / "out" / "Frame_1.tif").string());
  EXPECT_EQ(f.band(1), std::vector<double>(6, -32768.0));
  EXPECT_EQ(f.band(2), (std::vector<double>{1100, 1101, 1102, 1110, 1111, 1112}));
}

TEST(SaveFrameAsTif, IntegerFilesThatWouldLoseValuesAreRefused) {
  TempDir tmp;
  const NdArray<float> frame({2, 2, 1}, 0.0522f);
  struct Refusal {
    std::optional<StoredUnits> units;
    std::string message;
    std::string dtype = "int16";
  };
  const Refusal refusals[] = {
      {StoredUnits{.source_dtype = "int16", .scale = {1.0}, .offset = {0.0}, .fill = -9999.0},
       "cannot write uint8: the source held int16 values (-32768 to 32767), which uint8 (0 to 255) cannot hold; "
       "write int16 or float32 instead",
       "uint8"},
      {StoredUnits{.source_dtype = "uint16", .scale = {1.0}, .offset = {0.0}},
       "cannot write int16: the source held uint16 values (0 to 65535), which int16 (-32768 to 32767) cannot hold; "
       "write uint16 or float32 instead"},
      {std::nullopt, "cannot write int16: the container records no source element type and data scale, so its "
                     "values cannot be put back into whole stored units; write float32 instead"},
      {StoredUnits{.source_dtype = "float32", .scale = {1.0}, .offset = {0.0}},
       "cannot write int16: the source held float32 values, which whole numbers would round away; write float32 "
       "instead"},
      {StoredUnits{.source_dtype = "int16", .scale = {0.0}, .offset = {0.0}},
       "cannot write int16: the container's data scale 0.0 cannot be undone; write float32 instead"},
      {StoredUnits{.source_dtype = "int16", .scale = {1.0, 1.0}, .offset = {0.0, 0.0}},
       "cannot write int16: the container's data scale does not cover the frame's 1 bands; write float32 instead"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(qorv::test::error_of<core::ValueError>(
                  [&] { save_frame_as_tif(frame, tmp / "new" / "x.tif", std::nullopt, std::nullopt, r.dtype, r.units); }),
              r.message);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
}

TEST(SaveFrameAsTif, RefusedInputLeavesNoTrace) {
  TempDir tmp;
  EXPECT_EQ(qorv::test::error_of<core::TypeError>(
                [&] { save_frame_as_tif(frame_2x3x2(), tmp / "new" / "x.tif", std::nullopt, std::nullopt, "complex7"); }),
            "data type 'complex7' not understood");
  EXPECT_THROW(save_frame_as_tif(NdArray<float>({1, 2, 3, 4}), tmp / "new" / "x.tif", std::nullopt, std::nullopt),
               core::ValueError);
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
}

// A write cut short (here by a file-size limit, as by a full disk) leaves
// neither the file nor its temporary name, and the error names the file; an
// existing file of that name stays as it was.
TEST(SaveFrameAsTif, AnInterruptedWriteLeavesNoFile) {
  TempDir tmp;
  NdArray<float> noise({512, 512, 4});
  std::uint32_t x = 1;
  for (float& v : noise) v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8);
  const auto target = tmp / "Frame_20240101.tif";
  const auto kept = tmp / "Frame_20240102.tif";
  save_frame_as_tif(frame_2x3x2(), kept, std::nullopt, std::nullopt);
  const std::string before = qorv::test::read_text(kept);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string first, second;
  try {
    first = qorv::test::error_of<core::RuntimeError>([&] { save_frame_as_tif(noise, target, std::nullopt, std::nullopt); });
    second = qorv::test::error_of<core::RuntimeError>([&] { save_frame_as_tif(noise, kept, std::nullopt, std::nullopt); });
  } catch (...) {
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(first.rfind(target.string() + ": ", 0), 0u) << first;
  EXPECT_EQ(second.rfind(kept.string() + ": ", 0), 0u) << second;
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"Frame_20240102.tif"});
  EXPECT_EQ(qorv::test::read_text(kept), before);
}

// A library's failure is led by the file being written, named once, by
// its own name and never by the temporary file the library was handed;
// the system's form is kept for the line-writers to lead.
TEST(WriteWholeFile, ALibraryFailureIsLedByTheFileWritten) {
  TempDir tmp;
  const std::string target = (tmp / "Frame_2024-01-01.tif").string();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Attempt to create new tiff file `{}' failed: Permission denied",
       target + ": Attempt to create new tiff file failed: Permission denied"},
      {"cannot create GeoTIFF {}", target + ": cannot create GeoTIFF"},
      {"cannot write {}.aux.xml", target + ": cannot write " + target + ".aux.xml"},
      {"{}: not a TIFF file", target + ": not a TIFF file"},
      {"TIFFWriteDirectory failed", target + ": TIFFWriteDirectory failed"},
  };
  for (const auto& [library, line] : cases) {
    const std::string got = qorv::test::error_of<core::RuntimeError>([&] {
      write_whole_file(target, [&](const std::string& part) {
        throw core::RuntimeError(fmt::format(fmt::runtime(library), part));
      });
    });
    EXPECT_EQ(got, line) << library;
  }
  EXPECT_EQ(qorv::test::error_of<core::OSError>([&] {
              write_whole_file(target, [](const std::string& part) { core::raise_os_error(EIO, part); });
            }),
            "[Errno 5] Input/output error: '" + target + "'");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(FrameToRasterio, KeepsElementTypeAndValuesWithoutCompression) {
  NdArray<std::int16_t> frame({3, 2, 2});
  for (std::int64_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(i * 7 - 20);
  MemoryFile file = frame_to_rasterio(frame, std::string("EPSG:4326"), kTransform, -9999.0);
  Opened f(file.path());
  EXPECT_EQ(f.ds->GetRasterBand(1)->GetRasterDataType(), GDT_Int16);
  EXPECT_EQ(f.ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), nullptr);
  EXPECT_EQ(f.ds->GetRasterBand(2)->GetNoDataValue(), -9999.0);
  EXPECT_EQ(f.geotransform(), kTransform.to_gdal());
  const auto b2 = f.band(2);
  for (std::int64_t p = 0; p < 6; ++p) EXPECT_EQ(b2[p], frame[p * 2 + 1]);
  EXPECT_GT(file.bytes().size(), 100u);
}

TEST(SaveAllTifs, OneFilePerFrameNamedByUtcDate) {
  TempDir tmp;
  test::MemoryCube cube;
  cube.frames = 4;
  cube.crs_text = "EPSG:4326";
  cube.affine = format::Affine(0.5, 0, 10, 0, -0.5, 50);
  cube.stamps = {core::from_isoformat("2024-01-05T10:30:00"), core::from_isoformat("2024-01-06T01:00:00+03:00"),
                 core::from_isoformat("2024-02-01T00:00:00"), core::from_isoformat("2024-02-01T12:00:00")};
  save_all_tifs(cube, tmp / "out", {.progress = false});
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "out")) files.insert(e.path().filename().string());
  // Frame 1 falls on 5 January in UTC; the two February frames share a date.
  EXPECT_EQ(files, (std::set<std::string>{"Frame_20240105_103000.tif", "Frame_20240105_220000.tif",
                                          "Frame_20240201_000000.tif", "Frame_20240201_120000.tif"}));
  Opened f((tmp / "out" / "Frame_20240201_120000.tif").string());
  EXPECT_EQ(f.band(2)[4], cube.value(3, 1, 1, 1));
  EXPECT_EQ(f.geotransform(), cube.affine->to_gdal());
}

TEST(SaveAllTifs, FileNames) {
  using core::from_isoformat;
  const FrameNaming p{.name_prefix = "P"};
  EXPECT_EQ(frame_file_names({}, 3, p), (std::vector<std::string>{"P_0.tif", "P_1.tif", "P_2.tif"}));
  EXPECT_EQ(frame_file_names({from_isoformat("2023-12-31")}, 2, p),
            (std::vector<std::string>{"P_20231231.tif", "P_1.tif"}));
  const std::vector<core::DateTime> same{from_isoformat("2024-03-01T08:00:00"), from_isoformat("2024-03-01T08:00:00"),
                                         from_isoformat("2024-03-01T09:00:00")};
  EXPECT_EQ(frame_file_names(same, 3, p), (std::vector<std::string>{"P_20240301_0.tif", "P_20240301_1.tif",
                                                                    "P_20240301_090000.tif"}));
  // The dataset's own naming: dashed dates and four-digit indices.
  const FrameNaming dashed{.name_prefix = "Frame", .date_format = "%Y-%m-%d", .index_digits = 4};
  EXPECT_EQ(frame_file_names({from_isoformat("2024-03-07T23:30:00-02:00")}, 2, dashed),
            (std::vector<std::string>{"Frame_2024-03-08.tif", "Frame_0001.tif"}));
}

TEST(SaveAllTifs, NoFramesMakesTheFolderOnly) {
  TempDir tmp;
  test::MemoryCube cube;
  cube.frames = 0;
  save_all_tifs(cube, tmp / "empty", {.progress = false});
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "empty"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "empty"));
}

// save_all_tifs takes the path of every folder export: the source's own
// export check comes before anything is made, a second writer of the folder
// is refused while one holds it, and a frame that fails midway takes the
// folders the export created with it.
TEST(SaveAllTifs, TakesTheOneFolderExportPath) {
  TempDir tmp;
  struct Refusing : test::MemoryCube {
    void check_export() override { throw core::ValueError("meta.json crs 12.5 is not a coordinate reference system"); }
  } refusing;
  EXPECT_EQ(qorv::test::error_of<core::ValueError>(
                [&] { save_all_tifs(refusing, tmp / "new" / "out", {.progress = false}); }),
            "meta.json crs 12.5 is not a coordinate reference system");
  EXPECT_EQ(refusing.reads, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));

  test::MemoryCube cube;
  {
    const core::WriterLock running = core::lock_output(tmp / "held", true);
    EXPECT_NE(qorv::test::error_of<core::OSError>([&] { save_all_tifs(cube, tmp / "held", {.progress = false}); })
                  .find("another run is writing"),
              std::string::npos);
    EXPECT_EQ(cube.reads, 0);
  }
  // Nothing was written into it: the folder the lock made goes with it.
  EXPECT_FALSE(std::filesystem::exists(tmp / "held"));

  cube.value = [](std::int64_t t, std::int64_t, std::int64_t, std::int64_t) -> float {
    if (t == 1) throw core::RuntimeError("frame 1 does not decode");
    return 1.0f;
  };
  EXPECT_EQ(qorv::test::error_of<core::RuntimeError>([&] { save_all_tifs(cube, tmp / "new" / "out", {.progress = false}); }),
            "frame 1 does not decode");
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
}

// A rerun that writes some frames removes what a killed export left for any
// frame the source names: the temporary files and lock files no writer holds.
// A file still being written, and files of other names, stay.
TEST(SaveAllTifs, ARerunOfSomeFramesRemovesTheLeftoversOfAll) {
  TempDir tmp;
  test::MemoryCube cube;
  cube.frames = 3;
  const FrameFolderPlan every = plan_frame_folder(cube, {});
  const std::vector<std::string>& names = every.file_names;
  const std::filesystem::path out = tmp / "frames";
  std::filesystem::create_directories(out);
  const std::vector<std::string> stale = {names[1] + ".0123456789abcdef.part", names[2] + ".fedcba9876543210.part",
                                          names[2] + ".lock"};
  const std::vector<std::string> kept = {names[1] + ".00000000000000aa.part",  // its writer still runs
                                         names[1] + ".part", "Other_1.tif.0123456789abcdef.part", "notes.txt"};
  // A lock file is empty, as every lock is.
  for (const auto& n : stale) std::ofstream(out / n) << (n.ends_with(".lock") ? "" : "left by a killed export");
  for (const auto& n : kept) std::ofstream(out / n) << "x";
  core::PartLock running;
  ASSERT_TRUE(running.lock(out / kept[0]));

  FrameFolderPlan first = every;
  first.frames = {0};
  EXPECT_EQ(write_frame_folder(cube, out, first, {.enabled = false}), 1u);
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert(names[0]);
  std::set<std::string> have;
  for (const auto& e : std::filesystem::directory_iterator(out)) have.insert(e.path().filename().string());
  EXPECT_EQ(have, want);
}

}  // namespace
}  // namespace qorv::interop
