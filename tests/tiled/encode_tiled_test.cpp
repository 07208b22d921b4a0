// encode_tiled end to end on a real series: a 2 x 2 x 2 chunk grid with
// halos, every chunk decoded within the residual threshold, the metrics
// sidecar, a run killed half-way (a real process, SIGKILL) resumed, and a
// second run on the output of a running one refused.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/container.hpp"
#include "qorv/overview/overview_image.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/reader/dataset_meta.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/tiled/staging.hpp"
#include "encoder/raster_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr double kThreshold = 0.0005;  // reflectance

// 8 real frames of 20 x 20 pixels, 4 int16 bands, nodata -9999 (a crop of
// the demo's series).
fs::path sample() { return fs::path(QORV_TEST_DATA) / "cbers4_crop"; }

EncodeTiledOptions grid_options() {
  EncodeTiledOptions o;
  o.xy_tile_size = 10;
  o.t_tile_size = 4;
  o.overlap = 2;
  o.t_overlap = 1;
  o.save_residuals = true;
  o.residual_threshold = kThreshold;
  o.params_override = core::loads(R"({
    "xy_hash_size": 12, "xy_base_resolution": 8, "xy_n_levels": 6, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 12, "t_base_resolution": 4, "t_n_levels": 6,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 32,
    "n_hidden_layers": 2, "disable_temporal": false, "epochs": 3, "lr": 0.01,
    "train_mode": "native_cpu", "batch_size": 64, "early_stop": false})");
  return o;
}

// Decodes every chunk over its halo window and returns the largest error
// against the source, over valid values.
double max_decode_error(const fs::path& container_path, std::int64_t* n_checked) {
  format::Container c = format::Container::open(container_path);
  auto src = encoder::open_source(sample());
  double worst = 0;
  *n_checked = 0;
  for (const format::ChunkEntry& entry : c.manifest.chunks) {
    const core::Bytes blob = c.read_chunk(entry.file);
    const format::ChunkSections sections = format::read_chunk_bytes(blob);
    reader::QORVReader r("native_cpu");
    r.load_chunk_bytes(blob, reader::build_legacy_dataset_meta({.outer_meta = &c.meta,
                                                                .chunk_meta = &sections.chunk_meta,
                                                                .chunk_entry = &entry,
                                                                .overlap = c.manifest.overlap,
                                                                .t_overlap = c.manifest.t_overlap}));
    const auto& b = entry.bounds;
    const std::int64_t t0 = std::max<std::int64_t>(b.at("time").lo - c.manifest.t_overlap, 0);
    const std::int64_t t1 = std::min<std::int64_t>(b.at("time").hi + c.manifest.t_overlap, src->T);
    const std::int64_t r0 = std::max<std::int64_t>(b.at("y").lo - c.manifest.overlap, 0);
    const std::int64_t r1 = std::min<std::int64_t>(b.at("y").hi + c.manifest.overlap, src->H);
    const std::int64_t c0 = std::max<std::int64_t>(b.at("x").lo - c.manifest.overlap, 0);
    const std::int64_t c1 = std::min<std::int64_t>(b.at("x").hi + c.manifest.overlap, src->W);
    for (std::int64_t t = t0; t < t1; ++t) {
      const core::NdArray<float> want = src->read_window(t, r0, r1, c0, c1);
      const core::NdArray<float> got = r.reconstruct_single_frame(t - t0);
      EXPECT_EQ(got.shape(), want.shape()) << entry.file;
      for (std::int64_t y = 0; y < r1 - r0; ++y) {
        for (std::int64_t x = 0; x < c1 - c0; ++x) {
          bool nodata = true;
          for (std::int64_t k = 0; k < src->C; ++k) nodata = nodata && want(y, x, k) == -9999.0f;
          if (nodata) continue;
          for (std::int64_t k = 0; k < src->C; ++k) {
            worst = std::max(worst, std::fabs(static_cast<double>(got(y, x, k)) - want(y, x, k) * 1e-4));
            ++*n_checked;
          }
        }
      }
    }
  }
  return worst;
}

std::vector<std::pair<std::string, core::Bytes>> chunk_blobs(const fs::path& p) {
  format::Container c = format::Container::open(p);
  std::vector<std::pair<std::string, core::Bytes>> out;
  for (const auto& e : c.manifest.chunks) out.emplace_back(e.file, c.read_chunk(e.file));
  return out;
}

class EncodeTiled : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  test::TempDir dir;
};

TEST_F(EncodeTiled, TwoByTwoByTwoGridDecodesWithinTheThreshold) {
  const fs::path out = dir / "scene.qorv";
  std::string log = test::captured_stdout([&] { EXPECT_EQ(encode_tiled(sample(), out, grid_options()), out); });
  EXPECT_NE(log.find("[encode_tiled] folder input 8x20x20x4 (int16) -> 2 t-seg x 2 row x 2 col = 8 chunks\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[encode_tiled]   t  sizes: [4, 4]\n"), std::string::npos);
  EXPECT_NE(log.find("[encode_tiled] chunk 8 of 8 [1, 1, 1] 5x12x12 +2px+1f halo -> "), std::string::npos);
  EXPECT_NE(log.find("[encode_tiled]   quality B1: RMSE="), std::string::npos);
  EXPECT_NE(log.find("[overview] baked 20x20x4 -> overview.tif ("), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Staging::dir_for(out)));

  format::Container c = format::Container::open(out);
  ASSERT_EQ(c.manifest.chunks.size(), 8u);
  EXPECT_EQ(c.manifest.overlap, 2);
  EXPECT_EQ(c.manifest.t_overlap, 1);
  EXPECT_EQ(c.meta.shape, (std::vector<std::int64_t>{8, 20, 20, 4}));
  EXPECT_EQ(c.meta.time->values->front(), "2017-08-29T10:30:00Z");
  ASSERT_TRUE(c.has_sidecar("metrics.json"));
  const Json metrics = core::loads(core::as_text(c.read_sidecar("metrics.json")));
  ASSERT_EQ(metrics["bands"].size(), 4u);
  EXPECT_GT(metrics["bands"][0]["n_valid"].get<std::int64_t>(), 0);
  EXPECT_LE(metrics["bands"][0]["max"].get<double>(), kThreshold * 1.001);
  // Integer sources store their corrections in native data numbers.
  int with_residuals = 0;
  for (const auto& e : c.manifest.chunks) {
    const format::ChunkMeta cm = format::read_chunk_bytes(c.read_chunk(e.file)).chunk_meta;
    if (!cm.residual_info) continue;
    ++with_residuals;
    EXPECT_EQ(cm.residual_info->value_mode, "native");
    EXPECT_EQ(cm.residual_info->band_scales, (std::vector<double>{1e-4, 1e-4, 1e-4, 1e-4}));
  }
  EXPECT_GT(with_residuals, 0);

  // The baked overview is frame 0 at full size (20 <= 2048), rendered across
  // the chunks' halos the way the dataset blends them.
  const auto ov = overview::read_overview(c);
  ASSERT_TRUE(ov.has_value());
  ASSERT_EQ(ov->array.shape(), (core::Shape{20, 20, 4}));
  c.close();
  {
    dataset::QORVDataset ds(out.string(), "native_cpu");
    const core::NdArray<float> frame = ds.read(std::int64_t{0});
    for (std::int64_t i = 0; i < frame.size(); ++i) {
      const float want = std::isnan(frame[i]) ? 0.0f : frame[i];
      EXPECT_NEAR(ov->array[i], want, 1e-3 * (1.0 + std::fabs(want))) << i;
    }
  }

  std::int64_t n = 0;
  EXPECT_LE(max_decode_error(out, &n), kThreshold * 1.001);
  EXPECT_GT(n, 8 * 20 * 20 * 4);  // halos decode too
}

// Encoding some tiles of the grid writes a container that holds them and
// opens: their cells decode, the others read as missing.
TEST_F(EncodeTiled, SomeTilesMakeAContainerThatOpens) {
  const fs::path out = dir / "some.qorv";
  EncodeTiledOptions o = grid_options();
  o.only_tiles = std::vector<std::vector<std::int64_t>>{{0, 1}};
  o.save_residuals = false;
  test::captured_stdout([&] { encode_tiled(sample(), out, o); });
  {
    format::Container c = format::Container::open(out);
    EXPECT_EQ(c.manifest.chunks.size(), 2u);  // one tile, both time segments
  }
  dataset::QORVDataset ds(out.string(), "native_cpu");
  core::NdArray<float> frame;
  test::captured_stdout([&] { frame = ds.read(std::int64_t{0}); });
  ASSERT_EQ(frame.shape(), (core::Shape{20, 20, 4}));
  EXPECT_TRUE(std::isnan(frame[(15 * 20 + 5) * 4]));  // row tile 1, column tile 0: not encoded
  EXPECT_FALSE(std::isnan(frame[(5 * 20 + 15) * 4]));  // row tile 0, column tile 1
}

// The container reaches its name once, whole with its overview: while the
// overview is baked no container is under that name yet and every chunk is
// still staged (an interrupt then leaves the rerun all of them); the staging
// goes only after.
TEST_F(EncodeTiled, TheContainerLandsWithItsOverviewBeforeTheStagingGoes) {
  const fs::path out = dir / "landed.qorv";
  EncodeTiledOptions o = grid_options();
  o.only_tiles = std::vector<std::vector<std::int64_t>>{{0, 1}};
  o.save_residuals = false;
  std::vector<std::string> seen;
  set_overview_baker([&](const fs::path& assembled, const fs::path& target, std::int64_t max_dim) {
    seen.push_back(fs::exists(target) ? "container already there" : "no container yet");
    std::size_t staged = 0;
    for (const auto& e : fs::directory_iterator(Staging::dir_for(target))) staged += e.path().extension() == ".qorvc";
    seen.push_back(std::to_string(staged) + " chunks staged");
    overview::bake_overview_onto(assembled, target, {.max_dim = max_dim, .verbose = false});
  });
  test::captured_stdout([&] { encode_tiled(sample(), out, o); });
  set_overview_baker([](const fs::path& assembled, const fs::path& target, std::int64_t max_dim) {
    overview::bake_overview_onto(assembled, target, {.max_dim = max_dim});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"no container yet", "2 chunks staged"}));
  EXPECT_TRUE(format::Container::open(out).archive().contains("overview.tif"));
  EXPECT_FALSE(fs::exists(Staging::dir_for(out)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"landed.qorv"});
}

// Runs in a child process of the resume test only.
TEST_F(EncodeTiled, ChildRun) {
  const char* out = std::getenv("QORV_TILED_CHILD_OUTPUT");
  if (out == nullptr) GTEST_SKIP() << "runs as the resume test's child";
  encode_tiled(sample(), out, grid_options());
}

std::size_t staged_blobs(const fs::path& parts) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parts, ec)) n += e.path().extension() == ".qorvc";
  return n;
}

// A run of grid_options() on `out` in a child process (EncodeTiled.ChildRun),
// once it has staged `blobs` chunks; -1 when it could not be started.
pid_t child_run_with_staged_blobs(const fs::path& out, std::size_t blobs) {
  const pid_t pid = fork();
  if (pid == 0) {
    ::setenv("QORV_TILED_CHILD_OUTPUT", out.c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/proc/self/exe", "test_tiled", "--gtest_filter=EncodeTiled.ChildRun", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pid > 0 && staged_blobs(Staging::dir_for(out)) < blobs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pid;
}

TEST_F(EncodeTiled, KilledRunResumesFromItsStagedBlobs) {
  const fs::path out = dir / "killed.qorv";
  const fs::path parts = Staging::dir_for(out);
  const pid_t pid = child_run_with_staged_blobs(out, 3);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
  ASSERT_FALSE(fs::exists(out));
  const std::size_t staged = staged_blobs(parts);
  ASSERT_GE(staged, 3u);
  ASSERT_LT(staged, 8u);

  // Blobs of another run's grid are not mixed in; the refusal names what
  // changed and the keyword this entry offers.
  EncodeTiledOptions other = grid_options();
  other.overlap = 4;
  EXPECT_EQ(test::error_of<core::ValueError>([&] { encode_tiled(sample(), out, other); }),
            parts.string() + " holds chunks staged by a run with another grid or other settings (changed: "
                             "overlap); remove that folder, or pass skip_existing=False to retrain every chunk");

  // A file the encoder did not stage survives the clean-up.
  { std::ofstream(parts / "notes.txt") << "keep"; }
  const std::string log = test::captured_stdout([&] { encode_tiled(sample(), out, grid_options()); });
  std::size_t reused = 0;
  for (std::size_t p = log.find("skip existing"); p != std::string::npos; p = log.find("skip existing", p + 1)) ++reused;
  EXPECT_EQ(reused, staged);
  EXPECT_TRUE(fs::exists(parts / "notes.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(parts)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

  // The same run without interruption gives the same chunks.
  const fs::path fresh = dir / "fresh.qorv";
  test::captured_stdout([&] { encode_tiled(sample(), fresh, grid_options()); });
  EXPECT_EQ(chunk_blobs(out), chunk_blobs(fresh));
}

// A second run on an output that a run is writing is refused before it
// touches anything; the first run then completes as if alone.
TEST_F(EncodeTiled, ASecondRunOnALockedOutputIsRefused) {
  const fs::path out = dir / "busy.qorv";
  const fs::path parts = Staging::dir_for(out);
  const pid_t pid = child_run_with_staged_blobs(out, 1);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);  // held mid-run, its lock taken
  std::map<std::string, core::Bytes> staged;
  for (const auto& e : fs::directory_iterator(parts)) staged[e.path().filename().string()] = core::read_file(e.path());
  EXPECT_EQ(staged.count(Staging::LOCK_NAME), 1u);

  std::string err;
  test::captured_stdout([&] { err = test::error_of<core::OSError>([&] { encode_tiled(sample(), out, grid_options()); }); });
  EXPECT_EQ(err, out.string() + ": another run is writing it (it holds the lock " + out.string() +
                     ".lock); wait for it to end or choose another output");
  std::map<std::string, core::Bytes> after;
  for (const auto& e : fs::directory_iterator(parts)) after[e.path().filename().string()] = core::read_file(e.path());
  EXPECT_EQ(after, staged);
  EXPECT_FALSE(fs::exists(out));

  ::kill(pid, SIGCONT);
  const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(300));
  ASSERT_TRUE(ended) << "the first run did not finish";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(parts));
  EXPECT_EQ(format::Container::open(out).manifest.chunks.size(), 8u);
  dataset::QORVDataset ds(out.string(), "native_cpu");
  EXPECT_EQ(ds.read(std::int64_t{7}).shape(), (core::Shape{20, 20, 4}));
}

// Settings no reader or trainer gives a meaning to are refused before
// anything is read or created: a negative time halo would cut into the
// segments it surrounds, and no trainer gives a learning rate below 0 or
// not finite a meaning.
TEST_F(EncodeTiled, HalosAndRatesWithoutAMeaningAreRefusedBeforeAnything) {
  struct Case {
    std::function<void(EncodeTiledOptions&)> edit;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[](EncodeTiledOptions& o) { o.t_overlap = -1; }, "t_overlap must be >= 0"},
           {[](EncodeTiledOptions& o) { o.overlap = -1; }, "overlap must be >= 0"},
           {[](EncodeTiledOptions& o) { (*o.params_override)["lr"] = -1; },
            "params_override lr must be a finite number of at least 0, not -1.0"},
           {[](EncodeTiledOptions& o) { (*o.params_override)["lr"] = std::numeric_limits<double>::quiet_NaN(); },
            "params_override lr must be a finite number of at least 0, not nan"}}) {
    EncodeTiledOptions o = grid_options();
    c.edit(o);
    const fs::path out = dir / "out.qorv";
    std::string err;
    const std::string log =
        test::captured_stdout([&] { err = test::error_of<core::ValueError>([&] { encode_tiled(sample(), out, o); }); });
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.message;
  }
}

TEST_F(EncodeTiled, AFailedStartLeavesNoStagingBehind) {
  // This program registers no GPU compressor: the first chunk's compressor
  // cannot be made, before any chunk is finished.
  EncodeTiledOptions o = grid_options();
  (*o.params_override)["train_mode"] = "tcnn_cuda";
  const fs::path out = dir / "out.qorv";
  std::string err;
  test::captured_stdout([&] { err = test::error_of<core::ImportError>([&] { encode_tiled(sample(), out, o); }); });
  EXPECT_NE(err, "<no error>");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(Staging::dir_for(out)));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A band the field reproduces exactly (a constant one) has RMSE 0: its PSNR
// is reported as infinite, the other band's in decibels.
TEST_F(EncodeTiled, AnExactBandReportsAnInfinitePsnr) {
  const fs::path in = dir / "series";
  for (int t = 0; t < 3; ++t) {
    test::TiffSpec spec{.width = 5, .height = 4, .bands = 2};
    for (int i = 0; i < 20; ++i) spec.values.push_back(0.1 * ((i * 7 + t * 3) % 11));
    spec.values.insert(spec.values.end(), 20, 7.0);
    test::write_tiff((in / fmt::format("s_D2020010{}_.tif", t + 1)).string(), spec);
  }
  EncodeTiledOptions o = grid_options();
  o.xy_tile_size = 64;
  o.t_tile_size = 8;
  o.save_residuals = false;
  (*o.params_override)["epochs"] = 1;
  const std::string log = test::captured_stdout([&] { encode_tiled(in, dir / "exact.qorv", o); });
  EXPECT_NE(log.find("[encode_tiled]   quality B2: RMSE=0.0000 PSNR=inf n=60 ("), std::string::npos) << log;
  const std::size_t b1 = log.find("[encode_tiled]   quality B1: RMSE=");
  ASSERT_NE(b1, std::string::npos) << log;
  EXPECT_NE(log.find("dB n=60 (", b1), std::string::npos) << log;
}

}  // namespace
}  // namespace qorv::tiled
