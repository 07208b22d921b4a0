// What every export of the window checks before it decodes or draws: the
// output rules the programs run on an output, and that the output is none of
// the files the viewer reads (the open container, the loaded mask). Also the
// mask load of a file that names a pipe inside it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <cpl_conv.h>
#include <gdal_priv.h>

#include <fmt/format.h>

#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include "qorv/core/env.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/viewer/interactive/exports/external_mask.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "support/crafted_tiff.hpp"
#include "support/file_naming_crs.hpp"
#include "support/named_files.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

namespace fs = std::filesystem;
using fixtures::app;
using fixtures::ScriptedUi;

// The viewer's source, counting every call that decodes values.
class CountingSource final : public FrameSource {
 public:
  explicit CountingSource(std::unique_ptr<FrameSource> inner) : inner_(std::move(inner)) {}
  std::atomic<int> decodes{0};

  std::string mode() const override { return inner_->mode(); }
  bool is_composite() const override { return inner_->is_composite(); }
  reader::QORVReader* single_chunk_reader() override { return inner_->single_chunk_reader(); }
  std::string device() const override { return inner_->device(); }
  const core::Json& dataset_meta() const override { return inner_->dataset_meta(); }
  std::int64_t chunk_count() const override { return inner_->chunk_count(); }
  bool mask_vol() const override { return inner_->mask_vol(); }
  bool mask_is_static() const override { return inner_->mask_is_static(); }
  bool has_residuals() const override { return inner_->has_residuals(); }
  core::NdArray<float> render_decimated_window(std::optional<double> t_norm, std::int64_t t_idx,
                                               const std::vector<std::int64_t>& rows,
                                               const std::vector<std::int64_t>& cols, bool apply_mask,
                                               bool add_residuals) override {
    ++decodes;
    return inner_->render_decimated_window(t_norm, t_idx, rows, cols, apply_mask, add_residuals);
  }
  core::NdArray<float> reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                          std::int64_t height, std::int64_t width) override {
    ++decodes;
    return inner_->reconstruct_window(t_idx, row_off, col_off, height, width);
  }
  core::NdArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col) override {
    ++decodes;
    return inner_->reconstruct_pixel_series(row, col);
  }
  core::NdArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col) override {
    return inner_->get_pixel_mask_series(row, col);
  }
  core::NdArray<float> pixel_values_at(std::int64_t row, std::int64_t col, const std::vector<double>& t_norms,
                                       const std::vector<std::int64_t>& t_idx) override {
    ++decodes;
    return inner_->pixel_values_at(row, col, t_norms, t_idx);
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<FrameSource> inner_;
};

void write_mask(const fs::path& p) {
  GDALAllRegister();
  GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(p.string().c_str(), 4, 4, 1, GDT_Byte,
                                                                             nullptr);
  ASSERT_NE(ds, nullptr);
  std::vector<std::uint8_t> ones(16, 1);
  const CPLErr written = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 4, 4, ones.data(), 4, 4, GDT_Byte, 0, 0);
  GDALClose(ds);
  ASSERT_EQ(written, CE_None);
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().lexically_relative(folder));
  std::sort(names.begin(), names.end());
  return names;
}

// A shown viewer over a container with a mask file loaded, its source
// counting decodes from here on.
struct OpenedWithMask {
  test::TempDir dir;
  std::shared_ptr<ScriptedUi> ui = std::make_shared<ScriptedUi>();
  std::unique_ptr<QORVInteractiveViewer> v;
  CountingSource* counts = nullptr;
  OpenedWithMask() {
    app();
    fixtures::write_fixture(dir / "cube.qorv", 24, 32);
    write_mask(dir / "mask.tif");
    v = std::make_unique<QORVInteractiveViewer>(nullptr, "native_cpu", ui);
    v->root->resize(900, 700);
    v->root->show();
    v->load_model(dir.str("cube.qorv"));
    v->wait_for_tasks();
    ui->paths.push_back(dir.str("mask.tif"));
    v->load_mask();
    auto counting = std::make_unique<CountingSource>(std::move(v->reader));
    counts = counting.get();
    v->reader = std::move(counting);
  }
};

// One export of the File menu, driven as a user does, to `out`.
struct Export {
  std::string name, error_title, error_lead;
  std::function<void(QORVInteractiveViewer&, ScriptedUi&, const std::string& out)> run;
};

std::vector<Export> file_exports() {
  return {
      {"view", "Error", "Failed to save TIF:\n",
       [](QORVInteractiveViewer& v, ScriptedUi& ui, const std::string& out) {
         ui.paths.push_back(out);
         v.save_current_view_as_tif();
       }},
      {"raw frame", "Export Error", "",
       [](QORVInteractiveViewer& v, ScriptedUi& ui, const std::string& out) {
         ui.paths.push_back(out);
         v.save_current_frame_raw();
         v.wait_for_tasks();
       }},
      {"gif", "Export Error", "",
       [](QORVInteractiveViewer& v, ScriptedUi& ui, const std::string& out) {
         v.export_gif_animation();
         v.last_dialog->findChild<QLineEdit*>("scale")->setText("1.0");
         ui.paths.push_back(out);
         v.last_dialog->findChild<QPushButton*>("export")->click();
         v.wait_for_tasks();
       }},
  };
}

// Each export pointed at the open container or the loaded mask, by its
// name, through a link and by another spelling, is refused before anything
// is decoded or drawn, with one message naming both; the file stays byte
// for byte and nothing appears beside it.
TEST(ViewerExportTargets, NoExportReplacesTheOpenContainerOrTheLoadedMask) {
  OpenedWithMask o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  ASSERT_EQ(v.external_mask_path, o.dir.str("mask.tif"));
  const std::string d = o.dir.path().string();
  fs::create_directories(o.dir / "sub");
  fs::create_symlink(o.dir / "cube.qorv", o.dir / "cube_link.gif");
  fs::create_symlink(o.dir / "mask.tif", o.dir / "mask_link.tif");
  struct Target {
    std::string out, role, input;
  };
  const std::string container = "the open container (" + d + "/cube.qorv)";
  const std::string mask = "the loaded mask (" + d + "/mask.tif)";
  const std::vector<Target> targets = {
      {d + "/cube.qorv", container, "cube.qorv"},        {d + "/cube_link.gif", container, "cube.qorv"},
      {d + "/sub/../cube.qorv", container, "cube.qorv"}, {d + "/./cube.qorv", container, "cube.qorv"},
      {d + "/mask.tif", mask, "mask.tif"},               {d + "/mask_link.tif", mask, "mask.tif"},
      {d + "/sub/../mask.tif", mask, "mask.tif"},
  };
  const std::string container_bytes = test::read_text(o.dir / "cube.qorv");
  const std::string mask_bytes = test::read_text(o.dir / "mask.tif");
  const std::vector<std::string> before = entries(o.dir.path());
  for (const Export& e : file_exports()) {
    for (const Target& t : targets) {
      SCOPED_TRACE(e.name + " onto " + t.out);
      o.ui->messages.clear();
      o.counts->decodes = 0;
      e.run(v, *o.ui, t.out);
      ASSERT_EQ(o.ui->messages.size(), 1u);
      EXPECT_EQ(o.ui->messages[0].title, e.error_title);
      EXPECT_EQ(o.ui->messages[0].text,
                e.error_lead + t.out + " is " + t.role + ": the export would replace it; name another output");
      EXPECT_EQ(o.counts->decodes, 0);
      EXPECT_TRUE(v.root->isEnabled());
      EXPECT_EQ(test::read_text(o.dir / "cube.qorv"), container_bytes);
      EXPECT_EQ(test::read_text(o.dir / "mask.tif"), mask_bytes);
      EXPECT_EQ(entries(o.dir.path()), before);
    }
  }
  // The series writes files of its own naming into a folder: one of them
  // that is a link to the mask or the container is refused the same way,
  // before the first frame.
  const std::vector<std::string> names = {"QORV_Raw_20240101_Full.tif", "QORV_Raw_20240301_000000_Full.tif"};
  for (const auto& [linked, role] : {std::pair{o.dir / "mask.tif", mask}, std::pair{o.dir / "cube.qorv", container}}) {
    SCOPED_TRACE(linked.string());
    const fs::path series = o.dir / ("series_" + linked.stem().string());
    fs::create_directories(series);
    fs::create_symlink(linked, series / names[linked.stem() == "mask" ? 0 : 1]);
    o.ui->messages.clear();
    o.counts->decodes = 0;
    o.ui->paths.push_back(series.string());
    v.save_time_series_raw();
    v.wait_for_tasks();
    ASSERT_EQ(o.ui->messages.size(), 1u);
    EXPECT_EQ(o.ui->messages[0].title, "Export Error");
    EXPECT_EQ(o.ui->messages[0].text, series.string() + "/" + names[linked.stem() == "mask" ? 0 : 1] + " is " + role +
                                          ": the export would replace it; name another output");
    EXPECT_EQ(o.counts->decodes, 0);
    EXPECT_EQ(entries(series).size(), 1u);
    EXPECT_EQ(test::read_text(o.dir / "cube.qorv"), container_bytes);
    EXPECT_EQ(test::read_text(o.dir / "mask.tif"), mask_bytes);
  }
  // Elsewhere each export writes, and a mask loaded anew is the one guarded.
  for (const Export& e : file_exports()) {
    SCOPED_TRACE(e.name);
    o.ui->messages.clear();
    e.run(v, *o.ui, d + "/out_" + e.name.substr(0, 3) + (e.name == "gif" ? ".gif" : ".tif"));
    for (const auto& m : o.ui->messages) EXPECT_NE(m.title, e.error_title) << m.text;
  }
  o.ui->paths.push_back(d + "/out_raw.tif");
  v.load_mask();
  EXPECT_EQ(v.external_mask_path, d + "/out_raw.tif");
  o.ui->messages.clear();
  file_exports()[0].run(v, *o.ui, d + "/mask.tif");
  EXPECT_NE(test::read_text(o.dir / "mask.tif"), mask_bytes);  // no longer read: replaced
  file_exports()[0].run(v, *o.ui, d + "/out_raw.tif");
  ASSERT_FALSE(o.ui->messages.empty());
  EXPECT_EQ(o.ui->messages.back().text, "Failed to save TIF:\n" + d +
                                            "/out_raw.tif is the loaded mask (" + d +
                                            "/out_raw.tif): the export would replace it; name another output");
}

// The open container is known by what it is: once its name moved (the file
// renamed, the link it was opened by pointed elsewhere) every export onto
// the file itself is refused before any decode, naming it as opened, and
// the file stays byte for byte; what took the old name may be written.
TEST(ViewerExportTargets, TheOpenContainerIsKnownByWhatItIsNotByItsName) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "link retargeted" : "renamed");
    OpenedWithMask o;
    auto& v = *o.v;
    const fs::path d = o.dir.path();
    fixtures::write_fixture(d / "r.qorv", 24, 32);
    fs::copy_file(d / "r.qorv", d / "other.qorv");
    fs::path opened = d / "r.qorv", now = d / "moved.qorv";
    if (through_link) {
      fs::create_symlink(d / "r.qorv", d / "link.qorv");
      opened = d / "link.qorv";
      now = d / "r.qorv";
    }
    v.load_model(opened.string());
    v.wait_for_tasks();
    ASSERT_TRUE(v.is_loaded);
    auto counting = std::make_unique<CountingSource>(std::move(v.reader));
    CountingSource* counts = counting.get();
    v.reader = std::move(counting);
    if (through_link) {
      fs::remove(d / "link.qorv");
      fs::create_symlink(d / "other.qorv", d / "link.qorv");
    } else {
      fs::rename(d / "r.qorv", now);
    }
    const std::string bytes = test::read_text(now);
    for (const Export& e : file_exports()) {
      SCOPED_TRACE(e.name);
      o.ui->messages.clear();
      counts->decodes = 0;
      e.run(v, *o.ui, now.string());
      ASSERT_EQ(o.ui->messages.size(), 1u);
      EXPECT_EQ(o.ui->messages[0].text, e.error_lead + now.string() + " is the open container (" + opened.string() +
                                            "): the export would replace it; name another output");
      EXPECT_EQ(counts->decodes, 0);
      EXPECT_EQ(test::read_text(now), bytes);
    }
    // A frame of the series linked to the moved file is refused the same way.
    const fs::path series = d / "series";
    fs::create_directories(series);
    fs::create_symlink(now, series / "QORV_Raw_20240301_000000_Full.tif");
    o.ui->messages.clear();
    o.ui->paths.push_back(series.string());
    v.save_time_series_raw();
    v.wait_for_tasks();
    ASSERT_EQ(o.ui->messages.size(), 1u);
    EXPECT_NE(o.ui->messages[0].text.find(" is the open container (" + opened.string() + ")"), std::string::npos)
        << o.ui->messages[0].text;
    EXPECT_EQ(test::read_text(now), bytes);
    EXPECT_EQ(entries(series).size(), 1u);
    if (!through_link) {
      // The old name is free: another file may take it.
      o.ui->messages.clear();
      file_exports()[0].run(v, *o.ui, opened.string());
      for (const auto& m : o.ui->messages) EXPECT_NE(m.title, "Error") << m.text;
      EXPECT_TRUE(fs::exists(opened));
    }
  }
}

// The raw series refuses a later frame's name that is no file to replace (a
// named pipe, a link to a device, a folder, a loop of links), or that
// frame's lock name when no writer can take it (a link, a folder, a file
// that holds data), before its first frame is decoded or written, with the
// line the programs give.
TEST(ViewerExportTargets, TheSeriesChecksEveryFrameNameBeforeTheFirst) {
  OpenedWithMask o;
  auto& v = *o.v;
  const fs::path d = o.dir.path();
  const std::string later = "QORV_Raw_20240301_000000_Full.tif";
  struct Blocker {
    std::string name, at;
    std::function<void(const fs::path&)> block;
  };
  const std::vector<Blocker> blockers = {
      {"pipe", later, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"device link", later, [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"folder", later, [](const fs::path& p) { fs::create_directory(p); }},
      {"loop", later, [](const fs::path& p) { fs::create_symlink(p, p); }},
      {"lock link", later + ".lock", [&](const fs::path& p) { fs::create_symlink(d / "mask.tif", p); }},
      {"lock folder", later + ".lock", [](const fs::path& p) { fs::create_directory(p); }},
      {"lock data", later + ".lock", [](const fs::path& p) { std::ofstream(p) << "notes"; }},
  };
  for (const auto& [name, at, block] : blockers) {
    SCOPED_TRACE(name);
    const fs::path series = d / ("series_" + name);
    fs::create_directories(series);
    block(series / at);
    // The line the programs give, led by the path as every message box is.
    std::string line = "<no error>";
    try {
      core::check_output_path(series / later);
      core::check_lockable(series / later);
    } catch (const std::exception& e) {
      line = core::about_path({}, core::error_text(e));
    }
    ASSERT_NE(line, "<no error>");
    const auto before = entries(series);
    o.ui->messages.clear();
    o.counts->decodes = 0;
    o.ui->paths.push_back(series.string());
    v.save_time_series_raw();
    v.wait_for_tasks();
    ASSERT_EQ(o.ui->messages.size(), 1u);
    EXPECT_EQ(o.ui->messages[0].title, "Export Error");
    EXPECT_EQ(o.ui->messages[0].text, line);
    EXPECT_EQ(o.counts->decodes, 0);
    EXPECT_EQ(entries(series), before);
  }
}

// A GIF whose lock another writer holds is refused before a frame is drawn.
TEST(ViewerExportTargets, TheGifTakesItsLockBeforeItDraws) {
  OpenedWithMask o;
  auto& v = *o.v;
  const fs::path out = o.dir / "anim.gif";
  const core::WriterLock held = core::lock_output(out);
  o.ui->messages.clear();
  o.counts->decodes = 0;
  file_exports()[2].run(v, *o.ui, out.string());
  ASSERT_EQ(o.ui->messages.size(), 1u);
  EXPECT_EQ(o.ui->messages[0].title, "Export Error");
  EXPECT_NE(o.ui->messages[0].text.find("another run is writing it"), std::string::npos) << o.ui->messages[0].text;
  EXPECT_EQ(o.counts->decodes, 0);
  EXPECT_TRUE(v.root->isEnabled());
  EXPECT_FALSE(fs::exists(out));
}

// An export onto a name spelled as a folder that is not there, an existing
// folder or a path under a file is refused before anything is decoded or
// drawn, with the line the programs give for the same output; nothing is
// made.
TEST(ViewerExportTargets, BadTargetsAreRefusedBeforeAnyWork) {
  OpenedWithMask o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  const std::string d = o.dir.path().string();
  fs::create_directories(o.dir / "folder");
  std::ofstream(o.dir / "plain.txt") << "text";
  const std::vector<std::string> before = entries(o.dir.path());
  for (const std::string& out : {d + "/newx/", d + "/nsub/deeper/x/", d + "/folder", d + "/plain.txt/x.tif"}) {
    // The programs' check of an output names it and what is in the way.
    const std::string line = test::error_of<std::exception>([&] { core::check_output_path(out); });
    for (const Export& e : file_exports()) {
      SCOPED_TRACE(e.name + " onto " + out);
      ASSERT_NE(line, "<no error>");
      o.ui->messages.clear();
      o.counts->decodes = 0;
      e.run(v, *o.ui, out);
      ASSERT_EQ(o.ui->messages.size(), 1u);
      EXPECT_EQ(o.ui->messages[0].title, e.error_title);
      EXPECT_EQ(o.ui->messages[0].text, e.error_lead + line);
      EXPECT_EQ(o.counts->decodes, 0);
      EXPECT_TRUE(v.root->isEnabled());
      EXPECT_EQ(entries(o.dir.path()), before);
    }
  }
  EXPECT_EQ(test::error_of<std::exception>([&] { core::check_output_path(d + "/folder"); }),
            d + "/folder is a folder; name a file to write");
  EXPECT_EQ(test::error_of<std::exception>([&] { core::check_output_path(d + "/plain.txt/x.tif"); }),
            d + "/plain.txt/x.tif: " + d + "/plain.txt is a file, not a folder");
}

// A mask that is a regular file naming a pipe inside it (a virtual
// raster's source, as a plain name, inside a subdataset name of a driver
// whose own library opens the file, behind a virtual file system or a file
// URL of the network file system), or naming memory at an address, is
// refused with a clear message, at once: the window keeps its state and
// goes on drawing. The pipe's watcher ends any open of it, so a failure
// fails rather than hangs.
TEST(ViewerExportTargets, AMaskOverAPipeIsRefusedAndTheWindowGoesOn) {
  OpenedWithMask o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  const fs::path pipe = o.dir / "pipe.tif", vrt = o.dir / "pipe_mask.vrt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const test::PipeWatch watch(pipe);
  const std::string p = pipe.string();
  for (const std::string& source :
       {std::string("pipe.tif"), p, "HDF4_SDS:UNKNOWN:\"" + p + "\":0", "HDF4_GR:UNKNOWN:\"" + p + "\":0",
        "HDF4_EOS:EOS_GRID:\"" + p + "\":grid:field", "HDF5:\"" + p + "\"://data", "NETCDF:\"" + p + "\":var",
        "NETCDF:" + p + ":var", "NITF_IM:0:" + p, "GTIFF_DIR:1:" + p, "/vsisubfile/0_100," + p,
        "/vsizip/" + p + "/m.tif", "/vsigzip/" + p, "/vsitar/" + p + "/m.tif", "/vsicurl/file://" + p,
        "/vsicurl_streaming/file://" + p, "/vsicurl?url=file://" + p, "/vsicurl?url=file%3A%2F%2F" + p}) {
    SCOPED_TRACE(source);
    std::ofstream(vrt) << "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename relativeToVRT=\""
                       << (source == "pipe.tif" ? 1 : 0) << "\">" << source
                       << "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
    o.ui->messages.clear();
    o.ui->paths.push_back(vrt.string());
    v.load_mask();
    ASSERT_EQ(o.ui->messages.size(), 1u);
    EXPECT_EQ(o.ui->messages[0].title, "Mask Error");
    EXPECT_EQ(o.ui->messages[0].text, vrt.string() + ": " + p + " is not a regular file");
    EXPECT_EQ(v.external_mask_path, o.dir.str("mask.tif"));
    EXPECT_TRUE(v.root->isEnabled());
  }
  // A source that names memory at an address is no file to read.
  const std::string memory = "MEM:::DATAPOINTER=0,PIXELS=4,LINES=4";
  std::ofstream(vrt) << "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                        "<SimpleSource><SourceFilename relativeToVRT=\"0\">"
                     << memory << "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
  o.ui->messages.clear();
  o.ui->paths.push_back(vrt.string());
  v.load_mask();
  ASSERT_EQ(o.ui->messages.size(), 1u);
  EXPECT_EQ(o.ui->messages[0].text, vrt.string() + ": " + memory + ": a raster in memory is not opened by name");
  EXPECT_EQ(v.external_mask_path, o.dir.str("mask.tif"));
  EXPECT_FALSE(watch.opened());
  o.counts->decodes = 0;
  v.step_time(1);
  v.wait_for_tasks();
  EXPECT_GT(o.counts->decodes, 0);
}

// A mask whose reference system names a file PROJ would read, by its path
// outside PROJ's data folders, in the mask's sidecar, in its own keys or in
// a virtual raster's description, is refused at once with one message
// naming the mask and that file: the GUI thread never waits on a named pipe
// of that name, a regular file of that name is not opened either, and the
// window keeps its mask and goes on.
TEST(ViewerExportTargets, AMaskWhoseCrsNamesAFileIsRefusedUnopened) {
  OpenedWithMask o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  const fs::path work = o.dir / "work";
  write_mask(o.dir / "plain.tif");
  struct Channel {
    std::string what;
    fs::path mask;
    std::function<void(const std::string& crs)> write;
  };
  const fs::path tif = o.dir / "crs_mask.tif", vrt = o.dir / "crs_mask.vrt";
  const std::vector<Channel> channels{
      {"a sidecar", tif,
       [&](const std::string& crs) {
         write_mask(tif);
         test::write_crs_sidecar(tif, crs);
       }},
      {"its own keys", tif, [&](const std::string& crs) { test::write_citation_tiff(tif, test::as_wkt(crs)); }},
      {"a virtual raster", vrt,
       [&](const std::string& crs) {
         std::ofstream(vrt) << "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><SRS>" << crs
                            << "</SRS><VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename "
                               "relativeToVRT=\"1\">plain.tif</SourceFilename><SourceBand>1</SourceBand></SimpleSource>"
                               "</VRTRasterBand></VRTDataset>";
       }},
  };
  for (const test::CrsNamingFiles& c : test::crs_texts_naming_paths(work)) {
    for (const Channel& channel : channels) {
      for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
        SCOPED_TRACE(fmt::format("{} in {}, with {} of its name", c.what, channel.what, test::kind_name(kind)));
        fs::remove_all(work);
        fs::create_directories(work);
        fs::remove(tif.string() + ".aux.xml");
        channel.write(c.text);
        test::NamedFiles named(work, c.names, kind);
        o.ui->messages.clear();
        o.ui->paths.push_back(channel.mask.string());
        v.load_mask();
        ASSERT_EQ(o.ui->messages.size(), 1u);
        EXPECT_EQ(o.ui->messages[0].title, "Mask Error");
        EXPECT_EQ(o.ui->messages[0].text,
                  fmt::format("{}: its CRS names {}, which PROJ does not open (it reads only regular files in its data "
                              "folders)",
                              channel.mask.string(), (work / c.names.front()).string()));
        EXPECT_EQ(v.external_mask_path, o.dir.str("mask.tif"));
        EXPECT_TRUE(named.opened().empty()) << ::testing::PrintToString(named.opened());
      }
    }
  }
  o.counts->decodes = 0;
  v.step_time(1);
  v.wait_for_tasks();
  EXPECT_GT(o.counts->decodes, 0);
}

// A mask whose source is on a network that accepts and never answers (a
// web address, a database) is given up within its time bound (the test
// shortens the bounds, as a user may): one message, and the window goes on.
TEST(ViewerExportTargets, AMaskOverASilentNetworkSourceEndsInBoundedTime) {
  core::gdal_ready();
  // Without a setting of the user's, the bounds are the home's.
  for (const char* key : {"GDAL_HTTP_TIMEOUT", "GDAL_HTTP_CONNECTTIMEOUT"}) {
    if (std::getenv(key) != nullptr) continue;
    EXPECT_STREQ(CPLGetConfigOption(key, ""), key == std::string("GDAL_HTTP_TIMEOUT") ? core::kGdalTimeoutSeconds
                                                                                       : core::kGdalConnectTimeoutSeconds);
  }
  EXPECT_NE(std::getenv("PGCONNECT_TIMEOUT"), nullptr);
  OpenedWithMask o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  // A listener the kernel completes connections for, that never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  const std::string saved = CPLGetConfigOption("GDAL_HTTP_TIMEOUT", "");
  CPLSetConfigOption("GDAL_HTTP_TIMEOUT", "1");
  const core::ScopedEnv database_bound("PGCONNECT_TIMEOUT", "1");
  const fs::path vrt = o.dir / "net_mask.vrt";
  for (const std::string& source : {fmt::format("/vsicurl/http://127.0.0.1:{}/m.tif", port),
                                    fmt::format("PG:host=127.0.0.1 port={} dbname=masks user=qorv", port)}) {
    SCOPED_TRACE(source);
    std::ofstream(vrt) << "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename relativeToVRT=\"0\">"
                       << source << "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
    o.ui->messages.clear();
    o.ui->paths.push_back(vrt.string());
    v.load_mask();
    ASSERT_EQ(o.ui->messages.size(), 1u);
    EXPECT_EQ(o.ui->messages[0].title, "Mask Error");
    EXPECT_EQ(o.ui->messages[0].text.rfind(vrt.string() + ": ", 0), 0u) << o.ui->messages[0].text;
    EXPECT_EQ(v.external_mask_path, o.dir.str("mask.tif"));
  }
  CPLSetConfigOption("GDAL_HTTP_TIMEOUT", saved.empty() ? nullptr : saved.c_str());
  ::close(listener);
  o.counts->decodes = 0;
  v.step_time(1);
  v.wait_for_tasks();
  EXPECT_GT(o.counts->decodes, 0);
}

// A mask is read from more files than its name: the sidecars GDAL finds
// beside it (and the ones it would, not there yet), a virtual raster's
// sources, the file under a prefixed name (GTIFF_DIR:, /vsisubfile/). Each
// export onto one of them, and a frame of the series linked to one, is
// refused before anything is decoded, naming the file and the mask; every
// file stays byte for byte.
TEST(ViewerExportTargets, NoExportReplacesAFileTheMaskWasReadFrom) {
  OpenedWithMask o;
  auto& v = *o.v;
  const fs::path d = o.dir.path();
  write_mask(d / "src.tif");
  write_mask(d / "deep.tif");
  write_mask(d / "plain.tif");
  write_mask(d / "under.tif");
  std::ofstream(d / "plain.tif.aux.xml") << "<PAMDataset><Metadata><MDI key=\"k\">v</MDI></Metadata></PAMDataset>\n";
  const auto vrt_over = [](const fs::path& vrt, const std::string& source) {
    std::ofstream(vrt) << "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename relativeToVRT=\"1\">"
                       << source << "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
  };
  vrt_over(d / "m.vrt", "src.tif");
  vrt_over(d / "inner.vrt", "deep.tif");
  vrt_over(d / "outer.vrt", "inner.vrt");
  const std::string under = (d / "under.tif").string();
  const std::string subfile = fmt::format("/vsisubfile/0_{},{}", fs::file_size(under), under);
  struct Case {
    std::string mask, out, role, input;
  };
  const auto read_for = [](const std::string& mask) { return "a file read for the loaded mask " + mask; };
  const std::string plain = (d / "plain.tif").string();
  const std::vector<Case> cases{
      {(d / "m.vrt").string(), (d / "src.tif").string(), read_for((d / "m.vrt").string()), (d / "src.tif").string()},
      {plain, plain + ".aux.xml", "the sidecar of the loaded mask " + plain, plain + ".aux.xml"},
      {plain, plain + ".ovr", "the sidecar of the loaded mask " + plain, plain + ".ovr"},  // not there yet
      {"GTIFF_DIR:1:" + under, under, read_for("GTIFF_DIR:1:" + under), under},
      {subfile, under, read_for(subfile), under},
  };
  for (const Case& c : cases) {
    o.ui->messages.clear();
    o.ui->paths.push_back(c.mask);
    v.load_mask();
    ASSERT_TRUE(o.ui->messages.empty()) << o.ui->messages[0].text;
    ASSERT_EQ(v.external_mask_path, c.mask);
    const bool there = fs::exists(c.out);
    const std::string bytes = there ? test::read_text(c.out) : "";
    const std::vector<std::string> before = entries(d);
    for (const Export& e : file_exports()) {
      SCOPED_TRACE(e.name + " onto " + c.out + " with the mask " + c.mask);
      o.ui->messages.clear();
      o.counts->decodes = 0;
      e.run(v, *o.ui, c.out);
      ASSERT_EQ(o.ui->messages.size(), 1u);
      EXPECT_EQ(o.ui->messages[0].text, e.error_lead + c.out + " is " + c.role + " (" + c.input +
                                            "): the export would replace it; name another output");
      EXPECT_EQ(o.counts->decodes, 0);
      EXPECT_EQ(there ? test::read_text(c.out) : "", bytes);
      EXPECT_EQ(entries(d), before);
    }
    // A frame of the series linked to the file, refused before the first.
    const fs::path series = d / "series";
    fs::remove_all(series);
    fs::create_directories(series);
    fs::create_symlink(c.out, series / "QORV_Raw_20240101_Full.tif");
    o.ui->messages.clear();
    o.counts->decodes = 0;
    o.ui->paths.push_back(series.string());
    v.save_time_series_raw();
    v.wait_for_tasks();
    ASSERT_EQ(o.ui->messages.size(), 1u);
    EXPECT_EQ(o.ui->messages[0].text, (series / "QORV_Raw_20240101_Full.tif").string() + " is " + c.role + " (" +
                                          c.input + "): the export would replace it; name another output");
    EXPECT_EQ(o.counts->decodes, 0);
    EXPECT_EQ(entries(series).size(), 1u);
  }
  // A source at any depth: what GDAL read for a virtual raster over another
  // one. Read in a child, since GDAL keeps the inner raster open in its
  // pool of sources for the rest of the process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<fs::path> read;
    try {
      (void)read_external_mask(d / "outer.vrt", 4, 4, &read);
    } catch (const std::exception&) {
      ::_exit(2);
    }
    const auto holds = [&](const fs::path& f) { return std::find(read.begin(), read.end(), f) != read.end(); };
    ::_exit(holds(d / "outer.vrt") && holds(d / "inner.vrt") && holds(d / "deep.tif") ? 0 : 1);
  }
  const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  // A mask loaded anew is the one guarded: the old one's source is free.
  o.ui->paths.push_back(o.dir.str("mask.tif"));
  v.load_mask();
  o.ui->messages.clear();
  file_exports()[0].run(v, *o.ui, (d / "src.tif").string());
  for (const auto& m : o.ui->messages) EXPECT_NE(m.title, "Error") << m.text;
}

}  // namespace
}  // namespace qorv::viewer::interactive
