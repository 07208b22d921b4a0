// A value no decode keeps finite stops its chunk with a line that places
// the value (frame, date, row and column in the input); in a run of
// several chunks the line also names the chunk that stopped the run (its
// frames with their dates, rows and columns) and says what the run keeps:
// the chunks trained before it, staged for a run again with the same
// settings, or nothing. A run of one chunk says "nothing is trained".
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/tiled/staging.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;

constexpr int kFrameSide = 16;

// Three 16 x 16 float32 frames of smooth values; frame 1 holds 3e38 at
// (`row`, `col`), which no decode of the chunk holding it keeps finite.
fs::path far_value_folder(const fs::path& folder, int row, int col) {
  for (int f = 0; f < 3; ++f) {
    std::vector<double> v(kFrameSide * kFrameSide);
    for (int p = 0; p < kFrameSide * kFrameSide; ++p) v[static_cast<std::size_t>(p)] = 0.5 + 0.25 * std::sin(0.3 * p + f);
    if (f == 1) v[static_cast<std::size_t>(row * kFrameSide + col)] = 3e38;
    test::write_tiff((folder / fmt::format("f_D2020010{}T103000_.tif", f + 1)).string(),
                     {.width = kFrameSide, .height = kFrameSide, .type = GDT_Float32, .values = v});
  }
  return folder;
}

EncodeTiledOptions tiled_quickly(std::int64_t xy_tile_size, bool skip_existing) {
  EncodeTiledOptions o;
  o.bake_preview = false;
  o.xy_tile_size = xy_tile_size;
  o.skip_existing = skip_existing;
  o.params_override = core::loads(R"({"decoder_hidden": 8, "n_hidden_layers": 1, "xy_hash_size": 8,
    "t_hash_size": 8, "epochs": 1, "train_mode": "native_cpu", "batch_size": 64, "early_stop": false})");
  return o;
}

std::size_t blobs_staged_for(const fs::path& out) {
  const fs::path staging = Staging::dir_for(out);
  if (!fs::exists(staging)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(staging)) n += e.path().extension() == ".qorvc";
  return n;
}

class StoppedRuns : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
};

TEST_F(StoppedRuns, TheLineNamesTheChunkThatStoppedTheRunAndWhatIsKept) {
  const std::string frames = "frames 0 to 2, dated 2020-01-01T10:30:00 to 2020-01-03T10:30:00";
  const auto placed = [](int row, int col) {
    return fmt::format("; the value 3e+38 of band 0 lies in frame 1 (2020-01-02T10:30:00), row {}, column {}", row, col);
  };
  struct Case {
    const char* what;
    int row, col;  // of the far value
    std::int64_t xy_tile_size;
    bool skip_existing;
    std::string stopped;  // how the line ends after the value's place; empty: as a run of one chunk says it
    std::size_t staged;
    std::int64_t overlap = 0;
  };
  const std::vector<Case> cases{
      {"the last of four chunks", 12, 12, 8, true,
       "; the run stopped at chunk 4 of 4 [0, 1, 1] (" + frames +
           ", rows 8 to 15, columns 8 to 15): it keeps the 3 trained chunks in the output's staging folder, which a "
           "run again with the same settings takes up",
       3},
      {"the second of four chunks", 3, 12, 8, true,
       "; the run stopped at chunk 2 of 4 [0, 0, 1] (" + frames +
           ", rows 0 to 7, columns 8 to 15): it keeps the 1 trained chunk in the output's staging folder, which a run "
           "again with the same settings takes up",
       1},
      {"the last chunk, nothing reused", 12, 12, 8, false,
       "; the run stopped at chunk 4 of 4 [0, 1, 1] (" + frames +
           ", rows 8 to 15, columns 8 to 15): it keeps the 3 trained chunks in the output's staging folder",
       3},
      {"the first of four chunks", 0, 0, 8, true,
       "; the run stopped at chunk 1 of 4 [0, 0, 0] (" + frames + ", rows 0 to 7, columns 0 to 7): nothing is trained",
       0},
      // The value lies in the first chunk's halo: placed where the input holds it.
      {"a halo of the first of four chunks", 8, 8, 8, true,
       "; the run stopped at chunk 1 of 4 [0, 0, 0] (" + frames + ", rows 0 to 7, columns 0 to 7): nothing is trained",
       0, 2},
      {"the one chunk", 12, 12, -1, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path in = far_value_folder(dir / "in", c.row, c.col), out = dir / "out.qorv";
    EncodeTiledOptions o = tiled_quickly(c.xy_tile_size, c.skip_existing);
    o.overlap = c.overlap;
    std::string said;
    test::captured_stdout([&] { said = test::error_of<core::ValueError>([&] { encode_tiled(in, out, o); }); });
    EXPECT_NE(said.find("band 0's range ["), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(blobs_staged_for(out), c.staged);
    if (c.stopped.empty()) {
      EXPECT_NE(said.find("; nothing is trained: declare such values"), std::string::npos) << said;
      EXPECT_EQ(said.substr(said.find("leaves them out")), "leaves them out" + placed(c.row, c.col)) << said;
      continue;
    }
    EXPECT_NE(said.find("; the chunk is not trained: declare such values"), std::string::npos) << said;
    const std::string ends =
        placed(c.row, c.col) + c.stopped;
    ASSERT_GE(said.size(), ends.size()) << said;
    EXPECT_EQ(said.substr(said.size() - ends.size()), ends) << said;
    if (c.staged == 0) EXPECT_FALSE(fs::exists(Staging::dir_for(out)));
  }
}

// What the line says is kept is taken up: the same run again reuses the
// staged chunks and stops at the same chunk, keeping them.
TEST_F(StoppedRuns, AStoppedRunAgainTakesUpTheChunksItKept) {
  test::TempDir dir;
  const fs::path in = far_value_folder(dir / "in", 12, 12), out = dir / "out.qorv";
  const EncodeTiledOptions o = tiled_quickly(8, true);
  test::captured_stdout([&] { test::error_of<core::ValueError>([&] { encode_tiled(in, out, o); }); });
  ASSERT_EQ(blobs_staged_for(out), 3u);
  std::string said;
  const std::string log =
      test::captured_stdout([&] { said = test::error_of<core::ValueError>([&] { encode_tiled(in, out, o); }); });
  for (const char* chunk : {"chunk 1 of 4 [0, 0, 0] skip existing", "chunk 2 of 4 [0, 0, 1] skip existing",
                            "chunk 3 of 4 [0, 1, 0] skip existing"}) {
    EXPECT_NE(log.find(chunk), std::string::npos) << chunk << "\n" << log;
  }
  EXPECT_NE(said.find("the run stopped at chunk 4 of 4 [0, 1, 1]"), std::string::npos) << said;
  EXPECT_NE(said.find("it keeps the 3 trained chunks in the output's staging folder"), std::string::npos) << said;
  EXPECT_EQ(blobs_staged_for(out), 3u);
}

}  // namespace
}  // namespace qorv::tiled
