// Writing, reading, peeking, detecting, unpacking and packing containers.
#include "qorv/format/container.hpp"

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "format/container_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/zip_archive.hpp"

namespace qorv::format {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using core::Bytes;
using test::TempDir;

// Builds an entry name such as chunks/t0000_y0000_x0000.qorvc. The number is padded to four digits
// and grows past them, so t = 65539 gives chunks/t65539_y0000_x0000.qorvc, and names sort in time
// order only up to 9999.
std::string chunk_name(std::int64_t t) { return encode_chunk_filename({t, 0, 0}, {"time", "y", "x"}); }

// A manifest of n chunks and their blobs (in manifest order).
struct Sample {
  // The defaults describe one 8 by 8 frame with two bands; tests resize the time axis to match
  // their chunk count.
  Meta meta = test::sample_meta();
  Manifest manifest;
  // Pairs of entry name and blob, the form write_container takes deliveries in. Tests compare what
  // they read back with these bytes.
  NamedEntries chunks;
};

// Collects the names while making the blobs and builds the manifest from that same list, so names,
// order and count agree unless a test breaks them on purpose.
Sample sample(int n) {
  Sample s;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(chunk_name(i));
    // The weights carry the index, so no two blobs are equal and a swapped chunk shows. Odd chunks
    // get a mask whose first byte is 1, even ones an empty mask, so sample(1) has no mask at all.
    s.chunks.emplace_back(names.back(), test::sample_blob("weights-" + std::to_string(i), i % 2 ? "\x01mask" : ""));
  }
  s.manifest = test::manifest_for(names);
  // manifest_for gives chunk i the time range from i to i + 1, so n chunks need n frames. The
  // floor of 1 keeps the axis from being empty for n = 0.
  s.meta.shape[0] = std::max(n, 1);  // one frame per chunk
  return s;
}

// Gives the names in the order the reader lists them, which the order checks below rely on.
std::vector<std::string> entry_names(const fs::path& p) { return ZipReader::open(p).names(); }

// Counts the descriptors of this process through Linux's /proc. The listing itself holds one open
// while it runs and so counts itself; use the result only as a difference between two calls.
int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// --- write_container ----------------------------------------------------

TEST(WriteContainer, EntriesInManifestOrderThenSidecars) {
  TempDir dir;
  Sample s = sample(3);
  // Delivered back to front, so an archive in manifest order shows that the writer orders by the
  // manifest and not by arrival.
  NamedEntries reversed(s.chunks.rbegin(), s.chunks.rend());
  const fs::path out = write_container(
      dir / "cube.qorv", s.meta, s.manifest, reversed,
      {.sidecars = {{"metrics.json", core::to_bytes("{}")}, {"preview.png", core::to_bytes("png")}}});
  EXPECT_EQ(out, dir / "cube.qorv");
  EXPECT_EQ(entry_names(out), (std::vector<std::string>{"meta.json", "manifest.json", chunk_name(0), chunk_name(1),
                                                        chunk_name(2), "metrics.json", "preview.png"}));
  ZipReader zip = ZipReader::open(out);
  // The documents are compared as text, so the indentation of 2 is part of what the writer must
  // produce.
  EXPECT_EQ(core::as_text(zip.read("meta.json")), s.meta.to_json(2));
  EXPECT_EQ(core::as_text(zip.read("manifest.json")), s.manifest.to_json(2));
  for (const auto& [name, blob] : s.chunks) EXPECT_EQ(zip.read(name), blob);
  // Method 0 is ZIP's "stored": entries are kept uncompressed.
  for (const auto& e : zip.entries()) EXPECT_EQ(e.method, 0);
  EXPECT_FALSE(fs::exists(dir / "cube.qorv.part"));

  // No chunks, no sidecars: exactly the two documents.
  const fs::path empty = write_container(dir / "empty.qorv", s.meta, Manifest{}, {});
  EXPECT_EQ(entry_names(empty), (std::vector<std::string>{"meta.json", "manifest.json"}));
}

TEST(WriteContainer, RefusesDeliveriesThatDoNotMatchTheManifest) {
  TempDir dir;
  Sample s = sample(2);
  const std::string c0 = chunk_name(0), c1 = chunk_name(1), c2 = chunk_name(2);
  const Bytes blob = test::sample_blob("w");
  // Each row is delivered against a manifest of c0 and c1. The second row has the right names in
  // another order plus c2, and just c2 is reported, so order alone is no mismatch. The fourth row
  // repeats c0: nothing is missing or extra there, so repeats need a check of their own.
  // Backslashes in a refused name come back doubled, because the message quotes it in escaped
  // form.
  const struct {
    NamedEntries chunks;
    NamedEntries sidecars;
    std::string message;
  } cases[] = {
      {{{c0, blob}, {c2, blob}}, {},
       "chunks delivered to write_container do not match manifest. missing=['chunks/t0001_y0000_x0000.qorvc'] "
       "extra=['chunks/t0002_y0000_x0000.qorvc']"},
      {{{c1, blob}, {c2, blob}, {c0, blob}}, {},
       "chunks delivered to write_container do not match manifest. missing=[] extra=['chunks/t0002_y0000_x0000.qorvc']"},
      {{}, {}, "chunks delivered to write_container do not match manifest. missing=['chunks/t0000_y0000_x0000.qorvc', "
               "'chunks/t0001_y0000_x0000.qorvc'] extra=[]"},
      {{{c0, blob}, {c1, blob}, {c0, blob}}, {}, "chunk entry delivered more than once: 'chunks/t0000_y0000_x0000.qorvc'"},
      {{{c0, blob}, {c1, blob}}, {{"../escape.txt", {}}}, "unsafe entry name: '../escape.txt'"},
      {{{c0, blob}, {c1, blob}}, {{"/etc/passwd", {}}}, "unsafe entry name: '/etc/passwd'"},
      {{{c0, blob}, {c1, blob}}, {{"a\\..\\b", {}}}, "unsafe entry name: 'a\\\\..\\\\b'"},
      {{{c0, blob}, {c1, blob}}, {{"", {}}}, "unsafe entry name: ''"},
  };
  for (const auto& c : cases) {
    // The target lies in a folder that does not exist yet, so the check after this call can tell
    // whether a refused write cleans up the folder as well as its files.
    EXPECT_EQ(error_of<core::ValueError>([&] {
                write_container(dir / "sub" / "x.qorv", s.meta, s.manifest, c.chunks, {.sidecars = c.sidecars});
              }),
              c.message);
    EXPECT_FALSE(fs::exists(dir / "sub")) << "no container, temporary file, lock or folder made for them stays";
  }
  // Unsafe chunk names are refused the same way.
  const Manifest bad = test::manifest_for({"chunks/../../x.qorvc"});
  EXPECT_EQ(error_of<core::ValueError>([&] {
              write_container(dir / "y.qorv", s.meta, bad, {{"chunks/../../x.qorvc", blob}});
            }),
            "unsafe entry name: 'chunks/../../x.qorvc'");
}

TEST(WriteContainer, PathsAndOverwrite) {
  TempDir dir;
  Sample s = sample(1);
  // The folder chain is created; a relative path comes back resolved.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is saved first and put back right after
  // the write, before any check runs.
  fs::current_path(dir.path());
  const fs::path out = write_container("new/deeper/cube.qorv", s.meta, s.manifest, s.chunks);
  fs::current_path(cwd);
  // The expected path starts from the canonical temporary folder because that folder may itself be
  // reached through a link, and the returned path is resolved.
  EXPECT_EQ(out, fs::canonical(dir.path()) / "new" / "deeper" / "cube.qorv");
  EXPECT_TRUE(fs::is_regular_file(out));

  // Existence is tested first, even when the chunks would not match.
  try {
    // The empty delivery would also fail against a manifest of one chunk. Getting FileExistsError,
    // with the bare path as its message, shows which test runs first.
    write_container(out, s.meta, s.manifest, {}, {.sidecars = {}, .overwrite = false});
    // Reached only when nothing was thrown; without it a write that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const core::FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()), out.string());
  }
  // A link is written through to its resolved location.
  fs::create_symlink(out, dir / "link.qorv");
  // No overwrite option is given although the target exists, so this also shows that replacing is
  // the default. The path returned is the file's, not the link's.
  EXPECT_EQ(write_container(dir / "link.qorv", s.meta, s.manifest, s.chunks), out);
  EXPECT_TRUE(fs::is_symlink(dir / "link.qorv"));
  // What a killed writer left goes; a file of another name stays.
  test::write_file(dir / "c.qorv.0123456789abcdef.part", "leftover");
  test::write_file(dir / "c.qorv.part", "not a temporary name of ours");
  // With overwrite off the write still goes through: c.qorv itself does not exist, and a leftover
  // beside it does not count as the container.
  write_container(dir / "c.qorv", s.meta, s.manifest, s.chunks, {.sidecars = {}, .overwrite = false});
  EXPECT_FALSE(fs::exists(dir / "c.qorv.0123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(dir / "c.qorv.part"));
  EXPECT_FALSE(fs::exists(dir / "c.qorv.lock"));
  // Two documents and one chunk.
  EXPECT_EQ(entry_names(dir / "c.qorv").size(), 3u);
  // The name is used as given; no suffix is added to it.
  EXPECT_EQ(write_container(dir / "plain", s.meta, s.manifest, s.chunks), dir / "plain");
}

TEST(WriteContainer, FailedWriteLeavesTheExistingContainerUntouched) {
  TempDir dir;
  Sample s = sample(2);
  const fs::path target = write_container(dir / "cube.qorv", s.meta, s.manifest, s.chunks);
  // The whole file is kept as a string, so the later comparisons cover each byte and not just
  // whether the container still opens.
  const std::string before = test::read_text(target);
  // Fails after every chunk entry was written.
  EXPECT_EQ(error_of<core::ValueError>([&] {
              // The other shape makes this meta.json differ from the one on disk, so a partial
              // replacement would show. The first sidecar is acceptable and the second clashes,
              // which puts the failure late in the write.
              write_container(target, test::sample_meta({9, 9, 9, 9}), s.manifest, s.chunks,
                              {.sidecars = {{"metrics.json", {}}, {"meta.json", {}}}});
            }),
            "sidecar name conflicts with required entry: meta.json");
  EXPECT_EQ(test::read_text(target), before);
  // The temporary file is ours: it does not stay behind after a failure.
  EXPECT_FALSE(fs::exists(dir / "cube.qorv.part"));
  // The other kind of clash: a sidecar that takes the name of a chunk in the manifest.
  EXPECT_EQ(error_of<core::ValueError>([&] {
              write_container(target, s.meta, s.manifest, s.chunks, {.sidecars = {{chunk_name(1), {}}}});
            }),
            "sidecar name conflicts with chunk entry: chunks/t0001_y0000_x0000.qorvc");
  EXPECT_EQ(test::read_text(target), before);

  // A folder in the target's place: the rename fails and the folder, with
  // what it holds, is never deleted.
  fs::create_directories(dir / "busy.qorv");
  // The folder is given a file so that it is not empty; its content is read back after the failed
  // rename.
  test::write_file(dir / "busy.qorv" / "keep.txt", "keep");
  EXPECT_THROW(write_container(dir / "busy.qorv", s.meta, s.manifest, s.chunks), core::OSError);
  EXPECT_EQ(test::read_text(dir / "busy.qorv" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / "busy.qorv.part"));
}

// The names in `dir` that end in ".part" or ".lock".
std::vector<std::string> leftovers(const fs::path& dir) {
  // Looks at one folder without descending. Directory order is unspecified, so callers compare the
  // result with an empty list or a single name.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".part") || name.ends_with(".lock")) out.push_back(name);
  }
  return out;
}

// A writer of a container another writer holds is refused at once with one
// line, and neither the container nor the holder's files are touched.
TEST(WriteContainer, ASecondWriterOfOneContainerIsRefused) {
  TempDir dir;
  Sample s = sample(2);
  const fs::path target = write_container(dir / "cube.qorv", s.meta, s.manifest, s.chunks);
  const std::string before = test::read_text(target);
  {
    // The lock is held until the inner block ends. The block exists to fix that moment: the check
    // after it expects the .lock file to be gone.
    const core::WriterLock held = lock_container(target);
    // The second writer brings a different shape, so if it got through, the text comparison below
    // would catch it. The message names both the container and the lock file that blocks it.
    EXPECT_EQ(error_of<core::OSError>([&] { write_container(target, test::sample_meta({9, 9, 9, 9}), s.manifest, s.chunks); }),
              target.string() + ": another run is writing it (it holds the lock " + target.string() +
                  ".lock); wait for it to end or choose another output");
    EXPECT_EQ(test::read_text(target), before);
    // An exact match on one name checks two things: the refused writer did not remove the holder's
    // lock, and it left no .part file of its own.
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"cube.qorv.lock"});
    // The holder itself writes under the lock it holds.
    write_container(target, s.meta, s.manifest, s.chunks, {.held_lock = &held});
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Writers racing onto one path: each either writes a whole container or is
// refused, and what stays is one whole container of one of them.
TEST(WriteContainer, RacingWritersLeaveOneWholeContainer) {
  TempDir dir;
  const fs::path target = dir / "race.qorv";
  // The two samples differ in chunk count, 3 against 5, which is how the surviving container is
  // traced to its writer at the end.
  std::vector<Sample> samples = {sample(3), sample(5)};
  for (auto& s : samples) {
    // Adds 1 MiB to each blob, about 3 MiB for one writer and 5 MiB for the other.
    for (auto& c : s.chunks) c.second.resize(c.second.size() + (1 << 20), 0x5a);  // long enough to overlap
  }
  // Both threads add to these, so they are atomic. Outcomes are counted in the threads and judged
  // after the join.
  std::atomic<int> written{0}, refused{0}, other{0};
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < samples.size(); ++w) {
    // The index is captured by value because the loop variable changes while the threads start;
    // the samples are shared by reference and are only read.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 8; ++i) {
        // Only core::OSError is caught. Any other exception would leave the thread function and
        // end the whole test program. A caught error counts as refused when it ends with the lock
        // message, and as other if not.
        try {
          write_container(target, samples[w].meta, samples[w].manifest, samples[w].chunks);
          ++written;
        } catch (const core::OSError& e) {
          (std::string(e.what()).ends_with("; wait for it to end or choose another output") ? refused : other)++;
        }
      }
    });
  }
  // The threads use this test's locals by reference, so they must end before the counts are read
  // and before those locals go away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(other.load(), 0);
  // Two writers with eight attempts each make 16; with no other error, each attempt is either
  // written or refused.
  EXPECT_EQ(written + refused, 16);
  EXPECT_GE(written.load(), 1);
  const Container c(target);
  const auto n = c.manifest.chunks.size();
  // An assertion and not an expectation, because the count picks the sample below: 3 means the
  // first, 5 the second.
  ASSERT_TRUE(n == 3 || n == 5) << n;
  const Sample& kept = samples[n == 3 ? 0 : 1];
  // The shapes start with 3 and 5, so one writer's meta.json beside the other's chunks would fail
  // here.
  EXPECT_EQ(c.meta, kept.meta);
  for (const auto& [name, blob] : kept.chunks) EXPECT_EQ(c.read_chunk(name), blob);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A write through a link, whatever its form, fills and renames onto the
// file the link names and leaves the link; every name takes that file's
// lock.
TEST(WriteContainer, ThroughALinkKeepsTheLinkAndTakesItsTargetsLock) {
  struct Case {
    const char* what;
    // A leading @ marks a target to be made absolute under the test's root folder; without it the
    // text is stored in the link as it stands.
    std::vector<std::pair<std::string, std::string>> links;  // (name, what it points to), made in order
    bool target_exists;
  };
  // In the chain, the container is reached through two links. In the dangling case the store
  // folder exists but the file does not, and in the last case the link is the folder and not the
  // container.
  const std::vector<Case> cases = {
      {"absolute", {{"link.qorv", "@store/cube.qorv"}}, true},
      {"relative", {{"link.qorv", "store/cube.qorv"}}, true},
      {"chain", {{"mid.qorv", "store/cube.qorv"}, {"link.qorv", "mid.qorv"}}, true},
      {"dangling", {{"link.qorv", "store/cube.qorv"}}, false},
      {"linked folder", {{"alias", "store"}}, true},
  };
  Sample s = sample(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Resolved up front, because the paths built from it are compared with resolved paths and
    // would differ if the temporary folder lay behind a link.
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "store");
    const fs::path target = root / "store" / "cube.qorv";
    // The old content is not a container, so replacing it cannot depend on reading it first.
    if (c.target_exists) test::write_file(target, "old");
    for (const auto& [name, to] : c.links) {
      // "@store/cube.qorv" loses its first character and becomes an absolute path under root. A
      // relative target is stored as given, and the system resolves it from the folder that holds
      // the link.
      fs::create_symlink(to.starts_with("@") ? root / to.substr(1) : fs::path(to), root / name);
    }
    // With the linked folder the container's own name is ordinary and only its parent is a link;
    // the other rows are opened through link.qorv, made last in each of them.
    const fs::path name = c.links.back().first == "alias" ? root / "alias" / "cube.qorv" : root / "link.qorv";
    EXPECT_EQ(container_target(name), target);
    {
      // Taken by the file's real path while the writer below uses the linked name, so the refusal
      // shows that both lead to one lock. It is released at the end of the block, before the write
      // that must succeed.
      const core::WriterLock held = lock_container(target);
      // Refused by the name it was given, the lock named beside the file.
      EXPECT_EQ(error_of<core::OSError>([&] { write_container(name, s.meta, s.manifest, s.chunks); }),
                name.string() + ": another run is writing it (it holds the lock " + target.string() +
                    ".lock); wait for it to end or choose another output");
    }
    // Overwriting is allowed only where the file exists. In the dangling case it is off and the
    // write must still work, so a link to nothing is not taken for an existing container.
    EXPECT_EQ(write_container(name, s.meta, s.manifest, s.chunks, {.sidecars = {}, .overwrite = c.target_exists}),
              target);
    for (const auto& [link, _] : c.links) EXPECT_TRUE(fs::is_symlink(root / link)) << link;
    EXPECT_EQ(Container(target).read_chunk(chunk_name(1)), s.chunks[1].second);
    // Both folders are searched, since a temporary or lock file could be left beside the link as
    // well as beside the file.
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_TRUE(leftovers(root / "store").empty());
  }
}

// --- Container ----------------------------------------------------------

TEST(Container, OpensFilesAndBuffers) {
  TempDir dir;
  Sample s = sample(3);
  const fs::path path = write_container(dir / "cube.qorv", s.meta, s.manifest, s.chunks,
                                        {.sidecars = {{"metrics.json", core::to_bytes("{\"m\": 1}")}}});
  // The same bytes as the file, so both sources in the loop must give identical answers apart from
  // the label.
  const auto buffer = std::make_shared<const Bytes>(core::to_bytes(test::read_text(path)));
  for (int source = 0; source < 2; ++source) {
    Container c = source == 0 ? Container(path) : Container(buffer);
    EXPECT_EQ(c.source_label(), source == 0 ? path.string() : "<buffer>");
    EXPECT_EQ(c.meta, s.meta);
    EXPECT_EQ(c.manifest, s.manifest);
    EXPECT_EQ(c.list_chunk_files(), (std::vector<std::string>{chunk_name(0), chunk_name(1), chunk_name(2)}));
    for (const auto& [name, blob] : s.chunks) {
      EXPECT_EQ(c.read_chunk(name), blob);
      EXPECT_EQ(c.chunk_size(name), static_cast<std::int64_t>(blob.size()));
    }
    // read_chunk returns any entry of the archive by name, the documents included; it is not
    // limited to names in the manifest.
    EXPECT_EQ(core::as_text(c.read_chunk("meta.json")), s.meta.to_json(2));
    EXPECT_TRUE(c.has_sidecar("metrics.json"));
    EXPECT_FALSE(c.has_sidecar("preview.png"));
    EXPECT_EQ(c.read_sidecar("metrics.json"), core::to_bytes("{\"m\": 1}"));
    // has_sidecar answers false for an absent name, but reading it throws, as chunk_size does for
    // an unknown chunk.
    EXPECT_THROW(c.read_sidecar("preview.png"), core::KeyError);
    EXPECT_THROW(c.chunk_size("chunks/none.qorvc"), core::KeyError);
    EXPECT_TRUE(c.unrecognized_entries().empty());
  }
  const Bytes copy = *buffer;
  Container labelled(core::ByteView(copy), "remote 'cube'");
  // The label holds single quotes, so it is shown in double quotes, the way Python's repr does.
  // The shape starts with 3 because sample(3) has a frame per chunk.
  EXPECT_EQ(labelled.repr(), "Container(\"remote 'cube'\", shape=[3, 8, 8, 2], chunks=3)");
  EXPECT_EQ(error_of<core::KeyError>([&] { labelled.read_chunk("chunks/t0000.qorvc"); }),
            "chunk 'chunks/t0000.qorvc' not present in remote 'cube'");
  // An empty label counts as none given: the messages fall back to <buffer>.
  Container unlabelled(buffer, "");
  EXPECT_EQ(error_of<core::KeyError>([&] { unlabelled.read_chunk("chunks/t0000.qorvc"); }),
            "chunk 'chunks/t0000.qorvc' not present in <buffer>");
}

// A manifest whose first chunk record holds `raw` (JSON text, which may be
// a word such as Infinity) as the member `key`, in a container file.
fs::path with_chunk_member(const fs::path& dir, const std::string& key, const std::string& raw) {
  Sample s = sample(1);
  core::Json d = core::loads(s.manifest.to_json(2));
  d["chunks"][0][key] = "@@";
  std::string text = core::dumps(d, 2);
  // The 4 counts the two quotes as well as the two signs. Removing the quotes turns the raw text
  // into a bare JSON value and not a string.
  text.replace(text.find("\"@@\""), 4, raw);
  const fs::path path = dir / "crafted.qorv";
  // Callers use this in a loop with one folder, so the file of the previous round is removed
  // first.
  fs::remove(path);
  // Written entry by entry with ZipWriter, as the manifest text here could not come from a
  // Manifest object.
  ZipWriter zip(path);
  zip.add("meta.json", core::as_bytes(s.meta.to_json(2)));
  zip.add("manifest.json", core::as_bytes(text));
  for (const auto& [name, blob] : s.chunks) zip.add(name, blob);
  zip.close();
  return path;
}

// A chunk record that cannot be read says which record and which member,
// and quotes a bad value by a short prefix at most.
TEST(Container, ABadChunkRecordNamesItsMember) {
  TempDir dir;
  const struct {
    // The rows fail in different ways: a value with no integer form, numbers too large for the
    // integer type, a bound with one end missing and a bound that is text. The expected path goes
    // down to the element, so a bad second id is id[1].
    std::string key, raw, message;
  } cases[] = {
      {"size_bytes", "Infinity", "chunks[0].size_bytes: cannot convert float infinity to integer"},
      {"size_bytes", "1e308", "chunks[0].size_bytes: integer out of range: 1e+308"},
      {"bounds", R"({"time": [0]})", "chunks[0].bounds[time]: list index out of range"},
      {"bounds", R"({"time": [0, "x"]})", "chunks[0].bounds[time]: invalid literal for int() with base 10: 'x'"},
      {"id", "[0, 1.5e300, 0]", "chunks[0].id[1]: integer out of range: 1.5e+300"},
  };
  for (const auto& c : cases) {
    const fs::path path = with_chunk_member(dir.path(), c.key, c.raw);
    std::string got;
    try {
      Container open(path);
      ADD_FAILURE() << c.raw;
    } catch (const core::Error& e) {
      got = e.what();
    }
    // The message is built from outside in: the container's path, the document, then the record
    // and its member.
    EXPECT_EQ(got, path.string() + ": manifest.json: " + c.message) << c.raw;
  }
}

TEST(Container, ReprOfTheDocumentedExample) {
  TempDir dir;
  Sample s = sample(1);
  s.meta.shape = {1, 64, 64, 3};
  const fs::path path = write_container(dir / "c.qorv", s.meta, s.manifest, s.chunks);
  // Opened from memory without a label, so the repr does not depend on the temporary path. This
  // label has no quotes in it and is shown in single ones.
  Container c(std::make_shared<const Bytes>(core::to_bytes(test::read_text(path))));
  EXPECT_EQ(c.repr(), "Container('<buffer>', shape=[1, 64, 64, 3], chunks=1)");
}

// An archive with exactly these entries (documents included only if named).
fs::path raw_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Goes around write_container, whose checks would refuse archives without documents or with
  // entries the manifest does not name.
  ZipWriter zip(path);
  for (const auto& [name, text] : entries) zip.add(name, core::as_bytes(text));
  // A ZIP archive ends with its directory of entries, so the writer is closed before the path is
  // handed to a reader.
  zip.close();
  return path;
}

TEST(Container, OpeningFailuresCloseTheArchive) {
  TempDir dir;
  const std::string meta = test::sample_meta().to_json(2);
  const std::string manifest = Manifest{}.to_json(2);
  const fs::path neither = raw_archive(dir / "neither.zip", {{"x", ""}});
  const fs::path only_meta = raw_archive(dir / "only_meta.zip", {{"meta.json", meta}});
  const fs::path bad_meta = raw_archive(dir / "bad_meta.zip", {{"meta.json", "{\"format\": \"other\"}"}, {"manifest.json", manifest}});
  const fs::path bom = raw_archive(dir / "bom.zip", {{"meta.json", "\xEF\xBB\xBF" + meta}, {"manifest.json", manifest}});
  // Counted after the archives are built and before the first open. The constructors below throw,
  // so no object exists that could be closed later; an equal count at the end means each failure
  // released its file.
  const int fds = open_fds();
  EXPECT_EQ(error_of<core::ValueError>([&] { Container c(neither); }), neither.string() + ": missing meta.json");
  // A given label takes the place of the path in the message.
  EXPECT_EQ(error_of<core::ValueError>([&] { Container c(only_meta, "L"); }), "L: missing manifest.json");
  EXPECT_THROW(Container{bad_meta}, core::ValueError);
  EXPECT_THROW(Container{bom}, core::ValueError);
  EXPECT_THROW(Container{dir / "missing.qorv"}, core::FileNotFoundError);
  test::write_file(dir / "text.qorv", "just text, no archive");
  EXPECT_THROW(Container{dir / "text.qorv"}, core::BadZipFile);
  EXPECT_EQ(open_fds(), fds);
}

TEST(Container, ListsChunksAndUnrecognizedEntries) {
  TempDir dir;
  // Every chunk blob is listed: the archive holds no blob a reader skips.
  Manifest listed;
  // The manifest order is 2, 0, 1 and one file lies in a subfolder, so neither manifest order nor
  // archive order gives the list expected below.
  for (const auto& [id, file] : {std::pair<std::int64_t, const char*>{2, "chunks/t0002.qorvc"},
                                 {0, "chunks/t0000.qorvc"}, {1, "chunks/deep/t0001.qorvc"}}) {
    listed.chunks.push_back(ChunkEntry{.id = {id}, .file = file});
  }
  const fs::path path = raw_archive(
      dir / "c.qorv", {{"meta.json", test::sample_meta().to_json(2)},
                       {"manifest.json", listed.to_json(2)},
                       {"chunks/t0002.qorvc", ""},
                       {"overview.tif", ""},
                       {"chunks/t0000.qorvc", ""},
                       {"metrics.json", ""},
                       {"thumbnails/a.png", ""},
                       {"chunks/readme.txt", ""},
                       {"other/x.qorvc", ""},
                       {"chunks/deep/t0001.qorvc", ""},
                       {"thumbnails", ""},
                       {"Meta.json", ""},
                       {"chunks", ""},
                       {"notes.txt", ""}});
  Container c(path);
  // The list is sorted by name as text: "chunks/deep" comes before "chunks/t" because d precedes
  // t, whatever the time index.
  EXPECT_EQ(c.list_chunk_files(),
            (std::vector<std::string>{"chunks/deep/t0001.qorvc", "chunks/t0000.qorvc", "chunks/t0002.qorvc"}));
  // These stay in archive order. Names are matched with case, so Meta.json is reported, and .qorvc
  // outside chunks/ is not enough. A bare "chunks" is reported, while chunks/readme.txt and a bare
  // "thumbnails" are not.
  EXPECT_EQ(c.unrecognized_entries(),
            (std::vector<std::string>{"overview.tif", "other/x.qorvc", "Meta.json", "chunks", "notes.txt"}));
}

TEST(Container, CloseIsIdempotentAndFinal) {
  TempDir dir;
  Sample s = sample(1);
  const fs::path path = write_container(dir / "c.qorv", s.meta, s.manifest, s.chunks);
  const int fds = open_fds();
  Container c(path);
  // An open container holds exactly one descriptor, which the first close gives back and the
  // second leaves alone.
  EXPECT_EQ(open_fds(), fds + 1);
  c.close();
  c.close();
  EXPECT_EQ(open_fds(), fds);
  // A closed container raises ValueError for a name it does hold, where an open one raises
  // KeyError for a name it lacks.
  EXPECT_THROW(c.read_chunk(chunk_name(0)), core::ValueError);
  {
    // Leaving the scope without calling close must release the descriptor too.
    Container scoped(path);
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST(Container, ConcurrentReadsMatchSerialReads) {
  TempDir dir;
  Sample s;
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back(chunk_name(i));
    // Sizes run from 1000 to 63811 bytes and the fill letter changes from chunk to chunk, so a
    // read at another chunk's offset or length gives different bytes.
    std::string weights(1000 + 997 * i, static_cast<char>('a' + i % 26));
    // The length 2 is given because the mask starts with a zero byte, at which a plain literal
    // would end. That zero is what makes the mask static for the peek below.
    s.chunks.emplace_back(names.back(), test::sample_blob(weights, std::string_view("\x00m", 2)));
  }
  s.manifest = test::manifest_for(names);
  s.meta.shape[0] = 64;
  const fs::path path = write_container(dir / "c.qorv", s.meta, s.manifest, s.chunks);
  Container c(path);
  std::vector<Bytes> serial;
  for (const auto& n : names) serial.push_back(c.read_chunk(n));
  // One counter per thread: no two threads write the same element, so plain integers are enough.
  std::vector<int> mismatches(8, 0);
  {
    // std::jthread joins when destroyed, so the end of this block waits for the threads before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          // Thread t reads names t, t + 8, t + 16 and so on: eight of the 64, with no overlap in
          // these reads.
          for (std::size_t i = t; i < names.size(); i += 8) {
            if (c.read_chunk(names[i]) != serial[i]) ++mismatches[t];
            // The peek index moves with the round and so crosses into the other threads' names:
            // with i = 0 in round 3, thread 0 peeks name 3, which thread 3 reads.
            const ChunkFlags f = c.peek_chunk_flags(names[(i + round) % names.size()]);
            if (!f.has_mask || !f.mask_is_static) ++mismatches[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << t;
  // Compares the serial reads with the blobs as made; without it, serial and concurrent reads that
  // were wrong in the same way would pass.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(serial[i], s.chunks[i].second);
}

TEST(Container, ZIP64WithMoreThan65535Entries) {
  TempDir dir;
  // With the two documents this makes 65542 entries, more than the 16-bit count of the plain ZIP
  // end record can hold.
  constexpr int n = 65540;
  Sample s;
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; ++i) {
    names.push_back(chunk_name(i));
    // Two bytes of the index, low byte first, keep the file small. They are no valid chunk blobs,
    // which works because neither writing nor opening parses them here.
    s.chunks.emplace_back(names.back(), Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  }
  s.manifest = test::manifest_for(names);
  s.meta.shape[0] = n;
  // The blobs are moved into the call, so s.chunks must not be used after this line.
  const fs::path path = write_container(dir / "big.qorv", s.meta, s.manifest, std::move(s.chunks));
  Container c(path);
  EXPECT_EQ(c.manifest.chunks.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(c.list_chunk_files().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(c.read_chunk(chunk_name(n - 1)), (Bytes{static_cast<std::uint8_t>(n - 1), static_cast<std::uint8_t>((n - 1) >> 8)}));

  const fs::path script = dir / "count.py";
  // Python's zipfile reads the archive independently of the project's own reader, so an error
  // shared by writer and reader would still show.
  test::write_file(script, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    assert all(i.compress_type == zipfile.ZIP_STORED for i in infos)
    print(len(infos), infos[0].filename, infos[2].filename, infos[-1].filename, z.read(infos[-1]).hex())
)");
  const auto py = test::run_python(script, {path.string()});
  EXPECT_EQ(py.status, 0);
  // The third entry is the first chunk, after the two documents. The last index, 65539, is
  // 0x10003, so its two stored bytes are 03 and 00.
  EXPECT_EQ(py.out, "65542 meta.json chunks/t0000_y0000_x0000.qorvc chunks/t65539_y0000_x0000.qorvc 0300\n");
}

// --- peek_chunk_flags -----------------------------------------------------

Bytes le32_bytes(std::uint32_t v) {
  // Appends four bytes, lowest first; the width comes from the type of v.
  Bytes b;
  core::store_le(b, v);
  return b;
}

TEST(Container, PeekChunkFlags) {
  const std::string plain_meta = R"({"model_config": {}})";
  // Lays out a blob by hand: metadata length and text, weights length and bytes, then mask length
  // and bytes, then the tail. A mask of nullopt leaves out the length field too, so the blob stops
  // after the weights, while an empty mask still writes a length of 0.
  auto blob = [](const std::string& meta_text, std::string weights, std::optional<std::string> mask,
                 std::string tail = "") {
    Bytes b = le32_bytes(static_cast<std::uint32_t>(meta_text.size()));
    core::append(b, core::as_bytes(meta_text));
    core::append(b, le32_bytes(static_cast<std::uint32_t>(weights.size())));
    core::append(b, core::as_bytes(weights));
    if (mask) {
      core::append(b, le32_bytes(static_cast<std::uint32_t>(mask->size())));
      core::append(b, core::as_bytes(*mask));
    }
    core::append(b, core::as_bytes(tail));
    return b;
  };
  // The expected offsets build on this: the weights start at 8 + lm, after two length fields; with
  // two bytes of weights the mask length is at 10 + lm and the mask at 14 + lm.
  const std::size_t lm = plain_meta.size();
  auto n = [](std::size_t v) { return std::to_string(v); };
  Bytes cut_weights = blob(plain_meta, "WWWW", std::nullopt);
  // The length still announces four bytes of weights but two remain, so the blob ends at 10 + lm.
  cut_weights.resize(cut_weights.size() - 2);
  Bytes huge_weights = blob(plain_meta, "", std::nullopt);
  // Overwrites the weights length with 4294967295. Added to the offset 8 + lm in 32 bits it would
  // wrap to 7 + lm, which looks as if it fits in the blob of 12 + lm bytes; the expected message
  // needs the wider sum.
  std::memset(huge_weights.data() + 4 + lm, 0xFF, 4);
  core::append(huge_weights, core::as_bytes("abcd"));
  Bytes cut_mask_len = blob(plain_meta, "WW", std::nullopt);
  // Two of the four bytes of the mask length, so the field itself is cut.
  core::append(cut_mask_len, Bytes{1, 0});
  // The first mask byte decides the flag: 0 is static, 1 is not. has_residuals comes from the
  // metadata alone, where even the text "no" counts as true, and the bytes after the mask are not
  // interpreted. Truncated rows name the field, the bytes needed, the offset and the real size.
  const struct {
    std::string label;
    Bytes entry;
    std::string want;  // flags as JSON text, or the error message
  } cases[] = {
      {"no mask", blob(plain_meta, "WW", ""), R"({"has_residuals": false, "has_mask": false, "mask_is_static": false})"},
      {"static mask", blob(plain_meta, "WW", std::string("\x00rest", 5)), R"({"has_residuals": false, "has_mask": true, "mask_is_static": true})"},
      {"dynamic mask", blob(plain_meta, "WW", "\x01rest"), R"({"has_residuals": false, "has_mask": true, "mask_is_static": false})"},
      {"residuals", blob(R"({"has_residuals": true})", "", "", "anything"), R"({"has_residuals": true, "has_mask": false, "mask_is_static": false})"},
      {"residuals text", blob(R"({"has_residuals": "no"})", "", std::string(1, '\0')), R"({"has_residuals": true, "has_mask": true, "mask_is_static": true})"},
      {"short", Bytes{1, 0}, "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 2 bytes"},
      {"inside meta", le32_bytes(100), "chunk blob truncated reading chunk_meta_json: need 100 bytes at offset 4, but blob is 4 bytes"},
      {"inside weights", cut_weights, "chunk blob truncated reading weights_bytes: need 4 bytes at offset " + n(8 + lm) + ", but blob is " + n(10 + lm) + " bytes"},
      {"after weights", blob(plain_meta, "WW", std::nullopt), "chunk blob truncated reading mask_len: need 4 bytes at offset " + n(10 + lm) + ", but blob is " + n(10 + lm) + " bytes"},
      {"inside mask length", cut_mask_len, "chunk blob truncated reading mask_len: need 4 bytes at offset " + n(10 + lm) + ", but blob is " + n(12 + lm) + " bytes"},
      {"inside mask", blob(plain_meta, "WW", std::nullopt, std::string("\x05\x00\x00\x00\x00", 5)), "chunk blob truncated reading mask_bytes: need 5 bytes at offset " + n(14 + lm) + ", but blob is " + n(15 + lm) + " bytes"},
      {"huge weights", huge_weights, "chunk blob truncated reading weights_bytes: need 4294967295 bytes at offset " + n(8 + lm) + ", but blob is " + n(12 + lm) + " bytes"},
  };
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries = {{"meta.json", test::sample_meta().to_json(2)},
                                                              {"manifest.json", Manifest{}.to_json(2)}};
  // The labels double as entry names. The manifest is empty, so peeking works on any entry of the
  // archive, listed or not.
  for (const auto& c : cases) entries.emplace_back(c.label, std::string(core::as_text(c.entry)));
  entries.emplace_back("bom", std::string(core::as_text(blob("\xEF\xBB\xBF{}", "", ""))));
  Container container(raw_archive(dir / "peek.qorv", entries));
  for (const auto& c : cases) {
    std::string got;
    try {
      // Flags and error messages land in one string, so a row that should fail but returns flags,
      // or the reverse, fails the same comparison.
      got = core::dumps(container.peek_chunk_flags(c.label).to_dict());
    } catch (const core::ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.label;
  }
  EXPECT_THROW(container.peek_chunk_flags("bom"), core::ValueError);
  EXPECT_THROW(container.peek_chunk_flags("absent"), core::KeyError);
  // Blobs from the codec peek as written.
  EXPECT_EQ(container.peek_chunk_flags("static mask"), (ChunkFlags{false, true, true}));
}

// --- detection, unpacking, packing ---------------------------------------

TEST(IsQorvContainer, PathsAndStreams) {
  TempDir dir;
  Sample s = sample(1);
  const fs::path good = write_container(dir / "good.qorv", s.meta, s.manifest, s.chunks);
  const std::string good_bytes = test::read_text(good);
  test::write_file(dir / "prefixed.qorv", "JUNK" + good_bytes);
  // The ZIP end record without a comment is 22 bytes, so dropping 30 removes it and cuts into the
  // directory before it.
  test::write_file(dir / "truncated.qorv", good_bytes.substr(0, good_bytes.size() - 30));
  test::write_file(dir / "empty.qorv", "");
  test::write_file(dir / "magic_only.qorv", "PK\x03\x04");
  // An archive without entries starts with the end record, not the magic.
  test::write_file(dir / "no_entries.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  fs::create_directory(dir / "folder.qorv");
  raw_archive(dir / "meta_only.zip", {{"meta.json", ""}});
  raw_archive(dir / "nested.zip", {{"data/meta.json", ""}, {"data/manifest.json", ""}});
  // Detection goes by the entry names: both documents are empty and in reverse order, yet the
  // answer is true. In the nested archive the same names under a folder do not count.
  raw_archive(dir / "empty_docs.zip", {{"manifest.json", ""}, {"meta.json", ""}});
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"good.qorv", true},        {"empty_docs.zip", true},   {"prefixed.qorv", false},
      {"truncated.qorv", false},  {"empty.qorv", false},      {"magic_only.qorv", false},
      {"no_entries.zip", false},  {"folder.qorv", false},     {"meta_only.zip", false},
      {"nested.zip", false},      {"missing.qorv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_qorv_container(dir / c.name), c.want) << c.name;

  std::istringstream stream(good_bytes);
  // The stream is left in the middle on purpose: detection must look at the whole archive and then
  // return to the position it found.
  stream.seekg(100);
  EXPECT_TRUE(is_qorv_container(stream));
  EXPECT_EQ(stream.tellg(), 100);
  // Starts with the right four bytes but has no directory, so detection fails after the first
  // check; the position must be restored on that path as well.
  std::istringstream other("PK\x03\x04 but not really an archive");
  other.seekg(7);
  EXPECT_FALSE(is_qorv_container(other));
  EXPECT_EQ(other.tellg(), 7);
}

TEST(ExtractContainer, UnpacksBesideTheSource) {
  TempDir dir;
  Sample s = sample(2);
  const fs::path src = write_container(dir / "cube.qorv", s.meta, s.manifest, s.chunks,
                                       {.sidecars = {{"metrics.json", core::to_bytes("{}")}}});
  const fs::path out = extract_container(src);
  EXPECT_EQ(out, dir / "cube");
  EXPECT_EQ(test::read_text(out / "meta.json"), s.meta.to_json(2));
  EXPECT_EQ(test::read_text(out / "metrics.json"), "{}");
  EXPECT_EQ(core::to_bytes(test::read_text(out / chunk_name(1))), s.chunks[1].second);
  // Without a suffix the default destination is the file itself.
  fs::copy_file(src, dir / "nosuffix");
  // The copy's name has no suffix to drop, so the default destination is the copy itself, and the
  // existing file is refused.
  EXPECT_THROW(extract_container(dir / "nosuffix"), core::FileExistsError);
  // An explicit destination may lie in folders that do not exist yet.
  EXPECT_EQ(extract_container(src, dir / "elsewhere" / "x"), dir / "elsewhere" / "x");
  EXPECT_THROW(extract_container(dir / "missing.qorv", dir / "m"), core::FileNotFoundError);
  // A named pipe under an entry's name would hold the write until a reader
  // came: refused before any entry is written.
  fs::create_directories(dir / "piped");
  // An assertion, because without the pipe the call below would simply unpack. metrics.json comes
  // after the documents and the chunks in the archive, so the two checks after the throw show that
  // the whole destination is examined before the first write.
  ASSERT_EQ(::mkfifo((dir / "piped" / "metrics.json").c_str(), 0644), 0);
  EXPECT_THROW(extract_container(src, dir / "piped"), core::OSError);
  EXPECT_FALSE(fs::exists(dir / "piped" / "meta.json"));
  EXPECT_FALSE(fs::exists(dir / "piped" / chunk_name(1)));
}

TEST(PackageFolder, PacksTheFolderForm) {
  TempDir dir;
  Sample s = sample(2);
  const fs::path src = write_container(dir / "cube.qorv", s.meta, s.manifest, s.chunks,
                                       {.sidecars = {{"metrics.json", core::to_bytes("{}")},
                                                     {"thumbnails/a.png", core::to_bytes("png")}}});
  const fs::path folder = extract_container(src);
  // From here the folder gains what packing must tell apart: a new file at the top, a chunk file
  // the manifest does not name, a link that leads outside and a link that stays inside.
  test::write_file(folder / "notes.txt", "notes");
  test::write_file(folder / "chunks" / "old.qorvc", "stray");
  test::write_file(dir / "secret.txt", "secret");
  fs::create_symlink(dir / "secret.txt", folder / "leak.txt");
  fs::create_symlink(folder / "notes.txt", folder / "alias.txt");

  // The default output is the folder's name with .qorv, which here replaces the container the
  // folder came from.
  const fs::path out = package_folder(folder);
  EXPECT_EQ(out, dir / "cube.qorv");
  std::vector<std::string> names = entry_names(out);
  // The iterators below step four entries in, so a shorter list has to stop the test here.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"meta.json", "manifest.json", chunk_name(0), chunk_name(1)}));
  std::vector<std::string> sidecars(names.begin() + 4, names.end());
  // Sorted because the order of the sidecars is not part of what is checked, unlike the first four
  // entries.
  std::sort(sidecars.begin(), sidecars.end());
  // alias.txt resolves inside the folder and is packed; leak.txt is left out. The stray chunk and
  // thumbnails/a.png are left out too, though the thumbnail was a sidecar of the source container.
  EXPECT_EQ(sidecars, (std::vector<std::string>{"alias.txt", "metrics.json", "notes.txt"}));
  Container c(out);
  EXPECT_EQ(c.read_chunk(chunk_name(1)), s.chunks[1].second);
  EXPECT_EQ(c.meta, s.meta);

  EXPECT_EQ(package_folder(folder, dir / "other.qorv", {.overwrite = false}), dir / "other.qorv");
}

TEST(PackageFolder, Refusals) {
  TempDir dir;
  const fs::path folder = dir / "f";
  fs::create_directories(folder);
  const std::string root = folder.string();
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { package_folder(folder); }), root + ": missing meta.json");
  // The content is not JSON, yet the next refusal is about the absent manifest: both documents
  // must exist before either is parsed.
  test::write_file(folder / "meta.json", "not json");
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { package_folder(folder); }), root + ": missing manifest.json");
  test::write_file(folder / "manifest.json", Manifest{}.to_json(2));
  // The output test comes before any document is read.
  test::write_file(dir / "f.qorv", "old");
  EXPECT_EQ(error_of<core::FileExistsError>([&] { package_folder(folder, std::nullopt, {.overwrite = false}); }),
            (dir / "f.qorv").string());
  EXPECT_THROW(package_folder(folder), core::ValueError);  // meta.json is not JSON

  test::write_file(folder / "meta.json", test::sample_meta().to_json(2));
  // The manifest is valid and names a chunk with a proper name, so the only thing wrong is that
  // its file is absent.
  test::write_file(folder / "manifest.json", test::manifest_for({chunk_name(0)}).to_json(2));
  EXPECT_EQ(error_of<core::FileNotFoundError>([&] { package_folder(folder); }),
            "manifest references chunks/t0000_y0000_x0000.qorvc but it is not on disk under " + root);
  // The file exists, so the refusal that follows is about the name leading out of the folder and
  // not about a missing file.
  test::write_file(dir / "outside.qorvc", "x");
  test::write_file(folder / "manifest.json", test::manifest_for({"../outside.qorvc"}).to_json(2));
  EXPECT_EQ(error_of<core::ValueError>([&] { package_folder(folder); }), "unsafe entry name: '../outside.qorvc'");
  fs::create_directories(folder / "chunks");
  // Here the name is acceptable and the file is found, but the link resolves outside the folder. A
  // check of the name alone would let it pass.
  fs::create_symlink(dir / "outside.qorvc", folder / "chunks" / "linked.qorvc");
  test::write_file(folder / "manifest.json", test::manifest_for({"chunks/linked.qorvc"}).to_json(2));
  EXPECT_EQ(error_of<core::ValueError>([&] { package_folder(folder); }),
            "manifest references chunks/linked.qorvc which resolves outside " + root);
  // The refused calls above that had overwriting on must leave the earlier output as it was.
  EXPECT_EQ(test::read_text(dir / "f.qorv"), "old");
}

}  // namespace
}  // namespace qorv::format
