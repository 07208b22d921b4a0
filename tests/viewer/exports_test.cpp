// Export names and inputs, GIF timing, the external mask file and the model
// information summary, without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/interactive/exports/export_file.hpp"
#include "qorv/viewer/interactive/exports/export_names.hpp"
#include "qorv/viewer/interactive/exports/external_mask.hpp"
#include "qorv/viewer/interactive/exports/geotiff_writer.hpp"
#include "qorv/viewer/interactive/exports/gif_writer.hpp"
#include "qorv/viewer/interactive/info/model_info.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

TEST(ExportNames, FileNamesAndDialogInputs) {
  const auto d = _stored_iso("2024-03-15T10:00:00");
  EXPECT_EQ(view_file_name("NDVI", d), "QORV_NDVI_20240315.tif");
  EXPECT_EQ(view_file_name("RGB", std::nullopt), "output.tif");
  EXPECT_EQ(raw_frame_file_name({d}, 1, 0, false), "Raw_20240315_Full.tif");
  EXPECT_EQ(raw_frame_file_name({}, 1, 0, true), "Raw_0_Crop.tif");
  EXPECT_EQ(gif_file_name("RGB", "2021-03-01", "2021-09-30"), "QORV_RGB_2021-03-01_2021-09-30.gif");
  const auto same = _stored_iso("2024-03-15T10:00:00");
  EXPECT_EQ(raw_series_file_names({d, same, _stored_iso("2024-03-16")}, 4, true),
            (std::vector<std::string>{"QORV_Raw_20240315_0_Crop.tif", "QORV_Raw_20240315_1_Crop.tif",
                                      "QORV_Raw_20240316_Crop.tif", "QORV_Raw_3_Crop.tif"}));
  for (std::string bad : {"0", "-5", "500.5", "abc", ""}) EXPECT_FALSE(parse_gif_interval(bad)) << bad;
  EXPECT_EQ(parse_gif_interval("20"), 20);
  for (std::string bad : {"0.05", "1.5", "abc"}) EXPECT_FALSE(parse_gif_scale(bad)) << bad;
  EXPECT_EQ(parse_gif_scale("0.1"), 0.1);
  EXPECT_EQ(parse_gif_scale("1"), 1.0);
  EXPECT_EQ(gif_delay_centiseconds(500), 50);
  EXPECT_EQ(gif_delay_centiseconds(1), 1);
  EXPECT_EQ(gif_delay_centiseconds(10'000'000), 65535);
}

// Every name the viewer offers counts a frame in its UTC day, as the series
// export and `qorv export` do, and tells apart the frames of one day (by
// their UTC time) and of one instant (by their position), as the series
// export's names do.
TEST(ExportNames, FramesAreNamedByTheirUtcDayAndPosition) {
  const std::vector<core::DateTime> obs{_stored_iso("2017-11-17T10:30:00Z"), _stored_iso("2017-11-17T10:30:00Z"),
                                        _stored_iso("2017-11-18T01:00:00+02:00"), _stored_iso("2017-12-03T10:30:00")};
  const std::int64_t n = 5;
  const std::vector<std::string> series = raw_series_file_names(obs, n, false);
  EXPECT_EQ(series, (std::vector<std::string>{"QORV_Raw_20171117_0_Full.tif", "QORV_Raw_20171117_1_Full.tif",
                                              "QORV_Raw_20171117_230000_Full.tif", "QORV_Raw_20171203_Full.tif",
                                              "QORV_Raw_4_Full.tif"}));
  const std::vector<std::string> raw{"Raw_20171117_0_Full.tif", "Raw_20171117_1_Full.tif",
                                     "Raw_20171117_230000_Full.tif", "Raw_20171203_Full.tif", "Raw_4_Full.tif"};
  for (std::int64_t k = 0; k < n; ++k) {
    EXPECT_EQ(raw_frame_file_name(obs, n, k, false), raw[static_cast<std::size_t>(k)]) << k;
    // The raw frame's name is the series export's, without its prefix.
    EXPECT_EQ("QORV_" + raw[static_cast<std::size_t>(k)], series[static_cast<std::size_t>(k)]) << k;
  }
  EXPECT_EQ(gif_frame_entries(obs, n),
            (std::vector<std::string>{"2017-11-17 10:30:00 UTC (frame 0)", "2017-11-17 10:30:00 UTC (frame 1)",
                                      "2017-11-17 23:00:00 UTC", "2017-12-03", "Frame 4"}));
  const std::vector<std::string> tags{"2017-11-17", "2017-11-17", "2017-11-17", "2017-12-03", "4"};
  for (std::int64_t k = 0; k < n; ++k) EXPECT_EQ(gif_frame_tag(obs, k), tags[static_cast<std::size_t>(k)]) << k;
  EXPECT_EQ(view_file_name("RGB", obs[2]), "QORV_RGB_20171117.tif");
  EXPECT_EQ(view_file_name("RGB", _stored_iso("2017-11-17T20:00:00-05:00")), "QORV_RGB_20171118.tif");
}

// The raw series export checks its folder as every folder writer does
// before the first frame: a link from one frame's name to another's, or one
// that leads out of the folder, is refused naming it, and the outside file
// and the folder keep what they held.
TEST(ExportFolder, ALinkBetweenFrameNamesOrOutOfTheFolderIsRefused) {
  test::TempDir dir;
  const std::vector<std::string> names{"QORV_Raw_0_Full.tif", "QORV_Raw_1_Full.tif"};
  std::ofstream(dir / "outside.txt") << "kept";
  struct Case {
    std::string folder, link, to, line;
  };
  const std::vector<Case> cases{
      {dir.str("a"), names[1], names[0],
       fmt::format("{0}/{1} leads to {0}/{2} ({0}/{2}): the export writes both", dir.str("a"), names[1], names[0])},
      {dir.str("b"), names[0], dir.str("outside.txt"),
       fmt::format("{}/{} leads out of {} (to {})", dir.str("b"), names[0], dir.str("b"), dir.str("outside.txt"))},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(c.folder);
    std::filesystem::create_symlink(c.to, std::filesystem::path(c.folder) / c.link);
    try {
      check_export_folder(c.folder, names, {});
      ADD_FAILURE() << c.folder << ": not refused";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.line, 0), 0u) << e.what();
    }
    EXPECT_EQ(test::read_text(dir / "outside.txt"), "kept");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(c.folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{c.link});
  }
}

TEST(ExportGeoreference, WindowsShiftAndScaleTheTransform) {
  const Affine6 base{2, 0.5, 100, 0.25, -2, 900};
  EXPECT_EQ(window_affine(base, 10, 20), (Affine6{2, 0.5, 130, 0.25, -2, 862.5}));
  // A decimated view: each image pixel spans 2.5 x 2 raster pixels.
  EXPECT_EQ(window_affine(Affine6{30, 0, 0, 0, -30, 0}, 0, 0, 2.5, 2), (Affine6{75, 0, 0, 0, -60, 0}));
  EXPECT_THROW(affine_from_meta(core::Json()), core::TypeError);
}

void write_mask(const std::filesystem::path& p, const std::vector<float>& v, int w, int h, std::optional<double> nodata) {
  GDALAllRegister();
  GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(p.string().c_str(), w, h, 1, GDT_Float32, nullptr);
  if (nodata) ds->GetRasterBand(1)->SetNoDataValue(*nodata);
  const CPLErr written =
      ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, w, h, const_cast<float*>(v.data()), w, h, GDT_Float32, 0, 0);
  GDALClose(ds);
  ASSERT_EQ(written, CE_None);
}

TEST(ExternalMask, NodataRulesAndNearestStretching) {
  test::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  write_mask(dir / "nan.tif", {1, nan, 0, 5}, 2, 2, std::nan(""));
  auto m = read_external_mask(dir / "nan.tif", 2, 2);
  EXPECT_EQ(std::vector<bool>(m.data(), m.data() + 4), (std::vector<bool>{true, false, true, true}));
  write_mask(dir / "plain.tif", {1, nan, 0, -5}, 2, 2, std::nullopt);
  m = read_external_mask(dir / "plain.tif", 4, 4);  // each cell covers 2 x 2
  EXPECT_TRUE(m.data()[0] && m.data()[1] && m.data()[2] && m.data()[3]);
  EXPECT_FALSE(m.data()[8] || m.data()[9]);
  EXPECT_TRUE(m.data()[15]);
  EXPECT_THROW(read_external_mask(dir / "missing.tif", 2, 2), core::OSError);
}

// A mask file that is no regular file once links are followed is refused
// with one line naming it before GDAL opens it: the open of a named pipe
// would hold the GUI thread until a writer came. A link to a mask file
// reads as the file.
TEST(ExternalMask, APipeOrADeviceIsRefusedUnopened) {
  test::TempDir dir;
  const std::filesystem::path pipe = dir / "pipe.tif", link = dir / "link.tif";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::filesystem::create_symlink(pipe, link);
  const test::PipeWatch watch(pipe);
  for (const std::filesystem::path& p : {pipe, link, std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(test::error_of<core::OSError>([&] { read_external_mask(p, 2, 2); }), p.string() + " is not a regular file");
  }
  EXPECT_FALSE(watch.opened());
  write_mask(dir / "mask.tif", {1, 0, 0, 5}, 2, 2, std::nullopt);
  std::filesystem::create_symlink(dir / "mask.tif", dir / "to_mask.tif");
  const auto m = read_external_mask(dir / "to_mask.tif", 2, 2);
  EXPECT_EQ(std::vector<bool>(m.data(), m.data() + 4), (std::vector<bool>{true, false, false, true}));
}

// A virtual raster over `source` (as the description names it), 2 x 2.
void write_vrt(const std::filesystem::path& p, const std::string& source, bool relative) {
  std::ofstream(p) << "<VRTDataset rasterXSize=\"2\" rasterYSize=\"2\">\n"
                      "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n"
                      "    <SimpleSource>\n"
                      "      <SourceFilename relativeToVRT=\""
                   << (relative ? 1 : 0) << "\">" << source
                   << "</SourceFilename>\n"
                      "      <SourceBand>1</SourceBand>\n"
                      "    </SimpleSource>\n"
                      "  </VRTRasterBand>\n"
                      "</VRTDataset>\n";
}

// A mask that is a regular file naming a named pipe or a device inside it
// (a virtual raster's source, at any depth and however it is named) is
// refused with one line naming the mask and the file it names, and that
// file is never opened: GDAL's open of a pipe would hold the GUI thread
// until a writer came. The pipe's watcher ends any such wait, so a failure
// fails rather than hangs.
TEST(ExternalMask, AVirtualRasterOverAPipeIsRefusedUnopened) {
  test::TempDir dir;
  const std::filesystem::path pipe = dir / "pipe.tif";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::filesystem::create_symlink(pipe, dir / "pipe_link.tif");
  const test::PipeWatch watch(pipe);
  write_vrt(dir / "inner.vrt", "pipe.tif", true);
  struct Case {
    const char* name;
    std::string source;
    bool relative;
    std::string refused;  // the file named in the refusal
  };
  const std::string d = dir.path().string();
  for (const Case& c : {Case{"relative", "pipe.tif", true, d + "/pipe.tif"},
                        Case{"absolute", d + "/pipe.tif", false, d + "/pipe.tif"},
                        Case{"through a link", "pipe_link.tif", true, d + "/pipe_link.tif"},
                        Case{"inside a nested description", "inner.vrt", true, d + "/pipe.tif"},
                        Case{"a device", "/dev/zero", false, "/dev/zero"}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path vrt = dir / "mask.vrt";
    write_vrt(vrt, c.source, c.relative);
    EXPECT_EQ(test::error_of<core::OSError>([&] { read_external_mask(vrt, 2, 2); }),
              vrt.string() + ": " + c.refused + " is not a regular file");
  }
  EXPECT_FALSE(watch.opened());
  // Over a regular raster it reads as that raster; a pipe beside the
  // source is taken as absent, as beside the mask itself.
  write_mask(dir / "source.tif", {1, 0, 0, 5}, 2, 2, std::nullopt);
  const std::filesystem::path aux = dir / "source.tif.aux.xml";
  ASSERT_EQ(::mkfifo(aux.c_str(), 0644), 0);
  const test::PipeWatch aux_watch(aux);
  write_vrt(dir / "good.vrt", "source.tif", true);
  const auto m = read_external_mask(dir / "good.vrt", 2, 2);
  EXPECT_EQ(std::vector<bool>(m.data(), m.data() + 4), (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(aux_watch.opened());
}

// GDAL looks for files beside a raster (its auxiliary file, overviews, a
// world file); a named pipe among them is taken as absent, never opened.
TEST(ExternalMask, APipeBesideTheMaskIsNotOpened) {
  test::TempDir dir;
  write_mask(dir / "mask.tif", {1, 0, 0, 5}, 2, 2, std::nullopt);
  const std::filesystem::path aux = dir / "mask.tif.aux.xml", world = dir / "mask.tfw";
  ASSERT_EQ(::mkfifo(aux.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(world.c_str(), 0644), 0);
  const test::PipeWatch aux_watch(aux), world_watch(world);
  const auto m = read_external_mask(dir / "mask.tif", 2, 2);
  EXPECT_EQ(std::vector<bool>(m.data(), m.data() + 4), (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(aux_watch.opened());
  EXPECT_FALSE(world_watch.opened());
}

TEST(ModelInfo, CellsAndSummary) {
  const core::Json rec = core::loads(R"({"band": "red", "psnr": 31.456, "rmse": 0.5, "max": "n/a", "n_valid": 1000000,
                                         "_pre": {"psnr": 29.1, "rmse": 0.75, "mae": null}})");
  EXPECT_EQ(metric_cell(rec, "psnr", 2), "31.46 (29.10)");
  EXPECT_EQ(metric_cell(rec, "rmse"), "0.5000 (0.7500)");
  EXPECT_EQ(metric_cell(rec, "mae"), "—");
  EXPECT_EQ(metric_cell(rec, "max"), "n/a");
  EXPECT_EQ(n_valid_text(rec), "1,000,000");
  EXPECT_EQ(n_valid_text(core::Json::object()), "—");

  fixtures::app();
  test::TempDir dir;
  const std::string doc = R"({"unit": "physical", "source": "encoder", "bands": [{"band": "red", "rmse": 1.0},
      {"band": "nir", "rmse": 2.0}], "pre_residual": {"source": "x", "bands": [{"band": "nir", "rmse": 3.0}]}})";
  const auto path = fixtures::write_fixture(dir / "m.qorv", 8, 8, {"2024-01-01T00:00:00"},
                                           {{"metrics.json", core::Bytes(doc.begin(), doc.end())}});
  const core::Json meta = core::loads(R"({"shape": [10, 100, 200, 4], "crs": "EPSG:4326", "scale_factor": 1e-05})");
  const ModelInfo info = gather_model_info(meta, true, path);
  ASSERT_EQ(info.band_rows.size(), 2u);
  EXPECT_FALSE(info.band_rows[0].contains("_pre"));
  EXPECT_EQ(info.band_rows[1]["_pre"]["rmse"], 3.0);
  EXPECT_EQ(info.notes, (std::vector<std::string>{
                            "Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before residuals).",
                            "Metrics unit: physical (source: encoder)"}));
  std::map<std::string, std::string> rows(info.summary_rows.begin(), info.summary_rows.end());
  EXPECT_EQ(rows["Dimensions (T×H×W×C)"], "10 × 100 × 200 × 4");
  EXPECT_EQ(rows["Raw cube size"], "1.5 MB (uint16)");
  EXPECT_EQ(rows["Residual correction"], "yes (dtype=?)");
  EXPECT_EQ(rows["Scale factor"], "1e-05");
  const ModelInfo gone = gather_model_info(meta, false, dir / "gone.qorv");
  EXPECT_EQ(gone.summary_rows.size(), 6u);
  EXPECT_TRUE(gone.notes.empty());
}

}  // namespace
}  // namespace qorv::viewer::interactive
