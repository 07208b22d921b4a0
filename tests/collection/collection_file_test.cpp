// The collection file (text form, references, reading back, refusals of
// foreign or oversized files) and the text report.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "collection/collection_fixtures.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_text;
using test::TempDir;
using test::write_tile;

// Writes the bytes exactly as given, creating missing folders and replacing an existing file. The
// temporary stream closes at the end of the statement, so the file can be read straight after the
// call.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Pins the exact text of a saved collection: key order, two-space indent, null for what is unset
// and no newline at the end. Any change here alters the files that users have on disk.
TEST(CollectionFile, TextOfEmptyAndFilledCollections) {
  TempDir dir;
  QORVCollection empty;
  // A new collection has no remembered path, so save has no target until it is given one.
  EXPECT_EQ(error_of<core::ValueError>([&] { empty.save(); }), "provide a path the first time a collection is saved");
  // Missing parent folders are created, and the path written is returned.
  const auto written = empty.save(dir / "new/folders/c.json");
  EXPECT_EQ(written, dir / "new/folders/c.json");
  EXPECT_EQ(read_text(written), R"({
  "format": "qorv_collection",
  "version": "1.0",
  "crs": null,
  "resolution": null,
  "bands": [],
  "timestamps": [],
  "bounds": null,
  "members": []
})");

  QORVCollection c;
  c._crs = "EPSG:32633";
  c._resolution = std::vector<double>{30.0, 30.0};
  // The euro sign must be written as itself in the file, not as an escape sequence, and each band
  // keeps just the keys it has.
  c._bands = {core::Json{{"name", "red"}, {"scale_factor", 1.0}, {"add_offset", 0.0}}, core::Json{{"name", "nir€"}}};
  c._timestamps = {"2024-03-01T00:00:00Z"};
  const auto base = dir / "coll";
  // Filled in directly, with no containers on disk: saving does not open the members. They are
  // listed as z, a, s but expected in the file as a, s, z. Two lie below the collection's folder
  // and get relative references; the sibling does not and keeps its absolute path.
  c._members = {{"z", (base / "sub/z.qorv").string(), {5, -5, 20, 8}, {1, 2, 3, 4}, 7, 9},
                {"a", (base / "a.qorv").string(), {0, 0, 10, 10}, {1, 2, 3, 4}, 5, 6},
                {"s", (dir / "sibling/s.qorv").string(), {0, 0, 1e-5, 1e16}, {}, 0, 0}};
  // Direct edits of _members bypass add, so the test rebuilds the index itself, here and after the
  // pop_back below.
  c._rebuild_index();
  c.save(base / "c.json");
  // The path is remembered, which lets the later save() run without an argument.
  EXPECT_EQ(c._path, base / "c.json");
  // The bounds are the union of the three boxes: west min(5, 0, 0) = 0, south min(-5, 0, 0) = -5,
  // east max(20, 10, 1e-5) = 20, north max(8, 10, 1e16) = 1e16. Whole coordinates keep a decimal
  // point, and exponents take the forms 1e-05 and 1e+16, so a different number formatter would
  // show up here.
  EXPECT_EQ(read_text(base / "c.json"), R"({
  "format": "qorv_collection",
  "version": "1.0",
  "crs": "EPSG:32633",
  "resolution": [
    30.0,
    30.0
  ],
  "bands": [
    {
      "name": "red",
      "scale_factor": 1.0,
      "add_offset": 0.0
    },
    {
      "name": "nir€"
    }
  ],
  "timestamps": [
    "2024-03-01T00:00:00Z"
  ],
  "bounds": [
    0.0,
    -5.0,
    20.0,
    1e+16
  ],
  "members": [
    {
      "id": "a",
      "href": "a.qorv",
      "bbox": [
        0.0,
        0.0,
        10.0,
        10.0
      ],
      "shape": [
        1,
        2,
        3,
        4
      ],
      "size_bytes": 5,
      "modified_ns": 6
    },
    {
      "id": "s",
      "href": ")" + (dir / "sibling/s.qorv").string() + R"(",
      "bbox": [
        0.0,
        0.0,
        1e-05,
        1e+16
      ],
      "shape": [],
      "size_bytes": 0,
      "modified_ns": 0
    },
    {
      "id": "z",
      "href": "sub/z.qorv",
      "bbox": [
        5.0,
        -5.0,
        20.0,
        8.0
      ],
      "shape": [
        1,
        2,
        3,
        4
      ],
      "size_bytes": 7,
      "modified_ns": 9
    }
  ]
})");
  // The temporary name used during writing must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(base / "c.json.part"));

  // Saving again without a path rewrites the same file; a target without
  // an extension gets a bare ".part" while it is written.
  c._members.pop_back();
  c._rebuild_index();
  EXPECT_EQ(c.save(), base / "c.json");
  // Counting the members read back shows that the old text was replaced, not kept or added to.
  EXPECT_EQ(core::loads(read_text(base / "c.json"))["members"].size(), 2u);
  EXPECT_EQ(c.save(base / "plain"), base / "plain");
  // Saving under another name redirects the collection: a further save() would write there and no
  // longer to c.json.
  EXPECT_EQ(c._path, base / "plain");
}

TEST(CollectionFile, SaveAndLoadRoundTripWithMovedFolder) {
  TempDir dir;
  write_tile(dir / "site/tiles/b.qorv", 1);
  write_tile(dir / "site/a.qorv", 0);
  QORVCollection c({.mode = "native_cpu"});
  // One call takes a folder and a single file together. The files sit at different depths, so both
  // "a.qorv" and "tiles/b.qorv" are exercised as references.
  c.add(std::vector<std::string>{dir.str("site/tiles"), dir.str("site/a.qorv")});
  c.save(dir / "site/c.json");

  // The folder moves as a whole: relative references follow it.
  fs::rename(dir / "site", dir / "moved");
  auto loaded = QORVCollection::load(dir / "moved/c.json", {.mode = "native_cpu", .max_open = 3});
  EXPECT_EQ(loaded.max_open, 3);
  EXPECT_EQ(loaded._path, dir / "moved/c.json");
  ASSERT_EQ(loaded._members.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto expected = c._members[i];
    // Rebases the original absolute path: site/tiles/b.qorv becomes tiles/b.qorv and then
    // moved/tiles/b.qorv. The other fields are left alone, so the comparison also requires the id,
    // box, shape, size and modification time to come back unchanged.
    expected.href = (dir / "moved" / fs::path(expected.href).lexically_relative(dir / "site")).string();
    EXPECT_EQ(loaded._members[i], expected);
  }
  EXPECT_EQ(loaded.crs(), c.crs());
  EXPECT_EQ(loaded.resolution(), c.resolution());
  // Compared as text, so the order of keys and the form of numbers count too.
  EXPECT_EQ(core::dumps(core::Json(loaded._bands)), core::dumps(core::Json(c._bands)));
  EXPECT_EQ(loaded.timestamps(), c.timestamps());
  EXPECT_EQ(loaded.bounds(), c.bounds());
  // The lookup is not in the file, so loading has to build it again from the members.
  EXPECT_EQ(loaded._member_lookup.size(), 2u);
  // The loaded members open.
  EXPECT_EQ(loaded._open_dataset(loaded._members[0]).width(), 10);
}

// A member deleted after saving, or a container of another grid named in an
// edited file, loads; it is named when a query opens it, and can be removed.
TEST(CollectionFile, MissingOrForeignMembersLoadAndFailWhenUsed) {
  TempDir dir;
  write_tile(dir / "a.qorv", 0);
  write_tile(dir / "b.qorv", 1);
  // Same kind of tile, but its metadata is changed to another CRS before writing, which makes it
  // foreign to the collection's EPSG:32633.
  write_tile(dir / "elsewhere" / "c.qorv", 2, 0, [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); });
  QORVCollection c({.mode = "native_cpu"});
  c.add(std::vector<std::string>{dir.str("a.qorv"), dir.str("b.qorv")});
  c.save(dir / "c.json");
  std::string text = read_text(dir / "c.json");
  // The search includes both quotes, so it finds the complete reference and nothing longer that
  // ends in b.qorv. The 8 characters replaced below are those quotes plus the six of the name.
  const auto at = text.find("\"b.qorv\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "\"elsewhere/c.qorv\"");
  write_text(dir / "foreign.json", text);
  // Removed after saving, so the file still lists a member that no longer exists.
  fs::remove(dir / "b.qorv");

  auto loaded = QORVCollection::load(dir / "c.json", {.mode = "native_cpu"});
  ASSERT_EQ(loaded._members.size(), 2u);
  // The point (250, 450) lies inside b's extent, 200 to 300 east and 380 to 500 north, so the
  // query has to open b. A point in a would not reveal the missing file.
  const auto in_b = core::NdArray<double>::from_vector({1, 2}, {250, 450});
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { loaded.query({.points = in_b}); }),
            dir.str("b.qorv") + ": [Errno 2] No such file or directory");
  // Removal goes by id and works although the container is gone.
  EXPECT_TRUE(loaded.remove("b"));
  EXPECT_EQ(loaded._members.size(), 1u);
  // Loading remembered the path, so this rewrites c.json, and the next line finds the removal in
  // the file.
  loaded.save();
  EXPECT_EQ(QORVCollection::load(dir / "c.json")._members.size(), 1u);

  auto foreign = QORVCollection::load(dir / "foreign.json", {.mode = "native_cpu"});
  // The edit changed the reference but not the id, so the message names member b together with the
  // path it now points at.
  EXPECT_EQ(error_of<core::ValueError>([&] { foreign.query({.points = in_b}); }),
            "collection member 'b' (" + dir.str("elsewhere/c.qorv") +
                "): CRS 'EPSG:4326' does not match collection CRS 'EPSG:32633'; remove it from the collection, or re-encode it on the collection's grid");
}

// The stored box routes queries: a member whose box is not its own extent is
// refused by name when a query opens it, and a box that can be no extent at
// all when the file is read. A member that is not an archive is named too.
TEST(CollectionFile, StoredExtentsAreCheckedAgainstTheMembers) {
  TempDir dir;
  write_tile(dir / "a.qorv", 0);
  write_tile(dir / "b.qorv", 1);
  QORVCollection c({.mode = "native_cpu"});
  c.add(dir.path());
  c.save(dir / "c.json");
  const core::Json saved = core::loads(read_text(dir / "c.json"));
  // The edits below go to index 1, so this makes sure that it is b with the expected box; if not,
  // the test stops here.
  ASSERT_EQ(saved["members"][1]["bbox"], core::loads("[200.0, 380.0, 300.0, 500.0]"));
  // Starts from the saved document each time, so edits do not add up. The same edited.json is
  // overwritten on every call, so its result has to be loaded before the next call.
  const auto with_b_box = [&](const std::string& box) {
    core::Json doc = saved;
    doc["members"][1]["bbox"] = core::loads(box);
    write_text(dir / "edited.json", core::dumps(doc, {.indent = 2}));
    return dir / "edited.json";
  };
  // This point lies in b's true extent and in each of the three altered boxes, so the query is
  // still routed to b and reaches the comparison of extents. A point outside the altered box would
  // never open the member.
  const auto in_b = core::NdArray<double>::from_vector({1, 2}, {250, 450});
  const std::string own = "the member's own (200.0, 380.0, 300.0, 500.0); remove it and add it again, which stores its own extent";
  for (const auto& [box, stored] : std::vector<std::pair<std::string, std::string>>{
           {"[240, 380, 340, 500]", "(240.0, 380.0, 340.0, 500.0)"},   // moved east by 40 m
           {"[200, 300, 300, 500]", "(200.0, 300.0, 300.0, 500.0)"},   // grown south
           {"[200, 400, 300, 500]", "(200.0, 400.0, 300.0, 500.0)"}}) {  // shrunk
    const std::string refusal =
        "collection member 'b' (" + dir.str("b.qorv") + "): stored extent " + stored + " does not match " + own;
    // The same collection serves both calls, so the second refusal shows that a failed open leaves
    // nothing behind that would let prefetch skip the check.
    auto edited = QORVCollection::load(with_b_box(box), {.mode = "native_cpu"});
    EXPECT_EQ(error_of<core::ValueError>([&] { edited.query({.points = in_b}); }), refusal) << box;
    EXPECT_EQ(error_of<core::ValueError>([&] { edited.prefetch({.points = in_b}); }), refusal) << box;
  }
  // Boxes that cannot be an extent: a NaN, west beyond east, south beyond north, an infinite side.
  // These fail in load, before any query, and the message names the member's path instead of its
  // id.
  for (const auto& [box, shown] : std::vector<std::pair<std::string, std::string>>{
           {"[NaN, 380, 300, 500]", "nan, 380.0, 300.0, 500.0"},
           {"[300, 380, 200, 500]", "300.0, 380.0, 200.0, 500.0"},
           {"[200, 500, 300, 380]", "200.0, 500.0, 300.0, 380.0"},
           {"[200, 380, Infinity, 500]", "200.0, 380.0, inf, 500.0"}}) {
    EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection::load(with_b_box(box)); }),
              dir.str("b.qorv") + ": collection member bbox [" + shown +
                  "] must be finite with west <= east and south <= north")
        << box;
  }
  auto loaded = QORVCollection::load(dir / "c.json", {.mode = "native_cpu"});
  // The control: the unedited file passes the same check and answers the query.
  EXPECT_NO_THROW(loaded.query({.points = in_b}));
  write_text(dir / "b.qorv", "not an archive");
  // Loaded anew after b.qorv was overwritten, since the earlier collection has already opened b
  // and may still hold it.
  auto broken = QORVCollection::load(dir / "c.json", {.mode = "native_cpu"});
  EXPECT_EQ(error_of<core::BadZipFile>([&] { broken.query({.points = in_b}); }),
            dir.str("b.qorv") + ": File is not a zip file");
}

// Adding a folder names the file that is not a container.
TEST(CollectionFile, AddingAFolderNamesTheFileThatFails) {
  TempDir dir;
  write_tile(dir / "a.qorv", 0);
  // An empty file with the right extension: the folder scan picks it up, and opening it as an
  // archive fails.
  write_text(dir / "tmp1234.qorv", "");
  QORVCollection c({.mode = "native_cpu"});
  EXPECT_EQ(error_of<core::BadZipFile>([&] { c.add(dir.path()); }),
            dir.str("tmp1234.qorv") + ": File is not a zip file");
  // Adding is all or nothing: a.qorv is a valid tile, yet it is not kept once its neighbour fails.
  EXPECT_TRUE(c._members.empty());
}

TEST(CollectionFile, ReadingAcceptsWhatTheFormatAllows) {
  TempDir dir;
  write_tile(dir / "real/m1.qorv", 0);
  write_tile(dir / "real/m2.qorv", 1);
  // Relative references resolve against the file's own folder, links followed.
  fs::create_directories(dir / "elsewhere");
  // The link is made before its target exists, which is allowed; the loop below writes the target
  // before anything is loaded.
  fs::create_symlink(dir / "real/c.json", dir / "elsewhere/c.json");
  // Builds a document around the varying keys. It deliberately mixes forms that must be accepted:
  // unknown keys, a coordinate given as the string "0", one relative and one absolute reference,
  // members out of order, and bounds that disagree with the boxes.
  const auto doc = [&](const std::string& extra) {
    return R"({"format": "qorv_collection", )" + extra +
           R"("bounds": [0, 0, 1, 1], "extra": 1, "members": [
      {"id": "m2", "href": "m2.qorv", "bbox": [100, 0, 200, 10], "shape": [1], "more": true},
      {"id": "m1", "href": ")" +
           dir.str("real/m1.qorv") + R"(", "bbox": ["0", 0, 10, 10], "shape": [2], "size_bytes": 5}]})";
  };
  struct Case {
    std::string extra;
    std::optional<std::vector<double>> resolution;
  };
  // A version may be 1.7 or the bare number 1.0. Resolutions given as strings are converted, with
  // surrounding spaces ignored. An empty list, null and a missing key all mean no resolution, but
  // a list of one number is kept as it is.
  const Case cases[] = {
      {R"("version": "1.0", "resolution": [10, 10], )", std::vector<double>{10.0, 10.0}},
      {R"("version": "1.7", "resolution": ["30", " 30 "], )", std::vector<double>{30.0, 30.0}},
      {R"("version": 1.0, "resolution": [], )", std::nullopt},
      {R"("version": "1.0", "resolution": null, )", std::nullopt},
      {R"("version": "1.0", )", std::nullopt},
      {R"("version": "1.0", "resolution": [30], )", std::vector<double>{30.0}},
  };
  for (const auto& c : cases) {
    write_text(dir / "real/c.json", doc(c.extra));
    QORVCollection col(dir / "elsewhere/c.json");
    // The remembered path is the link's target. Taking the link's own folder instead would resolve
    // m2.qorv to elsewhere/m2.qorv, which does not exist.
    EXPECT_EQ(col._path, dir / "real/c.json");
    EXPECT_EQ(col.resolution(), c.resolution) << c.extra;
    ASSERT_EQ(col._members.size(), 2u);
    // m1 comes first although the file lists it second. Its modified_ns is absent and reads as 0.
    EXPECT_EQ(col._members[0], (_Member{"m1", dir.str("real/m1.qorv"), {0, 0, 10, 10}, {2}, 5, 0}));
    EXPECT_EQ(col._members[1].href, dir.str("real/m2.qorv"));
    EXPECT_EQ(col.bounds(), (std::array<double, 4>{0.0, 0.0, 200.0, 10.0}));  // stored bounds are not read
  }
  // The file still holds the last case of the loop, whose resolution is [30]; the report shows it
  // as a one-element tuple, (30.0,).
  QORVCollection one_element(dir / "real/c.json");
  EXPECT_EQ(one_element.info().substr(0, one_element.info().find("\n  bands")),
            "QORVCollection: " + dir.str("real/c.json") +
                "\n  members:       2\n  bounds:        (0.0, 0.0, 200.0, 10.0)\n  crs:           None"
                "\n  resolution:    (30.0,)");
}

TEST(CollectionFile, ForeignOrUnsafeFilesAreRefused) {
  TempDir dir;
  // A real container, so a refusal of a member that refers to it is due to the entry and not to a
  // missing file.
  write_tile(dir / "m.qorv");
  const auto p = dir / "c.json";
  // An accepted opening; the documents built on it fail because of what follows.
  const auto head = std::string(R"({"format": "qorv_collection", "version": "1.0", )");
  // The format name is matched with its case. Of the versions, "2.0", "10.0" and a plain "1" are
  // all refused, so neither the leading digit alone nor the number's value decides. A null version
  // is shown as 'None' and a missing one as ''.
  const std::pair<std::string, std::string> value_errors[] = {
      {R"({"format": "QORV_COLLECTION", "version": "1.0"})", "not a QORV collection: " + p.string()},
      {R"({"version": "1.0"})", "not a QORV collection: " + p.string()},
      {R"([1, 2])", "not a QORV collection: " + p.string()},
      {R"({"format": "qorv_collection", "version": "2.0"})", "unsupported QORV collection version: '2.0'"},
      {R"({"format": "qorv_collection", "version": "10.0"})", "unsupported QORV collection version: '10.0'"},
      {R"({"format": "qorv_collection", "version": "1"})", "unsupported QORV collection version: '1'"},
      {R"({"format": "qorv_collection", "version": null})", "unsupported QORV collection version: 'None'"},
      {R"({"format": "qorv_collection"})", "unsupported QORV collection version: ''"},
      {head + R"("members": [{"id": "x", "href": "m.json", "bbox": [0,0,1,1], "shape": []}]})",
       dir.str("m.json") + ": collection members must be .qorv files"},
      {head + R"("members": [{"id": "x", "href": "m.qorv", "bbox": [0,0,1], "shape": []}]})",
       dir.str("m.qorv") + ": collection member bbox must hold four numbers"},
      // A stored time finer than a microsecond, refused as a container's is.
      {head + R"("timestamps": ["2017-08-29T10:30:00Z", "2017-08-29T10:30:00.7500005Z"]})",
       p.string() + ": collection file timestamps[1] \"2017-08-29T10:30:00.7500005Z\" is finer than a microsecond, the "
                    "finest time a container stores: it would be read as 2017-08-29T10:30:00.750000+00:00"},
      // Never cut to "m.qorv" at the NUL.
      {head + R"("members": [{"id": "x", "href": "m.qorv\u0000.x", "bbox": [0,0,1,1], "shape": []}]})",
       "collection file: member \"href\" must be a path without a NUL character, got 'm.qorv\\x00.x'"},
  };
  for (const auto& [text, message] : value_errors) {
    write_text(p, text);
    EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection c(p); }), message) << text;
  }
  write_text(p, head + R"("members": [{"id": "x", "bbox": [0,0,1,1], "shape": []}]})");
  // A missing required key surfaces as a KeyError whose text is just the key, without the file's
  // name.
  EXPECT_EQ(error_of<core::KeyError>([&] { QORVCollection c(p); }), "href");
  write_text(p, head + R"("members": null})");
  EXPECT_THROW(QORVCollection c(p), core::TypeError);
  EXPECT_THROW(QORVCollection c(dir / "absent.json"), core::FileNotFoundError);

  // Bounded before anything is parsed or allocated.
  std::string many = head + R"("members": [)";
  // 100001 entries, one above the limit. Each is an empty object that would fail for lack of an
  // href, so getting the message about the count proves that the count is checked first.
  for (int i = 0; i < 100'001; ++i) many += i ? ",{}" : "{}";
  write_text(p, many + "]}");
  EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection c(p); }),
            p.string() + ": collection file lists 100001 members, at most 100000");
  // 65 << 20 is 65 MiB of text, one above the limit of 64 MiB. The surrounding JSON adds some
  // bytes, so the expected message takes the exact size from the file.
  write_text(p, head + R"("crs": ")" + std::string(65 << 20, 'x') + R"("})");
  EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection c(p); }),
            p.string() + ": collection file too large (" + std::to_string(fs::file_size(p)) +
                " bytes, at most 64.0 MiB)");
}

// A collection file that is no file to read says what it is, named as it
// was given (a link by its own name, not its target), and is never opened;
// a member replaced by a link to a device after it was added is named by
// its own href when it is opened.
TEST(CollectionFile, WhatIsNoFileToReadIsNamedAsGivenWithItsReason) {
  TempDir dir;
  // Opening a pipe for reading would normally block until a writer appears, so an attempt to read
  // it could hang the test. This one is the target of the case that links to a fifo.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  fs::create_directories(dir / "folder.json");
  // Each entry holds a label, a function that creates the object at the path it is given, and the
  // text expected after that path. The link loop is a link that points to itself.
  const std::vector<std::tuple<std::string, std::function<void(const fs::path&)>, std::string>> cases{
      {"fifo", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, " is not a regular file"},
      {"link to a fifo", [&](const fs::path& p) { fs::create_symlink(dir / "fifo.json", p); }, " is not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, " is not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, " is a folder; name a collection file"},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(dir / "folder.json", p); },
       " is a folder; name a collection file"},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); },
       ": a link that cannot be resolved (Too many levels of symbolic links)"},
      {"link to nothing", [&](const fs::path& p) { fs::create_symlink(dir / "gone.json", p); },
       ": a link that cannot be resolved (No such file or directory)"},
  };
  int n = 0;
  for (const auto& [name, make, tail] : cases) {
    // A new name for each case, because creating a pipe or a link fails where something already
    // exists.
    const fs::path p = dir / ("case" + std::to_string(n++) + ".json");
    make(p);
    // Set up before the load, so that opening the shared pipe, even briefly, would be noticed.
    test::PipeWatch watch(dir / "fifo.json");
    EXPECT_EQ(error_of<core::OSError>([&] { QORVCollection c(p); }), p.string() + tail) << name;
    EXPECT_FALSE(watch.opened()) << name;
  }
  const fs::path missing = dir / "missing.json";
  // A plain missing path gets the usual errno text with the name in quotes at the end, unlike the
  // dangling link above, which is reported as a link that cannot be resolved.
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { QORVCollection c(missing); }),
            "[Errno 2] No such file or directory: '" + missing.string() + "'");

  write_tile(dir / "m.qorv");
  QORVCollection c;
  c.add(dir / "m.qorv");
  c.save(dir / "c.json");
  // Swapped after saving, so the collection file is still valid and loads; the device is noticed
  // when the member is opened.
  fs::remove(dir / "m.qorv");
  fs::create_symlink("/dev/zero", dir / "m.qorv");
  QORVCollection back(dir / "c.json");
  ASSERT_EQ(back._members.size(), 1u);
  EXPECT_EQ(error_of<core::OSError>([&] { back._open_dataset(back._members[0]); }),
            dir.str("m.qorv") + " is not a regular file");
}

// Works on the text of the paths; none of these folders has to exist.
TEST(CollectionFile, HrefsRelativeOnlyBelowTheCollectionFolder) {
  // Below the folder the reference is relative, with subfolders kept; outside it the absolute path
  // stays and no "../" is written. In the last case the path is normalised first,
  // /data/c/../c/a.qorv to /data/c/a.qorv, and the base's trailing slash makes no difference.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/data/c/a.qorv", "/data/c", "a.qorv"},
      {"/data/c/sub/b.qorv", "/data/c", "sub/b.qorv"},
      {"/data/other/x.qorv", "/data/c", "/data/other/x.qorv"},
      {"/data/c/../c/a.qorv", "/data/c/", "a.qorv"},
  };
  for (const auto& [path, base, href] : cases) EXPECT_EQ(QORVCollection::_serialize_href(path, base), href);
}

TEST(CollectionInfo, ReportLines) {
  TempDir dir;
  // 1 << 30 bytes is shown as 1.00 GiB. No cache limit is given, and the model cache then reports
  // the memory limit as its own.
  QORVCollection empty({.mode = "native_wgpu", .memory_limit = std::int64_t{1} << 30, .max_open = 2});
  EXPECT_EQ(empty.info(),
            "QORVCollection: <unsaved>\n"
            "  members:       0\n"
            "  bounds:        None\n"
            "  crs:           None\n"
            "  resolution:    None\n"
            "  bands:         \n"
            "  timestamps:    0\n"
            "  memory limit:  1.00 GiB\n"
            "  model cache:   0 B/1.00 GiB\n"
            "  open files:    0/2\n"
            "  workers:       1");

  write_tile(dir / "a.qorv", 0);
  write_tile(dir / "b.qorv", 1);
  // Limits may also be given as text. Here the cache has its own limit of 64 MiB, which takes the
  // place of the memory limit on the model cache line.
  QORVCollection c({.mode = "native_cpu", .memory_limit = std::string("512 MiB"),
                    .cache_limit = std::string("64 MiB"), .workers = 3});
  c.add(dir.path());
  // Opens the first member and loads its model, so that the report has one open file and a cache
  // that is not empty.
  c._open_dataset(c._members[0]).prefetch({.bbox = std::vector<double>{100, 380, 200, 500}});
  c.save(dir / "c.json");
  // How much a loaded model occupies is not fixed by the test, so the figure is read from the
  // collection; the assertion below keeps it from being trivially zero.
  const auto resident = c.cache_info()["resident_bytes"].get<std::int64_t>();
  ASSERT_GT(resident, 0);
  // The bounds join the two tiles, 100 to 200 and 200 to 300 east. With max_open not given, the
  // limit on open files is shown as 8.
  EXPECT_EQ(c.info(), "QORVCollection: " + dir.str("c.json") +
                          "\n"
                          "  members:       2\n"
                          "  bounds:        (100.0, 380.0, 300.0, 500.0)\n"
                          "  crs:           EPSG:32633\n"
                          "  resolution:    (10.0, 10.0)\n"
                          "  bands:         red, nir\n"
                          "  timestamps:    2\n"
                          "  memory limit:  512.0 MiB\n"
                          "  model cache:   " +
                          _format_bytes(resident) +
                          "/64.0 MiB\n"
                          "  open files:    1/8\n"
                          "  workers:       3");
}

TEST(CollectionProperties, BandNamesAndCopies) {
  QORVCollection c;
  // A band without a name is called B plus its position counted from 1, so index 1 gives "B2". An
  // empty name is still a name and is kept as it is.
  c._bands = {core::Json{{"name", "red"}}, core::Json::object(), core::Json{{"name", "nir"}}, core::Json{{"name", ""}}};
  EXPECT_EQ(c.band_names(), (std::vector<std::string>{"red", "B2", "nir", ""}));
  EXPECT_TRUE(c.members().empty());
  EXPECT_FALSE(c.crs());
  EXPECT_FALSE(c.resolution());
}

}  // namespace
}  // namespace qorv::dataset
