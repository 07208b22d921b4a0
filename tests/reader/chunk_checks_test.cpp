// A chunk whose own documents parse but contradict its weights, its
// sections or its container (a value range of the wrong form, a model configuration that
// cuts the weight vector elsewhere than the stored sizes, a scale that is
// not a finite positive number, a residual layout or value mode no reader
// decodes, a time window that does not hold the chunk's frames) is refused
// by the field at fault on the single-chunk reader and on the dataset's
// chunk loading, and what the records alone show by the reader handed the
// chunk as a blob; the same chunk with consistent documents loads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/dataset_meta.hpp"
#include "qorv/reader/reader.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace qorv {
namespace {

using core::Json;
namespace fs = std::filesystem;
namespace ts = qorv::testing_support;

constexpr const char* kChunk = "chunks/t0000_y0000_x0000.qorvc";

// A 3-band model whose second spatial level is hashed (16 rows for 64
// cells), so its hash size decides the table length.
Json hashed_config() {
  Json c = ts::tiny_model_config(3);
  c["xy_hash_size"] = 4;
  return c;
}

// The chunk's documents as the encoder writes them: int8 grid parts with
// their sizes, a float16 decoder, one range row per band.
struct ChunkDocs {
  Json model_config = hashed_config();
  Json quantization = Json::object();
  Json train_data_range = Json::parse("[[0.0, 1.0], [0.5, 2.0], [-1.0, 1.0]]");
  Json train_time_range = Json{{"start", "2024-01-01T00:00:00Z"}, {"end", "2024-07-01T00:00:00Z"}, {"n_frames", 2}};
  Json residual_info = nullptr;  // with a stand-in residual section
  core::Bytes residual_section{};  // another section than the stand-in
  std::int64_t nan_decoder_weight = -1;  // a decoder weight set to NaN
  std::optional<Json> log_flag;  // the chunk record's "use_log", absent when unset
  bool meta_log = false;         // meta.json's use_log
};

ChunkDocs consistent_docs() {
  ChunkDocs d;
  const auto layout = engine::make_network_layout(engine::parse_model_config(d.model_config));
  d.quantization = Json{{"mode", "int8_per_tensor_f16dec"},
                        {"scales", {100.0, 100.0}},
                        {"sizes", {layout.spatial.total_params, layout.temporal.total_params}},
                        {"components", {"spatial", "phenology"}},
                        {"decoder_size", layout.decoder_params},
                        {"decoder_name", "decoder"}};
  return d;
}

// The weights are those of the consistent documents whatever the edit did.
core::Bytes chunk_blob(const ChunkDocs& d) {
  const auto layout = engine::make_network_layout(engine::parse_model_config(consistent_docs().model_config));
  core::Bytes raw;
  for (std::int64_t i = 0; i < layout.grid_params(); ++i) raw.push_back(static_cast<std::uint8_t>(i % 7));
  for (std::int64_t i = 0; i < layout.decoder_params; ++i) {
    core::store_le(raw, i == d.nan_decoder_weight ? std::uint16_t{0x7E00} : core::f16_bits(0.01f * static_cast<float>(i % 5)));
  }
  format::ChunkMeta cm;
  cm.model_config = d.model_config;
  cm.quantization_info = format::QuantizationInfo::from_dict(d.quantization);
  cm.train_data_range = d.train_data_range;
  if (!d.train_time_range.is_null()) cm.train_time_range = format::TrainTimeRange::from_dict(d.train_time_range);
  cm.has_residuals = !d.residual_info.is_null();
  if (cm.has_residuals) cm.residual_info = format::ResidualInfo::from_dict(d.residual_info);
  cm.extras = Json{{"norm_mode", 3}};
  if (d.log_flag) cm.extras["use_log"] = *d.log_flag;
  core::Bytes residuals = cm.has_residuals ? ts::chunked_residual_section(2, 4, 5, 3, {{}, {}}) : core::Bytes{};
  if (!d.residual_section.empty()) residuals = d.residual_section;
  return format::write_chunk_bytes(cm, encoder::fast_compress(raw), {}, residuals);
}

fs::path write_one_chunk(const fs::path& path, const ChunkDocs& d) {
  format::Meta meta = format::Meta::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "shape": [2, 4, 5, 3], "axes": ["time", "y", "x", "band"], "dtype": "float32",
    "transform": {"a": 30, "b": 0, "c": 600, "d": 0, "e": -30, "f": 900},
    "time": {"values": ["2024-01-01T00:00:00", "2024-07-01T00:00:00"],
             "global_start": "2024-01-01T00:00:00", "global_end": "2024-07-01T00:00:00"}})"));
  meta.use_log = d.meta_log;
  const format::Manifest manifest = format::Manifest::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 1}},
    "chunks": [{"id": [0, 0, 0], "bounds": {"time": [0, 2], "y": [0, 4], "x": [0, 5]},
                "file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 0}]})"));
  return format::write_container(path, meta, manifest, {{kChunk, chunk_blob(d)}});
}

// What loading the container's one chunk says, on each path.
std::string single_reader_error(const fs::path& path) {
  testing::internal::CaptureStdout();
  const std::string e = test::error_of<core::ValueError>([&] { reader::QORVReader("native_cpu").load(path); });
  testing::internal::GetCapturedStdout();
  return e;
}

// What `load_chunk_bytes` says of the container's one chunk handed over as a
// blob by a caller of that entry, with the record of the consistent chunk
// (whose building refuses a value range of its own).
std::string handed_chunk_error(const fs::path& path) {
  core::Bytes blob;
  Json record;
  {
    const format::Container c(path);
    blob = c.read_chunk(kChunk);
    format::ChunkMeta consistent = format::read_chunk_bytes(blob).chunk_meta;
    consistent.train_data_range = consistent_docs().train_data_range;
    record = reader::build_legacy_dataset_meta(
        {.outer_meta = &c.meta, .chunk_meta = &consistent, .chunk_entry = &c.manifest.chunks.front()});
  }
  testing::internal::CaptureStdout();
  const std::string e = test::error_of<core::ValueError>(
      [&] { reader::QORVReader("native_cpu").load_chunk_bytes(blob, std::move(record)); });
  testing::internal::GetCapturedStdout();
  return e;
}

// What a dataset read of every frame says, as "Kind: message"; the chunk
// list of `qorv info` must agree, less the chunk name it is keyed by.
std::string dataset_error(const fs::path& path) {
  testing::internal::CaptureStdout();
  std::string e = "<no error>";
  std::vector<std::pair<std::string, std::string>> failed;
  {
    dataset::QORVDataset ds(path.string(), "native_cpu");
    try {
      for (std::int64_t t = 0; t < 2; ++t) ds.read(t, {});
    } catch (const std::exception& x) {
      e = core::error_line(x);
    }
    failed = ds.unreadable_chunks();
  }
  testing::internal::GetCapturedStdout();
  if (failed.empty()) {
    EXPECT_EQ(e, "<no error>");
  } else {
    EXPECT_EQ(failed.size(), 1u);
    std::string unnamed = e;
    if (const auto at = unnamed.find(std::string(kChunk) + ": "); at != std::string::npos) {
      unnamed.erase(at, std::string(kChunk).size() + 2);
    }
    EXPECT_EQ(failed.front(), std::make_pair(std::string(kChunk), unnamed));
  }
  return e;
}

TEST(ChunkChecks, ChunkDocumentsThatContradictTheirWeightsAreRefusedByField) {
  test::TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(ChunkDocs&)> edit;
    std::string message;
    // Whether the chunk's records alone show it, so that a chunk handed to
    // the reader as a blob is refused as well (by the message less the
    // chunk's name, which the blob does not carry).
    bool records_show_it = true;
  };
  const std::string meta = std::string(kChunk) + ": chunk metadata ";
  const std::string range = meta + "train_data_range";
  const std::vector<Case> cases{
      {"short range", [](ChunkDocs& d) { d.train_data_range.erase(2); }, range + " has 2 rows for 3 bands"},
      {"row of one", [](ChunkDocs& d) { d.train_data_range[1] = Json::array({0.5}); },
       range + "[1] is not two finite numbers: [0.5]"},
      {"NaN bound", [nan](ChunkDocs& d) { d.train_data_range[2][1] = nan; },
       range + "[2] is not two finite numbers: [-1.0, NaN]"},
      {"reversed range", [](ChunkDocs& d) { d.train_data_range[1] = Json::array({2.0, 0.5}); },
       range + "[1] runs backwards: [2.0, 0.5]"},
      {"range beyond a float", [](ChunkDocs& d) { d.train_data_range[0][1] = 1e308; },
       range + "[0] [0.0, 1e+308] is too wide to decode in single precision (+-3.4e38)"},
      // A span past the largest float that the double and single
      // precision subtractions both round back to it.
      {"span at the float edge", [](ChunkDocs& d) { d.train_data_range[0] = Json::array({-3.4028234663852886e38, 15.25}); },
       range + "[0] [-3.4028234663852886e+38, 15.25] is too wide to decode in single precision (+-3.4e38)"},
      // Its twin: a span single precision holds, but a field's output a span
      // past the range decodes to infinity.
      {"decode past the float edge", [](ChunkDocs& d) { d.train_data_range[0] = Json::array({-3e38, 15.25}); },
       range + "[0] [-3e+38, 15.25] is too wide to decode in single precision (+-3.4e38)"},
      {"hash size one larger", [](ChunkDocs& d) { d.model_config["xy_hash_size"] = 5; },
       "model_config xy_hash_size, xy_n_levels, xy_features_per_level, xy_base_resolution and xy_per_level_scale "
       "give the spatial grid 96 values, but quantization_info sizes[0] stores 64"},
      {"one level more", [](ChunkDocs& d) { d.model_config["t_n_levels"] = 3; },
       "model_config t_hash_size, t_n_levels, t_features_per_level, t_base_resolution and t_per_level_scale give the "
       "phenology grid 656 values, but quantization_info sizes[1] stores 144"},
      {"wider decoder", [](ChunkDocs& d) { d.model_config["decoder_hidden"] = 32; },
       "model_config decoder_hidden, n_hidden_layers, n_bands and block_size give the decoder 1024 values, but "
       "quantization_info decoder_size stores 512"},
      {"stored sizes grown", [](ChunkDocs& d) { d.quantization["decoder_size"] = 513; },
       "model_config decoder_hidden, n_hidden_layers, n_bands and block_size give the decoder 512 values, but "
       "quantization_info decoder_size stores 513"},
      {"a band fewer", [](ChunkDocs& d) { d.model_config["n_bands"] = 2; },
       "model_config n_bands 2 does not match the container's 3 bands"},
      {"NaN weight scale", [nan](ChunkDocs& d) { d.quantization["scales"][0] = nan; },
       meta + "quantization_info.scales[0] is not a finite positive number: NaN"},
      {"negative weight scale", [](ChunkDocs& d) { d.quantization["scales"][1] = -100.0; },
       meta + "quantization_info.scales[1] is not a finite positive number: -100.0"},
      {"spatial scale 0", [](ChunkDocs& d) { d.model_config["spatial_scale"] = 0.0; },
       meta + "model_config.spatial_scale is not a finite positive number: 0.0"},
      {"negative spatial scale", [](ChunkDocs& d) { d.model_config["spatial_scale"] = -0.5; },
       meta + "model_config.spatial_scale is not a finite positive number: -0.5"},
      {"unknown value mode", [](ChunkDocs& d) { d.residual_info = Json{{"value_mode", "physical"}}; },
       meta + "residual_info.value_mode 'physical' is not a value mode this reader decodes (perframe_int16, native)"},
      {"native without band scales",
       [](ChunkDocs& d) { d.residual_info = Json{{"value_mode", "native"}, {"band_scales", nullptr}}; },
       meta + "residual_info.band_scales is missing, but value_mode 'native' scales by it"},
      {"native with a scale per band short",
       [](ChunkDocs& d) { d.residual_info = Json{{"value_mode", "native"}, {"band_scales", {0.1, 0.2}}}; },
       meta + "residual_info.band_scales has 2 scales for 3 bands"},
      {"native with a negative scale",
       [](ChunkDocs& d) { d.residual_info = Json{{"value_mode", "native"}, {"band_scales", {0.1, -0.2, 0.3}}}; },
       meta + "residual_info.band_scales[1] is not a finite positive number: -0.2"},
      {"band scale that overflows a float",
       [](ChunkDocs& d) { d.residual_info = Json{{"value_mode", "native"}, {"band_scales", {1e308}}}; },
       meta + "residual_info.band_scales[0] 1e+308 multiplies the largest stored value 32768.0 beyond single "
              "precision"},
      {"weight scale whose quotient overflows a float", [](ChunkDocs& d) { d.quantization["scales"][0] = 1e-40; },
       meta + "quantization_info.scales[0] 1e-40 divides the largest stored value 128.0 beyond single precision"},
      {"unknown outlier layout", [](ChunkDocs& d) { d.residual_info = Json{{"outlier_layout", "chunked_v2"}}; },
       meta + "residual_info.outlier_layout 'chunked_v2' is not a layout this reader decodes (chunked_v1, bitmap_v1)"},
      {"time window backwards", [](ChunkDocs& d) { std::swap(d.train_time_range["start"], d.train_time_range["end"]); },
       meta + "train_time_range runs backwards: start '2024-07-01T00:00:00Z' is after end '2024-01-01T00:00:00Z'"},
      {"garbage start", [](ChunkDocs& d) { d.train_time_range["start"] = "2024-13-45"; },
       meta + "train_time_range.start '2024-13-45' is not a date-time"},
      {"end finer than a microsecond", [](ChunkDocs& d) { d.train_time_range["end"] = "2024-07-01T00:00:00.0000001Z"; },
       meta + "train_time_range.end '2024-07-01T00:00:00.0000001Z' is finer than a microsecond, the finest time a "
              "container stores: it would be read as 2024-07-01T00:00:00+00:00"},
      {"window of another chunk",
       [](ChunkDocs& d) {
         d.train_time_range["start"] = "2024-08-01T00:00:00Z";
         d.train_time_range["end"] = "2024-12-01T00:00:00Z";
       },
       meta + "train_time_range '2024-08-01T00:00:00Z' to '2024-12-01T00:00:00Z' does not hold frame 0 "
              "(\"2024-01-01T00:00:00\") of the chunk's manifest bounds",
       false},
      {"float16 payload, hash size one larger",
       [](ChunkDocs& d) {
         d.quantization = Json{{"mode", "float16"}};
         d.model_config["xy_hash_size"] = 5;
       },
       "the weights section holds 1232 bytes, but model_config and quantization_info describe 1504"},
  };
  for (const auto& [what, edit, message, records_show_it] : cases) {
    ChunkDocs d = consistent_docs();
    edit(d);
    const fs::path path = write_one_chunk(dir / "bad.qorv", d);
    EXPECT_EQ(single_reader_error(path), message) << what;
    const std::string unnamed = message.starts_with(kChunk) ? message.substr(std::string(kChunk).size() + 2) : message;
    EXPECT_EQ(handed_chunk_error(path), records_show_it ? unnamed : "<no error>") << what;
    // A dataset names the chunk in every refusal of it.
    const std::string named = message.starts_with(kChunk) ? message : std::string(kChunk) + ": " + message;
    EXPECT_EQ(dataset_error(path), "ValueError: " + named) << what;
  }
  // What the Parts allow loads: a time window wider than the frames, one of
  // a single day past its only frame, none at all (the dataset's stands in),
  // corrections in either value mode, one band scale for all bands.
  const std::vector<std::pair<const char*, std::function<void(ChunkDocs&)>>> allowed{
      {"as written", [](ChunkDocs&) {}},
      {"wider window", [](ChunkDocs& d) { d.train_time_range["start"] = "2023-06-01T00:00:00Z"; }},
      {"no window", [](ChunkDocs& d) { d.train_time_range = nullptr; }},
      {"per-frame corrections", [](ChunkDocs& d) { d.residual_info = Json::object(); }},
      {"native corrections, one scale",
       [](ChunkDocs& d) { d.residual_info = Json{{"value_mode", "native"}, {"band_scales", {0.5}}}; }},
      {"empty range", [](ChunkDocs& d) { d.train_data_range = Json::array(); }},
      // Writers mark a date alone as UTC with "Z" and may leave a blank
      // before an offset.
      {"window of dates alone", [](ChunkDocs& d) { d.train_time_range["start"] = "2024-01-01Z"; }},
      {"blank before the offset", [](ChunkDocs& d) { d.train_time_range["end"] = "2024-07-01T00:00:00 +00:00"; }},
  };
  for (const auto& [what, edit] : allowed) {
    ChunkDocs d = consistent_docs();
    edit(d);
    const fs::path good = write_one_chunk(dir / "good.qorv", d);
    EXPECT_EQ(single_reader_error(good), "<no error>") << what;
    EXPECT_EQ(handed_chunk_error(good), "<no error>") << what;
    EXPECT_EQ(dataset_error(good), "<no error>") << what;
  }
}

// An empty value range decodes as [0.0, 1.0] for every band: the same
// values as that range written out.
// A chunk trained on log(1 + x) values in a container that says its values
// are plain (or the other way round) would decode in the wrong value space:
// refused on both loading paths; agreeing flags, or a chunk that makes no
// claim, load. Each flag is read by its truth value: a chunk's text "false"
// is true, and so differs from a container saying false.
TEST(ChunkChecks, AChunkLogFlagOtherThanTheContainersIsRefused) {
  test::TempDir dir;
  const struct {
    std::optional<Json> chunk;
    bool meta;
    const char* said;  // nullptr: loads
  } cases[] = {
      {true, false, "chunks/t0000_y0000_x0000.qorvc: chunk metadata use_log is true where meta.json use_log is false"},
      {false, true, "chunks/t0000_y0000_x0000.qorvc: chunk metadata use_log is false where meta.json use_log is true"},
      {"false", false, "chunks/t0000_y0000_x0000.qorvc: chunk metadata use_log is true where meta.json use_log is false"},
      {nullptr, true, "chunks/t0000_y0000_x0000.qorvc: chunk metadata use_log is false where meta.json use_log is true"},
      {"yes", true, nullptr},
      {1, true, nullptr},
      {nullptr, false, nullptr},
      {false, false, nullptr},
      {true, true, nullptr},
      {std::nullopt, true, nullptr},
      {std::nullopt, false, nullptr},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(k);
    ChunkDocs d = consistent_docs();
    d.log_flag = c.chunk;
    d.meta_log = c.meta;
    const fs::path path = write_one_chunk(dir / fmt::format("log{}.qorv", k++), d);
    if (c.said) {
      EXPECT_EQ(single_reader_error(path), c.said);
      EXPECT_EQ(dataset_error(path), std::string("ValueError: ") + c.said);
    } else {
      EXPECT_EQ(dataset_error(path), "<no error>");
    }
  }
}

TEST(ChunkChecks, AnEmptyValueRangeDecodesWithTheUnitRange) {
  test::TempDir dir;
  ChunkDocs empty = consistent_docs(), unit = consistent_docs();
  empty.train_data_range = Json::array();
  unit.train_data_range = Json::parse("[[0.0, 1.0], [0.0, 1.0], [0.0, 1.0]]");
  const fs::path a = write_one_chunk(dir / "empty.qorv", empty), b = write_one_chunk(dir / "unit.qorv", unit);
  testing::internal::CaptureStdout();
  reader::QORVReader r("native_cpu");
  r.load(a);
  EXPECT_EQ((*r.dataset_meta())["data_range"], Json::parse("[0.0, 1.0]"));
  dataset::QORVDataset ds_a(a.string(), "native_cpu"), ds_b(b.string(), "native_cpu");
  const core::NdArray<float> fa = ds_a.read(std::int64_t{1}), fb = ds_b.read(std::int64_t{1});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(fa.shape(), fb.shape());
  for (std::int64_t i = 0; i < fa.size(); ++i) ASSERT_EQ(fa[i], fb[i]) << i;
}

// What the chunk's sections hold must agree with its metadata: as many
// corrections as residual_info.outlier_count says, per-frame scales whose
// products stay finite, and weights that are numbers. Each refusal names the
// chunk and the field; the dataset's error keeps the kind of the failure.
TEST(ChunkChecks, SectionsThatContradictTheirMetadataAreRefusedByField) {
  test::TempDir dir;
  const auto one_outlier = [](float scale) {
    return ts::chunked_residual_section(2, 4, 5, 3, {{{7, 100}}, {}}, scale);
  };
  struct Case {
    const char* what;
    std::function<void(ChunkDocs&)> edit;
    std::string message;  // empty: the chunk loads
  };
  const std::string chunk = std::string(kChunk) + ": ";
  const std::string resid = "DecompressionError: " + chunk + "Failed to load residuals: ";
  const auto count_case = [&](const char* what, Json count, std::string message) {
    return Case{what,
                [=](ChunkDocs& d) {
                  d.residual_info = Json{{"outlier_count", count}};
                  d.residual_section = one_outlier(1.0f);
                },
                std::move(message)};
  };
  const std::vector<Case> cases{
      count_case("count of none", 0,
                 resid + "residual_info.outlier_count is 0, but the residual section's frames hold 1 outliers"),
      count_case("negative count", -1,
                 resid + "residual_info.outlier_count is -1, but the residual section's frames hold 1 outliers"),
      count_case("count of 10^12", 1'000'000'000'000,
                 resid + "residual_info.outlier_count is 1000000000000, but the residual section's frames hold 1 "
                         "outliers"),
      count_case("the count it holds", 1, ""),
      {"frame scale whose product overflows a float",
       [&](ChunkDocs& d) {
         d.residual_info = Json{{"outlier_count", 1}};
         d.residual_section = one_outlier(3e38f);
       },
       resid + "residual section frame 0: the value scale 3e+38 is not a finite positive number whose product with "
               "a stored value stays within single precision"},
      {"record cut short",
       [&](ChunkDocs& d) {
         d.residual_info = Json{{"outlier_count", 1}};
         d.residual_section = one_outlier(1.0f);
         // Offset table entry 1 (after flag, four sizes and the count) moves
         // one byte into frame 0's record.
         core::Bytes& s = d.residual_section;
         const std::size_t at = 4 + 1 + 16 + 4 + 8;
         s[at] = static_cast<std::uint8_t>(s[at] - 1);
       },
       ""},  // message checked below: its byte counts depend on the codec
      {"NaN decoder weight", [](ChunkDocs& d) { d.nan_decoder_weight = 3; },
       "ValueError: " + chunk + "weights section: decoder value 3 is NaN (float16 bits 0x7e00)"},
  };
  for (const auto& [what, edit, message] : cases) {
    ChunkDocs d = consistent_docs();
    edit(d);
    const std::string e = dataset_error(write_one_chunk(dir / "sections.qorv", d));
    if (std::string(what) == "record cut short") {
      EXPECT_TRUE(e.starts_with(resid + "residual section frame 0: its record of ")) << e;
    } else {
      EXPECT_EQ(e, message.empty() ? "<no error>" : message) << what;
    }
  }
}

}  // namespace
}  // namespace qorv
