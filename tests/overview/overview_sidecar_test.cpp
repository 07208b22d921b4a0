// The overview sidecar: GeoTIFF encoding, reading back from a container,
// refusing other formats, and baking and stripping container files safely.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "format/container_fixtures.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/zip_archive.hpp"
#include "qorv/overview/overview_bake.hpp"
#include "qorv/overview/overview_image.hpp"
#include "support/test_helpers.hpp"

namespace qorv::overview {
namespace {

namespace fs = std::filesystem;
using core::NdArray;
using qorv::test::TempDir;

// Bakes small GeoTIFF overviews into hand-made containers, reads them back or strips them, and
// compares the archives entry by entry. The container helper stamps old dates, so records taken
// before and after a rewrite reveal an entry that was not carried over unchanged, and a folder
// scan reveals temporary files left behind. Containers are opened again after a rewrite, so the
// checks see the new file. Some tests put a damaged or foreign overview entry in directly, because
// the normal store step encodes its own image.
core::Bytes text_bytes(std::string_view s) {
  const auto v = core::as_bytes(s);
  return core::Bytes(v.begin(), v.end());
}

// Multiples of 0.5 are exact in float, so values can be compared for equality after a round trip.
// The six transform terms all differ, so two swapped terms would show.
OverviewImage sample_image(std::int64_t h = 3, std::int64_t w = 4, std::int64_t c = 2) {
  OverviewImage img;
  img.array = NdArray<float>({h, w, c});
  for (std::int64_t i = 0; i < img.array.size(); ++i) img.array[i] = 0.5f * static_cast<float>(i);
  img.transform = format::Affine(60, 0.5, 500000, -0.5, -60, 4200000);
  return img;
}

// A container of two tiny chunks plus an entry the format does not know,
// written with fixed old entry dates so a rewrite that stamps "now" shows.
fs::path make_container(const TempDir& tmp, const std::string& name = "field.qorv") {
  // The container is first written under a staging name, because its entry dates can only be set
  // by copying it into a second archive.
  const fs::path staged = tmp / ("staged-" + name);
  format::NamedEntries chunks = {{"chunks/a.qorvc", test::sample_blob("w0")}, {"chunks/b.qorvc", test::sample_blob("w1")}};
  format::write_container(staged, test::sample_meta({2, 8, 8, 2}),
                          test::manifest_for({"chunks/a.qorvc", "chunks/b.qorvc"}), std::move(chunks),
                          format::WriteContainerOptions{.sidecars = {{"notes/other-tool.txt", text_bytes("kept")}}});
  const fs::path path = tmp / name;
  {
    format::ZipReader in = format::ZipReader::open(staged);
    format::ZipWriter out(path);
    // Each entry is taken by copy, since its dates and attributes are changed before it is handed
    // to the writer.
    for (format::ZipEntryInfo e : in.entries()) {
      const core::Bytes data = in.read(e);
      e.dos_date = (20 << 9) | (3 << 5) | 4;  // 2000-03-04
      // DOS time keeps hours from bit 11 and minutes from bit 5, so this is 05:06:00.
      e.dos_time = (5 << 11) | (6 << 5);
      // The high 16 bits hold the Unix mode: a regular file that its owner alone may read and
      // write.
      e.external_attr = 0100600u << 16;
      out.add(e.name, data, e);
    }
    out.close();
  }
  // The block above has ended, so reader and writer are both gone before the staged file is
  // deleted.
  fs::remove(staged);
  return path;
}

// What a rewrite must carry over for each entry. Equality compares every field, so comparing two
// vectors of these also checks the order of the entries.
struct EntryRecord {
  std::string name;
  core::Bytes data;
  std::uint16_t time, date;
  std::uint32_t attr;
  bool operator==(const EntryRecord&) const = default;
};

std::vector<EntryRecord> records(const fs::path& path) {
  format::ZipReader zip = format::ZipReader::open(path);
  std::vector<EntryRecord> out;
  for (const auto& e : zip.entries()) out.push_back({e.name, zip.read(e), e.dos_time, e.dos_date, e.external_attr});
  return out;
}

// Looks at the top level of the folder only. The directory gives names in no fixed order, so a
// caller that expects several must sort them.
std::vector<std::string> leftovers(const TempDir& tmp) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const std::string n = e.path().filename().string();
    // Every file but the container is a leftover of a rewrite.
    if (!n.ends_with(".qorv") || n.rfind("tmp", 0) == 0) names.push_back(n);
  }
  return names;
}

TEST(OverviewSidecar, RoundTripThroughAContainer) {
  TempDir tmp;
  const fs::path path = make_container(tmp);
  {
    format::Container c(path);
    // A container without an overview gives an empty result, not an error.
    EXPECT_FALSE(read_overview(c).has_value());
  }
  OverviewImage img = sample_image();
  const float inf = std::numeric_limits<float>::infinity();
  // Values that are not finite do not survive storage: NaN comes back as 0, and the infinities as
  // the largest finite float of the same sign.
  img.array(0, 0, 0) = std::numeric_limits<float>::quiet_NaN();
  img.array(0, 1, 1) = inf;
  img.array(2, 3, 0) = -inf;
  store_overview(path, img, std::string("EPSG:32633"), false);

  format::Container c(path);
  const auto back = read_overview(c);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->array.shape(), img.array.shape());
  EXPECT_EQ(back->transform, img.transform);
  EXPECT_EQ(back->array(0, 0, 0), 0.0f);
  EXPECT_EQ(back->array(0, 1, 1), std::numeric_limits<float>::max());
  EXPECT_EQ(back->array(2, 3, 0), -std::numeric_limits<float>::max());
  EXPECT_EQ(back->array(1, 2, 1), img.array(1, 2, 1));
  // The overview is appended after the existing entries, and the container lists it among the
  // names it does not recognize.
  EXPECT_EQ(c.unrecognized_entries().back(), "overview.tif");
}

TEST(OverviewSidecar, EncodingEdgeCases) {
  // One band, one pixel, no CRS, identity transform: still a valid GeoTIFF.
  OverviewImage one;
  one.array = NdArray<float>({1, 1, 1}, 7.0f);
  TempDir tmp;
  const fs::path path = make_container(tmp);
  store_overview(path, one, std::nullopt, false);
  format::Container c(path);
  const auto back = read_overview(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->array.shape(), (core::Shape{1, 1, 1}));
  EXPECT_EQ(back->array[0], 7.0f);
  EXPECT_EQ(back->transform, format::Affine(1, 0, 0, 0, 1, 0));
  // A single band still needs its own axis: a 3x4 array without one is refused.
  EXPECT_THROW(_overview_tif_bytes(NdArray<float>({3, 4}), one.transform, std::nullopt), core::ValueError);
}

TEST(OverviewSidecar, OverviewLargerThanTheContainerIsRefused) {
  TempDir tmp;
  const fs::path path = make_container(tmp);  // 8 x 8 x 2
  // Only the width, 9 against 8, is too large. Storing accepts the image, and the refusal comes
  // when it is read.
  store_overview(path, sample_image(3, 9, 2), std::nullopt, false);
  format::Container c(path);
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { read_overview(c); }),
            path.string() + ": overview.tif of 3x9x2 does not fit the container's 8x8x2 grid");
}

// A cut overview image is named by its container and entry, never by the
// place in memory GDAL read it from.
TEST(OverviewSidecar, ACutOverviewNamesTheContainerAndItsEntry) {
  TempDir tmp;
  const OverviewImage img = sample_image(8, 8, 2);
  const core::Bytes whole = _overview_tif_bytes(img.array, img.transform, std::nullopt);
  // The cuts keep half the file, all but the last 8 bytes, and only the first 16 bytes, so that
  // reading can fail at different stages.
  for (const std::size_t kept : {whole.size() / 2, whole.size() - 8, std::size_t{16}}) {
    SCOPED_TRACE(kept);
    const fs::path path = tmp / fmt::format("cut{}.qorv", kept);
    const core::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept));
    format::write_container(path, test::sample_meta(), test::manifest_for({}), {},
                            format::WriteContainerOptions{.sidecars = {{"overview.tif", cut}}});
    format::Container c(path);
    // The message stays empty if nothing is thrown, and the prefix check below then fails, so a
    // cut image that reads without error is caught too.
    std::string message;
    try {
      read_overview(c);
    } catch (const core::Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message.rfind(path.string() + ": overview.tif", 0), 0u) << message;
    // This prefix is GDAL's in-memory file system, a path that means nothing to a user.
    EXPECT_EQ(message.find("/vsimem/"), std::string::npos) << message;
  }
}

TEST(OverviewSidecar, OnlyGeoTiffIsOpened) {
  TempDir tmp;
  const fs::path path = tmp / "vrt.qorv";
  // A VRT could make GDAL read any file on the machine.
  const std::string vrt = "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename>/etc/hostname</SourceFilename></SimpleSource>"
                          "</VRTRasterBand></VRTDataset>";
  // The XML is stored under the expected entry name, so only a check of the content can turn it
  // away.
  format::write_container(path, test::sample_meta(), test::manifest_for({}), {},
                          format::WriteContainerOptions{.sidecars = {{"overview.tif", text_bytes(vrt)}}});
  format::Container c(path);
  EXPECT_THROW(read_overview(c), core::RuntimeError);
}

TEST(OverviewBake, BakeReplacesAndStripRestoresEveryRecord) {
  TempDir tmp;
  const fs::path path = make_container(tmp);
  ::chmod(path.c_str(), 0640);
  // Taken after the mode change and before the first bake, as the state that stripping must bring
  // back.
  const auto before = records(path);

  const OverviewImage img = sample_image();
  const std::string out = qorv::test::captured_stdout([&] { store_overview(path, img, std::nullopt); });
  const core::Bytes blob = _overview_tif_bytes(img.array, img.transform, std::nullopt);
  // The size is rounded to whole KB with ties to even: 2560 bytes is 2.5 KB and prints as 2.
  const auto kb = static_cast<std::int64_t>(core::round_half_even(static_cast<double>(blob.size()) / 1024.0));
  EXPECT_EQ(out, "[overview] baked 3x4x2 -> overview.tif (" + std::to_string(kb) + " KB) into field.qorv\n");
  store_overview(path, sample_image(2, 2, 1), std::nullopt, false);  // a second bake replaces the first

  const auto baked = records(path);
  // One entry more after two bakes shows that the second replaced the first. This must be asserted
  // before the comparison below, which walks as many baked records as there were before and would
  // otherwise run past the end.
  ASSERT_EQ(baked.size(), before.size() + 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), baked.begin()));
  EXPECT_EQ(baked.back().name, "overview.tif");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // A rewrite keeps the permission bits of the container it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string stripped = qorv::test::captured_stdout([&] { EXPECT_TRUE(strip_overview(path)); });
  EXPECT_EQ(stripped, "[overview] removed overview.tif from field.qorv\n");
  EXPECT_EQ(records(path), before);
  EXPECT_TRUE(leftovers(tmp).empty());
}

TEST(OverviewBake, StripWithoutOverviewChangesNothing) {
  TempDir tmp;
  const fs::path path = make_container(tmp);
  // Equal records could also come from a faithful rewrite, so the modification time is needed to
  // show that the file was not touched.
  const auto mtime = fs::last_write_time(path);
  const auto before = records(path);
  EXPECT_EQ(qorv::test::captured_stdout([&] { EXPECT_FALSE(strip_overview(path)); }),
            "[overview] no overview.tif in field.qorv\n");
  EXPECT_EQ(qorv::test::captured_stdout([&] { EXPECT_FALSE(strip_overview(path, false)); }), "");
  EXPECT_EQ(records(path), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
}

TEST(OverviewBake, OnlyTopLevelEntriesOfThatExactNameGo) {
  TempDir tmp;
  const fs::path path = tmp / "any.zip";
  {
    // A bare archive without metadata or manifest is enough here, since stripping goes by entry
    // names.
    format::ZipWriter w(path);
    w.add("overview.tif", core::as_bytes("a"));
    w.add("extra/overview.tif", core::as_bytes("b"));
    w.add("Overview.tif", core::as_bytes("c"));
    w.close();
  }
  EXPECT_TRUE(strip_overview(path, false));
  EXPECT_EQ(format::ZipReader::open(path).names(), (std::vector<std::string>{"extra/overview.tif", "Overview.tif"}));
}

TEST(OverviewBake, DamagedEntryLeavesContainerAndNoTemporaryFile) {
  TempDir tmp;
  const fs::path path = make_container(tmp);
  // Flip one byte inside the first chunk's data: its checksum no longer holds.
  std::string bytes = test::read_text(path);
  const auto at = bytes.find("w0");
  ASSERT_NE(at, std::string::npos);
  // One byte replaces another, so the length and all offsets in the archive still hold and the
  // checksum is what fails. The rewrite has to read every old entry to copy it, and so meets the
  // damage.
  bytes[at] = 'X';
  test::write_file(path, bytes);
  EXPECT_THROW(store_overview(path, sample_image(), std::nullopt, false), core::BadZipFile);
  EXPECT_EQ(test::read_text(path), bytes);
  EXPECT_TRUE(leftovers(tmp).empty());
}

// A killed bake leaves its temporary file behind; the next rewrite of that
// container removes it, and keeps the file of a rewrite still running (it
// holds its file locked) and every other file of the folder.
TEST(OverviewBake, TemporaryFileOfAKilledBakeGoesWithTheNextBake) {
  TempDir tmp;
  const fs::path path = make_container(tmp);
  // A temporary name is the container's name, 16 lowercase hex digits and ".part". After the
  // locked file, these names miss that pattern in turn: no digits, uppercase digits, 15 digits,
  // and another container.
  const std::vector<std::string> kept = {"field.qorv.0123456789abcdef.part",  // locked: a bake still running
                                         "field.qorv.part", "field.qorv.0123456789ABCDEF.part",
                                         "field.qorv.0123456789abcde.part", "other.qorv.0123456789abcdef.part"};
  for (const auto& name : kept) test::write_file(tmp / name, "kept");
  // This name fits the pattern and nobody holds its lock, so it is the one file the bake should
  // remove.
  test::write_file(tmp / "field.qorv.fedcba9876543210.part", std::string(4096, 'k'));  // a killed bake's
  core::PartLock running;
  ASSERT_TRUE(running.lock(tmp / kept[0]));

  store_overview(path, sample_image(), std::nullopt, false);
  std::vector<std::string> left = leftovers(tmp);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(records(path).back().name, "overview.tif");
  // Once its writer has gone, the next strip removes that one too.
  running.release();
  // The bake above left an overview to remove, so this strip does rewrite the container and clears
  // old temporary files on the way.
  EXPECT_TRUE(strip_overview(path, false));
  EXPECT_FALSE(fs::exists(tmp / kept[0]));
}

}  // namespace
}  // namespace qorv::overview
