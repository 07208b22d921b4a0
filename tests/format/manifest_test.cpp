// Manifest document and chunk records: key order and text form, value
// conversions, format/version checks and the half-open chunk lookups.
#include "qorv/format/manifest.hpp"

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

// Keys come in the object's own iteration order, so ElementsAre also checks the order in which a
// record is written.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Reduces looked-up entries to their ids, in the order the lookup returned them.
std::vector<std::vector<std::int64_t>> ids(const std::vector<const ChunkEntry*>& entries) {
  std::vector<std::vector<std::int64_t>> out;
  for (const ChunkEntry* e : entries) out.push_back(e->id);
  return out;
}

// ------------------------------------------------------------- records

TEST(AxisChunking, FromDictConversions) {
  // Only n is required: regular defaults to true, and an absent size stays absent when written
  // back.
  const AxisChunking only_n = AxisChunking::from_dict(loads(R"({"n": 4})"));
  EXPECT_EQ(only_n, (AxisChunking{.n = 4, .regular = true, .size = std::nullopt}));
  EXPECT_THAT(keys(only_n.to_dict()), ElementsAre("n", "regular"));

  struct Case {
    const char* json;
    AxisChunking expected;
  };
  // Numbers are cut toward zero, so 2.7 gives 2 and -2.7 gives -2, not -3. The flag goes by
  // truthiness: null is false, while the text "false" is true because it is not empty. Integer
  // texts may carry blanks around them, and a null size counts as no size.
  const Case cases[] = {
      {R"({"n": 2.7, "regular": null})", {.n = 2, .regular = false}},
      {R"({"n": true, "regular": "false"})", {.n = 1, .regular = true}},
      {R"({"n": -2.7, "size": null})", {.n = -2, .regular = true}},
      {R"({"n": " 3 ", "size": "16"})", {.n = 3, .regular = true, .size = 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(AxisChunking::from_dict(loads(c.json)), c.expected);
  }
  // A size of 0 is still written: what counts is whether a size is set, not whether it is nonzero.
  EXPECT_EQ(core::dumps((AxisChunking{.n = 1, .regular = false, .size = 0}).to_dict()),
            R"({"n": 1, "regular": false, "size": 0})");

  // The record throws the bare key; the wording with document and record seen when a container is
  // opened is added further up.
  EXPECT_THAT([] { AxisChunking::from_dict(loads("{}")); }, ThrowsMessage<core::KeyError>(StrEq("n")));
  // The error type tells the cases apart: a text that spells no number is a ValueError, a value of
  // a kind that cannot be converted is a TypeError.
  EXPECT_THROW(AxisChunking::from_dict(loads(R"({"n": "four"})")), core::ValueError);
  EXPECT_THROW(AxisChunking::from_dict(loads(R"({"n": 4, "size": [1]})")), core::TypeError);
  EXPECT_THROW(AxisChunking::from_dict(loads("[]")), core::TypeError);
}

TEST(ChunkEntry, DictFormAndConversions) {
  // Each bound takes its first two items and ignores the rest, so [0, 5, 99] becomes [0, 5), and
  // each item is converted like any integer: "2" gives 2 and 8.9 gives 8. The number 7 becomes the
  // file name "7", and the unknown key x is dropped.
  const ChunkEntry e = ChunkEntry::from_dict(
      loads(R"({"file": 7, "bounds": {"time": [0, 5, 99], "y": ["2", 8.9]}, "id": [1, "2", 3.5], "x": 1})"));
  EXPECT_EQ(e.id, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(e.bounds, (AxisMap<IndexRange>{{"time", {0, 5}}, {"y", {2, 8}}}));
  EXPECT_EQ(e.file, "7");
  EXPECT_EQ(e.size_bytes, 0);
  EXPECT_FALSE(e.metrics.has_value());
  // Keys are written in a fixed order whatever the order read, and metrics is left out when there
  // are none.
  EXPECT_EQ(core::dumps(e.to_dict()),
            R"({"id": [1, 2, 3], "bounds": {"time": [0, 5], "y": [2, 8]}, "file": "7", "size_bytes": 0})");

  ChunkEntry with_metrics = e;
  with_metrics.metrics = loads(R"({"rmse": 0.5})");
  EXPECT_THAT(keys(with_metrics.to_dict()), ElementsAre("id", "bounds", "file", "size_bytes", "metrics"));
  // Going out and back must lose nothing, metrics included.
  EXPECT_EQ(ChunkEntry::from_dict(with_metrics.to_dict()), with_metrics);
  // Bounds compare by content, not by axis order.
  ChunkEntry reordered = e;
  reordered.bounds = AxisMap<IndexRange>{{"y", {2, 8}}, {"time", {0, 5}}};
  EXPECT_EQ(reordered, e);
}

TEST(ChunkEntry, FromDictFailures) {
  // Looked up in the order bounds, id, file.
  EXPECT_THAT([] { ChunkEntry::from_dict(loads(R"({"file": "a"})")); },
              ThrowsMessage<core::KeyError>(StrEq("bounds")));
  // Here only the id is absent; the document before lacks both bounds and id, and its error names
  // bounds because that is looked up first.
  EXPECT_THAT([] { ChunkEntry::from_dict(loads(R"({"bounds": {}, "file": "a"})")); },
              ThrowsMessage<core::KeyError>(StrEq("id")));
  EXPECT_THAT([] { ChunkEntry::from_dict(loads(R"({"bounds": {}, "id": []})")); },
              ThrowsMessage<core::KeyError>(StrEq("file")));
  // A bound with one item is a sequence that is too short, hence IndexError; a bound that is no
  // sequence at all, such as 3, is a TypeError.
  EXPECT_THROW(ChunkEntry::from_dict(loads(R"({"bounds": {"y": [1]}, "id": [], "file": "a"})")),
               core::IndexError);
  EXPECT_THROW(ChunkEntry::from_dict(loads(R"({"bounds": null, "id": [], "file": "a"})")), core::TypeError);
  EXPECT_THROW(ChunkEntry::from_dict(loads(R"({"bounds": {"y": 3}, "id": [], "file": "a"})")), core::TypeError);
  // Null is not the same as absent: without the key the size is 0, with null it is refused.
  EXPECT_THROW(ChunkEntry::from_dict(loads(R"({"bounds": {}, "id": [], "file": "a", "size_bytes": null})")),
               core::TypeError);
  EXPECT_THROW(ChunkEntry::from_dict(loads(R"({"bounds": {}, "id": ["x"], "file": "a"})")), core::ValueError);
}

// An entry is tested only on axes that both it and the query name; an axis missing from either
// side never excludes it.
TEST(ChunkEntry, CoversAndIntersectsUseHalfOpenBounds) {
  const ChunkEntry e{.id = {0, 0, 0}, .bounds = {{"time", {0, 4}}, {"y", {10, 20}}}, .file = "c"};
  struct PointCase {
    AxisMap<std::int64_t> point;
    bool covered;
  };
  // With y bounded by [10, 20), 10 is inside and 20 is not. Every shared axis must hold: time 4
  // fails [0, 4) although y 15 fits.
  const PointCase points[] = {
      {{}, true},
      {{{"band", 99}}, true},
      {{{"y", 10}}, true},
      {{{"y", 20}}, false},
      {{{"time", 3}, {"y", 19}}, true},
      {{{"time", 4}, {"y", 15}}, false},
      {{{"time", -1}}, false},
  };
  for (const auto& c : points) EXPECT_EQ(e.covers(c.point), c.covered);

  struct RangeCase {
    AxisMap<IndexRange> ranges;
    bool meets;
  };
  // The expected answers follow one rule per shared axis: start < chi and end > clo. For y [10,
  // 20) the empty range 15..15 passes, as 15 < 20 and 15 > 10, while 10..10 fails because 10 > 10
  // is false. The reversed 15..12 passes the same two tests, and 25..5 fails the first.
  // Normalising or rejecting ranges beforehand would change these rows.
  const RangeCase ranges[] = {
      {{}, true},
      {{{"y", {0, 10}}}, false},    // ends at clo
      {{{"y", {20, 30}}}, false},   // starts at chi
      {{{"y", {10, 10}}}, false},   // zero width at clo
      {{{"y", {15, 15}}}, true},    // zero width inside
      {{{"y", {0, 100}}}, true},    // contains the entry
      {{{"y", {19, 21}}, {"time", {3, 4}}}, true},
      {{{"y", {19, 21}}, {"time", {4, 9}}}, false},
      {{{"y", {15, 12}}}, true},    // reversed ranges are used as given
      {{{"y", {25, 5}}}, false},
      {{{"x", {-5, -1}}}, true},    // unbound axis
  };
  for (const auto& c : ranges) EXPECT_EQ(e.intersects(c.ranges), c.meets);

  // With no bounds there is no axis that could fail, so such an entry meets every query, even a
  // negative point or a range of zero width.
  const ChunkEntry unbounded{.id = {}, .bounds = {}, .file = "u"};
  EXPECT_TRUE(unbounded.covers({{"y", -100}}));
  EXPECT_TRUE(unbounded.intersects({{"y", {5, 5}}}));
}

TEST(MissingEntry, KeepsReasonAndTagAsRead) {
  // A null reason reads as none and is not written back, while the tag stays the number 5 instead
  // of becoming text.
  const MissingEntry m = MissingEntry::from_dict(loads(R"({"id": [1, "2"], "reason": null, "tag": 5})"));
  EXPECT_EQ(m.id, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(m.reason.has_value());
  EXPECT_EQ(core::dumps(m.to_dict()), R"({"id": [1, 2], "tag": 5})");
  EXPECT_EQ(core::dumps(MissingEntry{.id = {3}}.to_dict()), R"({"id": [3]})");
  EXPECT_THAT([] { MissingEntry::from_dict(loads(R"({"reason": "x"})")); },
              ThrowsMessage<core::KeyError>(StrEq("id")));
}

// ------------------------------------------------------------ document

Manifest sample_manifest() {
  // The grid is summarised for time and y only, though the chunks also bound x, and the second
  // chunk is shorter in y (8 rows, not 16). Sizes add up to 1000 + 234 = 1234, which the totals
  // below rely on.
  Manifest m;
  m.chunk_grid.set("time", {.n = 1, .regular = true, .size = 4});
  m.chunk_grid.set("y", {.n = 2, .regular = true, .size = 16});
  m.chunks.push_back({.id = {0, 0, 0},
                      .bounds = {{"time", {0, 4}}, {"y", {0, 16}}, {"x", {0, 32}}},
                      .file = "chunks/t0000_y0000_x0000.qorvc",
                      .size_bytes = 1000});
  // The note holds non-ASCII letters so that the text form shows whether they are escaped.
  m.chunks.push_back({.id = {0, 1, 0},
                      .bounds = {{"time", {0, 4}}, {"y", {16, 24}}, {"x", {0, 32}}},
                      .file = "chunks/t0000_y0001_x0000.qorvc",
                      .size_bytes = 234,
                      .metrics = loads(R"({"note": "größe", "rmse": 0.25})")});
  m.missing.push_back({.id = {0, 2, 0}, .reason = "empty"});
  m.overlap = 2;
  return m;
}

TEST(Manifest, DefaultTextForms) {
  const Manifest m;
  // Overlaps of zero and an empty missing list leave no key, whereas chunk_grid and chunks are
  // written even when empty.
  EXPECT_EQ(m.to_json(), "{\n  \"format\": \"qorv\",\n  \"version\": \"0.9\",\n  \"chunk_grid\": {},\n  \"chunks\": []\n}");
  // Counted by hand: 2 for the brace and its line break, three lines of 20, one of 15 and the
  // closing brace make 78, so there is no trailing newline.
  EXPECT_EQ(m.to_json().size(), 78u);
  // No indent gives a single line; an indent of 0 still breaks lines but adds no blanks, and
  // negative indents act as 0.
  EXPECT_EQ(m.to_json(std::nullopt), R"({"format": "qorv", "version": "0.9", "chunk_grid": {}, "chunks": []})");
  EXPECT_EQ(m.to_json(0), "{\n\"format\": \"qorv\",\n\"version\": \"0.9\",\n\"chunk_grid\": {},\n\"chunks\": []\n}");
  EXPECT_EQ(m.to_json(-3), m.to_json(0));
  EXPECT_EQ(m.total_size_bytes(), 0);
}

TEST(Manifest, FullDocumentTextAndRoundTrip) {
  const Manifest m = sample_manifest();
  const std::string text = m.to_json(std::nullopt);
  // Comparing the whole text pins key order, spacing and the letters of "größe" written as they
  // are, not as escapes.
  EXPECT_EQ(text,
            R"({"format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1, "regular": true, "size": 4}, )"
            R"("y": {"n": 2, "regular": true, "size": 16}}, "chunks": [{"id": [0, 0, 0], "bounds": )"
            R"({"time": [0, 4], "y": [0, 16], "x": [0, 32]}, "file": "chunks/t0000_y0000_x0000.qorvc", )"
            R"("size_bytes": 1000}, {"id": [0, 1, 0], "bounds": {"time": [0, 4], "y": [16, 24], "x": [0, 32]}, )"
            R"("file": "chunks/t0000_y0001_x0000.qorvc", "size_bytes": 234, "metrics": {"note": "größe", )"
            R"("rmse": 0.25}}], "overlap": 2, "missing": [{"id": [0, 2, 0], "reason": "empty"}]})");
  EXPECT_EQ(Manifest::from_json(m.to_json()), m);
  // The compact form is read from raw bytes, the indented one from a string; both must give the
  // same manifest.
  EXPECT_EQ(Manifest::from_json(core::as_bytes(text)), m);
  EXPECT_EQ(m.total_size_bytes(), 1234);

  Manifest negative;
  // An overlap is written when it is not zero, so a negative one stays visible instead of
  // vanishing.
  negative.overlap = -2;
  EXPECT_EQ(negative.to_dict()["overlap"], -2);
  EXPECT_FALSE(negative.to_dict().contains("t_overlap"));
}

TEST(Manifest, FromDictReadsWithDefaultsAndDropsUnknownKeys) {
  // The version may be a JSON number, which becomes the text "0.9". Overlaps convert as other
  // integers do: 3.7 gives 3 and "5" gives 5. Lists that are absent read as empty.
  const Manifest m = Manifest::from_dict(
      loads(R"({"version": 0.9, "format": "qorv", "overlap": 3.7, "t_overlap": "5", "extra": 1})"));
  EXPECT_EQ(m.version, "0.9");
  EXPECT_EQ(m.overlap, 3);
  EXPECT_EQ(m.t_overlap, 5);
  EXPECT_TRUE(m.chunks.empty());
  EXPECT_TRUE(m.missing.empty());
  EXPECT_FALSE(m.to_dict().contains("extra"));
  EXPECT_EQ(Manifest::from_dict(loads(R"({"format": "qorv", "version": "0.91"})")).version, "0.91");
}

TEST(Manifest, FormatAndVersionMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // An absent format and a null one read alike as None, and the comparison respects case, so
  // 'QORV' is refused. An absent version is shown as the empty text, and the number 1 as '1'.
  const Case cases[] = {
      {R"({"version": "0.9"})", "not a qorv manifest (format=None)"},
      {R"({"format": null})", "not a qorv manifest (format=None)"},
      {R"({"format": "QORV", "version": "0.9"})", "not a qorv manifest (format='QORV')"},
      {R"({"format": "zip"})", "not a qorv manifest (format='zip')"},
      {R"({"format": "qorv"})", "unsupported manifest version: '' (this reader handles 0.9.x)"},
      {R"({"format": "qorv", "version": "1.0"})", "unsupported manifest version: '1.0' (this reader handles 0.9.x)"},
      {R"({"format": "qorv", "version": "0.8"})", "unsupported manifest version: '0.8' (this reader handles 0.9.x)"},
      {R"({"format": "qorv", "version": 1})", "unsupported manifest version: '1' (this reader handles 0.9.x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // StrEq compares the whole message, so any change of wording shows up here.
    EXPECT_THAT([&] { Manifest::from_dict(loads(c.json)); }, ThrowsMessage<core::ValueError>(StrEq(c.message)));
  }
}

TEST(Manifest, RefusesMalformedDocuments) {
  // The format test runs before anything else is read.
  EXPECT_THROW(Manifest::from_dict(loads(R"({"format": "x", "chunks": 3})")), core::ValueError);
  // Containers must have the right kind even where the key is optional: a null chunks is refused,
  // though an absent one reads as empty. The last row puts a bad entry after a good one, so every
  // chunk has to be checked, not just the first.
  const char* bad_kinds[] = {
      R"({"format": "qorv", "version": "0.9", "chunks": {}})",
      R"({"format": "qorv", "version": "0.9", "chunks": null})",
      R"({"format": "qorv", "version": "0.9", "missing": 1})",
      R"({"format": "qorv", "version": "0.9", "chunk_grid": []})",
      R"({"format": "qorv", "version": "0.9", "overlap": null})",
      R"({"format": "qorv", "version": "0.9", "chunks": [{"bounds": {}, "id": [], "file": "a"}, 5]})",
  };
  for (const char* json : bad_kinds) EXPECT_THROW(Manifest::from_dict(loads(json)), core::TypeError) << json;
  // The text "2.5" is not an integer, whereas a number with a fraction would be cut to one.
  EXPECT_THROW(Manifest::from_dict(loads(R"({"format": "qorv", "version": "0.9", "overlap": "2.5"})")),
               core::ValueError);
  EXPECT_THROW(Manifest::from_json("[1, 2]"), core::TypeError);

  const std::string good = Manifest().to_json();
  // A byte order mark before the first brace is refused, not skipped.
  EXPECT_THROW(Manifest::from_json("\xEF\xBB\xBF" + good), core::ValueError);
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one. The bad text sits
  // under an unknown key, so bytes are checked even in values the manifest drops.
  EXPECT_THROW(Manifest::from_json("{\"format\": \"qorv\", \"version\": \"0.9\", \"x\": \"\xC3\x28\"}"),
               core::ValueError);
  // Only the closing brace is cut off, so a truncated document fails however little is lost.
  EXPECT_THROW(Manifest::from_json(good.substr(0, good.size() - 1)), core::ValueError);
  // The unaltered text is read back, which shows that the refusals above come from the edits.
  EXPECT_EQ(Manifest::from_json(good), Manifest());
}

TEST(Manifest, LoneSurrogateIsRefused) {
  // An unpaired escape has no UTF-8 form: a document holding one could not
  // be written back, so reading refuses it.
  EXPECT_THROW(Manifest::from_json(
                   R"({"format": "qorv", "version": "0.9", "chunks": [{"bounds": {}, "id": [], "file": "a\udaee"}]})"),
               core::ValueError);
  // The raw string hands the escapes to the parser untouched: the pair d83d, de00 is one
  // character, U+1F600, whose UTF-8 form is the four bytes expected.
  EXPECT_EQ(Manifest::from_json(R"({"format": "qorv", "version": "0.9", "chunks": [{"bounds": {}, "id": [], "file": "\ud83d\ude00"}]})")
                .chunks[0]
                .file,
            "\xF0\x9F\x98\x80");
}

TEST(Manifest, LookupsReturnOwnEntriesInManifestOrder) {
  Manifest m = sample_manifest();
  // A third chunk overlapping the first one.
  m.chunks.push_back({.id = {9}, .bounds = {{"y", {8, 20}}}, .file = "chunks/overlap.qorvc", .size_bytes = 1});

  // The point y = 10 lies in [0, 16) and in [8, 20). The added chunk has no bounds on time or x,
  // so those coordinates do not exclude it.
  const auto at = m.chunks_for_point({{"time", 1}, {"y", 10}, {"x", 5}});
  EXPECT_EQ(ids(at), (std::vector<std::vector<std::int64_t>>{{0, 0, 0}, {9}}));
  // Compares addresses: lookups point into the manifest's own list, not at copies, so their
  // results must not be used after that list changes.
  EXPECT_EQ(at.front(), &m.chunks.front());
  // At the shared edge, 16 belongs to the second chunk only, since the first ends before it; 24 is
  // past the last row of all three.
  EXPECT_EQ(ids(m.chunks_for_point({{"y", 16}})), (std::vector<std::vector<std::int64_t>>{{0, 1, 0}, {9}}));
  EXPECT_TRUE(m.chunks_for_point({{"y", 24}}).empty());
  // An empty point constrains nothing, so all three entries come back.
  EXPECT_EQ(m.chunks_for_point({}).size(), 3u);

  EXPECT_EQ(ids(m.chunks_intersecting({{"y", {16, 17}}, {"x", {0, 32}}})),
            (std::vector<std::vector<std::int64_t>>{{0, 1, 0}, {9}}));
  // The range starts at 20, where the overlapping chunk [8, 20) has just ended, so only [16, 24)
  // is left.
  EXPECT_EQ(ids(m.chunks_intersecting({{"y", {20, 24}}})), (std::vector<std::vector<std::int64_t>>{{0, 1, 0}}));
  // Only the chunk that does not bound "x" meets a range right of the grid.
  EXPECT_EQ(ids(m.chunks_intersecting({{"x", {32, 40}}})), (std::vector<std::vector<std::int64_t>>{{9}}));
  EXPECT_EQ(m.total_size_bytes(), 1235);
}

TEST(Manifest, TotalSizeOverflowIsAnError) {
  Manifest m;
  // The first size already fills the 64-bit range, so adding 1 cannot be represented. Signed
  // overflow is undefined in C++, so the sum has to be checked before it is formed.
  m.chunks.push_back({.id = {0}, .bounds = {}, .file = "a", .size_bytes = INT64_MAX});
  m.chunks.push_back({.id = {1}, .bounds = {}, .file = "b", .size_bytes = 1});
  EXPECT_THROW(m.total_size_bytes(), core::ValueError);
}

}  // namespace
}  // namespace qorv::format
