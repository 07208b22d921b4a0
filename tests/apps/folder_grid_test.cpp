// Every folder path holds the frames of a dated folder to one grid, the grid
// most files share: `qorv auto-encode` (through the folder source) and the
// in-memory folder loader keep the same frames of real Landsat crops when
// one file is the folder's CRS written as a PROJ string, lies 640 m off,
// holds one band more, or when two sizes are shared by equally many files,
// also when the first files of those sizes share a date, or when an undated
// file that only the folder source takes as a frame would break the tie;
// and none of them, nor the converter or the planner, opens a named pipe
// named like a frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

bool has_values(const auto& begin, const auto& end) {
  return std::any_of(begin, end, [](auto v) { return !std::isnan(static_cast<float>(v)); });
}

// Which frames hold values after `qorv auto-encode`, and its log.
std::vector<bool> encoded_frames(const test::TempDir& dir, const fs::path& in, std::string& log) {
  const fs::path out = dir / fmt::format("{}.qorv", in.filename().string());
  const test::CliRun r = test::run_qorv(
      dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 1", in.string(), out.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  log = r.out;
  std::vector<bool> kept;
  if (r.status != 0) return kept;
  dataset::QORVDataset ds(out.string(), "native_cpu");
  for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
    const core::NdArray<float> frame = ds.read(dataset::TimeValue(t));
    kept.push_back(has_values(frame.begin(), frame.end()));
  }
  return kept;
}

// Which frames hold values after QORVDatasetLoader::load_folder, and its log.
std::vector<bool> loaded_frames(const fs::path& in, std::string& log) {
  encoder::QORVDatasetLoader loader(encoder::ValueType::float32);
  encoder::LoadedCube cube;
  log = test::captured_stdout([&] { cube = loader.load_folder(in.string(), {.expected_bands = 3, .scale_factor = 1.0}); });
  std::vector<bool> kept;
  cube.volume.visit([&](const auto& v) {
    const std::int64_t per_frame = v.size() / v.shape(0);
    for (std::int64_t t = 0; t < v.shape(0); ++t) {
      kept.push_back(has_values(v.data() + t * per_frame, v.data() + (t + 1) * per_frame));
    }
  });
  return kept;
}

// The files the log names as missing frames, each with its reason.
std::multiset<std::string> missing_files(const std::string& log) {
  const std::string head = "[Critical] Could not open file: ";
  std::multiset<std::string> files;
  for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const std::size_t end = log.find('\n', at);
    files.insert(log.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size()));
  }
  return files;
}

// One undated file beside the dated frames, taken as a frame by the folder
// source only (after the last dated file, on that file's date).
constexpr const char* kUndated = "landsat_extra.tif";

// The dates of four frames, the first two of one date, named and written so
// that the file system lists the later name of the two first: listing order
// is the file system's (by a hash of the name, or by the order of writing),
// so a scratch folder on the same file system tries name pairs and both
// orders of writing. Returns the dates in the order of writing and the
// position of the earlier name.
std::pair<std::vector<std::string>, std::size_t> same_date_listed_backwards(const test::TempDir& dir) {
  std::pair<std::vector<std::string>, std::size_t> found;
  for (char k = 'a'; k < 'q'; k += 2) {
    const std::string first = fmt::format("20080427_{}", k), later = fmt::format("20080427_{}", char(k + 1));
    for (const bool later_written_first : {false, true}) {
      const fs::path scratch = dir / fmt::format("scratch_{}{}", k, int(later_written_first));
      fs::create_directories(scratch);
      const std::vector<std::string> pair =
          later_written_first ? std::vector{later, first} : std::vector{first, later};
      for (const auto& d : pair) std::ofstream(scratch / fmt::format("landsat_D{}_.tif", d)).put(0);
      found = {{pair[0], pair[1], "20080614", "20080622"}, later_written_first ? 1u : 0u};
      const std::string listed_first = fs::directory_iterator(scratch)->path().filename().string();
      if (listed_first == fmt::format("landsat_D{}_.tif", later)) return found;
    }
  }
  return found;  // a file system that lists by name: the case cannot show the fault
}

}  // namespace

TEST(FolderGrid, EveryFolderPathKeepsTheFramesOfTheGridMostFilesShare) {
  core::ProgressBar::set_global_enabled(false);
  const std::vector<std::string> dates{"20080427", "20080614", "20080622", "20080630", "20080708"};
  const std::vector<std::string> tie{"20080427", "20080614", "20080622", "20080630"};
  const test::Rewrite cropped{.crop = 2};
  // Two files of one date, listed in the other order than their names': the
  // earlier name is full size, the later one cropped, so is the next frame.
  const test::TempDir scratch;
  const auto [same_date, earlier] = same_date_listed_backwards(scratch);
  std::vector<bool> same_date_kept{true, true, false, true};
  same_date_kept[1 - earlier] = false;
  struct Case {
    const char* what;
    std::vector<std::string> dates;
    std::map<std::size_t, test::Rewrite> rewrites;
    std::vector<bool> kept;  // per entry of `dates`
    std::string reason;      // of every missing frame
    std::optional<test::Rewrite> undated = std::nullopt;  // written as kUndated, kept by no path
  };
  const std::vector<Case> cases{
      {"the folder's CRS as a PROJ string", dates, {{2, {.crs = test::kUtmProj}}}, {true, true, true, true, true}, ""},
      {"a file 640 m east", dates, {{1, {.shift_x = 640}}}, {true, false, true, true, true},
       "differs from the grid most files share: transform ["},
      {"a file with one band more", dates, {{3, {.extra_bands = 1}}}, {true, true, true, false, true},
       "differs from the grid most files share: 4 bands (that grid's 3)"},
      // Two files of each size: the grid met first in date order is kept by
      // both paths, though the other size is the first to count two files.
      {"two sizes shared by two files each", tie, {{1, cropped}, {2, cropped}}, {true, false, false, true},
       "differs from the grid most files share: size 10x10 (that grid's 12x12)"},
      // The first files of the two sizes share a date: the name decides.
      {"a tie whose first files share a date", same_date, {{1 - earlier, cropped}, {2, cropped}}, same_date_kept,
       "differs from the grid most files share: size 10x10 (that grid's 12x12)"},
      // Only dated files vote: the undated file would give the cropped size
      // a third file on the folder source's side alone.
      {"a tie and an undated file of the later size", tie, {{1, cropped}, {2, cropped}}, {true, false, false, true},
       "differs from the grid most files share: size 10x10 (that grid's 12x12)", cropped},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path in = test::landsat_folder(dir / "in", c.dates, c.rewrites);
    std::multiset<std::string> missing;
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      if (!c.kept[i]) missing.insert(fmt::format("{} ({}", (in / fmt::format("landsat_D{}_.tif", c.dates[i])).string(), c.reason));
    }
    // The folder source's frames come in name order here (date, then name).
    std::vector<std::size_t> by_name(c.dates.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) { return c.dates[a] < c.dates[b]; });
    std::vector<bool> encoded_kept;
    for (std::size_t i : by_name) encoded_kept.push_back(c.kept[i]);
    std::multiset<std::string> encoded_missing = missing;
    if (c.undated) {
      test::rewrite_frame(fs::path(QORV_TEST_DATA) / "landsat_crop" / "landsat_D20080427_LE7.tif", in / kUndated,
                          *c.undated);
      encoded_kept.push_back(false);
      encoded_missing.insert(fmt::format("{} ({}", (in / kUndated).string(), c.reason));
    }
    std::string encode_log, load_log;
    EXPECT_EQ(encoded_frames(dir, in, encode_log), encoded_kept) << c.what << "\n" << encode_log;
    // The loader keeps files of one date in listing order: its frames are
    // compared by count, its missing files by name.
    const std::vector<bool> loaded = loaded_frames(in, load_log);
    EXPECT_EQ(loaded.size(), c.kept.size()) << c.what;
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), true), std::count(c.kept.begin(), c.kept.end(), true))
        << c.what << "\n" << load_log;
    const auto named = [&](const std::multiset<std::string>& found, const std::multiset<std::string>& expected) {
      if (found.size() != expected.size()) return false;
      return std::equal(found.begin(), found.end(), expected.begin(),
                        [](const std::string& line, const std::string& start) { return line.starts_with(start); });
    };
    EXPECT_TRUE(named(missing_files(encode_log), encoded_missing)) << c.what << "\n" << encode_log;
    EXPECT_TRUE(named(missing_files(load_log), missing)) << c.what << "\n" << load_log;
  }
}

// A named pipe named like a dated frame, in the folder or reached through a
// link, is a frame that no command opens: the encoder, the converter and
// the in-memory loader report it once as a missing frame and keep the
// others; the planner counts it among the frames. Every run is bounded and
// the pipe is watched, so an open of it fails the test instead of hanging.
TEST(FolderGrid, ANamedPipeIsAMissingFrameThatNoCommandOpens) {
  core::ProgressBar::set_global_enabled(false);
  const std::vector<std::string> dates{"20080427", "20080614", "20080622"};
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "a link to a pipe" : "a pipe");
    test::TempDir dir;
    const fs::path in = test::landsat_folder(dir / "in", dates, {});
    const fs::path entry = in / "landsat_D20080630_.tif";
    const fs::path pipe = through_link ? dir / "pipe" : entry;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    if (through_link) fs::create_symlink(pipe, entry);
    const test::PipeWatch watch(pipe);
    const std::string line = fmt::format("{} ({} is not a regular file)", entry.string(), entry.string());

    test::CliRun r = test::run_qorv(dir, fmt::format("estimate '{}'", in.string()), 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Frames:  4  (time-series)\n"), std::string::npos) << r.out;

    std::string log;
    EXPECT_EQ(encoded_frames(dir, in, log), (std::vector<bool>{true, true, true, false})) << log;
    EXPECT_EQ(missing_files(log), std::multiset<std::string>{line}) << log;

    r = test::run_qorv(dir, fmt::format("tif2npy '{}' '{}'", in.string(), (dir / "npy").string()), 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(missing_files(r.out), std::multiset<std::string>{line}) << r.out;
    EXPECT_FALSE(fs::exists(dir / "npy" / "landsat_D20080630_.npy"));
    EXPECT_TRUE(fs::exists(dir / "npy" / "landsat_D20080622_.npy"));

    const std::vector<bool> loaded = loaded_frames(in, log);
    EXPECT_EQ(loaded, (std::vector<bool>{true, true, true, false})) << log;
    EXPECT_EQ(missing_files(log), std::multiset<std::string>{line}) << log;

    EXPECT_FALSE(watch.opened());
  }
}

// A container named on the command line that is a named pipe is refused
// with one line, never opened: the open would wait for a writer.
TEST(FolderGrid, ANamedPipeGivenAsAContainerIsRefusedUnopened) {
  test::TempDir dir;
  const fs::path pipe = dir / "cube.qorv";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const test::PipeWatch watch(pipe);
  for (const char* command : {"info", "export"}) {
    SCOPED_TRACE(command);
    const std::string args = std::string(command) == "info"
                                 ? fmt::format("info '{}'", pipe.string())
                                 : fmt::format("export '{}' '{}'", pipe.string(), (dir / "out.nc").string());
    const test::CliRun r = test::run_qorv(dir, args, 120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, fmt::format("error: {} is not a regular file\n", pipe.string()));
  }
  EXPECT_FALSE(watch.opened());
}
