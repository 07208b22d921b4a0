// Adding members from files, folders and patterns, the compatibility checks
// against the common grid, refreshing, removal, the open-handle set and
// closing.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "collection/collection_fixtures.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::TempDir;
using test::write_tile;

// Keeps the stored order, so comparing the result with a list checks the sorting as well as the
// content.
std::vector<std::string> ids(const QORVCollection& c) {
  std::vector<std::string> out;
  for (const auto& m : c._members) out.push_back(m.id);
  return out;
}

// Runs `f` with the working directory set to `dir`.
template <typename F>
void in_dir(const fs::path& dir, F&& f) {
  // The working directory belongs to the whole process, so it must be put back on both ways out or
  // later tests would resolve relative paths in a deleted folder.
  const auto previous = fs::current_path();
  fs::current_path(dir);
  try {
    f();
  } catch (...) {
    fs::current_path(previous);
    throw;
  }
  fs::current_path(previous);
}

// The number given to write_tile shifts the tile east by 100 units per step: tile 0 spans x from
// 100 to 200 and tile 5 from 600 to 700. The bounds checked at the end rest on this.
TEST(CollectionAdd, FoldersPatternsAndFilesExpandToSortedDistinctMembers) {
  TempDir dir;
  write_tile(dir / "tiles/b.qorv", 1);
  write_tile(dir / "tiles/A.qorv", 0);
  write_tile(dir / "tiles/.hidden.qorv", 2);
  write_tile(dir / "tiles/deep/c.qorv", 3);
  write_tile(dir / "tiles/deep/deeper/d.qorv", 4);
  write_tile(dir / "upper/E.QORV", 5);
  std::ofstream(dir / "tiles/notes.txt") << "x";

  {  // a folder: its own entries only, dot files included
    QORVCollection c;
    // Counts b, A and .hidden; the text file and the tiles in the subfolders are passed over.
    EXPECT_EQ(c.add(dir.str("tiles")), 3);
    // Ids sort by character code: the dot comes before capitals, and capitals before small
    // letters.
    EXPECT_EQ(ids(c), (std::vector<std::string>{".hidden", "A", "b"}));
  }
  {  // a pattern: no dot files, one folder level per wildcard
    QORVCollection c;
    EXPECT_EQ(c.add(dir.str("tiles/*.qorv")), 2);
    EXPECT_EQ(ids(c), (std::vector<std::string>{"A", "b"}));
    // "**" has no recursive meaning here. It stands for one folder level, so deep/c.qorv is found
    // while deep/deeper/d.qorv is not.
    EXPECT_EQ(c.add(dir.str("tiles/**/*.qorv")), 1);
    EXPECT_EQ(ids(c), (std::vector<std::string>{"A", "b", "c"}));
  }
  {  // the same file three ways counts once; an upper-case suffix named explicitly is taken
    QORVCollection c;
    EXPECT_EQ(c.add(std::vector<std::string>{dir.str("tiles/b.qorv"), dir.str("tiles/*.qorv"), dir.str("tiles"),
                                             dir.str("upper/E.QORV")}),
              4);
    EXPECT_EQ(ids(c), (std::vector<std::string>{".hidden", "A", "E", "b"}));
    const auto& a = c._members[1];
    // The stored path is the canonical one, with symbolic links resolved, which matters where the
    // temporary folder is itself reached through a link.
    EXPECT_EQ(a.href, fs::canonical(dir / "tiles/A.qorv").string());
    EXPECT_EQ(a.bbox, (std::vector<double>{100.0, 380.0, 200.0, 500.0}));
    EXPECT_EQ(a.shape, (std::vector<std::int64_t>{2, 12, 10, 2}));
    EXPECT_EQ(a.size_bytes, static_cast<std::int64_t>(fs::file_size(dir / "tiles/A.qorv")));
    EXPECT_GT(a.modified_ns, 0);
    EXPECT_EQ(c._bbox_index.shape(), (core::Shape{4, 4}));
    // The index is a flat array with four numbers per member in member order, so element 4 is the
    // west edge in row 1.
    EXPECT_EQ(c._bbox_index.data()[4], 100.0);  // row of "A"
    EXPECT_EQ(c.crs(), "EPSG:32633");
    EXPECT_EQ(c.resolution(), (std::vector<double>{10.0, 10.0}));
    EXPECT_EQ(c.band_names(), (std::vector<std::string>{"red", "nir"}));
    EXPECT_EQ(c.timestamps(), (std::vector<std::string>{"2024-03-01T10:30:00", "2024-03-02T10:30:00"}));
    // The union of the member boxes: west edge 100 from "A", east edge 700 from "E".
    EXPECT_EQ(c.bounds(), (std::array<double, 4>{100.0, 380.0, 700.0, 500.0}));
    EXPECT_EQ(core::dumps(c.members()[1]),
              core::dumps(core::Json{{"id", "A"}, {"href", a.href}, {"bbox", a.bbox}, {"shape", a.shape},
                                     {"size_bytes", a.size_bytes}, {"modified_ns", a.modified_ns}}));
  }
}

// Two kinds of refusal are told apart. A pattern or a path without the .qorv suffix that yields
// nothing reports "no .qorv files matched", while a path with the suffix counts as a candidate and
// fails with the system's error for that file.
TEST(CollectionAdd, CandidatesThatAreNotContainers) {
  TempDir dir;
  write_tile(dir / "a.qorv");
  fs::create_directories(dir / "folder.qorv");
  QORVCollection c;
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { c.add(dir.str("nothing/*.qorv")); }),
            "no .qorv files matched '" + dir.str("nothing/*.qorv") + "'");
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { c.add(dir.str("missing.txt")); }),
            "no .qorv files matched '" + dir.str("missing.txt") + "'");
  // Led by the file, as a program's line is, and saying what it is.
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { c.add(dir.str("missing.qorv")); }),
            dir.str("missing.qorv") + ": [Errno 2] No such file or directory");
  // Adding the folder picks up folder.qorv by its name alone, and the failure also undoes the
  // valid a.qorv beside it, as the empty member list at the end confirms.
  EXPECT_EQ(error_of<core::OSError>([&] { c.add(dir.path()); }), dir.str("folder.qorv") + ": [Errno 21] Is a directory");
  // Relative link targets are resolved from the link's own folder, so the two links point at each
  // other.
  fs::create_symlink("loop_b.qorv", dir / "loop_a.qorv");
  fs::create_symlink("loop_a.qorv", dir / "loop_b.qorv");
  const std::string loop = error_of<core::OSError>([&] { c.add(dir.str("loop_a.qorv")); });
  // Only the leading path and the system's text are compared, because the error number for a link
  // loop differs between platforms.
  EXPECT_EQ(loop.rfind(dir.str("loop_a.qorv") + ": ", 0), 0u) << loop;
  EXPECT_NE(loop.find("Too many levels of symbolic links"), std::string::npos) << loop;
  in_dir(dir.path(), [&] {
    EXPECT_EQ(error_of<core::FileNotFoundError>([&] { c.add(std::vector<std::string>{"x.txt", "y"}); }),
              "no .qorv files matched ['x.txt', 'y']");
  });
  // Holds for each of the failed calls above, since they share one collection.
  EXPECT_TRUE(c._members.empty());
}

// Each case writes a changed tile and adds it to a collection whose grid was set by base.qorv.
// Differences that leave the grid alone, such as a band unit, are accepted; those in CRS, pixel
// size, band names or time axis are refused.
TEST(CollectionAdd, CompatibilityWithTheCommonGrid) {
  TempDir dir;
  write_tile(dir / "base.qorv");
  using Edit = std::function<void(format::Meta&)>;
  // The origin stays at (300, 500), the place of tile 2, so that only the four remaining
  // coefficients vary.
  const auto with_transform = [](double a, double b, double d, double e) -> Edit {
    return [=](format::Meta& m) { m.transform = format::Affine(a, b, 300.0, d, e, 500.0); };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string message;  // empty: accepted
  };
  const std::string p = dir.str("other.qorv");
  // The tolerance is bracketed from both sides: a shear of 1e-13 passes and one of 1e-11 counts as
  // rotation. Pixel sizes are compared without their sign, so a south-up tile fits a north-up
  // collection. Times are compared as text, so adding a "Z" is already a mismatch.
  const Case cases[] = {
      {"tiny shear", with_transform(10.0, 1e-13, 0.0, -10.0), ""},
      {"south-up", with_transform(10.0, 0.0, 0.0, 10.0), ""},
      {"pixel size within 1e-12", with_transform(10.0 + 1e-13, 0.0, 0.0, -10.0), ""},
            {"rotated", with_transform(10.0, 1e-11, 0.0, -10.0),
       p + ": rotated transforms are not supported in collections"},
      {"rotated by d", with_transform(10.0, 0.0, 0.5, -10.0),
       p + ": rotated transforms are not supported in collections"},
      {"other CRS", [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); },
       p + ": CRS 'EPSG:4326' does not match collection CRS 'EPSG:32633'"},
      {"no CRS", [](format::Meta& m) { m.crs.reset(); }, p + ": CRS None does not match collection CRS 'EPSG:32633'"},
      {"other pixel size", with_transform(10.001, 0.0, 0.0, -10.0),
       p + ": resolution (10.001, 10.0) does not match (10.0, 10.0)"},
      {"band order", [](format::Meta& m) { std::swap(m.bands[0], m.bands[1]); },
       p + ": band names do not match the collection"},
      {"one band fewer", [](format::Meta& m) { m.bands.pop_back(); }, p + ": meta.json bands lists 1 bands for shape 2"},
      {"other band unit", [](format::Meta& m) { m.bands[0].unit = core::Json("K"); }, ""},
      {"time written another way", [](format::Meta& m) { (*m.time->values)[0] = core::Json("2024-03-01T10:30:00Z"); },
       p + ": time axis does not match the collection"},
  };
  for (const auto& c : cases) {
    write_tile(dir / "other.qorv", 2, 0, c.edit);
    // A new collection for each case, so that an accepted tile cannot influence the next one.
    QORVCollection col;
    col.add(dir.str("base.qorv"));
    if (c.message.empty()) {
      EXPECT_EQ(col.add(p), 1) << c.name;
    } else {
      // The common base class is caught because the refusals have different types: a CRS mismatch
      // is a ValueError, rotation a CoordinateError.
      EXPECT_EQ(test::error_of<core::Error>([&] { col.add(p); }), c.message) << c.name;
    }
  }
  // Rotation and a missing transform are refused even for the first member.
  write_tile(dir / "rot.qorv", 0, 0, with_transform(10.0, 1.0, 0.0, -10.0));
  // The collection is empty here, so this refusal cannot come from a comparison with an existing
  // grid.
  EXPECT_EQ(error_of<core::CoordinateError>([&] { QORVCollection().add(dir.str("rot.qorv")); }),
            dir.str("rot.qorv") + ": rotated transforms are not supported in collections");
  write_tile(dir / "bare.qorv", 0, 0, [](format::Meta& m) { m.transform.reset(); });
  EXPECT_EQ(error_of<core::CoordinateError>([&] { QORVCollection().add(dir.str("bare.qorv")); }),
            "collection members must contain a geospatial transform");
}

TEST(CollectionAdd, AFailedAddChangesNothing) {
  TempDir dir;
  write_tile(dir / "one/x.qorv", 0);
  write_tile(dir / "two/x.qorv", 1);
  write_tile(dir / "two/y.qorv", 2);
  write_tile(dir / "a.qorv", 3);
  {
    // Same stem in two folders: the first in path order wins, the second is
    // refused, and the whole call is undone.
    QORVCollection c;
    // The id is the file's stem, so one/x.qorv and two/x.qorv both ask for "x".
    EXPECT_EQ(error_of<core::ValueError>([&] { c.add(dir.str("*/*.qorv")); }),
              "duplicate member id 'x'; rename one file or remove the old member");
    EXPECT_TRUE(c._members.empty());
    // one/x.qorv had already passed when the second file failed, so the grid it set must be
    // withdrawn too.
    EXPECT_FALSE(c.crs());
    // An empty index keeps its four columns, so code reading it needs no special shape.
    EXPECT_EQ(c._bbox_index.shape(), (core::Shape{0, 4}));
    // Works only if the id "x" was released by the undone call.
    EXPECT_EQ(c.add(dir.str("one/*.qorv")), 1);
    EXPECT_EQ(c._members[0].href, fs::canonical(dir / "one/x.qorv").string());
  }
  {
    QORVCollection c;
    c.add(dir.str("a.qorv"));
    write_tile(dir / "zbad/z.qorv", 4, 0, [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); });
    // The two good tiles come before the one with the foreign CRS, so there is something to undo
    // when it fails.
    EXPECT_THROW(c.add(std::vector<std::string>{dir.str("two"), dir.str("zbad")}), core::ValueError);
    EXPECT_EQ(ids(c), (std::vector<std::string>{"a"}));
    // The path lookup and the box index are kept beside the member list and must be rolled back
    // with it.
    EXPECT_EQ(c._member_lookup.size(), 1u);
    EXPECT_EQ(c._bbox_index.shape(), (core::Shape{1, 4}));
    // The files of the failed call are still new to the collection.
    EXPECT_EQ(c.add(dir.str("two")), 2);
    EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "x", "y"}));
  }
}

TEST(CollectionAdd, ReaddingAMemberRefreshesItAndDropsItsOpenHandleAndReaders) {
  TempDir dir;
  const auto a = write_tile(dir / "a.qorv");
  QORVCollection c({.mode = "native_cpu"});
  c.add(a.string());
  auto& ds = c._open_dataset(c._members[0]);
  ds.prefetch({.bbox = std::vector<double>{100, 380, 200, 500}});
  // Without entries in the pool at this point, the check for zero at the end would prove nothing.
  ASSERT_GT(c.cache_info()["entries"].get<std::int64_t>(), 0);

  test::GridSpec wider;
  wider.W = 20;
  write_tile(a, 0, 0, {}, wider);
  // The add closes the handle behind ds, so ds must not be used from here on.
  EXPECT_EQ(c.add(a.string()), 1);
  ASSERT_EQ(c._members.size(), 1u);
  EXPECT_EQ(c._members[0].shape, (std::vector<std::int64_t>{2, 12, 20, 2}));
  // 20 columns of 10 units from the west edge at 100 give an east edge of 300.
  EXPECT_EQ(c._members[0].bbox, (std::vector<double>{100.0, 380.0, 300.0, 500.0}));
  EXPECT_EQ(c._members[0].size_bytes, static_cast<std::int64_t>(fs::file_size(a)));
  EXPECT_EQ(c.n_open_datasets(), 0);
  // Chunks read from the old file would be stale, so they leave the pool along with the handle.
  EXPECT_EQ(c.cache_info()["entries"], 0);
}

TEST(CollectionRemove, ByIdOrPathAndTheLastMemberClearsTheGrid) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) write_tile(dir / ("t" + std::to_string(i) + ".qorv"), i);
  QORVCollection c({.mode = "native_cpu"});
  c.add(dir.path());
  // Handles for t1 and t2 are opened so that the count can show each removal closing its own.
  c._open_dataset(c._members[1]);
  c._open_dataset(c._members[2]);

  // An unknown id or path is answered with false, not with an exception, and changes nothing.
  EXPECT_FALSE(c.remove("nope"));
  EXPECT_EQ(c._members.size(), 4u);
  EXPECT_TRUE(c.remove("t0"));
  EXPECT_TRUE(c.remove(dir / "t1.qorv"));  // a path object, open handle closed
  EXPECT_EQ(c.n_open_datasets(), 1);
  // There is no folder "sub": the path is made absolute and its ".." folded as text, without
  // asking the file system.
  in_dir(dir.path(), [&] { EXPECT_TRUE(c.remove("./sub/../t2.qorv")); });
  EXPECT_EQ(c.n_open_datasets(), 0);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"t3"}));
  // Only t3 is left, so the bounds shrink to its box, starting at 100 + 3 * 100 = 400.
  EXPECT_EQ(c.bounds(), (std::array<double, 4>{400.0, 380.0, 500.0, 500.0}));
  EXPECT_TRUE(c.remove(dir.str("t3.qorv")));
  // With the last member gone, the CRS, pixel size, bands, times and bounds are all unset.
  EXPECT_FALSE(c.crs());
  EXPECT_FALSE(c.resolution());
  EXPECT_TRUE(c.band_names().empty());
  EXPECT_TRUE(c.timestamps().empty());
  EXPECT_FALSE(c.bounds());
  EXPECT_EQ(c._bbox_index.shape(), (core::Shape{0, 4}));

  // The next member sets a new grid.
  write_tile(dir / "geo.qorv", 0, 0, [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); });
  // A tile in another CRS would have been refused while the old grid stood.
  EXPECT_EQ(c.add(dir.str("geo.qorv")), 1);
  EXPECT_EQ(c.crs(), "EPSG:4326");
}

TEST(CollectionDatasets, LeastRecentlyUsedHandlesCloseBeyondMaxOpen) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) write_tile(dir / (std::string(1, static_cast<char>('a' + i)) + ".qorv"), i);
  QORVCollection c({.mode = "native_cpu", .max_open = 2});
  c.add(dir.path());
  const auto& m = c._members;
  // Ids of the open handles, least recently used first.
  const auto open = [&] {
    // The open set is iterated from the least to the most recently used handle, so the joined
    // stems show the closing order directly.
    std::string out;
    for (const auto& [key, ds] : c._datasets) out += fs::path(key).stem().string();
    return out;
  };
  auto& a = c._open_dataset(m[0]);
  c._open_dataset(m[1]);
  // A hit returns the same object and moves it to the recent end, leaving the order b, a.
  EXPECT_EQ(&c._open_dataset(m[0]), &a);  // a hit
  // The third handle exceeds the limit of 2, so b, now the oldest, is closed and "ac" remains.
  c._open_dataset(m[2]);
  EXPECT_EQ(open(), "ac");
  EXPECT_FALSE(a.closed());

  c.max_open = 8;
  c._open_dataset(m[1]);
  EXPECT_EQ(open(), "acb");
  // Lowering the limit closes nothing by itself; the set is trimmed when a handle is next opened.
  c.max_open = 1;
  c._open_dataset(m[2]);  // a hit closes nothing
  EXPECT_EQ(open(), "abc");
  // Opening d makes four handles against a limit of 1, so a, b and c all go, while the one just
  // opened stays valid for the caller.
  auto& d = c._open_dataset(m[3]);  // one miss closes all that are over
  EXPECT_EQ(open(), "d");
  EXPECT_FALSE(d.closed());
}

TEST(CollectionClose, ClosesHandlesAndPoolAndRefusesLaterWork) {
  TempDir dir;
  write_tile(dir / "a.qorv");
  QORVCollection c({.mode = "native_cpu"});
  c.add(dir.path());
  c._open_dataset(c._members[0]);
  c.close();
  EXPECT_EQ(c.n_open_datasets(), 0);
  EXPECT_EQ(c.cache_info()["closed"], true);
  EXPECT_EQ(error_of<core::QORVError>([&] { c._check_open(); }), "QORVCollection is closed.");
  EXPECT_EQ(error_of<core::QORVError>([&] { c._open_dataset(c._members[0]); }), "QORVCollection is closed.");
  // This box touches no member and would otherwise return 0, so the closed check must come before
  // any routing.
  EXPECT_EQ(error_of<core::QORVError>([&] { c.prefetch({.bbox = std::vector<double>{0, 0, 1, 1}}); }),
            "QORVCollection is closed.");
  c.close();  // again: harmless
  // Properties still answer.
  EXPECT_EQ(c._members.size(), 1u);
  EXPECT_EQ(c.crs(), "EPSG:32633");
}

TEST(CollectionIndex, PathKeysOrderAndBoxes) {
  TempDir dir;
  in_dir(dir.path(), [&] {
    // The expected value is built from the current directory as the system reports it, which may
    // be spelled differently from the temporary folder's own path.
    EXPECT_EQ(QORVCollection::_path_key("data/../x.qorv"), (fs::current_path() / "x.qorv").string());
  });
  // The link's target need not exist, because the key names the link itself and does not follow
  // it.
  fs::create_symlink("/some/where/x.qorv", dir / "link.qorv");
  EXPECT_NE(QORVCollection::_path_key(dir / "link.qorv"), QORVCollection::_path_key("/some/where/x.qorv"));

  QORVCollection c;
  // Records are put in by hand, unsorted and with "a" and "b" sharing one path, a state used to
  // show how the rebuild orders and indexes them.
  c._members = {{"b", "/t/b.qorv", {0, 0, 10, 10}, {}, 0, 0},
                {"B", "/t/B.qorv", {5, -5, 20, 8}, {}, 0, 0},
                {"a", "/t/b.qorv", {1, 1, 2, 2}, {}, 0, 0}};
  // Sorts the member list in place first, since the lookup and the box index both store positions
  // in it.
  c._rebuild_index();
  EXPECT_EQ(ids(c), (std::vector<std::string>{"B", "a", "b"}));
  // Three members but two distinct paths, so one lookup entry is overwritten.
  EXPECT_EQ(c._member_lookup.size(), 2u);
  EXPECT_EQ(c._member_lookup.at("/t/b.qorv"), 2u);  // the later record in id order
  EXPECT_EQ(c._bbox_index.shape(), (core::Shape{3, 4}));
  // Each side takes its extreme over all members: west 0 from "b", south -5 and east 20 from "B",
  // north 10 from "b".
  EXPECT_EQ(c.bounds(), (std::array<double, 4>{0.0, -5.0, 20.0, 10.0}));
}

TEST(CollectionGeoreference, MemberBoxesAndCrsComparison) {
  format::Meta m;
  m.shape = {5, 10};
  m.axes = {"y", "x"};
  m.transform = format::Affine(2, 0, 100, 0, -2, 50);
  // The shape is rows by columns: 10 columns of 2 units reach from 100 to 120, and 5 rows of 2
  // units go down from 50 to 40.
  EXPECT_EQ(_meta_bbox(m), (std::array<double, 4>{100.0, 40.0, 120.0, 50.0}));
  m.shape = {3, 4};
  m.transform = format::Affine(1, 0, 0, 0, 1, 0);
  // With rows running north the origin is the south edge, and the box must still come out as west,
  // south, east, north.
  EXPECT_EQ(_meta_bbox(m), (std::array<double, 4>{0.0, 0.0, 4.0, 3.0}));

  using S = std::optional<std::string>;
  const std::string wkt4326 =
      R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],)"
      R"(UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]])";
  TempDir dir;
  // The file holds a valid description of EPSG:4326, so a parser that opened the path would report
  // a match and fail the last case.
  std::ofstream(dir / "crs.wkt") << wkt4326;
  // Equal texts match even when they cannot be parsed, and two missing systems match each other.
  // Otherwise both texts must parse and mean the same system, as the code and its long form do.
  const std::tuple<S, S, bool> cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, S("EPSG:4326"), false},
      {S("EPSG:4326"), std::nullopt, false},
      {S("not a crs"), S("not a crs"), true},
      {S("not a crs"), S("EPSG:4326"), false},
      {S("EPSG:4326"), S(wkt4326), true},
      {S("EPSG:4326"), S("EPSG:32633"), false},
      // Texts from member files never make the parser read files.
      {S("EPSG:4326"), S(dir.str("crs.wkt")), false},
  };
  for (const auto& [l, r, same] : cases) {
    EXPECT_EQ(QORVCollection::_same_crs(l, r), same) << l.value_or("None") << " / " << r.value_or("None");
  }
}

}  // namespace
}  // namespace qorv::dataset
