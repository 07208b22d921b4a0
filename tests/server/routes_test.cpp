#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/network_plugin.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/version.hpp"
#include "server/server_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::server::api::v1;
using core::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoutesKey = "s3cret-key";

std::string lower_text(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

struct QuietRoutes {
  QuietRoutes() { testing::internal::CaptureStdout(); }
  ~QuietRoutes() { testing::internal::GetCapturedStdout(); }
};

// A router over a data folder holding "cube.qorv" (masked), "junk.qorv" and
// "notes.txt", with one key configured.
struct Api {
  explicit Api(std::int64_t limit = 1000, std::int64_t auth_failure_limit = 1000, bool with_keys = true) {
    fs::create_directories(dir / "data");
    test::write_tiny_container(dir / "data" / "cube.qorv", /*with_mask=*/true);
    test::write_two_chunk_container(dir / "data" / "two.qorv", /*with_mask=*/true);
    std::ofstream(dir / "data" / "junk.qorv") << "not a container";
    settings.data_roots = {dir / "data"};
    if (with_keys) settings.api_keys = {kRoutesKey, "other-key"};
    settings.development = !with_keys;
    settings.rate_limit.limit = limit;
    settings.rate_limit.auth_failure_limit = auth_failure_limit;
    settings.trusted_proxies = {"10.0.0.1"};
    settings.max_loaded = 3;
    settings.validate();
    registry = std::make_unique<server::services::CubeRegistry>(settings.max_loaded);
    router = std::make_unique<Router>(settings, *registry,
                                      RouterOptions{.log_error = [this](const std::string& s) { log += s + "\n"; },
                                                    .clock = [this] { return now; }});
  }

  Response call(const std::string& method, const std::string& path, FieldList query = {},
                std::optional<std::string> key = kRoutesKey, std::string body = "", std::string peer = "127.0.0.1") {
    Request r{method, path, std::move(query), {}, std::move(body), std::move(peer)};
    if (key) r.headers.emplace_back("x-api-key", *key);
    QuietRoutes q;
    return router->handle(r);
  }
  Json json(const Response& r) const { return Json::parse(r.body); }
  std::string detail(const Response& r) const { return json(r)["detail"].get<std::string>(); }

  std::string load(const std::string& path = "cube.qorv") {
    const auto r = call("POST", "/api/v1/load", {}, kRoutesKey, Json{{"file_path", path}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["file_id"].get<std::string>();
  }

  test::TempDir dir;
  server::ServerSettings settings;
  std::unique_ptr<server::services::CubeRegistry> registry;
  std::unique_ptr<Router> router;
  std::string log;
  double now = 0;
};

}  // namespace

TEST(Routes, HealthAndKeyGuard) {
  Api api;
  auto r = api.call("GET", "/api/v1/health", {}, std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(api.json(r), (Json{{"status", "ok"}, {"version", server::version_text()}, {"loaded_files", 0}}));

  struct Case {
    std::optional<std::string> key;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {std::nullopt, 401, "Missing API key. Provide X-API-Key header."},
      {"S3CRET-KEY", 403, "Invalid API key."},
      {"s3cret-key ", 403, "Invalid API key."},
      {"s3cret-ke", 403, "Invalid API key."},
      {"", 403, "Invalid API key."},
      {"null", 403, "Invalid API key."},
      {kRoutesKey, 404, "No loaded file found with ID: nope. Load the file first using POST /api/v1/load."},
      {"other-key", 404, "No loaded file found with ID: nope. Load the file first using POST /api/v1/load."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<none>"));
    // The key is judged before the id: DELETE of an unknown id is a 401.
    for (const char* m : {"DELETE", "GET"}) {
      r = api.call(m, std::string("/api/v1/nope") + (m[0] == 'G' ? "/bands" : ""), {}, c.key);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(api.detail(r), c.detail);
      EXPECT_TRUE(r.headers.empty());
    }
  }
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abcd", "abc"));
  EXPECT_FALSE(constant_time_equal("", "abc"));
  EXPECT_FALSE(api.log.find(kRoutesKey) != std::string::npos);
}

TEST(Routes, LoadAnswers) {
  Api api;
  const auto post = [&](const std::string& body) { return api.call("POST", "/api/v1/load", {}, kRoutesKey, body); };
  auto r = post(R"({"file_path": "cube.qorv"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = api.json(r);
  EXPECT_EQ(j["width"], 5);
  EXPECT_EQ(j["height"], 4);
  EXPECT_EQ(j["n_bands"], 2);
  EXPECT_EQ(j["n_timestamps"], 3);
  EXPECT_EQ(j["crs"], "EPSG:32633");
  EXPECT_EQ(j["bounds"], Json::parse(R"({"left": 600.0, "bottom": 780.0, "right": 750.0, "top": 900.0})"));
  EXPECT_EQ(j["resolution"], Json::array({30.0, 30.0}));
  EXPECT_EQ(j["has_mask"], true);
  EXPECT_EQ(j["timestamps"][1]["datetime"], "2024-07-01T00:00:00");
  EXPECT_NEAR(j["timestamps"][1]["t_norm"].get<double>(), 182.0 / 366.0, 1e-12);
  EXPECT_NE(post(R"({"file_path": "cube.qorv"})").body, r.body);  // a second id
  EXPECT_EQ(api.json(api.call("GET", "/api/v1/health"))["loaded_files"], 2);

  const std::string outside = (api.dir / "cube.qorv").string();
  test::write_tiny_container(api.dir / "cube.qorv");
  // Files the load refuses for what they hold or how they are stored.
  const fs::path data = api.dir / "data";
  testing_support::copy_container_edited(data / "cube.qorv", data / "crs.qorv", [](format::ChunkMeta&) {},
                                         [](format::Meta& m) { m.crs = Json(11); });
  const std::string whole = test::read_text(data / "cube.qorv");
  std::ofstream(data / "cut.qorv", std::ios::binary) << whole.substr(0, whole.size() / 2);
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {Json{{"file_path", outside}}.dump(), 403, "Access denied: the path lies outside the server's data folders."},
      {Json{{"file_path", "../cube.qorv"}}.dump(), 403,
       "Access denied: the path lies outside the server's data folders."},
      {R"({"file_path": "gone.qorv"})", 404, "File not found: gone.qorv"},
      {R"({"file_path": "junk.qorv"})", 500, "Failed to load file: File is not a zip file"},
      {R"({"file_path": "cut.qorv"})", 500, "Failed to load file: File is not a zip file"},
      {R"({"file_path": "crs.qorv"})", 500,
       "Failed to load file: meta.json crs 11 is not a coordinate reference system GDAL reads"},
      {R"({"file_path": "notes.txt"})", 400, "Invalid file path: only .qorv containers can be loaded."},
      {R"({"file_path": "cube.qorv", "mode": "fast"})", 422,
       "Invalid mode 'fast'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda"},
      {R"({"file_path": 7})", 422, "Field 'file_path' must be a string."},
      {R"({"file_path": "cube.qorv\u0000.x"})", 422,
       "Field 'file_path' must be a path without a NUL character, got 'cube.qorv\\x00.x'"},
      {R"({"mode": "native_cpu"})", 422, "Field 'file_path' is required."},
      {R"([1])", 422, "The request body must be a JSON object."},
      {R"({"file_path": )", 400, "Request body is not valid JSON."},
      {std::string(70 * 1024, ' '), 413, "Request body too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(api.detail(r), c.detail);
  }
  // The log names the file where the server keeps it.
  EXPECT_NE(api.log.find((data / "junk.qorv").string() + " refused: BadZipFile: File is not a zip file"),
            std::string::npos)
      << api.log;

  // A link in the data folder to a place outside is refused while nothing
  // is there, and still after a container has been put there.
  fs::create_symlink(api.dir / "outside" / "later.qorv", api.dir / "data" / "later.qorv");
  const std::string denied = "Access denied: the path lies outside the server's data folders.";
  r = post(R"({"file_path": "later.qorv"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(api.detail(r), denied);
  test::write_tiny_container(api.dir / "outside" / "later.qorv");
  r = post(R"({"file_path": "later.qorv"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(api.detail(r), denied);

  // Bytes outside printable ASCII in what the log tells come out escaped.
  std::ofstream(api.dir / "data" / "j\xc3\xbcnk.qorv") << "not a container";
  EXPECT_EQ(post("{\"file_path\": \"j\xc3\xbcnk.qorv\"}").status, 500);
  EXPECT_NE(api.log.find("j\\xc3\\xbcnk.qorv"), std::string::npos) << api.log;
  EXPECT_TRUE(std::all_of(api.log.begin(), api.log.end(), [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7f); }));
  EXPECT_EQ(api.json(api.call("GET", "/api/v1/health"))["loaded_files"], 2);
  post(R"({"file_path": "cube.qorv"})");
  r = post(R"({"file_path": "cube.qorv"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(api.detail(r), "Too many loaded files (at most 3). Unload a file first.");
}

TEST(Routes, AModeThisServerCannotOpenNamesNoPath) {
  // The plugin file is looked for once per process; it stays missing for
  // every later test here, as it would without a plugin at all.
  Api api;
  const fs::path plugin = api.dir / "plugins" / "absent_network_plugin.so";
  core::ScopedEnv missing("PYQORV_TORCH_PLUGIN", plugin.string());
  core::use_network_plugin("absent_network_plugin.so");
  const Response r = api.call("POST", "/api/v1/load", {}, kRoutesKey, R"({"file_path": "cube.qorv", "mode": "tcnn_cuda"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(api.detail(r), "mode 'tcnn_cuda' is not available on this server");
  EXPECT_EQ(r.body.find("absent_network_plugin"), std::string::npos) << r.body;
  // The operator learns where the plugin was looked for.
  EXPECT_NE(api.log.find(plugin.string()), std::string::npos) << api.log;
  EXPECT_EQ(api.json(api.call("GET", "/api/v1/health"))["loaded_files"], 0);
}

// A container the server cannot serve is refused by its load, whether the
// single-chunk reader or the dataset would serve it: every chunk's records
// and the mode choice for its model are judged before anything is entered,
// and the answer says why, naming the chunk but no path of the server.
TEST(Routes, LoadRefusesAChunkTheServerCannotServe) {
  Api api;
  const fs::path plugin = api.dir / "plugins" / "absent_network_plugin.so";
  core::ScopedEnv missing("PYQORV_TORCH_PLUGIN", plugin.string());
  core::use_network_plugin("absent_network_plugin.so");
  const std::string network_only =
      "Native V1 cannot interpret norm_mode=2; this native-only build supports norm_mode=3 hash3d models only. "
      "mode 'tcnn_cuda' is not available on this server.";
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;  // of a chunk's metadata as stored
    bool second_chunk_only;           // the first chunk reads: only a check of every chunk finds it
    std::optional<std::string> mode;
    int status;
    std::string reason;  // what follows the chunk's name in the detail; the whole detail for a 422
  };
  const Case cases[] = {
      {"range", [](Json& j) { j["train_data_range"] = Json::parse("[[1.0, 0.0]]"); }, false, std::nullopt, 500,
       "chunk metadata train_data_range[0] runs backwards: [1.0, 0.0]"},
      {"deform", [](Json& j) { j["model_config"]["enable_deformation"] = true; }, false, "native_cpu", 500,
       "chunk metadata model_config.enable_deformation is true, but a chunk stores no deformation weights (only the "
       "spatial and temporal grids and the decoder), so the field trained with them cannot be rebuilt from it"},
      {"normx", [](Json& j) { j["norm_mode"] = "x"; }, false, std::nullopt, 500,
       "invalid literal for int() with base 10: 'x'"},
      {"normx-late", [](Json& j) { j["norm_mode"] = "x"; }, true, std::nullopt, 500,
       "invalid literal for int() with base 10: 'x'"},
      {"net", [](Json& j) { j["norm_mode"] = 2; }, false, std::nullopt, 500, network_only},
      {"net-late", [](Json& j) { j["norm_mode"] = 2; }, true, std::nullopt, 500, network_only},
      {"net-cpu", [](Json& j) { j["norm_mode"] = 2; }, false, "native_cpu", 500, network_only},
      // A mode this server cannot serve keeps its own answer.
      {"net-tcnn", [](Json& j) { j["norm_mode"] = 2; }, false, "tcnn_cuda", 422,
       "mode 'tcnn_cuda' is not available on this server"},
  };
  for (const auto& c : cases) {
    for (const std::string source : {"cube.qorv", "two.qorv"}) {
      if (c.second_chunk_only && source == "cube.qorv") continue;
      const std::string name = c.name + "-" + source;
      SCOPED_TRACE(name);
      int chunk = 0;
      testing_support::copy_container_json_edited(api.dir / "data" / source, api.dir / "data" / name, [&](Json& j) {
        if (!c.second_chunk_only || chunk++ == 1) c.edit(j);
      });
      Json body{{"file_path", name}};
      if (c.mode) body["mode"] = *c.mode;
      const Response r = api.call("POST", "/api/v1/load", {}, kRoutesKey, body.dump());
      EXPECT_EQ(r.status, c.status);
      const std::string refused = c.second_chunk_only ? "chunks/t0000_y0000_x0001.qorvc" : "chunks/t0000_y0000_x0000.qorvc";
      EXPECT_EQ(api.detail(r), c.status == 422 ? c.reason : "Failed to load file: " + refused + ": " + c.reason);
      EXPECT_EQ(r.body.find(api.dir.str()), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("absent_network_plugin"), std::string::npos) << r.body;
      EXPECT_EQ(api.registry->loaded_count(), 0);
    }
  }
  // The operator learns where the plugin was looked for.
  EXPECT_NE(api.log.find("absent_network_plugin"), std::string::npos) << api.log;
  // The containers these were made from load.
  EXPECT_EQ(api.call("POST", "/api/v1/load", {}, kRoutesKey, R"({"file_path": "two.qorv"})").status, 200);
  EXPECT_EQ(api.registry->loaded_count(), 1);
}

// A load answers 200 only for a container of which every chunk reads by the
// rule `qorv info` reads it by (the reader loads, every frame's mask and
// corrections decode), and otherwise refuses with the first such chunk's
// reason, leaving nothing loaded. The containers are a real two-chunk
// encoding, damaged in one chunk's records or bytes.
TEST(Routes, LoadAnswers200OnlyWhenEveryChunkReads) {
  Api api;
  const fs::path real = api.dir / "real.qorv";
  core::ProgressBar::set_global_enabled(false);
  test::encode_landsat_crop(real, 2);
  core::ProgressBar::set_global_enabled(true);
  const std::string chunk0 = "chunks/t0000_y0000_x0000.qorvc", chunk1 = "chunks/t0001_y0000_x0000.qorvc";
  using Sections = format::ChunkSections;
  using Edit = std::function<void(Json&, Sections&)>;
  const Edit flip_corrections = [](Json&, Sections& s) {
    ASSERT_GT(s.residual_bytes.size(), 16u);
    s.residual_bytes[s.residual_bytes.size() / 2] ^= 0xFF;
  };
  struct Case {
    std::string name;
    std::map<std::size_t, Edit> edits;  // by chunk
    std::string chunk;                  // the chunk refused; empty: the load answers 200
    std::string reason;                 // a part of what follows the chunk's name in the detail
    std::size_t listed = 1;             // chunks `qorv info` lists
  };
  const std::vector<Case> cases{
      {"clean", {}, "", ""},
      {"corrections", {{1, flip_corrections}}, chunk1, "xz: corrupt data (code 9)"},
      {"hidden-layers", {{0, [](Json& d, Sections&) { d["model_config"]["n_hidden_layers"] = 0; }}}, chunk0,
       "give the decoder 256 values, but quantization_info decoder_size stores 512"},
      {"bands", {{0, [](Json& d, Sections&) { d["model_config"]["n_bands"] = 8; }}}, chunk0,
       "does not match the container's 3 bands"},
      {"hash", {{0, [](Json& d, Sections&) { d["model_config"]["xy_hash_size"] = 1; }}}, chunk0,
       "give the spatial grid 8 values, but quantization_info sizes[0] stores 112"},
      {"sizes", {{1, [](Json& d, Sections&) {
          Json& sizes = d["quantization_info"]["sizes"];
          sizes[0] = sizes[0].get<std::int64_t>() + 1;
        }}}, chunk1, "give the spatial grid 112 values, but quantization_info sizes[0] stores 113"},
      {"outlier-count", {{1, [](Json& d, Sections&) { d["residual_info"].erase("outlier_count"); }}}, chunk1,
       "residual_info.outlier_count is 0, but the residual section's frames hold "},
      {"outlier-codec", {{1, [](Json& d, Sections&) { d["residual_info"]["outlier_vals_codec"] = ""; }}}, chunk1,
       "zstd: zstd frame is damaged or not a zstd frame"},
      // The first chunk that does not read is named, whichever check finds
      // the later one.
      {"first", {{0, flip_corrections}, {1, [](Json& d, Sections&) { d["norm_mode"] = "x"; }}}, chunk0,
       "xz: corrupt data (code 9)", 2},
      {"both", {{0, flip_corrections}, {1, flip_corrections}}, chunk0, "xz: corrupt data (code 9)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name + ".qorv";
    const fs::path file = api.dir / "data" / name;
    testing_support::copy_container_sections_edited(real, file, [&](std::size_t chunk, Json& d, Sections& s) {
      if (const auto it = c.edits.find(chunk); it != c.edits.end()) it->second(d, s);
    });
    // What `qorv info` lists: the same chunk, or none.
    std::vector<std::pair<std::string, std::string>> unreadable;
    {
      QuietRoutes q;
      unreadable = dataset::QORVDataset(file.string(), "native_cpu").unreadable_chunks();
    }
    const Response r = api.call("POST", "/api/v1/load", {}, kRoutesKey, Json{{"file_path", name}}.dump());
    if (c.chunk.empty()) {
      EXPECT_TRUE(unreadable.empty()) << unreadable.front().second;
      ASSERT_EQ(r.status, 200) << r.body;
      api.registry->unload(api.json(r)["file_id"].get<std::string>());
      continue;
    }
    ASSERT_EQ(unreadable.size(), c.listed);
    EXPECT_EQ(unreadable.front().first, c.chunk);
    EXPECT_EQ(r.status, 500);
    // The reason `qorv info` gives, less its kind.
    const std::string& listed = unreadable.front().second;
    EXPECT_EQ(api.detail(r), "Failed to load file: " + c.chunk + ": " + listed.substr(listed.find(": ") + 2));
    EXPECT_NE(listed.find(c.reason), std::string::npos) << listed;
    EXPECT_EQ(r.body.find(api.dir.str()), std::string::npos) << r.body;
    EXPECT_EQ(api.registry->loaded_count(), 0);
    EXPECT_EQ(api.json(api.call("GET", "/api/v1/health"))["loaded_files"], 0);
  }
}

TEST(Routes, QueryRoutesAndUnload) {
  Api api;
  const std::string id = api.load();
  auto r = api.call("GET", "/api/v1/" + id + "/bands");
  EXPECT_EQ(api.json(r), (Json{{"file_id", id},
                               {"bands",
                                {{{"index", 0}, {"name", "red"}, {"wavelength", nullptr}},
                                 {{"index", 1}, {"name", "nir"}, {"wavelength", nullptr}}}}}));
  r = api.call("GET", "/api/v1/" + id + "/timestamps");
  const Json ts = api.json(r);
  EXPECT_EQ(ts["timestamps"].size(), 3u);
  EXPECT_EQ(ts["global_start"], "2024-01-01T00:00:00");
  EXPECT_EQ(ts["global_end"], "2025-01-01T00:00:00");

  reader::QORVReader own("native_cpu");
  {
    QuietRoutes q;
    own.load(api.dir / "data" / "cube.qorv");
  }
  const auto expected = own.reconstruct_pixel_series(3, 4);
  r = api.call("GET", "/api/v1/" + id + "/pixel-series", {{"row", "3"}, {"col", "4"}, {"bands", " 1 , 0 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = api.json(r);
  EXPECT_EQ(j["row"], 3);
  EXPECT_EQ(j["bands"][0]["index"], 1);
  EXPECT_EQ(j["nan_mask"], Json::array({false, false, false}));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(j["series"][k]["values"], Json::array({double(expected(k, 1)), double(expected(k, 0))}));
  }
  // A masked value is sent as null.
  j = api.json(api.call("GET", "/api/v1/" + id + "/pixel-series", {{"row", "0"}, {"col", "0"}}));
  EXPECT_EQ(j["series"][1]["values"], Json::array({nullptr, nullptr}));
  EXPECT_EQ(j["nan_mask"], Json::array({false, true, false}));
  j = api.json(api.call("GET", "/api/v1/" + id + "/pixel-series", {{"row", "0"}, {"col", "0"}, {"apply_mask", "false"}}));
  EXPECT_TRUE(j["nan_mask"].is_null());
  EXPECT_TRUE(j["series"][1]["values"][0].is_number());

  r = api.call("DELETE", "/api/v1/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  for (const char* route : {"/bands", "/timestamps", ""}) {
    r = api.call(route[0] ? "GET" : "DELETE", "/api/v1/" + id + route);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(api.detail(r), "No loaded file found with ID: " + id + ". Load the file first using POST /api/v1/load.");
  }
  EXPECT_EQ(api.json(api.call("GET", "/api/v1/health"))["loaded_files"], 0);
}

TEST(Routes, PixelSeriesValidation) {
  Api api;
  const std::string id = api.load();
  const std::string fmt_error = "Invalid band indices format. Expected comma-separated integers, got: ";
  struct Case {
    FieldList query;
    int status;
    std::string detail;  // empty: a success
  };
  const std::string nines(20, '9');
  Response r;
  const Case cases[] = {
      {{{"row", "0"}, {"col", "0"}, {"bands", "1,1"}}, 200, ""},
      {{{"row", "0"}, {"col", "0"}, {"bands", "+1"}}, 200, ""},
      {{{"row", "0"}, {"col", "0"}, {"bands", ""}}, 400, fmt_error},
      {{{"row", "0"}, {"col", "0"}, {"bands", "0,,1"}}, 400, fmt_error + "0,,1"},
      {{{"row", "0"}, {"col", "0"}, {"bands", "0,1,"}}, 400, fmt_error + "0,1,"},
      {{{"row", "0"}, {"col", "0"}, {"bands", "1.5"}}, 400, fmt_error + "1.5"},
      {{{"row", "0"}, {"col", "0"}, {"bands", "1 2"}}, 400, fmt_error + "1 2"},
      {{{"row", "0"}, {"col", "0"}, {"bands", "9,x"}}, 400, fmt_error + "9,x"},
      {{{"row", "0"}, {"col", "0"}, {"bands", "-1"}}, 400, "Band index -1 is out of range [0, 1]"},
      {{{"row", "0"}, {"col", "0"}, {"bands", "007"}}, 400, "Band index 7 is out of range [0, 1]"},
      {{{"row", "0"}, {"col", "0"}, {"bands", nines}}, 400, "Band index " + nines + " is out of range [0, 1]"},
      {{{"row", "4"}, {"col", "0"}}, 400,
       "Invalid coordinates: row=4 is outside bounds [0, 3]. Dataset dimensions: height=4, width=5"},
      {{{"row", "4"}, {"col", "9"}, {"bands", "x"}}, 400,
       "Invalid coordinates: row=4 is outside bounds [0, 3]; col=9 is outside bounds [0, 4]. Dataset dimensions: "
       "height=4, width=5"},
      {{{"col", "0"}}, 422, "Query parameter 'row' is required."},
      {{{"row", "a"}, {"col", "0"}}, 422, "Query parameter 'row' must be an integer."},
      {{{"row", "99999999999999999999"}, {"col", "0"}}, 422, "Query parameter 'row' is out of range."},
      {{{"row", "0"}, {"col", "-1"}}, 422, "Query parameter 'col' must be greater than or equal to 0."},
      {{{"row", "0"}, {"col", "0"}, {"apply_mask", "maybe"}}, 422, "Query parameter 'apply_mask' must be a boolean."},
      {{{"row", "0"}, {"col", "0"}, {"bands", std::string(5000, '0')}}, 414, "Query string too long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.back().second.substr(0, 40));
    r = api.call("GET", "/api/v1/" + id + "/pixel-series", c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.empty()) EXPECT_EQ(api.detail(r), c.detail);
  }
  // A container of several chunks answers whole, masked or not.
  const std::string two = api.load("two.qorv");
  r = api.call("GET", "/api/v1/" + two + "/pixel-series", {{"row", "3"}, {"col", "9"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(api.json(r)["series"][0]["values"].size(), 2u);
  r = api.call("GET", "/api/v1/" + two + "/pixel-series", {{"row", "0"}, {"col", "5"}});
  EXPECT_EQ(api.json(r)["nan_mask"], Json::array({false, true, false}));
  EXPECT_EQ(api.json(r)["series"][1]["values"], Json::array({nullptr, nullptr}));
  r = api.call("GET", "/api/v1/" + two + "/pixel-series", {{"row", "0"}, {"col", "5"}, {"apply_mask", "false"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(api.json(r)["nan_mask"].is_null());
  EXPECT_TRUE(api.json(r)["series"][1]["values"][0].is_number());
  // The id is judged before the parameters.
  EXPECT_EQ(api.call("GET", "/api/v1/other/pixel-series").status, 404);
  r = api.call("GET", "/api/v1/" + id + "/pixel-series", {{"row", "0"}, {"col", "0"}, {"bands", "1,1"}});
  EXPECT_EQ(api.json(r)["bands"].size(), 2u);
  EXPECT_EQ(api.json(r)["series"][0]["values"].size(), 2u);
}

// Ten time values for 24 frames, an edited container: the frames past the
// values have no timestamp record, so the load's and the timestamps route's
// lists and the series hold the ten dated frames, with the values the
// dataset gives them (only the load's frame count and the series' mask
// flags count all 24), and the reader decodes the rest by the dataset's
// rule instead of failing. One chunk is served by the single-chunk reader,
// two by the dataset.
TEST(Routes, PixelSeriesOfAContainerWithUndatedFrames) {
  Api api;
  for (const auto& [name, cuts] : std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
           {"one.qorv", {}}, {"two-in-time.qorv", {12}}}) {
    SCOPED_TRACE(name);
    test::GridSpec s{.T = 24, .H = 4, .W = 6, .t_cuts = cuts};
    s.edit_meta = [](format::Meta& m) { m.time->values->resize(10); };
    const fs::path file = test::write_grid_container(api.dir / "data" / name, s);
    const Response loaded = api.call("POST", "/api/v1/load", {}, kRoutesKey, Json{{"file_path", name}}.dump());
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const std::string id = api.json(loaded)["file_id"].get<std::string>();
    EXPECT_EQ(api.json(loaded)["n_timestamps"], 24);
    EXPECT_EQ(api.json(loaded)["timestamps"].size(), 10u);
    const Response r = api.call("GET", "/api/v1/" + id + "/pixel-series", {{"row", "2"}, {"col", "4"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = api.json(r);
    if (api.json(loaded)["has_mask"] == true) EXPECT_EQ(j["nan_mask"].size(), 24u);
    dataset::QORVDataset ds(file.string(), "native_cpu");
    core::NdArray<float> want;
    {
      QuietRoutes q;
      want = ds.series({.rowcol = std::vector<double>{2, 4}});
    }
    ASSERT_EQ(j["series"].size(), 10u);
    for (std::int64_t t = 0; t < 10; ++t) {
      EXPECT_EQ(j["series"][t]["t_index"], t);
      EXPECT_EQ(j["series"][t]["values"], Json::array({double(want(t, 0)), double(want(t, 1))})) << "frame " << t;
    }
    EXPECT_EQ(api.json(api.call("GET", "/api/v1/" + id + "/timestamps"))["timestamps"].size(), 10u);
  }
}

TEST(Routes, UnknownPathsAndMethods) {
  Api api;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  const Case cases[] = {{"GET", "/", 404, ""},
                        {"GET", "/api/v1", 404, ""},
                        {"GET", "/api/v2/health", 404, ""},
                        {"GET", "/api/v1/health/", 404, ""},
                        {"GET", "/api/v1/x/y/bands", 404, ""},
                        {"GET", "/api/v1/load", 405, "POST, DELETE"},
                        {"POST", "/api/v1/health", 405, "GET, DELETE"},
                        {"PUT", "/api/v1/x/bands", 405, "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = api.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.allow[0]) EXPECT_EQ(r.headers, (FieldList{{"Allow", c.allow}}));
  }
}

TEST(Routes, RateLimitsPerCallerAndAddress) {
  Api api(/*limit=*/2, /*auth_failure_limit=*/2);
  const auto bands = [&](std::optional<std::string> key, std::string peer = "127.0.0.1") {
    return api.call("GET", "/api/v1/none/bands", {}, std::move(key), "", std::move(peer));
  };
  EXPECT_EQ(bands(kRoutesKey).status, 404);
  api.now = 10;
  EXPECT_EQ(bands(kRoutesKey).status, 404);
  api.now = 30;
  auto r = bands(kRoutesKey);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(api.detail(r), "Rate limit exceeded. Retry after 31 seconds.");
  EXPECT_EQ(r.headers, (FieldList{{"X-RateLimit-Limit", "2"}, {"X-RateLimit-Remaining", "0"}, {"Retry-After", "31"}}));
  EXPECT_EQ(bands(kRoutesKey, "127.0.0.2").status, 404);   // another address
  EXPECT_EQ(bands("other-key").status, 404);         // another caller
  EXPECT_EQ(api.call("GET", "/api/v1/health", {}, std::nullopt).status, 200);
  api.now = 60;
  EXPECT_EQ(bands(kRoutesKey).status, 404);

  // Failed key checks are held to their own limit per address; a good key
  // from that address still passes.
  EXPECT_EQ(bands("guess-1", "10.9.9.9").status, 403);
  EXPECT_EQ(bands(std::nullopt, "10.9.9.9").status, 401);
  EXPECT_EQ(bands("guess-3", "10.9.9.9").status, 429);
  EXPECT_EQ(bands(std::nullopt, "10.9.9.9").status, 429);
  EXPECT_EQ(bands(kRoutesKey, "10.9.9.9").status, 404);
  EXPECT_EQ(bands("guess-4", "10.9.9.8").status, 403);
}

TEST(Routes, PublishedDescriptionIsRateLimitedPerAddress) {
  Api api(/*limit=*/2);
  const auto get = [&](const char* path, std::string peer = "127.0.0.1") {
    return api.call("GET", path, {}, std::nullopt, "", std::move(peer));
  };
  EXPECT_EQ(get("/docs").status, 200);
  api.now = 10;
  EXPECT_EQ(get("/openapi.json").status, 200);
  api.now = 30;
  for (const char* path : {"/docs", "/openapi.json"}) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 429) << path;
    EXPECT_EQ(api.detail(r), "Rate limit exceeded. Retry after 31 seconds.");
    EXPECT_EQ(r.headers, (FieldList{{"X-RateLimit-Limit", "2"}, {"X-RateLimit-Remaining", "0"}, {"Retry-After", "31"}}));
  }
  EXPECT_EQ(api.call("POST", "/docs").status, 405);                      // the method is judged first
  EXPECT_EQ(get("/docs", "127.0.0.2").status, 200);                      // another address
  EXPECT_EQ(api.call("GET", "/api/v1/none/bands").status, 404);          // the keyed routes count apart
  EXPECT_EQ(api.call("GET", "/api/v1/health", {}, std::nullopt).status, 200);
  api.now = 60;
  EXPECT_EQ(get("/docs").status, 200);

  api.settings.rate_limit.enabled = false;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/openapi.json").status, 200);
}

TEST(Routes, DevelopmentModeAndClientAddress) {
  Api api(1000, 1000, /*with_keys=*/false);
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""},
                                         std::optional<std::string>{"anything"}}) {
    EXPECT_EQ(api.call("GET", "/api/v1/none/bands", {}, key).status, 404);
    EXPECT_EQ(api.router->dependencies().verify_api_key(key), "foe-asj");
  }

}

// The caller's address as the limits count it. A forwarding field given on
// several lines is one list in the order received (a proxy may add its own
// line instead of extending the client's), walked from the right past our
// own proxies; only a trusted peer is believed at all.
TEST(Routes, ClientAddressReadsEveryForwardingLine) {
  Api api;
  api.settings.trusted_proxies = {"10.0.0.1", "10.0.0.2"};
  struct Case {
    std::string peer;
    FieldList headers;
    std::string client;
  };
  const Case cases[] = {
      // From a peer that is no proxy of ours, nothing it says counts.
      {"192.0.2.7", {{"X-Forwarded-For", "1.1.1.1"}}, "192.0.2.7"},
      {"192.0.2.7", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "192.0.2.7"},
      {"192.0.2.7", {{"X-Real-IP", "2.2.2.2"}}, "192.0.2.7"},
      // One line.
      {"10.0.0.1", {{"x-forwarded-for", "1.1.1.1"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 1.1.1.1 "}}, "1.1.1.1"},  // the hop our proxy saw
      {"10.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.1"}}, "1.1.1.1"},
      // Two lines: the client's own, then the one our proxy added.
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.1.1.1"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 7.7.7.7"}, {"x-forwarded-for", "1.1.1.1"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "1.1.1.1"}}, "1.1.1.1"},
      // Three lines with a proxy of ours among them: the hop before it.
      {"10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "10.0.0.2"}},
       "1.1.1.1"},
      {"10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.1.1.1, 10.0.0.2"}, {"X-Forwarded-For", "10.0.0.1"}},
       "1.1.1.1"},
      // Beside X-Real-IP: agreeing (however spelt), or one naming a proxy
      // of ours, the walk stands; where the two name different clients one
      // is the client's invention and the request counts as the proxy's.
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "1.1.1.1"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "::ffff:1.1.1.1"}, {"X-Real-IP", " 1.1.1.1"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "10.0.0.2"}}, "1.1.1.1"},
      // An outer proxy set X-Real-IP, an inner one appended the outer's
      // address: the walk meets only our proxies.
      {"10.0.0.1", {{"X-Forwarded-For", "10.0.0.2"}, {"X-Real-IP", "1.1.1.1"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "10.0.0.2"}, {"X-Real-IP", "1.1.1.1"}},
       "10.0.0.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "1.1.1.1"}}, "10.0.0.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "6.6.6.6"}},
       "10.0.0.1"},
      // X-Real-IP alone, or beside a forwarding field with no address.
      {"10.0.0.1", {{"X-Real-IP", "2.2.2.2"}}, "2.2.2.2"},
      {"10.0.0.1", {{"X-Forwarded-For", ""}, {"X-Real-IP", " 2.2.2.2"}}, "2.2.2.2"},
      {"10.0.0.1", {{"X-Forwarded-For", " , "}}, "10.0.0.1"},
      {"10.0.0.1", {}, "10.0.0.1"},
      // A client is its address: a port after a hop is dropped, and so is
      // the spelling; a proxy of ours written with a port is still ours.
      {"10.0.0.1", {{"X-Forwarded-For", "198.18.5.5:4000"}}, "198.18.5.5"},
      {"10.0.0.1", {{"X-Forwarded-For", "[2001:db8::9]:4000"}}, "2001:db8::9"},
      {"10.0.0.1", {{"X-Forwarded-For", "[2001:DB8:0::9]"}}, "2001:db8::9"},
      {"10.0.0.1", {{"X-Forwarded-For", "1.1.1.1:5, 10.0.0.2:443"}}, "1.1.1.1"},
      {"10.0.0.1", {{"X-Real-IP", "198.18.5.5:4000"}}, "198.18.5.5"},
      {"10.0.0.1", {{"X-Forwarded-For", "198.18.5.5:4000"}, {"X-Real-IP", "[::ffff:198.18.5.5]:1"}}, "198.18.5.5"},
      {"::ffff:10.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}}, "1.1.1.1"},
      {"::ffff:192.0.2.7", {{"X-Forwarded-For", "1.1.1.1"}}, "192.0.2.7"},
      // A hop that names no address tells no client: the proxy's own.
      {"10.0.0.1", {{"X-Forwarded-For", "unknown"}}, "10.0.0.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "1.1.1.1:http"}}, "10.0.0.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "1.1.1.1:70000"}}, "10.0.0.1"},
      {"10.0.0.1", {{"X-Real-IP", "client.example"}}, "10.0.0.1"},
      {"10.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "client.example"}}, "10.0.0.1"},
      {"", {{"X-Real-IP", "2.2.2.2"}}, "unknown"},
  };
  for (const auto& c : cases) {
    Request req{"GET", "/", {}, c.headers, "", c.peer};
    std::string shown = c.peer;
    for (const auto& [k, v] : c.headers) shown += " | " + k + ": " + v;
    EXPECT_EQ(api.router->dependencies().get_client_ip(req), c.client) << shown;
  }
}

// Behind a proxy that adds its own X-Forwarded-For line, a client that
// rotates its own line is still one caller to the rate limit, to the
// key-guessing limit and to the published description's limit.
TEST(Routes, RotatingTheClientsOwnForwardingLineBuysNoBucket) {
  Api api(/*limit=*/3, /*auth_failure_limit=*/3);
  const auto ask = [&](const std::string& path, std::optional<std::string> key, int i) {
    Request r{"GET", path, {}, {}, "", "10.0.0.1"};
    r.headers = {{"X-Forwarded-For", fmt::format("198.51.100.{}", i)}, {"X-Forwarded-For", "203.0.113.5"}};
    if (key) r.headers.emplace_back("X-API-Key", *key);
    QuietRoutes q;
    return api.router->handle(r).status;
  };
  const struct {
    const char* path;
    std::optional<std::string> key;
    int admitted;
  } cases[] = {{"/api/v1/none/bands", kRoutesKey, 404}, {"/api/v1/none/bands", "wrong", 403}, {"/docs", {}, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (" " + c.key.value_or("")));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ask(c.path, c.key, i), i < 3 ? c.admitted : 429) << i;
    api.now += 100;  // the next case starts in a window of its own
  }
}

// Every port of one forwarded address, however the address is spelt, is
// one caller to the rate limit and to the key-guessing limit.
TEST(Routes, EveryPortOfAForwardedAddressSharesItsBucket) {
  const std::vector<std::vector<std::string>> spellings = {
      {"198.18.5.5:4000", "198.18.5.5:4001", "198.18.5.5", "[::ffff:198.18.5.5]:4002"},
      {"[2001:db8::9]:4000", "[2001:db8::9]:4001", "2001:db8::9", "[2001:DB8:0::9]"},
  };
  for (const auto& hops : spellings) {
    for (const std::string key : {kRoutesKey, "wrong"}) {
      SCOPED_TRACE(hops.front() + " " + key);
      Api api(/*limit=*/1, /*auth_failure_limit=*/1);
      for (std::size_t i = 0; i < hops.size(); ++i) {
        Request r{"GET", "/api/v1/none/bands", {}, {{"X-Forwarded-For", hops[i]}, {"X-API-Key", key}}, "", "10.0.0.1"};
        QuietRoutes q;
        EXPECT_EQ(api.router->handle(r).status, i > 0 ? 429 : key == kRoutesKey ? 404 : 403) << hops[i];
      }
    }
  }
}

// A field the server reads one value of is malformed when given twice,
// whatever the letter case: either line could be the one believed.
TEST(Routes, ASingleFieldGivenTwiceIs400) {
  Api api;
  for (const char* field : {"X-API-Key", "Content-Length", "Host", "X-Real-IP"}) {
    for (const char* path : {"/api/v1/none/bands", "/api/v1/health", "/docs"}) {
      SCOPED_TRACE(std::string(field) + " " + path);
      const std::string lower = lower_text(field);
      Request r{"GET", path, {}, {{field, "1"}, {"Accept", "*/*"}, {lower, "1"}}, "", "127.0.0.1"};
      if (std::string(field) != "X-API-Key") r.headers.emplace_back("X-API-Key", kRoutesKey);
      QuietRoutes q;
      const auto answer = api.router->handle(r);
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(api.detail(answer), fmt::format("Malformed request: the {} header is given more than once.", field));
    }
  }
  // Given once each, and a list field on several lines, are fine.
  Request r{"GET", "/api/v1/health", {}, {{"Host", "a"}, {"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
            "", "127.0.0.1"};
  EXPECT_EQ(api.router->handle(r).status, 200);
}

TEST(Routes, PublishedDescriptionListsEveryRoute) {
  Api api;
  const auto r = api.call("GET", "/openapi.json", {}, std::nullopt);  // no key needed
  ASSERT_EQ(r.status, 200);
  const Json doc = api.json(r);
  EXPECT_EQ(doc["openapi"].get<std::string>().substr(0, 2), "3.");
  const std::pair<const char*, const char*> routes[] = {
      {"/api/v1/health", "get"},          {"/api/v1/load", "post"},
      {"/api/v1/{file_id}", "delete"},    {"/api/v1/{file_id}/pixel-series", "get"},
      {"/api/v1/{file_id}/bands", "get"}, {"/api/v1/{file_id}/timestamps", "get"}};
  std::size_t operations = 0;
  for (const auto& [path, methods] : doc["paths"].items()) operations += methods.size();
  EXPECT_EQ(operations, std::size(routes));
  for (const auto& [path, method] : routes) {
    SCOPED_TRACE(path);
    const Json& op = doc["paths"][path][method];
    EXPECT_FALSE(op["summary"].get<std::string>().empty());
    EXPECT_FALSE(op["description"].get<std::string>().empty());
    // Every referenced record is described.
    for (const auto& [status, answer] : op["responses"].items()) {
      if (!answer.contains("content")) continue;
      const std::string ref = answer["content"]["application/json"]["schema"]["$ref"];
      EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(ref.rfind('/') + 1))) << ref;
    }
  }
  const Json& series = doc["paths"]["/api/v1/{file_id}/pixel-series"]["get"];
  EXPECT_EQ(series["responses"]["429"]["description"], "Rate limit exceeded");
  EXPECT_EQ(series["parameters"][1], (Json{{"name", "row"}, {"in", "query"}, {"required", true},
                                           {"schema", {{"type", "integer"}, {"minimum", 0}}},
                                           {"description", "Pixel row index (y)"}}));
  EXPECT_EQ(doc["paths"]["/api/v1/load"]["post"]["responses"]["403"]["description"], "Access denied");

  const auto docs = api.call("GET", "/docs", {}, std::nullopt);
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.content_type, "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("/api/v1/{file_id}/pixel-series"), std::string::npos);
  EXPECT_EQ(api.call("POST", "/openapi.json", {}, std::nullopt).status, 405);
}

TEST(Routes, PublishedDescriptionListsEveryObservedAnswer) {
  Api api(/*limit=*/1000, /*auth_failure_limit=*/1);
  const Json doc = api.json(api.call("GET", "/openapi.json", {}, std::nullopt));
  const std::string id = api.load();
  const std::string gone = api.load();
  api.call("DELETE", "/api/v1/" + gone);
  const std::string big(70 * 1024, ' ');
  const FieldList long_query{{"q", std::string(5000, 'q')}};
  const std::string cube = R"({"file_path": "cube.qorv"})";
  struct Case {
    const char* method;
    std::string doc_path;  // under the prefix, as published
    std::string path;      // under the prefix, as requested
    FieldList query;
    std::optional<std::string> key;
    std::string body;
    int status;
    std::string peer = "127.0.0.1";
  };
  std::vector<Case> cases = {
      {"GET", "/health", "/health", {}, std::nullopt, "", 200},
      {"GET", "/health", "/health", {}, std::nullopt, big, 413},
      {"GET", "/health", "/health", long_query, std::nullopt, "", 414},
      {"POST", "/load", "/load", {}, kRoutesKey, R"({"file_path": "notes.txt"})", 400},
      {"POST", "/load", "/load", {}, kRoutesKey, R"({"file_path": "gone.qorv"})", 404},
      {"POST", "/load", "/load", {}, kRoutesKey, R"({"file_path": "../cube.qorv"})", 403},
      {"POST", "/load", "/load", {}, kRoutesKey, R"({"file_path": "cube.qorv", "mode": "x"})", 422},
      {"POST", "/load", "/load", {}, kRoutesKey, R"({"file_path": "junk.qorv"})", 500},
      {"POST", "/load", "/load", {}, kRoutesKey, big, 413},
      {"POST", "/load", "/load", long_query, kRoutesKey, cube, 414},
      {"POST", "/load", "/load", {}, kRoutesKey, cube, 200},
      {"POST", "/load", "/load", {}, kRoutesKey, cube, 200},
      {"POST", "/load", "/load", {}, kRoutesKey, cube, 503},  // three loaded already
      {"GET", "/{file_id}/pixel-series", "/" + id + "/pixel-series", {{"row", "0"}, {"col", "0"}}, kRoutesKey, "", 200},
      {"GET", "/{file_id}/pixel-series", "/" + id + "/pixel-series", {{"row", "9"}, {"col", "0"}}, kRoutesKey, "", 400},
      {"GET", "/{file_id}/pixel-series", "/" + id + "/pixel-series", {{"row", "x"}, {"col", "0"}}, kRoutesKey, "", 422},
      {"GET", "/{file_id}/pixel-series", "/" + id + "/pixel-series", long_query, kRoutesKey, "", 414},
      {"GET", "/{file_id}/pixel-series", "/" + gone + "/pixel-series", {}, kRoutesKey, "", 404},
      {"GET", "/{file_id}/bands", "/" + id + "/bands", {}, kRoutesKey, "", 200},
      {"GET", "/{file_id}/timestamps", "/" + id + "/timestamps", {}, kRoutesKey, "", 200},
      {"DELETE", "/{file_id}", "/" + id, {}, kRoutesKey, "", 204},
  };
  // Refusals of the guards on every guarded route: a missing key, a wrong
  // one, the same wrong one again past the limit of failed checks, and an
  // id that is not loaded.
  const std::pair<const char*, std::string> guarded[] = {{"POST", "/load"},
                                                         {"DELETE", "/{file_id}"},
                                                         {"GET", "/{file_id}/pixel-series"},
                                                         {"GET", "/{file_id}/bands"},
                                                         {"GET", "/{file_id}/timestamps"}};
  int route = 0;
  for (const auto& [method, doc_path] : guarded) {
    std::string path = doc_path;
    if (const auto at = path.find("{file_id}"); at != std::string::npos) path.replace(at, 9, gone);
    // Failed key checks are counted per address: each route's from its own.
    const std::string peer = "10.7.0." + std::to_string(++route);
    cases.push_back({method, doc_path, path, {}, std::nullopt, "", 401, peer + "1"});
    cases.push_back({method, doc_path, path, {}, "guess", "", 403, peer + "2"});
    cases.push_back({method, doc_path, path, {}, "guess", "", 429, peer + "2"});
    if (path != "/load") cases.push_back({method, doc_path, path, {}, kRoutesKey, "", 404});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 60) + " " + std::to_string(c.status));
    const auto r = api.call(c.method, "/api/v1" + c.path, c.query, c.key, c.body, c.peer);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    const Json& responses = doc["paths"]["/api/v1" + c.doc_path][lower_text(c.method)]["responses"];
    ASSERT_TRUE(responses.contains(std::to_string(r.status)));
    const Json& answer = responses[std::to_string(r.status)];
    EXPECT_EQ(answer.contains("content"), !r.body.empty());
    if (r.status >= 400) {
      EXPECT_EQ(answer["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/ErrorResponse");
      EXPECT_TRUE(api.json(r).contains("detail"));
    }
  }
  // An absent mode is chosen from the file: no default is published.
  const Json& mode = doc["components"]["schemas"]["LoadFileRequest"]["properties"]["mode"];
  EXPECT_FALSE(mode.contains("default"));
  EXPECT_NE(mode["description"].get<std::string>().find("chosen from the file"), std::string::npos);
}

TEST(Routes, ConcurrentQueriesOnAContainerOfSeveralChunks) {
  Api api;
  const std::string id = api.load("two.qorv");
  // The loaded file is held open: handles opened later read it even once
  // its name is gone.
  fs::remove(api.dir / "data" / "two.qorv");
  const auto series = [&](int col) {
    return api.router->handle(Request{"GET", "/api/v1/" + id + "/pixel-series",
                                      {{"row", "1"}, {"col", std::to_string(col)}}, {{"X-API-Key", kRoutesKey}}, "",
                                      "127.0.0.1"});
  };
  std::vector<std::string> expected;
  for (int col = 0; col < 10; ++col) {
    const auto r = series(col);
    ASSERT_EQ(r.status, 200) << r.body;
    expected.push_back(r.body);
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        const int col = (t * 3 + k) % 10;
        if (series(col).body != expected[static_cast<std::size_t>(col)]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(Routes, PixelSeriesBodyIsItsRecordInJson) {
  PixelSeriesResponse r;
  r.file_id = "id-\"1\"";
  r.row = 3;
  r.col = 4;
  r.bands = {BandInfo{0, "red", std::nullopt}, BandInfo{2, std::nullopt, 842.5}};
  r.series = {TimeSeriesPoint{"2024-01-01T00:00:00", 0, {0.1f, -1e-7}},
              TimeSeriesPoint{"t\n\"x\"\\", 1, {std::nan(""), 1e300 * 1e300}},
              TimeSeriesPoint{"", 2, {5.0, 123456789.125}}};
  for (const auto& mask : {std::optional<std::vector<bool>>{}, std::optional<std::vector<bool>>{{false, true, false}}}) {
    r.nan_mask = mask;
    const Json parsed = Json::parse(r.body_text());
    EXPECT_EQ(parsed, r.to_json());
    EXPECT_EQ(parsed["series"][0]["values"][0].get<double>(), static_cast<double>(0.1f));  // bit for bit
  }
}

// A container rewritten in place after its load: what it served before is
// served again, a chunk it must read now is answered 409 (the client's cue
// to load it again), its timestamps stay the loaded ones', and nothing is
// logged as a failure of the server.
TEST(Routes, AContainerRewrittenSinceItsLoadIsAnswered409) {
  Api api;
  const fs::path loaded = api.dir / "data" / "two.qorv";
  const std::string id = api.load("two.qorv");
  const auto series = [&](int col) {
    return api.call("GET", "/api/v1/" + id + "/pixel-series", {{"row", "1"}, {"col", std::to_string(col)}});
  };
  const auto kept = series(1);
  ASSERT_EQ(kept.status, 200) << kept.body;
  const auto timestamps = api.call("GET", "/api/v1/" + id + "/timestamps");
  test::write_two_chunk_container(api.dir / "other.qorv", /*with_mask=*/true, /*negated=*/true);
  const auto time = fs::last_write_time(loaded);
  std::ofstream(loaded, std::ios::binary | std::ios::trunc) << test::read_text(api.dir / "other.qorv");
  fs::last_write_time(loaded, time + std::chrono::seconds(2));

  EXPECT_EQ(series(1).body, kept.body);
  const auto r = series(7);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(api.detail(r), "The file changed on disk since it was loaded. Unload it and load it again.");
  const auto again = api.call("GET", "/api/v1/" + id + "/timestamps");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, timestamps.body);
  EXPECT_EQ(api.log, "");

  const Json doc = api.json(api.call("GET", "/openapi.json", {}, std::nullopt));
  for (const char* route : {"/api/v1/load", "/api/v1/{file_id}/pixel-series"}) {
    const char* method = std::string(route).ends_with("load") ? "post" : "get";
    EXPECT_TRUE(doc["paths"][route][method]["responses"].contains("409")) << route;
  }
}

// A load of a path inside the data folder that names nothing is the
// client's mistake: 404 with the path as sent, whatever the system said of
// it (nothing there, a path through a file, a name too long, links that go
// round), never a path of the server the request did not give, and nothing
// logged as a failure.
TEST(Routes, LoadOfAPathThatNamesNothingIs404) {
  Api api;
  const fs::path data = api.dir / "data";
  fs::create_directory(data / "sub");
  fs::create_symlink("self.qorv", data / "self.qorv");
  fs::create_symlink("loop-b.qorv", data / "loop-a.qorv");
  fs::create_symlink("loop-a.qorv", data / "loop-b.qorv");
  fs::create_symlink("cube.qorv/x.qorv", data / "through-file.qorv");
  fs::create_directory_symlink("round", data / "round");
  const std::string long_name = std::string(251, 'n') + ".qorv";  // 256 bytes
  const std::string absolute = core::resolve_path(data).string();
  const std::string requests[] = {
      "gone.qorv",
      "nowhere/x.qorv",
      "cube.qorv/x.qorv",
      "cube.qorv/sub/x.qorv",
      long_name,
      "sub/" + long_name,
      std::string(300, 'd') + "/x.qorv",
      "self.qorv",
      "loop-a.qorv",
      "round/x.qorv",
      "through-file.qorv",
      absolute + "/cube.qorv/x.qorv",
      absolute + "/self.qorv",
  };
  for (const auto& path : requests) {
    SCOPED_TRACE(path.substr(0, 80));
    const auto r = api.call("POST", "/api/v1/load", {}, kRoutesKey, Json{{"file_path", path}}.dump());
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(api.detail(r), "File not found: " + path);
    if (!path.starts_with("/")) EXPECT_EQ(r.body.find(api.dir.str()), std::string::npos) << r.body;
  }
  EXPECT_EQ(api.log, "");
  EXPECT_EQ(api.json(api.call("GET", "/api/v1/health"))["loaded_files"], 0);

  // Links that go round outside the folder: refused as outside, naming nothing.
  fs::create_symlink("outside-loop.qorv", api.dir / "outside-loop.qorv");
  const auto r = api.call("POST", "/api/v1/load", {}, kRoutesKey,
                          Json{{"file_path", (api.dir / "outside-loop.qorv").string()}}.dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(api.detail(r), "Access denied: the path lies outside the server's data folders.");
}
