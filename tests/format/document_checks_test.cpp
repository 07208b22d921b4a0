// Containers whose documents parse and pass their checksums but contradict
// each other are refused at open, each by the document and field at fault;
// a consistent multi-chunk container (with halos, or with missing cells)
// opens unchanged.
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "format/container_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/document_checks.hpp"
#include "qorv/format/zip_archive.hpp"

namespace qorv::format {
namespace {

using test::error_of;
using test::TempDir;

// Two frames of 8 x 8 pixels cut into four chunks: two in time, two in y.
struct Cube {
  Meta meta;
  Manifest manifest;
};

Cube consistent_cube() {
  Cube c;
  c.meta = test::sample_meta({2, 8, 8, 2});
  c.meta.bands = {BandInfo{.name = "red"}, BandInfo{.name = "nir"}};
  TimeInfo time;
  time.values = std::vector<Json>{"2024-03-01T10:30:00", "2024-03-02T10:30:00"};
  time.global_start = Json("2024-03-01");
  time.global_end = Json("2024-03-02T10:30:00");
  c.meta.time = time;
  for (std::int64_t t = 0; t < 2; ++t) {
    for (std::int64_t y = 0; y < 2; ++y) {
      ChunkEntry e;
      e.id = {t, y, 0};
      e.bounds.set("time", {t, t + 1});
      e.bounds.set("y", {4 * y, 4 * y + 4});
      e.bounds.set("x", {0, 8});
      e.file = encode_chunk_filename(e.id, {"time", "y", "x"});
      c.manifest.chunks.push_back(e);
    }
  }
  return c;
}

std::filesystem::path write(const std::filesystem::path& path, const Cube& c) {
  NamedEntries chunks;
  for (const auto& e : c.manifest.chunks) {
    bool seen = false;
    for (const auto& [name, _] : chunks) seen = seen || name == e.file;
    if (!seen) chunks.emplace_back(e.file, test::sample_blob("w"));
  }
  return write_container(path, c.meta, c.manifest, std::move(chunks));
}

TEST(DocumentChecks, InconsistentDocumentsAreRefusedByName) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(Cube&)> edit;
    std::string message;
  };
  const std::vector<Case> cases{
      {"huge height", [](Cube& c) { c.meta.shape[1] = 1'000'000'000; },
       "manifest.json chunks do not cover meta.json shape (time=2, y=1000000000, x=8) and manifest.json lists no "
       "missing cells"},
      {"axis beyond any reader", [](Cube& c) { c.meta.shape[2] = 1'000'000'000'000; },
       "meta.json shape 1000000000000 of axis 'x' is outside 1..2147483647"},
      {"negative size", [](Cube& c) { c.meta.shape[3] = -2; }, "meta.json shape -2 of axis 'band' is outside 1..2147483647"},
      {"shape shorter than axes", [](Cube& c) { c.meta.shape.pop_back(); }, "meta.json shape has 3 sizes for 4 axes"},
      {"one band short", [](Cube& c) { c.meta.bands.pop_back(); }, "meta.json bands lists 1 bands for shape 2"},
      {"wrong H", [](Cube& c) { c.meta.shape[1] = 9; },
       "manifest.json chunks do not cover meta.json shape (time=2, y=9, x=8) and manifest.json lists no missing cells"},
      {"wrong T", [](Cube& c) { c.meta.shape[0] = 3; },
       "manifest.json chunks do not cover meta.json shape (time=3, y=8, x=8) and manifest.json lists no missing "
       "cells"},
      {"more times than frames", [](Cube& c) { c.meta.time->values->push_back("2024-03-03T10:30:00"); },
       "meta.json time.values has 3 values for 2 frames"},
      {"one id twice", [](Cube& c) { c.manifest.chunks[3].id = c.manifest.chunks[1].id; },
       "manifest.json chunks[3].id [0, 1, 0] is the id of chunks[1] too"},
      {"swapped bounds", [](Cube& c) { c.manifest.chunks[1].bounds.set("y", {8, 4}); },
       "manifest.json chunks[1].bounds 'y' [8, 4) is empty or outside meta.json shape 8"},
      {"bounds past the shape", [](Cube& c) { c.manifest.chunks[3].bounds.set("y", {4, 12}); },
       "manifest.json chunks[3].bounds 'y' [4, 12) is empty or outside meta.json shape 8"},
      {"overlapping bounds that leave a gap",
       [](Cube& c) {
         c.manifest.chunks[0].bounds.set("y", {0, 3});
         c.manifest.chunks[1].bounds.set("y", {2, 8});
         c.manifest.chunks[3].bounds.set("y", {5, 8});
       },
       "manifest.json chunks do not cover meta.json shape (time=2, y=8, x=8) and manifest.json lists no missing "
       "cells"},
      {"unknown axis", [](Cube& c) { c.manifest.chunks[0].bounds.set("z", {0, 1}); },
       "manifest.json bounds axis 'z' is not in meta.json axes"},
      {"two entries, one file", [](Cube& c) { c.manifest.chunks[2].file = c.manifest.chunks[0].file; },
       "manifest.json chunks[2].file 'chunks/t0000_y0000_x0000.qorvc' is named by an earlier entry too"},
      {"unsorted times", [](Cube& c) { std::swap((*c.meta.time->values)[0], (*c.meta.time->values)[1]); },
       "meta.json time.values[1] \"2024-03-01T10:30:00\" comes before the value before it"},
      {"time that is not finite",
       [](Cube& c) { *c.meta.time->values = {Json(0.0), Json(std::numeric_limits<double>::infinity())}; },
       "meta.json time.values[1] Infinity is not a finite time"},
      {"pixel size of zero", [](Cube& c) { c.meta.transform = Affine(0.0, 0.0, 100.0, 0.0, -10.0, 500.0); },
       "meta.json transform has no pixel area (a*e - b*d is 0)"},
      {"NaN origin",
       [](Cube& c) { c.meta.transform = Affine(10.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0, -10.0, 500.0); },
       "meta.json transform.c is not finite: nan"},
      {"reversed global range", [](Cube& c) { c.meta.time->global_end = Json("2023-12-31"); },
       "meta.json time.global_start \"2024-03-01\" is after time.global_end \"2023-12-31\""},
      // The chunk grid the ids, the file names and the bounds give must be one.
      {"bounds of another chunk", [](Cube& c) { c.manifest.chunks[3].bounds = c.manifest.chunks[1].bounds; },
       "manifest.json chunks[3] (chunks/t0001_y0001_x0000.qorvc) bounds 'time' [0, 1) at index 1 do not lie after "
       "the [0, 1) of chunks[0] (chunks/t0000_y0000_x0000.qorvc) at index 0"},
      {"id its file does not spell", [](Cube& c) { c.manifest.chunks[1].id = {0, 1, 1}; },
       "manifest.json chunks[1].id [0, 1, 1] is not the id its file 'chunks/t0000_y0001_x0000.qorvc' spells "
       "([0, 1, 0])"},
      {"rows in reverse order of their ids",
       [](Cube& c) {
         for (auto& e : c.manifest.chunks) e.bounds.set("y", e.id[1] == 0 ? IndexRange{4, 8} : IndexRange{0, 4});
       },
       "manifest.json chunks[1] (chunks/t0000_y0001_x0000.qorvc) bounds 'y' [0, 4) at index 1 do not lie after the "
       "[4, 8) of chunks[0] (chunks/t0000_y0000_x0000.qorvc) at index 0"},
  };
  for (const auto& [what, edit, message] : cases) {
    Cube c = consistent_cube();
    edit(c);
    const auto path = write(dir / "bad.qorv", c);
    EXPECT_EQ(error_of<core::ValueError>([&] { Container open(path); }), path.string() + ": " + message) << what;
  }
}

// Two granules of one acquisition are two frames at one time.
TEST(DocumentChecks, FramesMayShareATime) {
  TempDir dir;
  Cube c = consistent_cube();
  (*c.meta.time->values)[1] = (*c.meta.time->values)[0];
  const auto path = write(dir / "equal.qorv", c);
  EXPECT_NO_THROW(Container open(path));
}

TEST(DocumentChecks, ArchiveEntriesMatchTheManifestOneToOne) {
  TempDir dir;
  const Cube c = consistent_cube();
  // A chunk the manifest names but the archive lacks.
  {
    ZipWriter zip(dir / "lacking.qorv");
    zip.add("meta.json", core::as_bytes(c.meta.to_json(2)));
    zip.add("manifest.json", core::as_bytes(c.manifest.to_json(2)));
    for (std::size_t i = 0; i + 1 < c.manifest.chunks.size(); ++i) zip.add(c.manifest.chunks[i].file, test::sample_blob("w"));
    zip.close();
  }
  EXPECT_EQ(error_of<core::ValueError>([&] { Container open(dir / "lacking.qorv"); }),
            (dir / "lacking.qorv").string() + ": manifest.json chunks[3].file 'chunks/t0001_y0001_x0000.qorvc' is not "
                                              "in the archive");
  // Two entries of one name, the second one differing: renaming an extra
  // entry to a chunk's name in both of its headers keeps every checksum.
  write_container(dir / "twice.qorv", c.meta, c.manifest,
                  [&] {
                    NamedEntries chunks;
                    for (const auto& e : c.manifest.chunks) chunks.emplace_back(e.file, test::sample_blob("w"));
                    return chunks;
                  }(),
                  {.sidecars = {{"chunks/t0001_y0001_x0000.other", test::sample_blob("x")}}});
  std::string bytes = test::read_text(dir / "twice.qorv");
  for (auto at = bytes.find(".other"); at != std::string::npos; at = bytes.find(".other", at)) bytes.replace(at, 6, ".qorvc");
  test::write_file(dir / "twice.qorv", bytes);
  EXPECT_EQ(error_of<core::ValueError>([&] { Container open(dir / "twice.qorv"); }),
            (dir / "twice.qorv").string() + ": archive holds two entries named 'chunks/t0001_y0001_x0000.qorvc'");
  // Chunk blobs the manifest does not list: no reader would show them.
  {
    ZipWriter zip(dir / "unlisted.qorv");
    zip.add("meta.json", core::as_bytes(c.meta.to_json(2)));
    zip.add("manifest.json", core::as_bytes(Manifest{}.to_json(2)));
    for (const auto& e : c.manifest.chunks) zip.add(e.file, test::sample_blob("w"));
    zip.close();
  }
  EXPECT_EQ(error_of<core::ValueError>([&] { Container open(dir / "unlisted.qorv"); }),
            (dir / "unlisted.qorv").string() + ": manifest.json lists 0 chunks but the archive holds 4 chunk files "
                                                "('chunks/t0000_y0000_x0000.qorvc' is not listed)");
  // A chunk entry without an id is named by its place in the list.
  {
    Json doc = core::loads(c.manifest.to_json(2));
    doc["chunks"][1].erase("id");
    ZipWriter zip(dir / "no_id.qorv");
    zip.add("meta.json", core::as_bytes(c.meta.to_json(2)));
    zip.add("manifest.json", core::as_bytes(core::dumps(doc, 2)));
    zip.close();
  }
  EXPECT_EQ(error_of<core::KeyError>([&] { Container open(dir / "no_id.qorv"); }),
            (dir / "no_id.qorv").string() + ": manifest.json: missing key 'id' in chunks[1]");
}

// A key a record needs is named with the document and the record lacking it.
TEST(DocumentChecks, MissingKeysNameTheirDocumentAndRecord) {
  TempDir dir;
  const Cube c = consistent_cube();
  const auto with = [&](const char* name, const std::function<void(Json&, Json&)>& edit) {
    Json meta = core::loads(c.meta.to_json(2)), manifest = core::loads(c.manifest.to_json(2));
    edit(meta, manifest);
    const auto path = dir / name;
    ZipWriter zip(path);
    zip.add("meta.json", core::as_bytes(core::dumps(meta, 2)));
    zip.add("manifest.json", core::as_bytes(core::dumps(manifest, 2)));
    for (const auto& e : c.manifest.chunks) zip.add(e.file, test::sample_blob("w"));
    zip.close();
    return path;
  };
  const struct {
    const char* name;
    std::function<void(Json&, Json&)> edit;
    std::string message;
  } cases[] = {
      {"transform.qorv", [](Json& m, Json&) { m["transform"] = Json{{"a", 10}, {"b", 0}, {"c", 0}, {"e", -10}, {"f", 0}}; },
       "meta.json: missing key 'd' in transform"},
      {"band.qorv", [](Json& m, Json&) { m["bands"][1].erase("name"); }, "meta.json: missing key 'name' in bands[1]"},
      {"shape.qorv", [](Json& m, Json&) { m.erase("shape"); }, "meta.json: missing key 'shape' at the top level"},
      {"file.qorv", [](Json&, Json& f) { f["chunks"][2].erase("file"); }, "manifest.json: missing key 'file' in chunks[2]"},
  };
  for (const auto& [name, edit, message] : cases) {
    const auto path = with(name, edit);
    EXPECT_EQ(error_of<core::KeyError>([&] { Container open(path); }), path.string() + ": " + message);
  }
  // Any other refusal of a document names the document.
  const auto inf = with("inf.qorv", [](Json& m, Json&) { m["shape"][1] = std::numeric_limits<double>::infinity(); });
  EXPECT_EQ(error_of<core::ValueError>([&] { Container open(inf); }),
            inf.string() + ": meta.json: shape[1]: cannot convert float infinity to integer");
}

TEST(DocumentChecks, ConsistentContainersOpen) {
  TempDir dir;
  Cube c = consistent_cube();
  EXPECT_NO_THROW(Container(write(dir / "whole.qorv", c)));
  // Halos leave the bounds as they are.
  c.manifest.overlap = 2;
  c.manifest.t_overlap = 1;
  EXPECT_NO_THROW(Container(write(dir / "halo.qorv", c)));
  // A cell without a chunk is fine when the manifest says so.
  c.manifest.chunks.pop_back();
  c.manifest.missing.push_back(MissingEntry{.id = {1, 1, 0}});
  EXPECT_NO_THROW(Container(write(dir / "missing.qorv", c)));
  // Some tiles of a grid encoded: each chunk is a whole cell of the grid
  // summary, the others simply absent.
  {
    Cube part = consistent_cube();
    part.manifest.chunk_grid.set("time", {2, true, 1});
    part.manifest.chunk_grid.set("y", {2, true, 4});
    part.manifest.chunk_grid.set("x", {1, true, 8});
    part.manifest.chunks.erase(part.manifest.chunks.begin());
    part.manifest.chunks.pop_back();
    EXPECT_NO_THROW(Container(write(dir / "some_tiles.qorv", part)));
    // A height the grid's last tile does not end at is still refused.
    part.meta.shape[1] = 9;
    EXPECT_EQ(error_of<core::ValueError>([&] { Container open(write(dir / "some_tiles_bad.qorv", part)); }),
              (dir / "some_tiles_bad.qorv").string() +
                  ": manifest.json chunks do not cover meta.json shape (time=2, y=9, x=8) and manifest.json lists no "
                  "missing cells");
  }
  // Overlapping chunks: a reader takes every chunk that covers a cell.
  {
    Cube over = consistent_cube();
    over.manifest.chunks[1].bounds.set("y", {2, 8});
    EXPECT_NO_THROW(Container(write(dir / "overlap.qorv", over)));
    // Chunks without bounds each cover the whole cube.
    for (auto& e : over.manifest.chunks) e.bounds = {};
    EXPECT_NO_THROW(Container(write(dir / "unbounded.qorv", over)));
  }
  // Fewer dates than frames: the last frames have none.
  c.meta.time->values->pop_back();
  EXPECT_NO_THROW(Container(write(dir / "short_times.qorv", c)));
  // Time values that are not instants are not ordered.
  (*c.meta.time->values) = {"spring", "autumn"};
  EXPECT_NO_THROW(Container(write(dir / "labels.qorv", c)));
}

}  // namespace
}  // namespace qorv::format
