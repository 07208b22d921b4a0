/*
 * Small containers are written into temporary directories, or a reader is filled from a chunk
 * built in memory, and the registry's answers are compared with known values or with what the
 * reader or the dataset gives by itself. A load returns an id, and records, pixel series,
 * locations and unloads are then asked for by that id. The cases cover one chunk and two, masks,
 * band selection, failed and refused loads, and files changed after their load. Code that prints
 * runs inside a scope that captures stdout, and such scopes must not overlap.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/services/cube_registry.hpp"
#include "server/server_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using core::Json;
using server::services::CubeRegistry;

namespace {

// Captures stdout for the length of a scope and drops the text. GoogleTest allows one stdout
// capture at a time and aborts on a second, so two of these must never be alive together.
struct Quiet {
  Quiet() { testing::internal::CaptureStdout(); }
  ~Quiet() { testing::internal::GetCapturedStdout(); }
};

// A reader whose chunk carries the given dataset_meta and band count.
struct FakeLoaded {
  // The constructor captures stdout itself, so an instance must not be built while a `Quiet` is
  // alive.
  explicit FakeLoaded(Json meta, std::int64_t n_bands = 2) : r("native_cpu") {
    namespace ts = qorv::testing_support;
    ts::BlobParts p;
    p.model_config = ts::tiny_model_config(n_bands);
    // The weights are made from the config set just before, so the two lines cannot change places.
    p.weights = ts::tiny_weights(p.model_config);
    Quiet q;
    blob = ts::make_chunk_blob(p);
    r.load_chunk_bytes(blob, std::move(meta));
  }
  reader::QORVReader r;
  core::Bytes blob;
};

}  // namespace

// Follows one file through its whole life in the registry. The steps build on each other: the
// counts expected from `unload_all` at the end depend on which ids were unloaded before.
TEST(CubeRegistry, LoadsQueriesAndUnloads) {
  test::TempDir dir;
  const auto path = dir / "cube.qorv";
  test::write_tiny_container(path, /*with_mask=*/true);
  CubeRegistry reg;
  std::string a, b;
  {
    Quiet q;
    a = reg.load(path.string(), "native_cpu");
    b = reg.load(path.string(), "native_cpu");
  }
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Loading one path twice gives two separate entries, each with its own id and its own place in
  // the count.
  EXPECT_NE(a, b);
  EXPECT_EQ(reg.loaded_count(), 2);

  // This refers to the registry's record and is read only while `a` is loaded; after the unload
  // below, asking for it throws.
  const Json& meta = *reg.get_metadata(a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  // Compared as a list that is not alphabetical, so the order of the keys is checked along with
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds",
                                            "resolution", "band_names", "has_residuals", "has_mask", "timestamps",
                                            "global_start_date", "global_end_date", "bands"}));
  EXPECT_EQ(meta["file_path"], "");
  EXPECT_EQ(meta["height"], 4);
  EXPECT_EQ(meta["width"], 5);
  EXPECT_EQ(meta["n_timestamps"], 3);
  EXPECT_EQ(meta["crs"], "EPSG:32633");
  // The 4 x 5 grid has cells of 30 units: 600 + 5 * 30 = 750 on the right, and 900 - 4 * 30 = 780
  // at the bottom.
  EXPECT_EQ(meta["bounds"], Json::parse(R"({"left": 600.0, "bottom": 780.0, "right": 750.0, "top": 900.0})"));
  EXPECT_EQ(meta["has_mask"], true);
  EXPECT_EQ(meta["timestamps"].size(), 3u);
  EXPECT_EQ(meta["timestamps"][2]["t_norm"], 1.0);
  // Band names are the container's, as for a container of several chunks.
  EXPECT_EQ(meta["bands"][1], Json::parse(R"({"index": 1, "name": "nir", "wavelength": null})"));

  // The series equals the reader's own, band selection in the order asked.
  reader::QORVReader own("native_cpu");
  {
    Quiet q;
    own.load(path);
  }
  const auto expected = own.reconstruct_pixel_series(2, 3);
  // A band asked for twice comes back twice, so each frame holds three values: band 1, band 0,
  // band 1.
  const Json s = reg.pixel_series(a, 2, 3, std::vector<std::int64_t>{1, 0, 1});
  ASSERT_EQ(s["series"].size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s["series"][k]["t_index"], k);
    // Widening a float to double is exact, so the values can be compared for equality without a
    // tolerance.
    EXPECT_EQ(s["series"][k]["values"],
              Json::array({double(expected(k, 1)), double(expected(k, 0)), double(expected(k, 1))}));
  }
  EXPECT_EQ(s["bands"][0]["index"], 1);
  EXPECT_EQ(s["nan_mask"], Json::array({false, false, false}));
  // The mask hides pixel (0, 0) in frame 1 alone; `nan_mask` has one flag per frame, not one per
  // band.
  const Json masked = reg.pixel_series(a, 0, 0);
  EXPECT_EQ(masked["nan_mask"], Json::array({false, true, false}));
  // NaN never equals itself, so the hidden value is tested with `isnan` and not compared as JSON.
  EXPECT_TRUE(std::isnan(masked["series"][1]["values"][0].get<double>()));
  // With the mask off the key is absent; it is not a list of false flags.
  EXPECT_FALSE(reg.pixel_series(a, 0, 0, std::nullopt, /*apply_mask=*/false).contains("nan_mask"));
  // An empty selection means no bands and leaves each frame in place with no values, while an
  // absent one means all bands.
  EXPECT_EQ(reg.pixel_series(a, 0, 0, std::vector<std::int64_t>{})["series"][0]["values"], Json::array());
  // The container has two bands, so 1 is the last valid index and 2 is the first one refused.
  EXPECT_THROW(reg.pixel_series(a, 0, 0, std::vector<std::int64_t>{2}), core::IndexError);

  // The file is held open from the load; where the open led is known.
  const auto real = core::real_path(path);
  // Compared with the resolved path, as the temporary directory may itself be reached through a
  // symlink.
  EXPECT_EQ(reg.location(a), real);
  fs::create_symlink(real, dir / "link.qorv");
  std::string via_link;
  {
    Quiet q;
    via_link = reg.load((dir / "link.qorv").string(), "native_cpu");
  }
  EXPECT_EQ(reg.location(via_link), real);
  EXPECT_TRUE(reg.unload(via_link));

  // A holder of the reader outlives an unload; the id is gone at once.
  const auto held = reg.get_reader(a);
  EXPECT_TRUE(reg.unload(a));
  EXPECT_FALSE(reg.unload(a));
  EXPECT_FALSE(reg.is_loaded(a));
  EXPECT_EQ(held->reconstruct_pixel_series(2, 3)(0, 0), expected(0, 0));
  EXPECT_THROW(reg.get_metadata(a), core::KeyError);
  EXPECT_THROW(reg.pixel_series(a, 0, 0), core::KeyError);
  // Of the three loads, `via_link` and `a` are already gone, so only `b` is left to count.
  EXPECT_EQ(reg.unload_all(), 1);
  EXPECT_EQ(reg.unload_all(), 0);
}

// The registry has room for one container. The three failing loads come first, so one that kept
// the place would show in the count and make the good load below fail.
TEST(CubeRegistry, FailedOrRefusedLoadsLeaveNothing) {
  test::TempDir dir;
  test::write_tiny_container(dir / "cube.qorv");
  std::ofstream(dir / "junk.qorv") << "not a container";
  CubeRegistry reg(1);
  EXPECT_THROW(reg.load((dir / "missing.qorv").string(), "native_cpu"), core::FileNotFoundError);
  EXPECT_THROW(reg.load((dir / "junk.qorv").string(), "native_cpu"), std::exception);
  EXPECT_THROW(reg.load((dir / "cube.qorv").string(), "bogus"), core::ValueError);
  EXPECT_EQ(reg.loaded_count(), 0);
  {
    Quiet q;
    reg.load((dir / "cube.qorv").string(), "native_cpu");
  }
  // The refused load must not push out the container already held, which the unchanged count
  // confirms.
  EXPECT_THROW(reg.load((dir / "cube.qorv").string(), "native_cpu"), server::services::RegistryFullError);
  EXPECT_EQ(reg.loaded_count(), 1);
}

// Calls the record extraction directly on a reader, so that metadata can be varied without writing
// a file for each case.
TEST(CubeRegistry, MetadataRecordRules) {
  namespace ts = qorv::testing_support;
  struct Case {
    const char* what;
    Json extra;  // merged into a 5-frame 10 x 20 dataset_meta
    std::int64_t n_bands;
    // Only the keys named here are compared, so a case states just the rule it is about.
    Json expect;  // entries of the record to compare
  };
  // The transform holds x step, 0, left, 0, y step, top. With 20 columns and 10 rows, {2, 0, 100,
  // 0, -2, 500} gives right = 100 + 20 * 2 = 140 and bottom = 500 - 10 * 2 = 480. A y step of +2
  // gives bottom = 520, which is kept above top and not swapped.
  const Case cases[] = {
      {"worked example", Json{{"transform", {2, 0, 100, 0, -2, 500}}}, 3,
       Json{{"bounds", {{"left", 100.0}, {"bottom", 480.0}, {"right", 140.0}, {"top", 500.0}}},
            {"resolution", {2.0, 2.0}}, {"height", 10}, {"width", 20}, {"n_timestamps", 5}}},
      {"south-up keeps bottom above top", Json{{"transform", {2, 0, 100, 0, 2, 500}}}, 1,
       Json{{"bounds", {{"left", 100.0}, {"bottom", 520.0}, {"right", 140.0}, {"top", 500.0}}}}},
      {"null transform", Json{{"transform", nullptr}}, 1, Json{{"bounds", nullptr}, {"resolution", nullptr}}},
      {"two names for three bands", Json{{"band_names", {"a", "b"}}, {"band_wavelengths", {490.0}}}, 3,
       Json{{"bands",
             {{{"index", 0}, {"name", "a"}, {"wavelength", 490.0}},
              {{"index", 1}, {"name", "b"}, {"wavelength", nullptr}},
              {{"index", 2}, {"name", nullptr}, {"wavelength", nullptr}}}},
            {"band_names", {"a", "b"}}}},
      {"five names for one band", Json{{"band_names", {"a", "b", "c", "d", "e"}}}, 1,
       Json{{"bands", {{{"index", 0}, {"name", "a"}, {"wavelength", nullptr}}}}}},
      {"source path", Json{{"source_path", "/data/x.qorv"}}, 1, Json{{"file_path", "/data/x.qorv"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json meta = ts::simple_dataset_meta(5, 10, 20, c.n_bands);
    // One label for each of the 5 frames, which is the number of timestamp records expected below.
    meta["timestamps"] = Json::array({"t0", "t1", "t2", "t3", "t4"});
    // Merged last, so a case's entry replaces a default of the same name.
    for (const auto& [k, v] : c.extra.items()) meta[k] = v;
    FakeLoaded l(meta, c.n_bands);
    const Json rec = CubeRegistry::_extract_metadata(l.r);
    // The band count, not the number of names, sets the length of `bands`: two names for three
    // bands leave the third name null, and five names for one band give a single entry.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(rec[k], v) << k;
    EXPECT_EQ(rec["timestamps"].size(), 5u);
  }
  // Timestamps without normalised times give no timestamp records.
  Json meta = ts::simple_dataset_meta(5, 10, 20, 1);
  meta.erase("t_norms");
  meta["timestamps"] = Json::array({"a", "b", "c", "d", "e"});
  FakeLoaded l(meta, 1);
  // Without this check the test could pass for another reason, should loading have filled the
  // normalised times in again.
  ASSERT_FALSE(l.r.dataset_meta()->contains("t_norms"));
  EXPECT_EQ(CubeRegistry::_extract_metadata(l.r)["timestamps"], Json::array());
}

// Two chunks of 5 columns lie side by side, and the registry must answer for them as one cube of
// 10 columns.
TEST(CubeRegistry, SeveralChunksAreServedWhole) {
  test::TempDir dir;
  const auto path = dir / "two.qorv";
  test::write_two_chunk_container(path, /*with_mask=*/true);
  CubeRegistry reg;
  std::string id;
  {
    Quiet q;
    id = reg.load(path.string(), "native_cpu");
  }
  const Json& meta = *reg.get_metadata(id);
  EXPECT_EQ(meta["width"], 10);
  EXPECT_EQ(meta["height"], 4);
  // Only the right edge moves from the one-chunk case: 600 + 10 * 30 = 900.
  EXPECT_EQ(meta["bounds"], Json::parse(R"({"left": 600.0, "bottom": 780.0, "right": 900.0, "top": 900.0})"));
  EXPECT_EQ(meta["band_names"], Json::array({"red", "nir"}));
  EXPECT_EQ(meta["bands"][1], Json::parse(R"({"index": 1, "name": "nir", "wavelength": 842.0})"));
  EXPECT_EQ(meta["timestamps"].size(), 3u);
  EXPECT_EQ(meta["global_end_date"], "2025-01-01T00:00:00");
  // No single reader covers a cube of several chunks, so callers must expect null here even though
  // the id is loaded.
  EXPECT_EQ(reg.get_reader(id), nullptr);

  // A pixel of the second chunk equals the dataset's own blended series.
  dataset::QORVDataset ds(path.string(), "native_cpu");
  core::NdArray<float> expected;
  {
    Quiet q;
    // Column 7 lies past the first chunk's 5 columns, so it is column 2 of the second chunk.
    expected = ds.series({.rowcol = std::vector<double>{1, 7}});
  }
  const Json s = reg.pixel_series(id, 1, 7, std::vector<std::int64_t>{1});
  ASSERT_EQ(s["series"].size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s["series"][k]["values"], Json::array({double(expected(k, 1))}));
  EXPECT_EQ(s["nan_mask"], Json::array({false, false, false}));

  // Pixel (0, 5) is the second chunk's (0, 0), which its mask hides in
  // frame 1. Unmasked, the series holds what that chunk decodes there:
  // the dataset's values read without the mask, and a one-chunk container
  // of the same chunk gives the same numbers.
  const Json masked = reg.pixel_series(id, 0, 5);
  EXPECT_EQ(masked["nan_mask"], Json::array({false, true, false}));
  EXPECT_TRUE(std::isnan(masked["series"][1]["values"][0].get<double>()));
  const Json unmasked = reg.pixel_series(id, 0, 5, std::nullopt, /*apply_mask=*/false);
  EXPECT_FALSE(unmasked.contains("nan_mask"));
  core::NdArray<float> plain;
  {
    Quiet q;
    plain = ds.series({.rowcol = std::vector<double>{0, 5}, .apply_mask = false});
  }
  test::write_tiny_container(dir / "one.qorv", /*with_mask=*/true);
  reader::QORVReader one("native_cpu");
  {
    Quiet q;
    one.load(dir / "one.qorv");
  }
  // The same chunk read alone, at its own (0, 0), as a second source for the values that does not
  // pass through the dataset.
  const auto chunk = one.reconstruct_pixel_series(0, 0, {.apply_mask = false});
  ASSERT_EQ(unmasked["series"].size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const Json expected_values = Json::array({double(plain(k, 0)), double(plain(k, 1))});
    EXPECT_EQ(unmasked["series"][k]["values"], expected_values) << k;
    EXPECT_EQ(expected_values, Json::array({double(chunk(k, 0)), double(chunk(k, 1))})) << k;
  }
  // The hidden value is an ordinary number underneath, so the NaN seen earlier came from the mask
  // and not from decoding.
  EXPECT_TRUE(std::isfinite(plain(1, 0)));
  EXPECT_TRUE(reg.unload(id));
}

TEST(CubeRegistry, OneChunkOrTwoOfTheSameSeriesGiveOneRecord) {
  // This switch is global to the process, so it is turned back on once both files are encoded.
  core::ProgressBar::set_global_enabled(false);
  test::TempDir dir;
  test::encode_landsat_crop(dir / "one.qorv", -1);
  test::encode_landsat_crop(dir / "two.qorv", 2);
  core::ProgressBar::set_global_enabled(true);
  // Makes sure the second file really has two chunks; otherwise the comparison below would prove
  // nothing about joining them.
  ASSERT_EQ(dataset::QORVDataset((dir / "two.qorv").string(), "native_cpu").manifest().chunks.size(), 2u);
  CubeRegistry reg;
  Json one, two;
  {
    Quiet q;
    one = *reg.get_metadata(reg.load((dir / "one.qorv").string(), "native_cpu"));
    two = *reg.get_metadata(reg.load((dir / "two.qorv").string(), "native_cpu"));
  }
  // Whole records are compared, and the two files have different names, so no field may depend on
  // the chunking or on the path loaded.
  EXPECT_EQ(one, two);
  EXPECT_EQ(two["has_residuals"], true);
  EXPECT_EQ(one["band_names"].size(), 3u);
  EXPECT_EQ(one["global_start_date"], "2008-04-27T00:00:00Z");
  EXPECT_GT(one["timestamps"][0]["t_norm"].get<double>(), 0.0);
}

// A loaded container serves the file that was there when it was loaded,
// whatever is done to the file or its name afterwards: every pixel series
// is the loaded file's, or the error that says the file changed, never the
// other file's values; the record (its timestamps) stays the loaded one's.
TEST(CubeRegistry, ALoadedContainerServesTheFileItLoaded) {
  struct Case {
    int chunks;
    // Not just a label: the test picks its action from the words "renamed" at the start and "put
    // back" at the end, so rewording a case can change what it does.
    const char* change;
    bool some_changed;  // whether a series may find the file changed
  };
  const Case cases[] = {
      {2, "rewritten in place", true},
      {2, "rewritten in place, its time put back", true},
      {2, "renamed, another put at the name", false},
      {1, "rewritten in place", false},  // the reader holds its one chunk
      {1, "rewritten in place, its time put back", false},
      {1, "renamed, another put at the name", false},
  };
  // Both kinds are written without a mask, so no NaN gets into the series and whole JSON answers
  // can be compared for equality.
  const auto write = [](int chunks, const fs::path& p, bool negated) {
    if (chunks == 1) {
      test::write_tiny_container(p, false, negated);
    } else {
      test::write_two_chunk_container(p, false, negated);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunks) + " chunk(s), " + c.change);
    test::TempDir dir;
    const fs::path loaded = dir / "loaded.qorv";
    write(c.chunks, loaded, false);
    write(c.chunks, dir / "other.qorv", true);
    // Copied before the change, so it keeps supplying the right answers after `loaded.qorv` has
    // been altered.
    fs::copy_file(loaded, dir / "reference.qorv");
    const std::string other_bytes = test::read_text(dir / "other.qorv");
    CubeRegistry reg;
    std::string id, reference, other;
    {
      Quiet q;
      id = reg.load(loaded.string(), "native_cpu");
      reference = reg.load((dir / "reference.qorv").string(), "native_cpu");
      other = reg.load((dir / "other.qorv").string(), "native_cpu");
    }
    // A copy, not a reference, so the final check compares with the record as it was before the
    // change.
    const Json record = *reg.get_metadata(id);
    const std::int64_t width = record["width"];
    reg.pixel_series(id, 0, 1);  // read before the change: its chunk is kept

    const std::string change = c.change;
    // Must be read before the file is touched, as one case puts this time back.
    const auto loaded_time = fs::last_write_time(loaded);
    if (change.starts_with("renamed")) {
      // A rename leaves the open file itself intact under its new name, and the copy made next is
      // a different file at the old name.
      fs::rename(loaded, dir / "moved.qorv");
      fs::copy_file(dir / "other.qorv", loaded);
    } else {
      const auto inode = [&] {
        struct stat st {};
        ::stat(loaded.c_str(), &st);
        return st.st_ino;
      };
      // The inode shows that the rewrite hits the very file the registry opened; a new file at the
      // name would repeat the renamed case.
      const auto before = inode();
      // The temporary stream is closed at the end of this statement, so the bytes are written
      // before the time is set below.
      std::ofstream(loaded, std::ios::binary | std::ios::trunc) << other_bytes;
      ASSERT_EQ(inode(), before);
      // Two seconds ahead makes the new time differ even where file times are coarse. Put back,
      // the modification time alone no longer tells of the change.
      fs::last_write_time(loaded, change.ends_with("put back") ? loaded_time : loaded_time + std::chrono::seconds(2));
    }

    // Series of several threads at once, so that handles opened after the
    // change serve too.
    std::atomic<int> changed = 0, differ = 0;
    const auto serve_every_pixel = [&] {
      for (std::int64_t row = 0; row < 4; ++row) {
        for (std::int64_t col = 0; col < width; ++col) {
          // Kept outside the `try`, because only the file under test may report a change; the same
          // error from the reference or the other file would end the run.
          const Json expected = reg.pixel_series(reference, row, col);
          differ += expected != reg.pixel_series(other, row, col);
          try {
            EXPECT_EQ(reg.pixel_series(id, row, col), expected) << "pixel " << row << ", " << col;
          } catch (const core::FileChangedError& e) {
            EXPECT_NE(std::string(e.what()).find("loaded.qorv: the file changed after it was opened"),
                      std::string::npos)
                << e.what();
            ++changed;
          }
        }
      }
    };
    {
      std::vector<std::thread> threads;
      // Each thread reads every pixel, so the same pixels are asked for concurrently; with two
      // chunks that is 4 * 4 * 10 = 160 series of the loaded file.
      for (int t = 0; t < 4; ++t) threads.emplace_back(serve_every_pixel);
      // The threads use locals of this loop by reference, so they must be joined before the
      // counters are read and the locals go.
      for (auto& t : threads) t.join();
    }
    EXPECT_GT(differ, 0);  // the other file's values would show
    // Checked both ways: where a change may be noticed at least one series must report it, and
    // elsewhere none may.
    EXPECT_EQ(changed > 0, c.some_changed) << changed.load();
    EXPECT_EQ(*reg.get_metadata(id), record);
  }
}
