// Meta document with its band, time and sensor records: exact text, key
// order, extras, conversions, messages, accessors and sensor lookups.
#include "qorv/format/meta.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

namespace qorv::format {
namespace {

using core::loads;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Walks the object with iterators because it.key() gives the member name. The names come back in
// iteration order, which lets the key-order tests compare a whole list with ElementsAre.
std::vector<std::string> meta_keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Sets shape, axes and dtype and leaves the other fields at their defaults. Shape and axes pair up
// by index, so this record has 2 frames, 3 rows, 4 columns and 1 band. It is returned by value, so
// a test can change its copy freely.
Meta minimal() {
  return Meta{.shape = {2, 3, 4, 1}, .axes = {"time", "y", "x", "band"}, .dtype = "float32"};
}

// "format"/"version" plus the given members.
Json doc(const char* members) {
  // The members are spliced in as raw JSON text. Testing the first character keeps the comma out
  // when the string is empty, so doc("") still parses; a null pointer would be dereferenced. For
  // example, "a": 1 gives {"format": "qorv", "version": "0.9", "a": 1}.
  return loads(std::string(R"({"format": "qorv", "version": "0.9")") + (*members ? ", " : "") + members + "}");
}

// A bare member list without braces, so that it can be handed to doc directly or extended by
// with_required. It has no band axis, which the size accessor test relies on.
const char* kRequired = R"("shape": [5, 10, 20], "axes": ["time", "y", "x"], "dtype": "float32")";

// Follows the same comma rule as doc. Callers pass the result on through c_str(), which works
// because the temporary string lives until the end of the full expression, after doc has parsed
// it.
std::string with_required(const char* members) {
  return std::string(kRequired) + (*members ? ", " : "") + members;
}

// ------------------------------------------------------------- records

TEST(BandInfo, DictFormAndConversions) {
  // Scale and offset are written even when they hold their defaults, while optional members
  // without a value are left out.
  EXPECT_EQ(core::dumps(BandInfo{.name = "red"}.to_dict()),
            R"({"name": "red", "scale_factor": 1.0, "add_offset": 0.0})");
  // The members arrive out of order and in loose types: the number 7 becomes the text "7", the
  // text "0.0001" becomes a number, and the offset 1 is written back as 1.0. A null description
  // counts as absent and the unknown member is dropped. The range and fill value keep their JSON
  // integers, so they are written without a decimal point.
  const BandInfo b = BandInfo::from_dict(loads(
      R"({"common_name": "nir", "name": 7, "scale_factor": "0.0001", "add_offset": 1, "valid_range": [0, 10000],
          "fill_value": -9999, "description": null, "unit": "1", "other": true})"));
  EXPECT_EQ(b.name, "7");
  EXPECT_EQ(b.scale_factor, 0.0001);
  EXPECT_EQ(core::dumps(b.to_dict()),
            R"({"name": "7", "scale_factor": 0.0001, "add_offset": 1.0, "unit": "1", "valid_range": [0, 10000], )"
            R"("fill_value": -9999, "common_name": "nir"})");
  EXPECT_EQ(BandInfo::from_dict(b.to_dict()), b);
  // An empty range is a set value, distinct from an absent one.
  EXPECT_EQ(BandInfo::from_dict(loads(R"({"name": "a", "valid_range": []})")).valid_range, std::vector<Json>{});

  // A missing name is a KeyError carrying just the key. For numbers, null is a TypeError but
  // unparsable text is a ValueError, and a list in place of the object is a TypeError as well.
  EXPECT_THAT([] { BandInfo::from_dict(loads(R"({"unit": "m"})")); }, ThrowsMessage<core::KeyError>(StrEq("name")));
  EXPECT_THROW(BandInfo::from_dict(loads(R"({"name": "a", "scale_factor": null})")), core::TypeError);
  EXPECT_THROW(BandInfo::from_dict(loads(R"({"name": "a", "add_offset": "abc"})")), core::ValueError);
  EXPECT_THROW(BandInfo::from_dict(loads(R"(["name"])")), core::TypeError);
}

TEST(TimeInfo, DictFormAndLengthCheck) {
  EXPECT_EQ(core::dumps(TimeInfo{}.to_dict()), R"({"calendar": "gregorian"})");
  EXPECT_EQ(TimeInfo::from_dict(loads("{}")), TimeInfo{});

  // Sensor ids are converted one by one: "3" gives 3, 2.9 is cut to 2 and true gives 1. Three ids
  // match three values, so the length check passes. Unlike Meta, this record does not carry the
  // unknown member through to its output.
  const TimeInfo t = TimeInfo::from_dict(loads(
      R"({"units": null, "sensor_id": ["3", 2.9, true], "values": ["2024-01-01", "2024-01-06", "2024-01-11"],
          "calendar": 360, "global_end": "2025-01-01", "extra": 1})"));
  EXPECT_EQ(t.sensor_id, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(t.calendar, "360");
  EXPECT_EQ(t.n_frames(), 3);
  EXPECT_EQ(core::dumps(t.to_dict()),
            R"({"calendar": "360", "values": ["2024-01-01", "2024-01-06", "2024-01-11"], )"
            R"("global_end": "2025-01-01", "sensor_id": [3, 2, 1]})");

  // Empty lists are present rather than unset: their lengths agree at 0, the frame count is 0
  // instead of an error, and both are written back as [].
  const TimeInfo empty = TimeInfo::from_dict(loads(R"({"values": [], "sensor_id": []})"));
  EXPECT_EQ(empty.n_frames(), 0);
  EXPECT_EQ(core::dumps(empty.to_dict()), R"({"calendar": "gregorian", "values": [], "sensor_id": []})");

  EXPECT_THAT([] { TimeInfo::from_dict(loads(R"({"values": ["a", "b"], "sensor_id": [1]})")); },
              ThrowsMessage<core::ValueError>(StrEq("time.sensor_id length 1 != time.values length 2")));
  // Null values leave nothing to compare the ids with, so loading succeeds. The failure comes
  // later, from n_frames, which counts values and does not fall back on the ids.
  const TimeInfo ids_only = TimeInfo::from_dict(loads(R"({"values": null, "sensor_id": [1, 2]})"));
  EXPECT_THAT([&] { ids_only.n_frames(); },
              ThrowsMessage<core::ValueError>(StrEq("TimeInfo.values not set; cannot infer frame count")));

  // Built directly, mismatched lengths are accepted; reading them back is not.
  const TimeInfo uneven{.values = std::vector<Json>{"a"}, .sensor_id = std::vector<std::int64_t>{1, 2}};
  EXPECT_THAT([&] { TimeInfo::from_dict(uneven.to_dict()); },
              ThrowsMessage<core::ValueError>(StrEq("time.sensor_id length 2 != time.values length 1")));
}

TEST(SensorInfo, DictFormAndObserves) {
  // This input lacks both bands and id, yet the error names bands, so bands is checked first. The
  // next two inputs supply an empty list to get past that check and reach the id and name errors.
  // A null list counts as present and fails by type instead.
  EXPECT_THAT([] { SensorInfo::from_dict(loads(R"({"name": "x"})")); },
              ThrowsMessage<core::ValueError>(StrEq("sensors[].bands is required")));
  EXPECT_THAT([] { SensorInfo::from_dict(loads(R"({"bands": [], "name": "x"})")); },
              ThrowsMessage<core::KeyError>(StrEq("id")));
  EXPECT_THAT([] { SensorInfo::from_dict(loads(R"({"bands": [], "id": 1})")); },
              ThrowsMessage<core::KeyError>(StrEq("name")));
  EXPECT_THROW(SensorInfo::from_dict(loads(R"({"bands": null, "id": 1, "name": "x"})")), core::TypeError);

  const SensorInfo none = SensorInfo::from_dict(loads(R"({"id": 1, "name": "L8", "bands": []})"));
  EXPECT_FALSE(none.observes("red"));

  // The id "2" becomes 2 and the band 5 becomes "5", so lookups by name see text. Output order is
  // fixed whatever the input order, and the null product is left out. Band names match exactly,
  // case included.
  const SensorInfo s = SensorInfo::from_dict(loads(
      R"({"source_assets": {"B04": "red"}, "product": null, "platform": "landsat-8", "bands": ["red", 5],
          "name": "OLI", "id": "2"})"));
  EXPECT_EQ(s.id, 2);
  EXPECT_EQ(s.bands, (std::vector<std::string>{"red", "5"}));
  EXPECT_TRUE(s.observes("red"));
  EXPECT_FALSE(s.observes("Red"));
  EXPECT_EQ(core::dumps(s.to_dict()),
            R"({"id": 2, "name": "OLI", "bands": ["red", "5"], "platform": "landsat-8", "source_assets": {"B04": "red"}})");
  EXPECT_EQ(SensorInfo::from_dict(s.to_dict()), s);
}

// ------------------------------------------------------------ document

TEST(Meta, MinimalRecordTextForms) {
  // The default text indents by two spaces, puts each array item on its own line, keeps an empty
  // array as [] and ends without a newline.
  const std::string expected =
      "{\n  \"format\": \"qorv\",\n  \"version\": \"0.9\",\n  \"shape\": [\n    2,\n    3,\n    4,\n    1\n  ],\n"
      "  \"axes\": [\n    \"time\",\n    \"y\",\n    \"x\",\n    \"band\"\n  ],\n  \"dtype\": \"float32\",\n"
      "  \"bands\": [],\n  \"pixel_anchor\": \"upper_left\",\n  \"use_log\": false\n}";
  EXPECT_EQ(minimal().to_json(), expected);
  EXPECT_EQ(expected.size(), 234u);
  // Passing nullopt as the indent gives one line, with a space after each comma and colon.
  EXPECT_EQ(minimal().to_json(std::nullopt),
            R"({"format": "qorv", "version": "0.9", "shape": [2, 3, 4, 1], "axes": ["time", "y", "x", "band"], )"
            R"("dtype": "float32", "bands": [], "pixel_anchor": "upper_left", "use_log": false})");
  EXPECT_EQ(Meta::from_json(minimal().to_json()), minimal());
}

TEST(Meta, FullRecordRoundTripsWithKeyOrder) {
  Meta m = minimal();
  m.bands = {BandInfo{.name = "red", .unit = "reflectance", .valid_range = std::vector<Json>{0, 1}},
             BandInfo{.name = "nir", .scale_factor = 0.0001}};
  m.crs = "EPSG:32633";
  // The six arguments are a to f in order, so the written members can be checked one by one:
  // 500000 is c and 4000000 is f. They are held as reals, hence 30.0 in the text although 30 was
  // given.
  m.transform = Affine(30, 0, 500000, 0, -30, 4000000);
  m.missing_fill = -999;
  m.use_log = true;
  m.time = TimeInfo{.values = std::vector<Json>{"2024-01-01T10:30:00", "2024-02-01T10:30:00"},
                    .global_start = "2024-01-01T10:30:00",
                    .sensor_id = std::vector<std::int64_t>{0, 1}};
  m.sensors = std::vector<SensorInfo>{{.id = 0, .name = "A", .bands = {"red"}}, {.id = 1, .name = "B", .bands = {}}};
  m.extras = loads(R"({"producer": {"name": "qorv", "größe": 1}, "z": [1.5, null]})");

  const Json d = m.to_dict();
  // Optional fields that are set follow use_log in a fixed order. The members of extras come last,
  // in their own order, at the top level and not under a key of their own.
  EXPECT_THAT(meta_keys(d), ElementsAre("format", "version", "shape", "axes", "dtype", "bands", "pixel_anchor", "use_log",
                                   "crs", "transform", "missing_fill", "time", "sensors", "producer", "z"));
  EXPECT_EQ(core::dumps(d["transform"]), R"({"a": 30.0, "b": 0.0, "c": 500000.0, "d": 0.0, "e": -30.0, "f": 4000000.0})");
  const std::string text = m.to_json();
  EXPECT_NE(text.find("\"größe\""), std::string::npos);
  EXPECT_NE(text.find("\"missing_fill\": -999,"), std::string::npos);
  EXPECT_EQ(Meta::from_json(text), m);
  EXPECT_EQ(Meta::from_json(core::as_bytes(text)), m);

  // A real fill value stays real, and non-finite values survive the text.
  m.missing_fill = std::nan("");
  const Meta back = Meta::from_json(m.to_json());
  // NaN is unequal to itself, so comparing whole records would fail here even after a correct
  // round trip.
  EXPECT_TRUE(std::isnan(back.missing_fill->get<double>()));
  m.missing_fill = -999.0;
  EXPECT_NE(m.to_json(std::nullopt).find("\"missing_fill\": -999.0"), std::string::npos);
}

TEST(Meta, ExtrasNeverReplaceFields) {
  Meta m = minimal();
  // With crs unset, the extra member is written under that key. On reading, the key belongs to the
  // field, so the value moves into crs and extras comes back empty.
  m.extras = loads(R"({"crs": "X"})");
  const Meta read = Meta::from_json(m.to_json());
  EXPECT_EQ(read.crs, Json("X"));
  EXPECT_EQ(read.extras, Json::object());

  m.crs = "Y";
  EXPECT_EQ(m.to_dict()["crs"], "Y");
  // Searching the text for the quoted value also catches a second crs member, which a lookup by
  // key could hide.
  EXPECT_EQ(core::dumps(m.to_dict()).find("\"X\""), std::string::npos);

  // Unknown members keep their document order and are written after the fields.
  const Meta odd = Meta::from_dict(doc(R"("b_extra": 1, "shape": [1, 1, 1], "axes": ["time", "y", "x"],
                                          "extras": {"k": 2}, "dtype": "u8")"));
  // A member that happens to be called extras is treated like any other unknown key: it is kept
  // whole with its value {"k": 2}, not unpacked.
  EXPECT_THAT(meta_keys(odd.extras), ElementsAre("b_extra", "extras"));
  EXPECT_THAT(meta_keys(odd.to_dict()), ElementsAre("format", "version", "shape", "axes", "dtype", "bands", "pixel_anchor",
                                               "use_log", "b_extra", "extras"));
}

TEST(Meta, FromDictDefaultsAndConversions) {
  const Meta m = Meta::from_dict(doc(kRequired));
  EXPECT_TRUE(m.bands.empty());
  EXPECT_FALSE(m.crs || m.transform || m.missing_fill || m.time || m.sensors);
  EXPECT_EQ(m.pixel_anchor, "upper_left");
  EXPECT_FALSE(m.use_log);
  EXPECT_EQ(m.extras, Json::object());

  // The numeric version 0.9 is read as text, 3.7 is cut to 3 and "4" becomes 4. A null sensors
  // member means unset. The transform is given as a list of six numbers but is written back as an
  // object with keys a to f.
  const Meta c = Meta::from_dict(loads(
      R"({"format": "qorv", "version": 0.9, "shape": [2, 3.7, "4", 1], "axes": ["t", 1, "x", "band"],
          "dtype": "int16", "use_log": true, "sensors": null, "transform": [2, 0, 100, 0, -2, 50]})"));
  EXPECT_EQ(c.version, "0.9");
  EXPECT_EQ(c.shape, (std::vector<std::int64_t>{2, 3, 4, 1}));
  EXPECT_EQ(c.axes, (std::vector<std::string>{"t", "1", "x", "band"}));
  EXPECT_TRUE(c.use_log);
  EXPECT_FALSE(c.sensors.has_value());
  EXPECT_EQ(c.transform, Affine(2, 0, 100, 0, -2, 50));
  EXPECT_EQ(core::dumps(c.to_dict()["transform"]), R"({"a": 2.0, "b": 0.0, "c": 100.0, "d": 0.0, "e": -2.0, "f": 50.0})");

  // The log flag is read by its truth value, the text "false" included.
  const std::pair<const char*, bool> logs[] = {{"false", false}, {"true", true},   {"\"false\"", true},
                                               {"\"yes\"", true}, {"1", true},    {"0.0", false},
                                               {"null", false},   {"[]", false},  {"\"\"", false}};
  for (const auto& [value, read] : logs) {
    SCOPED_TRACE(value);
    // The value is pasted in as JSON source, so the row with escaped quotes is a non-empty text
    // and reads as true, while the bare false is a boolean.
    const Json d = doc(with_required((std::string("\"use_log\": ") + value).c_str()).c_str());
    EXPECT_EQ(Meta::from_dict(d).use_log, read);
  }

  // An empty sensor list stays set and is written back as [], whereas a null transform becomes
  // unset. Lookup by id then finds nothing and returns a null pointer.
  const Meta empty_sensors = Meta::from_dict(doc(with_required(R"("sensors": [], "transform": null)").c_str()));
  ASSERT_TRUE(empty_sensors.sensors.has_value());
  EXPECT_TRUE(empty_sensors.sensors->empty());
  EXPECT_FALSE(empty_sensors.transform.has_value());
  EXPECT_EQ(empty_sensors.sensor_by_id(0), nullptr);
  EXPECT_EQ(core::dumps(empty_sensors.to_dict()["sensors"]), "[]");
  // The version appears twice here, once from doc and once from the argument. The later one is
  // read.
  EXPECT_EQ(Meta::from_dict(doc(with_required(R"("version": "0.95")").c_str())).version, "0.95");
}

TEST(Meta, FormatVersionAndRequiredKeyErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // An absent and a null format give the same message, and a missing version is reported as empty
  // text. None of these inputs has a shape, axes or dtype, so format and version must be checked
  // before the required keys.
  const Case value_errors[] = {
      {R"({"version": "0.9"})", "not a qorv meta (format=None)"},
      {R"({"format": null, "version": "0.9"})", "not a qorv meta (format=None)"},
      {R"({"format": "QORV", "version": "0.9"})", "not a qorv meta (format='QORV')"},
      {R"({"format": "qorv"})", "unsupported meta version: '' (this reader handles 0.9.x)"},
      {R"({"format": "qorv", "version": "1.0"})", "unsupported meta version: '1.0' (this reader handles 0.9.x)"},
      {R"({"format": "qorv", "version": "0.8"})", "unsupported meta version: '0.8' (this reader handles 0.9.x)"},
  };
  for (const Case& c : value_errors) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT([&] { Meta::from_dict(loads(c.json)); }, ThrowsMessage<core::ValueError>(StrEq(c.message)));
  }
  for (const char* key : {"shape", "axes", "dtype"}) {
    // The document is rebuilt on each pass, so exactly one required key is missing at a time.
    Json d = doc(kRequired);
    d.erase(key);
    EXPECT_THAT([&] { Meta::from_dict(d); }, ThrowsMessage<core::KeyError>(StrEq(key)));
  }
  // Null is not treated alike everywhere: time and bands refuse it, while sensors and transform
  // accept it as unset. A transform list of three numbers fails by type, too.
  const char* type_errors[] = {R"("time": null)", R"("bands": null)", R"("bands": 3)", R"("sensors": true)",
                               R"("transform": 5)", R"("transform": [1, 2, 3])"};
  for (const char* member : type_errors) {
    EXPECT_THROW(Meta::from_dict(doc(with_required(member).c_str())), core::TypeError) << member;
  }
  EXPECT_THROW(Meta::from_dict(doc(R"("shape": null, "axes": [], "dtype": "f")")), core::TypeError);
  EXPECT_THROW(Meta::from_dict(doc(R"("shape": ["x"], "axes": [], "dtype": "f")")), core::ValueError);
  // Nested records report before the required keys are looked at.
  EXPECT_THAT([] { Meta::from_dict(doc(R"("bands": [{"unit": "m"}])")); },
              ThrowsMessage<core::KeyError>(StrEq("name")));
  // A byte order mark in front of otherwise valid text is refused, and so is a lone 0xFF, which is
  // not UTF-8. The last input is valid JSON but a text rather than an object, hence the different
  // error type.
  EXPECT_THROW(Meta::from_json("\xEF\xBB\xBF" + minimal().to_json()), core::ValueError);
  EXPECT_THROW(Meta::from_json("\xFF"), core::ValueError);
  EXPECT_THROW(Meta::from_json("\"meta\""), core::TypeError);
}

TEST(Meta, SizeAccessors) {
  const Meta m = Meta::from_dict(doc(kRequired));
  // Sizes are found by axis name. There is no band axis here, so the count falls back to 1; a
  // missing time axis gives 1 frame below. Width has no such fallback and reports the missing
  // name.
  EXPECT_EQ(m.n_bands(), 1);
  EXPECT_EQ(m.n_frames(), 5);
  EXPECT_EQ(m.height(), 10);
  EXPECT_EQ(m.width(), 20);
  EXPECT_EQ(minimal().n_bands(), 1);
  EXPECT_EQ(minimal().width(), 4);

  const Meta flat{.shape = {10, 20}, .axes = {"y", "x"}, .dtype = "f"};
  EXPECT_EQ(flat.n_frames(), 1);
  const Meta no_x{.shape = {10, 20}, .axes = {"y", "z"}, .dtype = "f"};
  EXPECT_THAT([&] { no_x.width(); }, ThrowsMessage<core::ValueError>(StrEq("'x' is not in list")));
  // The name x is found at index 1, but the shape has a single entry, so the failure is an
  // IndexError rather than the missing-name error.
  const Meta short_shape{.shape = {10}, .axes = {"y", "x"}, .dtype = "f"};
  EXPECT_THROW(short_shape.width(), core::IndexError);
}

TEST(Meta, SensorLookupsAndObservedBands) {
  Meta m = minimal();
  m.bands = {BandInfo{.name = "red"}, BandInfo{.name = "green"}, BandInfo{.name = "nir"}};
  // Both sensors have id 4, to show that lookup returns the first match. The result points into
  // m.sensors, so changing that vector can leave it dangling.
  m.sensors = std::vector<SensorInfo>{{.id = 4, .name = "first", .bands = {"nir", "red", "swir"}},
                                      {.id = 4, .name = "second", .bands = {"green"}}};
  ASSERT_NE(m.sensor_by_id(4), nullptr);
  EXPECT_EQ(m.sensor_by_id(4)->name, "first");
  EXPECT_EQ(m.sensor_by_id(4), &m.sensors->front());
  EXPECT_EQ(m.sensor_by_id(5), nullptr);
  // The mask follows the order of m.bands, not the sensor's own list: red is true, green false,
  // nir true. The sensor's swir has no matching band and adds no entry, and green from the second
  // sensor with this id is not merged in.
  EXPECT_EQ(m.observed_band_mask(4), (std::vector<bool>{true, false, true}));
  // An unknown id, or a record without sensors, gives no mask at all, which differs from a mask of
  // all false.
  EXPECT_FALSE(m.observed_band_mask(5).has_value());
  EXPECT_FALSE(minimal().observed_band_mask(4).has_value());
}

}  // namespace
}  // namespace qorv::format
