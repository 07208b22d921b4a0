// The chunk record and the dataset record built from a training-cube
// description: dates, value ranges, extras, bands, georeference, time axis.
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/sections/chunk_records.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "support/test_helpers.hpp"

namespace qorv::encoder {
namespace {

using core::Json;

const Json kQuant = Json::parse(R"({"mode": "float16"})");

// Builds a chunk record from JSON text, with a fixed model config and quantization, so that a test
// spells out only the keys it is about. The start and end dates are optional, rect becomes
// has_residuals, and a null info means no residual description.
format::ChunkMeta chunk(const char* meta, std::optional<std::string> start = std::nullopt,
                        std::optional<std::string> end = std::nullopt, bool rect = false, Json info = nullptr) {
  const Json config = Json::parse(R"({"type": "HashField", "block_size": [1, 1]})");
  const Json mi = Json::parse(meta);
  return build_chunk_meta({config, mi, std::move(start), std::move(end)}, kQuant, rect, info);
}

TEST(ChunkRecords, Isoize) {
  // The first space becomes a T, and a Z is added unless the text already ends in a zone. The
  // hyphens of a plain date must not be read as a negative offset, so "2024-01-01" still gets its
  // Z, while "-05:00" after a time does not. A second space, before an offset, is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-01-01 10:30:00", "2024-01-01T10:30:00Z"},
      {"2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"},
      {"2024-01-01T10:30:00+02:00", "2024-01-01T10:30:00+02:00"},
      {"2024-01-01T10:30:00-05:00", "2024-01-01T10:30:00-05:00"},
      {"2024-01-01", "2024-01-01Z"},
      {"2024-01-01 10:30:00 +00:00", "2024-01-01T10:30:00 +00:00"},
      {"2024-03-05 10:30:00 +0100", "2024-03-05T10:30:00 +0100"},
  };
  // The explicit string_view selects the text overload; the call below passes a parsed date and
  // time instead.
  for (const auto& [in, out] : cases) EXPECT_EQ(isoize(std::string_view(in)), out) << in;
  EXPECT_EQ(isoize(core::from_isoformat("2024-01-01T10:30:00")), "2024-01-01T10:30:00Z");
  // The text form keeps the space and fills in midnight for a bare date. It carries no zone, which
  // isoize adds later.
  EXPECT_EQ(*date_text(core::from_isoformat("2024-01-01")), "2024-01-01 00:00:00");
}

TEST(ChunkRecords, TimeWindowRangeAndExtras) {
  // Holds one null extra and one that is 0, to tell "absent" from "falsy".
  auto cm = chunk(R"({"timestamps": ["a", "b", "c"], "n_bands": 2, "data_range": [[0.0, 1.0], [5.0, 9.0]],
                      "norm_mode": 3, "local_xyz_params": null, "local_planar_params": 0})",
                  "2024-01-01 10:30:00", "2025-01-01 10:30:00");
  // Comparing the dumped text pins the key order as well as the values. The null local_xyz_params
  // is left out while local_planar_params is kept with its 0, so only null counts as not given.
  // The frame count of 3 comes from the length of timestamps.
  EXPECT_EQ(core::dumps(cm.to_dict()),
            R"({"model_config": {"type": "HashField", "block_size": [1, 1]}, "quantization_info": {"mode": "float16"}, )"
            R"("train_data_range": [[0.0, 1.0], [5.0, 9.0]], "has_residuals": false, )"
            R"("train_time_range": {"start": "2024-01-01T10:30:00Z", "end": "2025-01-01T10:30:00Z", "n_frames": 3}, )"
            R"("norm_mode": 3, "local_planar_params": 0, "use_log": false})");
  // Every chunk names its value space, so a flipped container flag is seen.
  EXPECT_EQ(chunk(R"({"use_log": true})").extras["use_log"], true);
  // By its truth value, stored as a boolean.
  EXPECT_EQ(chunk(R"({"use_log": "false"})").extras["use_log"], true);
  // A number follows its truth value too, so 0 is stored as false and not as the number.
  EXPECT_EQ(chunk(R"({"use_log": 0})").extras["use_log"], false);

  // One date, or an empty one: no time window. No timestamps: 0 frames.
  EXPECT_FALSE(chunk("{}", "2024-01-01", std::nullopt).train_time_range);
  EXPECT_FALSE(chunk("{}", "2024-01-01", "").train_time_range);
  EXPECT_EQ(chunk("{}", "2024-01-01", "2024-02-01").train_time_range->n_frames, 0);

  // Without a data range each band gets [0.0, 1.0], and without n_bands there is one band.
  EXPECT_EQ(chunk("{}").train_data_range, Json::parse("[[0.0, 1.0]]"));
  EXPECT_EQ(chunk(R"({"n_bands": 3})").train_data_range, Json::parse("[[0.0, 1.0], [0.0, 1.0], [0.0, 1.0]]"));
  // A single flat pair is repeated for each band, so 4 bands give 4 pairs.
  EXPECT_EQ(chunk(R"({"n_bands": 4, "data_range": [0.0, 10000.0]})").train_data_range.size(), 4u);
  // A nested list is stored as it stands, even with one pair for three bands; it is neither padded
  // nor refused here.
  EXPECT_EQ(chunk(R"({"n_bands": 3, "data_range": [[0.0, 1.0]]})").train_data_range, Json::parse("[[0.0, 1.0]]"));
  // A band count that is not a number raises a ValueError instead of falling back to one band.
  EXPECT_THROW(chunk(R"({"n_bands": "x"})"), core::ValueError);
}

TEST(ChunkRecords, ResidualDescription) {
  const Json info = Json::parse(R"({"dtype": "int8", "value_mode": "native", "band_scales": [0.5], "threshold": 0.01,
      "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 4,
      "outlier_value_scale": 0.001, "outlier_vals_codec": "lzma"})");
  // The flag and the description are separate arguments: has_residuals follows the flag, and
  // residual_info follows the JSON.
  const auto cm = chunk("{}", std::nullopt, std::nullopt, true, info);
  ASSERT_TRUE(cm.residual_info);
  EXPECT_TRUE(cm.has_residuals);
  EXPECT_EQ(cm.residual_info->outlier_count, 4);
  // Equal to the record parsed straight from the same JSON, so building the chunk neither drops
  // nor alters a field of it.
  EXPECT_EQ(*cm.residual_info, format::ResidualInfo::from_dict(info));
  // The flag alone does not make up a description: with a null info the record is left unset.
  EXPECT_FALSE(chunk("{}", std::nullopt, std::nullopt, true).residual_info);
}

// Builds the dataset record from JSON text. The shape is time, y, x, band, so the default asks for
// three bands.
format::Meta outer(const char* meta, std::vector<std::int64_t> shape = {12, 256, 256, 3},
                   std::optional<std::string> start = std::nullopt, std::optional<std::string> end = std::nullopt) {
  return build_outer_meta(shape, Json::parse(meta), start, end);
}

TEST(DatasetRecord, DefaultsFromAnEmptyDescription) {
  const auto m = outer("{}");
  // Pins the text of the smallest record. Bands are named B1 to B3 from the last shape entry, and
  // the transform, crs, time axis and sensors are left out of the output when they are not set.
  EXPECT_EQ(m.to_json(std::nullopt),
            R"({"format": "qorv", "version": "0.9", "shape": [12, 256, 256, 3], "axes": ["time", "y", "x", "band"], )"
            R"("dtype": "uint8", "bands": [{"name": "B1", "scale_factor": 1.0, "add_offset": 0.0}, )"
            R"({"name": "B2", "scale_factor": 1.0, "add_offset": 0.0}, {"name": "B3", "scale_factor": 1.0, "add_offset": 0.0}], )"
            R"("pixel_anchor": "upper_left", "use_log": false})");
  // The shape must have four entries, since the band count is read from the last of them.
  EXPECT_THROW(outer("{}", {1, 2, 3}), core::ValueError);
}

TEST(DatasetRecord, BandsFromPerBandKeys) {
  // Mixes the accepted forms: a scale list shorter than the bands, a single offset for all of
  // them, and one flat range. Band 2 lies past the end of the scale list and gets 1.0, while the
  // offset 5 and the range reach each band.
  auto m = outer(R"({"band_names": ["red", "nir", "swir"], "scale_factor": [0.1, 0.2], "add_offset": 5,
                     "data_range": [0, 10000]})");
  ASSERT_EQ(m.bands.size(), 3u);
  EXPECT_EQ(m.bands[1].name, "nir");
  EXPECT_EQ(m.bands[1].scale_factor, 0.2);
  EXPECT_EQ(m.bands[2].scale_factor, 1.0);
  EXPECT_EQ(m.bands[2].add_offset, 5.0);
  EXPECT_EQ(m.bands[2].valid_range->size(), 2u);
  // An empty name list counts as not given, so the default names return. With a nested range each
  // band takes its own pair, and the integers stay integers.
  m = outer(R"({"band_names": [], "data_range": [[0, 1], [2, 3], [4, 5]]})");
  EXPECT_EQ(m.bands[0].name, "B1");
  EXPECT_EQ(core::dumps(Json(*m.bands[2].valid_range)), "[4, 5]");
  // Unlike a short scale list, a range list with fewer pairs than bands is an error and gets no
  // default. The same goes for a name list that has entries but too few.
  EXPECT_THROW(outer(R"({"data_range": [[0, 1], [2, 3]]})"), core::IndexError);
  EXPECT_THROW(outer(R"({"data_range": []})"), core::IndexError);
  EXPECT_THROW(outer(R"({"band_names": ["a"]})"), core::IndexError);
  // A stored band list is taken whole, whatever the band count.
  m = outer(R"({"bands": [{"name": "a"}, {"name": "b"}]})");
  EXPECT_EQ(m.bands.size(), 2u);
  // A stored band needs a name; nothing is made up for it.
  EXPECT_THROW(outer(R"({"bands": [{"unit": "m"}]})"), core::KeyError);
}

TEST(DatasetRecord, TransformTimeAxisAndSensors) {
  // Gives only an end date, so the time axis must hold global_end while global_start stays unset.
  // A chunk's time window, in contrast, needs both dates.
  auto m = outer(R"({"transform": [30, 0, 600, 0, -30, 900], "crs": "EPSG:32633", "use_log": true,
                     "timestamps": ["2024-03-05 10:30:00", "2024-03-06 10:30:00"], "sensor_id": [1, 2],
                     "calendar": "julian", "missing_fill": -999, "dtype": "int16",
                     "sensors": [{"id": 1, "name": "s", "bands": ["B1"]}]})",
                 {2, 1, 1, 1}, std::nullopt, "2025-01-01 00:00:00");
  ASSERT_TRUE(m.transform);
  // The six numbers are taken in the order a to f, so c is the third, 600.
  EXPECT_EQ(m.transform->c(), 600.0);
  // The crs is kept as a JSON value, hence the quotes in its dump.
  EXPECT_EQ(core::dumps(*m.crs), "\"EPSG:32633\"");
  EXPECT_TRUE(m.use_log);
  EXPECT_EQ(m.dtype, "int16");
  ASSERT_TRUE(m.time);
  // Time stamps pass through the same ISO conversion as the chunk dates.
  EXPECT_EQ(core::dumps(Json(*m.time->values)), R"(["2024-03-05T10:30:00Z", "2024-03-06T10:30:00Z"])");
  EXPECT_EQ(m.time->calendar, "julian");
  EXPECT_FALSE(m.time->global_start);
  EXPECT_EQ(*m.time->global_end, "2025-01-01T00:00:00Z");
  EXPECT_EQ(*m.time->sensor_id, (std::vector<std::int64_t>{1, 2}));
  ASSERT_TRUE(m.sensors);
  EXPECT_EQ(m.sensors->at(0).name, "s");
  EXPECT_EQ(core::dumps(*m.missing_fill), "-999");

  // Unusable or empty entries are dropped without an error: a transform needs six numbers and has
  // five here, and an empty time stamp list gives no time axis even though sensor_id is set.
  m = outer(R"({"transform": [1, 2, 3, 4, 5], "crs": "", "timestamps": [], "sensor_id": [1], "sensors": []})");
  EXPECT_FALSE(m.transform);
  EXPECT_FALSE(m.crs);
  EXPECT_FALSE(m.time);
  EXPECT_FALSE(m.sensors);
  // The transform may also be an object with the keys a to f.
  EXPECT_TRUE(outer(R"({"transform": {"a": 1, "b": 0, "c": 0, "d": 0, "e": -1, "f": 0}})").transform);
  // A sensor that has only an id is refused, where an empty sensor list just counts as none.
  EXPECT_THROW(outer(R"({"sensors": [{"id": 1}]})"), core::ValueError);
}


// A range too wide to decode is refused before training, the scale named
// only for a band that scale made larger: a band too wide as read is told
// to declare its fill, whatever the other bands' scales.
TEST(RangeToTrain, TheScaleIsNamedOnlyForABandItEnlarged) {
  // The too wide band comes first here and second in the next description, so that a check that
  // looks at the wrong band's scale fails one of the cases.
  const core::Json wide = core::loads(R"({"n_bands": 2, "data_range": [[-3.4e38, 1.0], [0.0, 1.0]]})");
  const core::Json wide_second = core::loads(R"({"n_bands": 2, "data_range": [[0.0, 1.0], [-3e38, 1.0]]})");
  // meta_info is a reference, so the two descriptions above must outlive the cases. A null scale
  // stands for none given.
  struct Case {
    const core::Json& meta_info;
    std::string scale_name;
    core::Json scale;
    bool named;
  };
  // A scale is named when its entry for the wide band is above 1. With band 0 wide, [10.0, 1.0] is
  // named and [1.0, 10.0] is not; with band 1 wide it is the other way round. A single number
  // applies to both bands, and 1.0 enlarges nothing.
  for (const Case& c : std::vector<Case>{{wide, "", nullptr, false},
                                         {wide, "data_scale", 1e35, true},
                                         {wide, "data_scale", 1.0, false},
                                         {wide, "data.data_scale", core::loads("[1.0, 10.0]"), false},
                                         {wide, "data.data_scale", core::loads("[10.0, 1.0]"), true},
                                         {wide_second, "data_scale", core::loads("[10.0, 1.0]"), false},
                                         {wide_second, "data_scale", core::loads("[1.0, 10.0]"), true}}) {
    const std::string message = test::error_of<core::ValueError>(
        [&] { check_value_range_to_train(c.meta_info, c.scale_name, c.scale); });
    SCOPED_TRACE(message);
    EXPECT_NE(message.find("is too wide to decode in single precision (+-3.4e38)"), std::string::npos);
    EXPECT_NE(message.find("declare such values as the files' no-data value"), std::string::npos);
    // The scale's name and the advice to give a smaller one must appear together or not at all, so
    // both are compared with the same flag.
    EXPECT_EQ(message.find("values scaled by " + c.scale_name) != std::string::npos && !c.scale_name.empty(), c.named);
    EXPECT_EQ(message.find("give a smaller") != std::string::npos, c.named);
  }
  // Must pass without throwing. The range is taken as already scaled: multiplying 1e30 by 1e20
  // once more would give 1e50, far beyond single precision.
  check_value_range_to_train(core::loads(R"({"n_bands": 1, "data_range": [[0.0, 1e30]]})"), "data_scale",
                                      1e20);
}

// The scale factors a run is about to store are held to the values it
// trains with, by the rule the readers load by: a scale so coarse that an
// export to the source's integer type writes the values as 0 stops the run
// before it trains; the scale of the values' own stored numbers, a float
// source and log units pass.
TEST(ValueRangeToTrain, StoredScalesThatDoNotPutTheValuesBackAreRefused) {
  // Runs the check on two bands with small fractional ranges and returns the error message, or
  // "<no error>" if nothing was thrown.
  const auto run = [](const char* scales, const char* dtype, bool use_log) {
    Json mi = Json::parse(R"({"n_bands": 2, "data_range": [[0.0522, 0.1115], [0.0746, 0.1837]]})");
    mi["band_scales"] = Json::parse(scales);
    mi["src_dtype"] = dtype;
    mi["use_log"] = use_log;
    return test::error_of<core::ValueError>([&] { check_value_range_to_train(mi); });
  };
  // Band 0 is fine: 0.0522 / 0.0001 is 522 and 0.1115 gives 1115, so its values stay distinct. In
  // band 1, 0.0746 / 1000 and 0.1837 / 1000 both round to 0, which reads back as 0.0, so the
  // message names that band and its scale.
  EXPECT_EQ(run("[0.0001, 1000.0]", "int16", false),
            "band 1's range [0.0746, 0.1837] comes back as the one stored number 0 through meta.json "
            "bands[1].scale_factor 1000.0 and add_offset 0.0, which reads 0.0: an export to the type of the source "
            "would write every value as it, so that scale and offset do not describe these values; nothing is "
            "trained");
  EXPECT_NE(run("[1e30]", "uint16", false).find("band 0's range"), std::string::npos);
  // The factor 1000.0 refused above for int16 passes for a float32 source, where nothing is
  // rounded to an integer, and for int16 values in log units, which the scale does not describe.
  for (const auto& [scales, dtype, use_log] : {std::tuple{"[0.0001]", "int16", false},
                                               std::tuple{"[1000.0]", "float32", false},
                                               std::tuple{"[1000.0]", "int16", true}}) {
    EXPECT_EQ(run(scales, dtype, use_log), "<no error>") << scales << " " << dtype;
  }
}

// The writer refuses a model the readers would refuse before it trains it:
// a grid size with a fraction among them.
TEST(ModelToTrain, SizesThatAreNoWholeNumbersAreRefused) {
  // One grid size along time, one in the plane and one layer width, each with a fraction that a
  // plain conversion to an integer would silently cut off.
  for (const auto& [key, value] : std::vector<std::pair<std::string, double>>{
           {"t_base_resolution", 16.4}, {"xy_base_resolution", 64.5}, {"decoder_hidden", 16.5}}) {
    // Built anew for each case, so that only one key is wrong at a time and the message must name
    // that key.
    Json config = Json::parse(R"({"type": "HashField", "block_size": [1, 1], "t_base_resolution": 16})");
    config[key] = value;
    EXPECT_EQ(test::error_of<core::ValueError>([&] { check_model_to_train(config, 8); }),
              fmt::format("model_config.{} {} is not a whole number, but it is a size or count the decoders read as "
                          "one",
                          key, core::float_repr(value)));
  }
  // What counts is the value and not how the number is written: 16.0 is a float in the JSON but
  // whole, so it passes.
  check_model_to_train(Json::parse(R"({"type": "HashField", "t_base_resolution": 16.0})"), 8);
}

}  // namespace
}  // namespace qorv::encoder
