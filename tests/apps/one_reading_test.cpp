// What `qorv info` and the exports say is what one file holds: a chunk
// whose sizes the two decoders would read apart is refused alike by the
// report, the native export, the network's and a server load, naming the
// member; and a report taken while the file is replaced comes whole from one
// of the files.
#include <atomic>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "qorv/dataset/collection/collection_query.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/services/cube_registry.hpp"
#include "support/file_naming_crs.hpp"
#include "support/named_files.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

// Three chunks side by side: a first, a middle and a last one.
test::GridSpec three_chunks() { return {.T = 3, .H = 4, .W = 9, .x_cuts = {3, 6}}; }

// What a server load of `file` says: empty when it loads.
std::string server_refusal(const fs::path& file) {
  server::services::CubeRegistry registry;
  try {
    test::captured_stdout([&] { registry.unload(registry.load(file.string(), "")); });
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every size of a chunk's model is read at the width it is stored in: one
// raised by 2^32 is no copy of the size below it, and one with a fraction
// no size at all. The report, both exports and a server load refuse alike,
// naming the member and its value.
TEST(OneReading, ASizeNoDecoderReadsIsRefusedAlikeByEveryReader) {
  test::TempDir dir;
  struct Case {
    std::string key;
    core::Json value;
    std::size_t chunk;
    std::string problem;  // after the chunk's name
  };
  constexpr std::int64_t k32 = std::int64_t{1} << 32;
  const auto wide = [&](const std::string& key, std::int64_t stored, std::size_t chunk, const std::string& range) {
    return Case{key, stored + k32, chunk,
                fmt::format("model_config {} = {} is outside {}", key, stored + k32, range)};
  };
  const auto fraction = [&](const std::string& key, double value, std::size_t chunk) {
    return Case{key, value, chunk,
                fmt::format("chunk metadata model_config.{} {} is not a whole number, but it is a size or count the "
                            "decoders read as one",
                            key, core::float_repr(value))};
  };
  // The fixture's model: hash sizes 8, levels and features 2, base
  // resolutions 4 (space) and 2 (time), 16 hidden units in 1 hidden layer.
  const std::vector<Case> cases{
      wide("xy_hash_size", 8, 0, "[0, 26]"),         wide("t_hash_size", 8, 1, "[0, 26]"),
      wide("xy_n_levels", 2, 2, "[0, 32]"),          wide("t_n_levels", 2, 0, "[0, 32]"),
      wide("xy_features_per_level", 2, 1, "[1, 16]"), wide("t_features_per_level", 2, 2, "[1, 16]"),
      wide("xy_base_resolution", 4, 0, "[1, 1048576]"), wide("decoder_hidden", 16, 1, "[1, 1024]"),
      wide("n_hidden_layers", 1, 2, "[0, 16]"),      wide("n_bands", 2, 0, "[1, 16384]"),
      fraction("t_base_resolution", 2.4, 0),         fraction("t_base_resolution", 2.5, 0),
      fraction("t_base_resolution", 2.9, 2),         fraction("t_base_resolution", 2.0000016, 1),
      fraction("xy_base_resolution", 4.5, 1),        fraction("xy_base_resolution", 4.4, 2),
      fraction("xy_hash_size", 8.5, 0),              fraction("n_hidden_layers", 1.5, 1),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} in chunk {}", c.key, c.value.dump(), c.chunk));
    test::GridSpec s = three_chunks();
    s.tweak = [&](testing_support::BlobParts& parts, std::size_t i) {
      if (i == c.chunk) parts.model_config[c.key] = c.value;
    };
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const std::string chunk = fmt::format("chunks/t0000_y0000_x{:04d}.qorvc", c.chunk);

    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, 1) << info.out;
    EXPECT_EQ(info.err, "error: 1 of 3 chunks could not be read\n");
    EXPECT_NE(info.out.find(fmt::format("  unreadable:    {}: ValueError: {}\n", chunk, c.problem)), std::string::npos)
        << info.out;
    // The network mode reads through the program's plugin, which a build
    // without LibTorch (the sanitizer builds) does not have.
    std::vector<const char*> modes{"native_cpu"};
    if (fs::exists(fs::path(QORV_CLI).parent_path() / "libqorv_torch_plugin.so")) modes.push_back("tcnn_cuda");
    for (const char* mode : modes) {
      SCOPED_TRACE(mode);
      const fs::path out = dir / "c" / mode;
      const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}' --mode {}", file.string(), out.string(), mode));
      EXPECT_EQ(exp.status, 1) << exp.out;
      EXPECT_EQ(exp.err, fmt::format("error: {}: {}: {}\n", file.string(), chunk, c.problem));
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(server_refusal(file), fmt::format("{}: {}", chunk, c.problem));
  }
}

// What the library's dataset says of `file`: empty when it opens and
// serves a frame by index and one by its date.
std::string dataset_refusal(const fs::path& file) {
  std::string refusal;
  test::captured_stdout([&] {
    try {
      dataset::QORVDataset ds(file.string(), "native_cpu");
      ds.read(std::int64_t{1});
      ds.read(std::string("2024-03-02T10:30:00"));
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  });
  return refusal;
}

// What meta.json hands on besides the values (the CRS, the global time
// bounds, each frame's time) is read by one rule: the report, both exports,
// a server load and the library's dataset refuse a field alike, naming it
// and its value, and read alike a field in another form. A stored time
// finer than a microsecond names no instant a container stores, and is
// refused as the container opens, led by its name.
TEST(OneReading, DocumentFieldsAreReadAlikeByEveryReader) {
  test::TempDir dir;
  using core::Json;
  struct Case {
    std::string name;
    std::function<void(format::Meta&)> edit;
    std::string problem;  // empty: every reader reads it
    bool at_open = false;  // refused as the container opens: led by the name it is opened by
  };
  std::vector<Case> cases;
  for (const Json& crs : {Json(11), Json(true), Json::array(), Json::object(), Json("x"), Json("xx"), Json("")}) {
    cases.push_back({"crs " + crs.dump(), [crs](format::Meta& m) { m.crs = crs; },
                     fmt::format("meta.json crs {} is not a coordinate reference system GDAL reads", crs.dump())});
  }
  const std::vector<Json> not_dates{Json(2.5), Json(0), Json(true), Json::array(), Json::object(), Json("not a date"),
                                    Json("garbage"), Json("2016-12-31T23:59:60Z"), Json("2024-13-01T00:00:00")};
  for (const char* bound : {"global_start", "global_end"}) {
    for (const Json& v : not_dates) {
      const bool start = std::string(bound) == "global_start";
      cases.push_back({fmt::format("{} {}", bound, v.dump()),
                       [v, start](format::Meta& m) { (start ? m.time->global_start : m.time->global_end) = v; },
                       fmt::format("meta.json time.{} {} is not an ISO 8601 date-time, but it bounds the time every "
                                   "frame is placed at",
                                   bound, core::dumps_prefix(v))});
    }
  }
  for (const Json& v : {Json("not a date"), Json(2.5), Json("2024-03-02T10:30:60")}) {
    cases.push_back({"values[1] " + v.dump(), [v](format::Meta& m) { (*m.time->values)[1] = v; },
                     fmt::format("meta.json time.values[1] {} is not an ISO 8601 date-time", core::dumps_prefix(v))});
  }
  // Seven fraction digits in each stored time; a seventh digit 0 names the
  // instant six do.
  const auto finer = [](const std::string& field, const std::string& text, const std::string& read_as) {
    return fmt::format("meta.json time.{} \"{}\" is finer than a microsecond, the finest time a container stores: "
                       "it would be read as {}",
                       field, text, read_as);
  };
  cases.push_back({"values[0] of seven digits",
                   [](format::Meta& m) { (*m.time->values)[0] = Json("2024-03-01T10:30:00.1234567Z"); },
                   finer("values[0]", "2024-03-01T10:30:00.1234567Z", "2024-03-01T10:30:00.123456+00:00"), true});
  cases.push_back({"values[2] of seven digits and no zone",
                   [](format::Meta& m) { (*m.time->values)[2] = Json("2024-03-03T10:30:00.0000001"); },
                   finer("values[2]", "2024-03-03T10:30:00.0000001", "2024-03-03T10:30:00"), true});
  cases.push_back({"global_start of seven digits",
                   [](format::Meta& m) { m.time->global_start = Json("2024-03-01T10:30:00.1234567Z"); },
                   finer("global_start", "2024-03-01T10:30:00.1234567Z", "2024-03-01T10:30:00.123456+00:00"), true});
  cases.push_back({"global_end of seven digits",
                   [](format::Meta& m) { m.time->global_end = Json("2024-03-03 11:30:00.9999999+01:00"); },
                   finer("global_end", "2024-03-03 11:30:00.9999999+01:00", "2024-03-03T11:30:00.999999+01:00"),
                   true});
  cases.push_back({"values[0] whose instant lies before year 1",
                   [](format::Meta& m) { (*m.time->values)[0] = Json("0001-01-01T00:00:00+05:45"); },
                   "meta.json time.values[0] \"0001-01-01T00:00:00+05:45\": date 0001-01-01T00:00:00+05:45 is out of "
                   "the range the format can hold (0001-01-01 to 9999-12-31): it is 0000-12-31T18:15:00 in UTC",
                   true});
  cases.push_back({"values[0] of seven digits ending in 0",
                   [](format::Meta& m) { (*m.time->values)[0] = Json("2024-03-01T10:30:00.1234560Z"); }, ""});
  cases.push_back({"global_end with an offset",
                   [](format::Meta& m) { m.time->global_end = Json("2024-03-03T12:30:00+02:00"); }, ""});
  cases.push_back({"an authority code", [](format::Meta& m) { m.crs = Json("EPSG:32633"); }, ""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::GridSpec s = three_chunks();
    s.edit_meta = c.edit;
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const std::string refused = c.problem.empty() ? "" : fmt::format("error: {}: {}\n", file.string(), c.problem);

    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, c.problem.empty() ? 0 : 1) << info.out;
    EXPECT_EQ(info.err, refused);
    for (const char* out : {"frames", "frames.nc"}) {
      const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "c" / out).string()));
      EXPECT_EQ(exp.status, c.problem.empty() ? 0 : 1) << out << ": " << exp.out;
      EXPECT_EQ(exp.err, refused) << out;
    }
    // The server opens by the file's name; the library by its whole path.
    const auto led = [&](const std::string& label) {
      return c.problem.empty() || !c.at_open ? c.problem : label + ": " + c.problem;
    };
    EXPECT_EQ(server_refusal(file), led("case.qorv"));
    EXPECT_EQ(dataset_refusal(file), led(file.string()));
  }
}

// What a collection of `file` alone says of a point query: empty when it
// answers.
std::string collection_refusal(const fs::path& file) {
  std::string refusal;
  test::captured_stdout([&] {
    try {
      dataset::QORVCollection c({.mode = "native_cpu"});
      c.add(std::vector<fs::path>{file});
      (void)c.query({.points = core::NdArray<double>::from_vector({1, 2}, {115.0, 485.0})});
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  });
  return refusal;
}

// A stored crs that PROJ would read a grid or an init file for, named by a
// bare name it looks for in the working folder too or by its path (a WKT1
// text whose PROJ4 extension names it beside a datum shift among them), is
// refused at once by the report, both exports, the library's dataset, a
// collection query and a server load, with a named pipe of that name (whose
// open would wait for a writer) or a regular file, which nothing opens; no
// line of GDAL's or PROJ's own reaches stderr.
TEST(OneReading, ACrsThatNamesAFileIsRefusedAtOnceByEveryReader) {
  test::TempDir dir;
  std::vector<test::CrsNamingFiles> naming = test::crs_texts_naming_files();
  for (test::CrsNamingFiles& c : test::crs_texts_naming_paths(dir / "work")) naming.push_back(std::move(c));
  for (const test::CrsNamingFiles& c : naming) {
    test::GridSpec s = three_chunks();
    s.edit_meta = [&](format::Meta& m) { m.crs = core::Json(c.text); };
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const std::string problem =
        fmt::format("meta.json crs {} names a file PROJ would read it from (a grid or an init file), which no reader "
                    "opens",
                    core::dumps_prefix(core::Json(c.text)));
    const std::string refused = fmt::format("error: {}: {}\n", file.string(), problem);
    for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
      SCOPED_TRACE(fmt::format("{} ({}) with {} of its name", c.what, c.text, test::kind_name(kind)));
      fs::remove_all(dir / "work");
      fs::create_directories(dir / "work");
      test::NamedFiles named(dir / "work", c.names, kind);
      const test::InFolder in_work(dir / "work");
      const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()), 60);
      EXPECT_EQ(info.status, 1) << info.out;
      EXPECT_EQ(info.err, refused);
      for (const char* out : {"frames", "frames.nc"}) {
        const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "c" / out).string()), 60);
        EXPECT_EQ(exp.status, 1) << out << ": " << exp.out;
        EXPECT_EQ(exp.err, refused) << out;
      }
      EXPECT_EQ(dataset_refusal(file), problem);
      EXPECT_NE(collection_refusal(file).find(problem), std::string::npos) << collection_refusal(file);
      EXPECT_EQ(server_refusal(file), problem);
      EXPECT_TRUE(named.opened().empty()) << ::testing::PrintToString(named.opened());
    }
  }
}

// A band's scale and offset undo the source's integer type or the container
// is refused at load, by the report, both exports, a server load and the
// library alike: an offset that is no number single precision holds, a pair
// that takes the type's numbers past it or all onto one value, one through
// which the chunk's values come back as no number of the type, and one so
// coarse that they all come back as one stored number.
TEST(OneReading, AScaleOrOffsetNoExportUndoesIsRefusedAlikeByEveryReader) {
  test::TempDir dir;
  const std::string chunk = "chunks/t0000_y0000_x0000.qorvc";
  const std::string pair = "meta.json bands[0].scale_factor {} and add_offset {} take the stored numbers of int16 "
                           "(-32768 to 32767) ";
  struct Case {
    double scale, offset;
    std::string problem;  // after the chunk's name; empty: it reads
  };
  const auto coarse = [](const char* scale, const char* offset = "0.0", const char* stored = "0") {
    return fmt::format("chunk metadata train_data_range[0] [0.02, 1.0] comes back as the one stored number {} "
                       "through meta.json bands[0].scale_factor {} and add_offset {}, which reads 0.0: an export to "
                       "the type of the source would write every value as it, so that scale and offset do not "
                       "describe these values",
                       stored, scale, offset);
  };
  const std::vector<Case> cases{
      {1e-4, std::nan(""), "meta.json bands[0].add_offset NaN is not a finite number, but it is added to every stored "
                           "data number"},
      {1e-4, INFINITY, "meta.json bands[0].add_offset Infinity is not a finite number, but it is added to every "
                       "stored data number"},
      {1e-4, -INFINITY, "meta.json bands[0].add_offset -Infinity is not a finite number, but it is added to every "
                        "stored data number"},
      {1e-4, 1e39, "meta.json bands[0].add_offset 1e+39 is past single precision (+-3.4e38), which values are "
                   "offset in: every value would be infinite, but it is added to every stored data number"},
      {1e35, 0.0, fmt::format(fmt::runtime(pair), "1e+35", "0.0") +
                      "to -3.2768e+39 .. 3.2767e+39, past single precision (+-3.4e38), which values decode in: an "
                      "export to the type of the source cannot put them back"},
      {1e-4, 1e30, fmt::format(fmt::runtime(pair), "0.0001", "1e+30") +
                       "all to 1e+30 in single precision, which values decode in: an export to the type of the source "
                       "cannot tell them apart"},
      {1e-30, 0.0, "chunk metadata train_data_range[0] [0.02, 1.0] comes back as stored numbers 2e+28 to 1e+30 "
                   "through meta.json bands[0].scale_factor 1e-30 and add_offset 0.0, none of which an integer type "
                   "holds (int64 and uint64 reach -9223372036854775808 to 18446744073709551615): an export to the "
                   "type of the source would write every value as an end of the type, so that scale and offset do "
                   "not describe these values"},
      // A scale far coarser than the values: an int16 export would write
      // them all as 0.
      {1000.0, 0.0, coarse("1000.0")},
      {1e30, 0.0, coarse("1e+30")},
      {18446744073709551616.0, 0.0, coarse("1.8446744073709552e+19")},
      // However large the offset the values come back onto.
      {1000.0, 30000.0, coarse("1000.0", "30000.0", "-30")},
      // What real files hold.
      {1e-4, 0.0, ""},
      {1e-4, -0.1, ""},
      {2.75e-5, -0.2, ""},
      // Stored numbers apart, past int16: the export counts them.
      {1e-4, 30000.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("scale {} offset {}", c.scale, c.offset));
    test::GridSpec s = three_chunks();
    s.edit_meta = [&](format::Meta& m) {
      m.dtype = "int16";
      for (format::BandInfo& band : m.bands) band.scale_factor = 1e-4;
      m.bands[0].scale_factor = c.scale;
      m.bands[0].add_offset = c.offset;
    };
    s.tweak = [](testing_support::BlobParts& parts, std::size_t) {
      parts.train_data_range = core::Json::parse("[[0.02, 1.0], [0.02, 1.0]]");
    };
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const bool reads = c.problem.empty();

    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, reads ? 0 : 1) << info.err;
    if (!reads) {
      EXPECT_EQ(info.err, "error: 3 of 3 chunks could not be read\n");
      EXPECT_NE(info.out.find(fmt::format("  unreadable:    {}: ValueError: {}\n", chunk, c.problem)),
                std::string::npos)
          << info.out;
    }
    for (const char* dtype : {"int16", "float32"}) {
      SCOPED_TRACE(dtype);
      const fs::path out = dir / "c" / dtype;
      const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}' --dtype {}", file.string(), out.string(), dtype));
      EXPECT_EQ(exp.status, reads ? 0 : 1) << exp.err;
      EXPECT_EQ(exp.err, reads ? "" : fmt::format("error: {}: {}: {}\n", file.string(), chunk, c.problem));
    }
    EXPECT_EQ(server_refusal(file), reads ? "" : chunk + ": " + c.problem);
    const std::string library = test::captured_stdout([&] {
      try {
        dataset::QORVDataset(file.string(), "native_cpu").read(std::int64_t{0});
        std::printf("read\n");
      } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
      }
    });
    EXPECT_NE(library.find(reads ? "read\n" : chunk + ": " + c.problem + "\n"), std::string::npos) << library;
  }
}

// Every chunk says in which value space it was trained: meta.json's log
// flag turned to true over chunks that store false is refused alike by the
// report, both exports, a server load and the library, naming the chunk;
// chunks of earlier writers, which store no flag, keep the container's.
TEST(OneReading, AFlippedLogFlagIsRefusedAlikeByEveryReader) {
  test::TempDir dir;
  const std::string problem =
      "chunks/t0000_y0000_x0000.qorvc: chunk metadata use_log is false where meta.json use_log is true";
  for (const bool chunks_say : {true, false}) {
    SCOPED_TRACE(chunks_say ? "chunks store false" : "chunks store no flag");
    test::GridSpec s = three_chunks();
    s.edit_meta = [](format::Meta& m) { m.use_log = true; };
    s.tweak = [&](testing_support::BlobParts& parts, std::size_t) {
      if (chunks_say) parts.extras["use_log"] = false;
    };
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, chunks_say ? 1 : 0) << info.err;
    for (const char* out : {"frames", "frames.nc"}) {
      const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "c" / out).string()));
      EXPECT_EQ(exp.err, chunks_say ? fmt::format("error: {}: {}\n", file.string(), problem) : "") << out;
    }
    EXPECT_EQ(server_refusal(file), chunks_say ? problem : "");
    EXPECT_EQ(test::error_of<core::ValueError>(
                  [&] { dataset::QORVDataset(file.string(), "native_cpu").read(std::int64_t{0}); }),
              chunks_say ? problem : "<no error>");
  }
}

// The central-directory record of `name` in the archive `bytes`, patched
// by `edit` at its start (method at 10, CRC-32 at 16, sizes at 20 and 24,
// local header offset at 42).
void patch_directory_record(std::string& bytes, const std::string& name,
                            const std::function<void(char*)>& edit) {
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    const std::size_t name_len = static_cast<unsigned char>(bytes[at + 28]) |
                                 static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 29])) << 8;
    if (bytes.compare(at + 46, name_len, name) == 0 && name_len == name.size()) return edit(&bytes[at]);
  }
  ADD_FAILURE() << "no directory record of " << name;
}

void add_to_field(char* at, std::uint32_t width, std::int64_t delta) {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  v += static_cast<std::uint64_t>(delta);
  for (std::uint32_t i = 0; i < width; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

// The answer of a server load of `name` under `data`: status and detail.
std::pair<int, std::string> load_answer(const fs::path& data, const std::string& name) {
  server::ServerSettings settings;
  settings.data_roots = {data};
  settings.development = true;
  settings.validate();
  server::services::CubeRegistry registry;
  server::api::v1::Router router(settings, registry, {.log_error = [](const std::string&) {}});
  server::api::v1::Request request{"POST", "/api/v1/load", {}, {}, core::Json{{"file_path", name}}.dump(), "127.0.0.1"};
  server::api::v1::Response r;
  test::captured_stdout([&] { r = router.handle(request); });
  return {r.status, core::Json::parse(r.body).value("detail", "")};
}

// A damaged entry is refused alike by the report and a server load, with
// the same reason: the documents as the container opens, the sidecars the
// viewer reads by the one rule (Container::unreadable_sidecars). Each of a
// CRC-32, a local header offset, a method and a size that does not match.
TEST(OneReading, ADamagedEntryIsRefusedAlikeByTheReportAndALoad) {
  test::TempDir dir;
  test::GridSpec spec{.T = 3, .H = 4, .W = 5};
  const std::string metrics = R"({"bands": []})";
  spec.sidecars = {{"overview.tif", core::Bytes(300, 7)},
                   {"metrics.json", core::Bytes(metrics.begin(), metrics.end())}};
  const fs::path data = dir / "data";
  const fs::path original = test::write_grid_container(dir / "whole.qorv", spec);
  const std::string whole = test::read_text(original);
  struct Damage {
    const char* what;
    std::function<void(char*)> edit;
    std::string problem;  // the reason, with {entry} for the entry's name
  };
  const Damage damages[] = {
      {"crc", [](char* r) { add_to_field(r + 16, 4, 1); }, "Bad CRC-32 for file '{entry}'"},
      {"offset", [](char* r) { add_to_field(r + 42, 4, 1); }, "Bad magic number for file header"},
      {"method 8", [](char* r) { add_to_field(r + 10, 2, 8); },
       "compression method 8 of entry '{entry}' is not supported"},
      {"method 65535", [](char* r) { add_to_field(r + 10, 2, 65535); },
       "compression method 65535 of entry '{entry}' is not supported"},
      {"size", [](char* r) { add_to_field(r + 24, 4, -1); },
       "stored entry '{entry}' has different stored and real sizes"},
  };
  // The whole copy is served and reported: what differs below is the damage.
  fs::create_directories(data);
  fs::copy_file(original, data / "case.qorv");
  EXPECT_EQ(run_qorv(dir, fmt::format("info '{}'", (data / "case.qorv").string())).status, 0);
  EXPECT_EQ(load_answer(data, "case.qorv").first, 200);
  for (const std::string entry : {"overview.tif", "metrics.json", "meta.json", "manifest.json"}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(fmt::format("{} of {}", d.what, entry));
      std::string bytes = whole;
      patch_directory_record(bytes, entry, d.edit);
      const fs::path file = data / "case.qorv";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      const std::string problem = fmt::format(fmt::runtime(d.problem), fmt::arg("entry", entry));
      // A sidecar's refusal is led by its name; a document's names it.
      const bool sidecar = entry == "overview.tif" || entry == "metrics.json";
      const std::string reason = sidecar ? entry + ": " + problem : problem;
      const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
      EXPECT_EQ(info.status, 1) << info.out;
      EXPECT_EQ(info.err, fmt::format("error: {}: {}\n", file.string(), reason));
      const auto [status, detail] = load_answer(data, "case.qorv");
      EXPECT_EQ(status, 500);
      EXPECT_EQ(detail, "Failed to load file: " + reason);
    }
  }
}

// Two containers that differ in every figure the report prints (size,
// chunks, bands' scaling, sidecars) take turns at one name, each put there
// by a rename, while `qorv info` reads it: each report is one of the two
// whole, never lines of both.
TEST(OneReading, InfoWhileTheFileIsReplacedReportsOneFile) {
  test::TempDir dir;
  test::GridSpec small = three_chunks();
  test::GridSpec large{.T = 3, .H = 6, .W = 8, .x_cuts = {4}};
  large.edit_meta = [](format::Meta& m) { m.bands[0].scale_factor = 0.5; };
  large.sidecars = {{"metrics.json", core::Bytes(4096, ' ')}};
  const fs::path target = dir / "live.qorv";
  const std::vector<fs::path> sources{test::write_grid_container(dir / "small.qorv", small),
                                      test::write_grid_container(dir / "large.qorv", large)};
  std::vector<std::string> reports;
  for (const fs::path& source : sources) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    const CliRun r = run_qorv(dir, fmt::format("info '{}'", target.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    reports.push_back(r.out);
  }
  ASSERT_NE(reports[0], reports[1]);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // Bounded: the reports below end it, and so does its own count.
    for (int i = 0; i < 200000 && !stop; ++i) {
      const fs::path next = dir / fmt::format("next{}.qorv", i % 2);
      fs::copy_file(sources[static_cast<std::size_t>(i % 2)], next, fs::copy_options::overwrite_existing);
      fs::rename(next, target);
      ++swaps;
    }
  });
  int mixed = 0;
  for (int run = 0; run < 60; ++run) {
    const CliRun r = run_qorv(dir, fmt::format("info '{}'", target.string()), 60);
    if (r.out != reports[0] && r.out != reports[1]) {
      ++mixed;
      ADD_FAILURE() << "run " << run << " (status " << r.status << "):\n" << r.out << r.err;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 60);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
