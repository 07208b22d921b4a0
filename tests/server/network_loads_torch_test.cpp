// A server load of a container the LibTorch network decodes answers 200
// only when every chunk reads by the rule `qorv info` reads it by: a
// coordinate normalisation whose parameters the chunk does not store is
// refused at load, not by every pixel series afterwards.
#include <filesystem>

#include <gtest/gtest.h>

#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A mode-1 container of the GPU compressor (its local box stored, no planar
// parameters), trained on the CPU: its rectified copy is what is served.
fs::path train_mode1(const fs::path& path) {
  test::QuietBars quiet;
  auto c = test::cpu_compressor("float32");
  c->global_start_date = core::from_isoformat("1999-01-01");
  c->global_end_date = core::from_isoformat("2000-01-01");
  test::captured_stdout([&] {
    c->load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0});
    c->prepare_training_data_optimized({.norm_mode = 1, .block_size = {1, 1}});
    c->build_qorv_model(test::tiny_model());
    c->fit_tcnn({.epochs = 1, .batch_size = 256, .lr = 0.02});
    c->save_qorv(path.string(), {.save_residuals = true, .residual_threshold = 0.5});
  });
  return path.parent_path() / (path.stem().string() + "-rectified.qorv");
}

}  // namespace

TEST(NetworkLoads, AnswerOnlyWhenEveryChunkReads) {
  encoder::gpugrid::register_torch_field_network();
  test::TempDir dir;
  fs::create_directories(dir / "data");
  const fs::path trained = train_mode1(dir / "tas.qorv");
  ASSERT_TRUE(fs::exists(trained));

  server::ServerSettings settings;
  settings.data_roots = {dir / "data"};
  settings.development = true;
  settings.validate();
  server::services::CubeRegistry registry;
  server::api::v1::Router router(settings, registry, {.log_error = [](const std::string&) {}});

  struct Case {
    std::string name;
    std::optional<Json> norm_mode;  // absent: the key is removed
    bool reads;
  };
  const Case cases[] = {
      {"trained", Json(1), true},    {"two", Json(2), false}, {"two-and-a-half", Json(2.5), false},
      {"null", Json(nullptr), false}, {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name + ".qorv";
    const fs::path file = dir / "data" / name;
    testing_support::copy_container_json_edited(trained, file, [&](Json& j) {
      if (c.norm_mode) j["norm_mode"] = *c.norm_mode;
      else j.erase("norm_mode");
    });
    std::vector<std::pair<std::string, std::string>> unreadable;
    test::captured_stdout(
        [&] { unreadable = dataset::QORVDataset(file.string(), "tcnn_cuda").unreadable_chunks(); });
    server::api::v1::Response r;
    test::captured_stdout([&] {
      r = router.handle({"POST", "/api/v1/load", {}, {}, Json{{"file_path", name}}.dump(), "127.0.0.1"});
    });
    if (c.reads) {
      EXPECT_TRUE(unreadable.empty()) << unreadable.front().second;
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(registry.unload_all(), 1);
      continue;
    }
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable.front().second, "RuntimeError: local_planar_params are required for norm_mode=2");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json::parse(r.body)["detail"],
              "Failed to load file: " + unreadable.front().first + ": local_planar_params are required for norm_mode=2");
    EXPECT_EQ(registry.loaded_count(), 0);
  }
  reader::register_field_network(nullptr);
}
