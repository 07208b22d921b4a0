// The stored-only ZIP64 codec: interoperation with independent ZIP tools,
// hostile archives and safe extraction.
#include "qorv/format/zip_archive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "format/container_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

namespace qorv::format {
namespace {

using core::Bytes;
using test::run_command;
using test::TempDir;
namespace fs = std::filesystem;

// The fixed seed makes the bytes the same on each run, and the cast keeps the low eight bits of
// each draw. Tests use different seeds to get different data of equal length.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Built once and returned by reference, so tests may hold references into it. The order matters:
// tests use index 0 for the small JSON entry, 1 for the large chunk and 3 for the name outside
// ASCII. The third entry covers zero length.
const std::vector<std::pair<std::string, Bytes>>& sample_entries() {
  static const std::vector<std::pair<std::string, Bytes>> entries = {
      {"meta.json", core::to_bytes("{\"a\": 1}")},
      {"chunks/t0000.qorvc", random_bytes(200000, 1)},
      {"empty", {}},
      {"dir/\xC3\xA9t\xC3\xA9.txt", core::to_bytes("non-ascii name")},
  };
  return entries;
}

// Needs a path that does not exist yet, because the writer refuses to replace a file.
void write_sample(const fs::path& path) {
  ZipWriter zip(path);
  for (const auto& [name, data] : sample_entries()) zip.add(name, data);
  zip.close();
}

Bytes file_bytes(const fs::path& p) { return core::to_bytes(test::read_text(p)); }

TEST(ZipArchive, WriteThenReadBack) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  write_sample(path);
  // The same checks run twice, first on the file and then on its bytes in memory, so both ways of
  // opening must give the same result.
  for (int source = 0; source < 2; ++source) {
    ZipReader zip = source == 0 ? ZipReader::open(path)
                                : ZipReader::open(std::make_shared<const Bytes>(file_bytes(path)));
    ASSERT_EQ(zip.entries().size(), sample_entries().size());
    for (std::size_t i = 0; i < sample_entries().size(); ++i) {
      const auto& [name, data] = sample_entries()[i];
      const ZipEntryInfo& e = zip.entries()[i];
      EXPECT_EQ(e.name, name);
      EXPECT_EQ(e.method, 0);
      // Bit 0x0800 of the ZIP flags marks a UTF-8 name. It is expected just for the entry under
      // dir/, whose name is the one outside ASCII.
      EXPECT_EQ((e.flags & 0x0800) != 0, name.starts_with("dir/")) << name;
      EXPECT_EQ(zip.entry_size(name), data.size());
      EXPECT_EQ(zip.read(name), data);
    }
    EXPECT_FALSE(zip.contains("nope"));
    try {
      zip.read("nope");
      ADD_FAILURE();
    } catch (const core::KeyError& e) {
      EXPECT_STREQ(e.what(), "There is no item named 'nope' in the archive");
    }
  }
}

TEST(ZipArchive, IndependentToolsReadOurArchives) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  write_sample(path);
  // The unzip test mode reads each entry and checks its CRC-32. Its output is discarded because
  // the exit status tells the result.
  EXPECT_EQ(run_command("unzip -tq '" + path.string() + "' >/dev/null 2>&1").status, 0);
  const auto info = run_command("zipinfo '" + path.string() + "' 2>&1");
  int stored = 0;
  // Counts the entries listed as stored. Stepping p forward after each hit keeps find from
  // returning the same position again; four entries must give four hits.
  for (std::size_t p = 0; (p = info.out.find(" stor ", p)) != std::string::npos; ++p) ++stored;
  EXPECT_EQ(stored, 4) << info.out;

  // Python's testzip returns None when no entry fails its check. The script then prints one JSON
  // row per entry, in archive order, so the rows can be compared with the samples by index.
  const fs::path script = dir / "read.py";
  test::write_file(script, R"(import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, i.compress_type, i.file_size, i.flag_bits & 0x800,
                       hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))
)");
  const auto py = test::run_python(script, {path.string()});
  ASSERT_EQ(py.status, 0) << py.out;
  const core::Json listed = core::loads(py.out);
  ASSERT_EQ(listed.size(), sample_entries().size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i][0], sample_entries()[i].first);
    EXPECT_EQ(listed[i][1], 0);  // stored
    EXPECT_EQ(listed[i][2], sample_entries()[i].second.size());
    EXPECT_EQ(listed[i][3] != 0, i == 3);
  }
}

TEST(ZipArchive, ReadsArchivesOfIndependentTools) {
  TempDir dir;
  const fs::path script = dir / "write.py";
  // The archive comment puts extra bytes after the end record, so the reader cannot assume that
  // the record sits in the last 22 bytes. Forcing ZIP64 adds the wide size fields to an entry of
  // just 1000 bytes, and the last entry is compressed on purpose.
  test::write_file(script, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.comment = b"archive comment"
    z.writestr("plain.txt", b"hello")
    z.writestr("\u00f1and\u00fa.txt", b"utf8 name")
    with z.open("big64.bin", "w", force_zip64=True) as f:
        f.write(b"x" * 1000)
    z.writestr("deflated.txt", b"abc" * 100, compress_type=zipfile.ZIP_DEFLATED)
)");
  const fs::path py_zip = dir / "py.zip";
  ASSERT_EQ(test::run_python(script, {py_zip.string()}).status, 0);
  ZipReader zip = ZipReader::open(py_zip);
  // The literal is split after \xB1 because a hex escape takes as many hex digits as follow, and
  // the a of "and" would be read as one.
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"plain.txt", "\xC3\xB1" "and\xC3\xBA.txt", "big64.bin", "deflated.txt"}));
  EXPECT_EQ(zip.read("plain.txt"), core::to_bytes("hello"));
  EXPECT_EQ(zip.read("\xC3\xB1" "and\xC3\xBA.txt"), core::to_bytes("utf8 name"));
  EXPECT_EQ(zip.read("big64.bin"), Bytes(1000, 'x'));
  // A compressed entry is still listed, with its real size of 3 * 100 bytes. Reading its data is
  // what fails.
  EXPECT_EQ(zip.entry_size("deflated.txt"), 300u);
  EXPECT_THROW(zip.read("deflated.txt"), core::NotImplementedError);

  // Info-ZIP, stored, with a folder entry.
  test::write_file(dir / "src" / "sub" / "f.txt", "from zip");
  const fs::path iz = dir / "iz.zip";
  // Changing into the source folder first makes the stored names relative to it. With -r the
  // folder gets an entry of its own, whose name ends in a slash.
  ASSERT_EQ(run_command("cd '" + (dir / "src").string() + "' && zip -0 -q -r '" + iz.string() + "' sub").status, 0);
  ZipReader z2 = ZipReader::open(iz);
  EXPECT_EQ(z2.names(), (std::vector<std::string>{"sub/", "sub/f.txt"}));
  EXPECT_TRUE(z2.entries()[0].is_dir());
  EXPECT_EQ(z2.read("sub/f.txt"), core::to_bytes("from zip"));
}

TEST(ZipArchive, EveryTruncationOrCorruptionFailsCleanly) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  {
    // The archive is kept tiny because the loops below reopen it for each prefix and for three
    // values of each byte.
    ZipWriter zip(path);
    zip.add("a", core::as_bytes("alpha"));
    zip.add("chunks/b", core::as_bytes("bravo-bravo"));
    zip.close();
  }
  const Bytes good = file_bytes(path);
  // Every prefix is refused as a whole.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Lengths run from 0, an empty archive, to one byte short of the whole; the full length is
    // left out because it is valid.
    EXPECT_THROW(ZipReader::open(std::make_shared<const Bytes>(good.begin(), good.begin() + static_cast<long>(n))),
                 core::BadZipFile)
        << n;
  }
  // Any single damaged byte: opening and reading either work or fail with
  // one of the library's errors, never out of bounds.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The third value differs from the original at each position, since 255 wraps to 0. The first
    // two may equal the original byte, which does no harm because a successful read is allowed
    // here.
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(good[i] + 1)}) {
      Bytes bad = good;
      bad[i] = v;
      try {
        ZipReader zip = ZipReader::open(std::make_shared<const Bytes>(bad));
        for (const auto& e : zip.entries()) {
          // The inner handler lets the loop go on to the other entries after one fails. An
          // exception of another type escapes both handlers and fails the test.
          try {
            zip.read(e.name);
          } catch (const core::Error&) {
          }
        }
      } catch (const core::Error&) {
      }
    }
  }
}

TEST(ZipArchive, DeclaredSizesAreCheckedBeforeUse) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  {
    ZipWriter zip(path);
    zip.add("a", core::as_bytes("alpha"));
    zip.close();
  }
  const Bytes good = file_bytes(path);
  // An end record without a comment is 22 bytes long. The central header before it has 46 fixed
  // bytes plus the one-byte name, so it starts 47 bytes before the end record. A longer name, an
  // extra field or a second entry would shift these offsets.
  const std::size_t end = good.size() - 22;       // end record
  const std::size_t central = end - (46 + 1);     // the one central header
  // Overwrites four bytes in a copy, so each case damages one field and starts from the same good
  // archive.
  auto patched = [&](std::size_t off, std::uint32_t v) {
    Bytes b = good;
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  // In the end record, offset 12 is the directory's size and 16 its position. In the central
  // header, 16 is the CRC-32, 20 the stored size, 24 the real size and 42 the local header's
  // position. Fields that point outside the archive fail on open. The last three cases fail on
  // read: a real size of 6 against 5 stored bytes, a wrong CRC-32 and a wiped local signature.
  const struct {
    Bytes archive;
    bool fails_on_open;
    std::string message;
  } cases[] = {
      {patched(end + 12, 0x7FFFFFFF), true, "Bad offset for central directory"},
      {patched(end + 16, 0x7FFFFFFF), true, "Bad offset for central directory"},
      {patched(central + 42, 0x7FFFFFF0), true, "Bad offset for local header of 'a'"},
      {patched(central + 20, 0x7FFFFFF0), true, "entry 'a' runs past the end of the archive data"},
      {patched(central + 24, 6), false, "stored entry 'a' has different stored and real sizes"},
      {patched(central + 16, 0), false, "Bad CRC-32 for file 'a'"},
      {patched(0, 0), false, "Bad magic number for file header"},
  };
  for (const auto& c : cases) {
    try {
      ZipReader zip = ZipReader::open(std::make_shared<const Bytes>(c.archive));
      // Reaching this line means that the open succeeded, which is an error for the cases meant to
      // fail there.
      EXPECT_FALSE(c.fails_on_open) << c.message;
      zip.read("a");
      ADD_FAILURE() << c.message;
    } catch (const core::BadZipFile& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(ZipReader::open(std::make_shared<const Bytes>(core::to_bytes("not a zip at all, just text"))),
               core::BadZipFile);

  // A corrupted name length in a local header that still lies inside a large
  // archive: the message quotes only a short prefix of the bytes read.
  fs::remove(path);
  {
    ZipWriter zip(path);
    zip.add("a", core::as_bytes("alpha"));
    // The large second entry leaves room for a name of 65535 bytes to be read from inside the
    // archive. In a short one, the read would run out of data before the names could be compared.
    zip.add("b", random_bytes(200000, 3));
    zip.close();
  }
  Bytes big = file_bytes(path);
  const std::uint16_t long_name = 0xFFFF;
  // The first local header starts at offset 0 and holds its name length in the two bytes at 26.
  // The central directory still says a, so the two names disagree.
  std::memcpy(big.data() + 26, &long_name, 2);
  try {
    ZipReader::open(std::make_shared<const Bytes>(big)).read("a");
    ADD_FAILURE() << "no error";
  } catch (const core::BadZipFile& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("File name in directory 'a' and header ", 0), 0u) << m.substr(0, 200);
    EXPECT_NE(m.find("... (65535 bytes) differ."), std::string::npos) << m.substr(0, 200);
    EXPECT_LT(m.size(), 600u);
  }
}

TEST(ZipArchive, StreamSeeksAndStopsAtTheEnd) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  write_sample(path);
  ZipReader zip = ZipReader::open(path);
  const Bytes& data = sample_entries()[1].second;
  ZipEntryStream s = zip.open_entry("chunks/t0000.qorvc");
  EXPECT_EQ(s.read(10), Bytes(data.begin(), data.begin() + 10));
  // Five bytes remain from 199995 of 200000, so asking for 100 returns those five, and the next
  // read gives an empty result instead of an error.
  s.seek(199995);
  EXPECT_EQ(s.read(100), Bytes(data.end() - 5, data.end()));
  EXPECT_TRUE(s.read(4).empty());
  // Seeking past the end stops at the entry's size. Seeking back afterwards makes the stream
  // readable again.
  s.seek(1u << 30);
  EXPECT_EQ(s.tell(), data.size());
  s.seek(3);
  EXPECT_EQ(s.read(1), Bytes{data[3]});
}

TEST(ZipArchive, ClosedReaderRefusesReads) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  write_sample(path);
  ZipReader zip = ZipReader::open(path);
  // Opened before the close, to show that closing the reader also stops the streams it has handed
  // out.
  ZipEntryStream s = zip.open_entry("meta.json");
  zip.close();
  // Closing twice is allowed and has no further effect. The names remain available afterwards;
  // reading data is what gets refused.
  zip.close();
  EXPECT_TRUE(zip.closed());
  EXPECT_TRUE(zip.contains("meta.json"));
  try {
    zip.read("meta.json");
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Attempt to use ZIP archive that was already closed");
  }
  EXPECT_THROW(s.read(1), core::ValueError);
}

// What one read gave: the bytes, "changed" for the error that says the file
// changed since the open, "damaged" for a broken archive.
template <typename F>
std::string outcome_of(F&& read, const Bytes& expected) {
  // Error types other than these two escape and fail the test. The expected message begins with
  // a.zip, the display name given on opening, so that callers must pass the same name.
  try {
    return read() == expected ? "as opened" : "other bytes";
  } catch (const core::FileChangedError& e) {
    EXPECT_EQ(std::string(e.what()), "a.zip: the file changed after it was opened; open it again");
    return "changed";
  } catch (const core::BadZipFile&) {
    return "damaged";
  }
}

// A reader of a file serves the bytes there were when it was opened or says
// the file changed, whatever is done to the file or its name meanwhile.
TEST(ZipArchive, AnOpenFileIsReadAsItWasOrRefused) {
  struct Case {
    const char* change;
    bool read_before;    // the entry read whole once before the change
    const char* whole;   // a whole read afterwards
    const char* part;    // a stream over part of it
  };
  // A whole read can be checked against its CRC-32, but a part cannot, so the two columns differ.
  // With the file's own bytes rewritten and a later time, the whole still matches while the part
  // is refused because the time moved. With other bytes and the old time, the part has nothing to
  // show the change.
  const Case cases[] = {
      // Another archive of the same layout and size over the same inode.
      {"rewritten", false, "changed", "changed"},
      {"rewritten", true, "changed", "changed"},
      // Its time put back to the open's: only a CRC-32 can tell, and one
      // that never matched cannot tell a change from damage.
      {"rewritten, time put back", true, "changed", "other bytes"},
      {"rewritten, time put back", false, "damaged", "other bytes"},
      {"truncated", true, "changed", "changed"},
      {"truncated", false, "changed", "changed"},
      // The same bytes again: a whole entry still proves itself.
      {"rewritten with its own bytes", true, "as opened", "changed"},
      {"renamed, another at the name", true, "as opened", "as opened"},
      {"removed", false, "as opened", "as opened"},
  };
  const std::string name = sample_entries()[1].first;
  const Bytes& data = sample_entries()[1].second;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.change) + (c.read_before ? ", read before" : ""));
    TempDir dir;
    const fs::path path = dir / "a.zip";
    write_sample(path);
    {
      ZipWriter other(dir / "b.zip");
      // Names, order and sizes are the same as in the first archive, and just the chunk's content
      // differs. Equal file sizes matter because a different size could give the change away by
      // itself.
      for (const auto& [n, d] : sample_entries()) other.add(n, n == name ? random_bytes(d.size(), 2) : d);
      other.close();
    }
    const Bytes mine = file_bytes(path), theirs = file_bytes(dir / "b.zip");
    ASSERT_EQ(mine.size(), theirs.size());
    ZipReader zip = ZipReader::open(path, "a.zip");
    // The early read goes through zip but the later whole read goes through twin. The rows that
    // depend on read_before therefore also show that readers made by share know of each other's
    // successful checks.
    ZipReader twin = zip.share();
    if (c.read_before) EXPECT_EQ(zip.read(name), data);
    const auto opened_time = fs::last_write_time(path);
    const auto write_over = [&](const Bytes& b) {
      // Opening with trunc empties the existing file and keeps its inode, so the open reader sees
      // the new content. Writing a new file and renaming it over the path would leave the reader
      // on the old one.
      std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    const std::string change = c.change;
    // The longer prefix has to be tested first, because plain "rewritten" matches these rows as
    // well.
    if (change.starts_with("rewritten with")) {
      write_over(mine);
    } else if (change.starts_with("rewritten")) {
      write_over(theirs);
    } else if (change == "truncated") {
      write_over(Bytes(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2)));
    } else if (change.starts_with("renamed")) {
      // The open reader follows the moved file, not the name, so both reads still give the
      // original bytes although the path now holds another archive.
      fs::rename(path, dir / "moved.zip");
      fs::copy_file(dir / "b.zip", path);
    } else {
      fs::remove(path);
    }
    // Times are set explicitly because a quick rewrite could fall within the same timestamp; two
    // seconds makes the difference visible. The renamed case is skipped because its path now
    // belongs to the other archive, and a removed file has no time to set.
    if (fs::exists(path) && !change.starts_with("renamed")) {
      fs::last_write_time(path, change.ends_with("put back") ? opened_time : opened_time + std::chrono::seconds(2));
    }
    EXPECT_EQ(outcome_of([&] { return twin.read(name); }, data), c.whole);
    EXPECT_EQ(outcome_of([&] { return zip.open_entry(name).read(1000); }, Bytes(data.begin(), data.begin() + 1000)),
              c.part);
  }
}

TEST(ZipArchive, SharedReadersCloseApart) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  write_sample(path);
  ZipReader zip = ZipReader::open(path);
  // Asserted before the value is dereferenced below. Its second part is the file's size, and an
  // archive opened from memory has no version at all.
  ASSERT_TRUE(zip.opened_version());
  EXPECT_EQ(zip.opened_version()->second, static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_FALSE(ZipReader::open(std::make_shared<const Bytes>(file_bytes(path))).opened_version());
  ZipReader a = zip.share();
  // Made from a rather than from zip, so b must go on reading after both of the others are closed.
  // Each close affects its own reader, and a closed reader can no longer be shared.
  ZipReader b = a.share();
  zip.close();
  EXPECT_TRUE(zip.closed());
  EXPECT_EQ(a.read("meta.json"), sample_entries()[0].second);
  a.close();
  EXPECT_THROW(a.read("meta.json"), core::ValueError);
  EXPECT_THROW(a.share(), core::ValueError);
  EXPECT_EQ(b.read("meta.json"), sample_entries()[0].second);
  b.close();
  EXPECT_THROW(b.read("meta.json"), core::ValueError);
}

TEST(ZipWriter, RefusesBadNamesAndExistingFiles) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  {
    ZipWriter zip(path);
    zip.add("a", {});
    // Three refusals follow: a repeated name, a name that is not UTF-8, and one of 70000 bytes,
    // beyond the 65535 that the 16-bit length field can hold. None of them spoils the archive,
    // which ends up with the single entry a.
    EXPECT_THROW(zip.add("a", {}), core::ValueError);
    EXPECT_THROW(zip.add("bad\xFF", {}), core::ValueError);
    EXPECT_THROW(zip.add(std::string(70000, 'n'), {}), core::ValueError);
    // Not closed: the destructor finishes the archive.
  }
  EXPECT_EQ(ZipReader::open(path).names(), std::vector<std::string>{"a"});
  // Braces are needed: with parentheses the statement would declare a new variable called path
  // instead of building a writer.
  EXPECT_THROW(ZipWriter{path}, core::FileExistsError);
}

TEST(ZipArchive, ExtractionStaysInsideTheFolder) {
  TempDir dir;
  const fs::path script = dir / "evil.py";
  // Each entry's content is its own stored name, so the checks below can tell which entry a file
  // on disk came from.
  test::write_file(script, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ["../evil.txt", "/abs.txt", "a/../../b.txt", "./c.txt", "d/", "d/e.txt", "link/x.txt"]:
        z.writestr(zipfile.ZipInfo(name), name)
)");
  const fs::path archive = dir / "evil.zip";
  ASSERT_EQ(test::run_python(script, {archive.string()}).status, 0);
  const fs::path dest = dir / "out" / "inner";
  fs::create_directories(dest);
  fs::create_directories(dir / "outside");
  // The link leads out of the destination, and the archive's last entry, link/x.txt, would be
  // written through it.
  fs::create_directory_symlink(dir / "outside", dest / "link");
  ZipReader zip = ZipReader::open(archive);
  // The last entry would go through a planted link: refused before any
  // entry is written.
  EXPECT_THROW(zip.extract_all(dest), core::ValueError);
  // The one item left is the link itself. The earlier entries have not been written either, so the
  // destination is checked for all names before extraction starts.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
  fs::remove(dest / "link");
  // With the link gone, the same archive extracts in full. A leading slash and the parts "." and
  // ".." are dropped rather than resolved, so a/../../b.txt lands at a/b.txt, and link is now
  // created as a real folder.
  zip.extract_all(dest);
  EXPECT_EQ(test::read_text(dest / "link" / "x.txt"), "link/x.txt");
  EXPECT_EQ(test::read_text(dest / "evil.txt"), "../evil.txt");
  EXPECT_EQ(test::read_text(dest / "abs.txt"), "/abs.txt");
  EXPECT_EQ(test::read_text(dest / "a" / "b.txt"), "a/../../b.txt");
  EXPECT_EQ(test::read_text(dest / "c.txt"), "./c.txt");
  EXPECT_EQ(test::read_text(dest / "d" / "e.txt"), "d/e.txt");
  // This is where ../evil.txt would have landed had its ".." been followed from the destination
  // folder.
  EXPECT_FALSE(fs::exists(dir / "out" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace
}  // namespace qorv::format
