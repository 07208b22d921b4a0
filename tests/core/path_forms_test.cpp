// One spelling of a path for every comparison, lock and removal, and one
// form of a message about a path.
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;
using namespace qorv::core;

// Every spelling of one folder is one path: trailing separators, "." and
// ".." go, a relative path counts from the working directory, and a link
// stays the link (normal_path) unless links are followed (resolve_path).
TEST(NormalPath, EverySpellingOfAFolderIsOnePath) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_symlink(dir / "out", dir / "link");
  const fs::path out = dir / "out";
  const std::string d = dir.path().string();
  for (const std::string& spelling : {d + "/out", d + "/out/", d + "/out//", d + "/./out/.", d + "/out/../out/",
                                      d + "//out"}) {
    EXPECT_EQ(normal_path(spelling), out) << spelling;
    EXPECT_EQ(resolve_path(spelling), fs::canonical(out)) << spelling;
    EXPECT_EQ(normal_path(spelling).filename(), "out") << spelling;
  }
  for (const std::string& missing : {d + "/new", d + "/new/", d + "/./new//"}) {
    EXPECT_EQ(normal_path(missing), dir / "new") << missing;
    EXPECT_EQ(resolve_path(missing), fs::canonical(dir.path()) / "new") << missing;
  }
  EXPECT_EQ(normal_path(d + "/link/"), dir / "link");
  EXPECT_EQ(resolve_path(d + "/link/"), fs::canonical(out));
  EXPECT_EQ(normal_path("/"), fs::path("/"));
  EXPECT_EQ(normal_path("rel/dir/"), fs::current_path() / "rel" / "dir");
}

// A message about a file is led by that file, named once.
TEST(AboutPath, LeadsTheMessageWithTheFileOnce) {
  qorv::test::TempDir dir;
  const std::string out = dir.str("x.yaml");
  struct Case {
    std::string path, message, line;
  };
  for (const Case& c : std::vector<Case>{
           {out, out + ": cannot lock: [Errno 13] Permission denied",
            out + ": cannot lock: [Errno 13] Permission denied"},
           {out, out + " is a folder; name a file to write", out + " is a folder; name a file to write"},
           {out, "[Errno 28] No space left on device: '" + out + "'", out + ": [Errno 28] No space left on device"},
           // Named by another spelling: led as the caller spells it.
           {dir.str("./x.yaml"), "[Errno 28] No space left on device: '" + out + "'",
            dir.str("./x.yaml") + ": [Errno 28] No space left on device"},
           // The system names another file (one inside a folder written): that file leads.
           {dir.str("tifs"), "[Errno 28] No space left on device: '" + dir.str("tifs/a.tif") + "'",
            dir.str("tifs/a.tif") + ": [Errno 28] No space left on device"},
           {"", "[Errno 2] No such file or directory: 'c.qorv'", "c.qorv: [Errno 2] No such file or directory"},
           {out, "the weights section holds 6 bytes", out + ": the weights section holds 6 bytes"},
           // A longer name that starts with the path is no lead by it.
           {out, out + ".lock is not a regular file", out + ": " + out + ".lock is not a regular file"},
           {"", "a message about nothing", "a message about nothing"}}) {
    EXPECT_EQ(about_path(c.path, c.message), c.line) << c.message;
  }
}

// A line names a path as the user spelled it: the absolute forms of a name
// given (and of a lock, part file or file in it) take the given letters;
// another file that only starts with the same letters keeps its own.
TEST(AsSpelled, ALineNamesAPathAsTheUserSpelledIt) {
  qorv::test::TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::create_directories(dir / "real");
  fs::create_directory_symlink("real", dir / "link");
  fs::create_symlink("real/t.nc", dir / "file_link.nc");
  const std::string d = fs::current_path().string();
  struct Case {
    std::vector<std::string> given;
    std::string message, line;
  };
  const Case cases[] = {
      {{"fifo.qorv"}, d + "/fifo.qorv is not a regular file", "fifo.qorv is not a regular file"},
      {{"./fifo.qorv"}, d + "/fifo.qorv is not a regular file", "./fifo.qorv is not a regular file"},
      {{"o.nc"}, d + "/o.nc: another run is writing it (it holds the lock " + d + "/o.nc.lock)",
       "o.nc: another run is writing it (it holds the lock o.nc.lock)"},
      {{"out/"}, d + "/out: cannot write " + d + "/out/a.tif", "out: cannot write out/a.tif"},
      {{"out"}, "cannot write '" + d + "/out2/a.tif'", "cannot write '" + d + "/out2/a.tif'"},
      {{"out"}, "band index 9 out of range", "band index 9 out of range"},
      {{"link/o.nc"}, d + "/link/o.nc: [Errno 28] No space left on device", "link/o.nc: [Errno 28] No space left on device"},
      // What a link leads to is named by its own letters: the writer's line
      // names the file it writes.
      {{"link/o.nc"}, d + "/real/o.nc: [Errno 28] No space left on device",
       d + "/real/o.nc: [Errno 28] No space left on device"},
      {{"file_link.nc"}, d + "/real/t.nc: full; lock " + d + "/real/t.nc.lock",
       d + "/real/t.nc: full; lock " + d + "/real/t.nc.lock"},
      // One place spelt two ways: the message keeps its own.
      {{"./g.qorv", "g.qorv"}, d + "/g.qorv is the container (" + d + "/g.qorv)",
       d + "/g.qorv is the container (" + d + "/g.qorv)"},
      {{"g.qorv", "g.qorv"}, d + "/g.qorv: x", "g.qorv: x"},
      {{d + "/o.nc"}, d + "/o.nc: full", d + "/o.nc: full"},
      {{d + "/./o.nc"}, d + "/o.nc: full", d + "/o.nc: full"},
      {{"a.qorv", "sub/b.nc"}, d + "/a.qorv: cannot write " + d + "/sub/b.nc.1234.part",
       "a.qorv: cannot write sub/b.nc.1234.part"},
      {{""}, d + "/x: y", d + "/x: y"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_spelled(c.message, c.given), c.line) << c.message;
  fs::current_path(cwd);
}

// A std::filesystem error reads as the system's other errors do, so the
// line about it is led by its file.
TEST(ErrorText, AFilesystemErrorReadsAsTheSystemsForm) {
  const fs::filesystem_error loop("status", fs::path("loop.nc"), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(error_text(loop), "[Errno 40] Too many levels of symbolic links: 'loop.nc'");
  EXPECT_EQ(about_path({}, error_text(loop)), "loop.nc: [Errno 40] Too many levels of symbolic links");
  const fs::filesystem_error bare("temp_directory_path", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(error_text(bare), "[Errno 2] No such file or directory");
  EXPECT_EQ(error_text(ValueError("plain")), "plain");
  EXPECT_EQ(about_path("in/", error_text(std::bad_alloc())), "in/: not enough memory (std::bad_alloc)");
}

// What the folder checks and the folder creation say is led by the output.
TEST(AboutPath, OutputChecksAndFolderCreationLeadWithTheOutput) {
  qorv::test::TempDir dir;
  std::ofstream(dir / "afile") << "a file";
  const std::string under = dir.str("afile") + "/x";
  for (const bool folder : {false, true}) {
    EXPECT_EQ(qorv::test::error_of<OSError>([&] { check_output_path(under, folder); }),
              under + ": " + dir.str("afile") + " is a file, not a folder");
  }
  // Given relative, the folder is named as given, however far up the
  // check climbs to the first folder that is there; a link that leads
  // elsewhere has its own folder named.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::create_symlink(dir.path() / "afile" / "x.nc", "link.nc");
  const std::vector<std::pair<std::string, std::string>> relative{
      {"afile/x.nc", "afile/x.nc: afile is a file, not a folder"},
      {"afile/new/deeper/x.nc", "afile/new/deeper/x.nc: afile is a file, not a folder"},
      {"./afile/../afile/x", "./afile/../afile/x: ./afile/../afile is a file, not a folder"},
      {"link.nc", "link.nc: " + dir.str("afile") + " is a file, not a folder"},
  };
  for (const auto& [given, line] : relative) {
    EXPECT_EQ(qorv::test::error_of<OSError>([&] { check_output_path(given); }), line) << given;
  }
  fs::current_path(cwd);
  EXPECT_EQ(qorv::test::error_of<OSError>([&] { check_output_path(dir.str("afile"), true); }),
            dir.str("afile") + " is a file; name a folder to write into");
  EXPECT_EQ(qorv::test::error_of<OSError>([&] { check_output_path(dir.path()); }),
            dir.path().string() + " is a folder; name a file to write");
  const std::string error = qorv::test::error_of<OSError>([&] { CreatedFolders made(under + "/"); });
  EXPECT_EQ(error.rfind(under + "/: [Errno ", 0), 0u) << error;
  // Made for a file: the error is about that file, and says which folder.
  const std::string for_file =
      qorv::test::error_of<OSError>([&] { CreatedFolders made(under + "/sub", under + "/sub/x.nc"); });
  EXPECT_EQ(for_file.rfind(under + "/sub/x.nc: cannot create its folder " + under + "/sub: [Errno ", 0), 0u)
      << for_file;
  EXPECT_EQ(for_file.find("'"), std::string::npos) << for_file;
  EXPECT_EQ(qorv::test::read_text(dir / "afile"), "a file");
}

// However the folder is spelled, what a failed writer made goes; a folder
// reached through a link goes and the link stays.
TEST(CreatedFolders, EverySpellingOfTheFolderIsUndone) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "store");
  fs::create_symlink(dir / "store", dir / "link");
  fs::create_symlink(dir / "behind" / "made", dir / "dangling");
  const std::string d = dir.path().string();
  for (const std::string& folder : {d + "/new/deep", d + "/new/deep/", d + "/new/deep//", d + "/./new/deep/.",
                                    d + "/link/new/", d + "/dangling/"}) {
    {
      CreatedFolders made(folder);
      const fs::path file = fs::path(folder) / "frame.tif";
      std::ofstream(file) << "partial";
      made.wrote(file);
      ASSERT_TRUE(fs::exists(file)) << folder;
    }
    EXPECT_FALSE(fs::exists(dir / "new")) << folder;
    EXPECT_FALSE(fs::exists(dir / "behind")) << folder;
    EXPECT_TRUE(fs::is_empty(dir / "store")) << folder;
    EXPECT_TRUE(fs::is_symlink(dir / "link")) << folder;
    EXPECT_TRUE(fs::is_symlink(dir / "dangling")) << folder;
  }
  {
    CreatedFolders made(d + "/kept/");
    made.keep();
  }
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
}

// A file output spelled as a folder is refused by the one rule at every
// entry a writer passes (the output check, the lock, the temporary file),
// with the same line, before anything is made; the same name without the
// separator is a file like any other.
TEST(CheckFileName, AFileSpelledAsAFolderIsRefusedAtEveryWriterEntry) {
  qorv::test::TempDir dir;
  const std::string d = dir.path().string();
  // A bare "." or ".." holds no separator, and the line says so.
  const std::vector<std::pair<std::string, std::string>> cases{
      {d + "/my.yaml/", "it ends in '/'"},    {d + "/new/sub/q.png/", "it ends in '/'"},
      {d + "/plan.yaml//", "it ends in '/'"}, {d + "/new.qorv/.", "it ends in '/.'"},
      {d + "/newcfg/..", "it ends in '/..'"}, {".", "it is '.'"},
      {"..", "it is '..'"},
  };
  for (const auto& [name, how] : cases) {
    const std::string expected = name + " is spelled as a folder (" + how + "); name a file to write";
    EXPECT_EQ(qorv::test::error_of<IsADirectoryError>([&] { check_output_path(name); }), expected);
    EXPECT_EQ(qorv::test::error_of<IsADirectoryError>([&] { check_file_name(name); }), expected);
    EXPECT_EQ(qorv::test::error_of<IsADirectoryError>([&] { (void)lock_output(name); }), expected);
    EXPECT_EQ(qorv::test::error_of<IsADirectoryError>([&] { PartFile part(name); }), expected);
    EXPECT_EQ(qorv::test::error_of<IsADirectoryError>([&] { write_file_atomically(name, as_bytes("x")); }),
              expected);
    EXPECT_TRUE(fs::is_empty(dir.path())) << name;
  }
  // A folder to write into may end in a separator.
  EXPECT_NO_THROW(check_output_path(d + "/frames/", /*folder_target=*/true));
  EXPECT_NO_THROW(check_file_name(d + "/my.yaml"));
}

// An output is a local file: a name of one of GDAL's virtual file systems,
// in each of its forms, is refused; a local name that merely starts like
// one is GDAL's local file too, and kept.
TEST(CheckLocalOutput, OnlyGdalsOwnVirtualNamesAreRefused) {
  for (const std::string name : {"/vsimem/a", "/vsimem", "/vsizip/x.zip/d", "/vsicurl/http://127.0.0.1:9/d",
                                 "/vsicurl?url=http%3A%2F%2F127.0.0.1%3A9%2Fd", "/vsis3/b/d", "/vsizip{/x.zip}/d",
                                 "/vsigzip//tmp/a.gz"}) {
    EXPECT_EQ(qorv::test::error_of<ValueError>([&] { check_local_output(name); }),
              name + " is a GDAL virtual file system path; outputs are local files: name a local path");
  }
  for (const std::string name : {"/vsidata/out.nc", "/vsimemory/a", "vsimem/a", "/tmp/vsimem/a"}) {
    EXPECT_NO_THROW(check_local_output(name)) << name;
  }
}

// Two names are one place when a write to one reaches the other: one file
// by device and inode once it exists, the place a create reaches while it
// does not (two outputs of one run).
TEST(SamePlace, OneFileByAnyNameOrLinkExistingOrNot) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "c.qorv") << "c";
  std::ofstream(dir / "other") << "o";
  fs::create_symlink(dir / "c.qorv", dir / "l.nc");
  fs::create_symlink(dir / "new.yaml", dir / "dangling.yaml");
  fs::create_hard_link(dir / "c.qorv", dir / "hard.qorv");
  const fs::path c = dir / "c.qorv";
  struct Case {
    fs::path a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {c, c, true},
      {dir / "l.nc", c, true},
      {dir / "sub" / ".." / "c.qorv", c, true},
      {dir / "hard.qorv", c, true},
      {fs::relative(c), c, true},
      {dir / "other", c, false},
      {dir / "new.yaml", dir / "dangling.yaml", true},
      {dir / "new.yaml", dir / "sub" / ".." / "new.yaml", true},
      {dir / "new.yaml", dir / "new2.yaml", false},
      {dir / "new.yaml", c, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(same_place(k.a, k.b), k.same) << k.a << " " << k.b;
    const std::string message = qorv::test::error_of<ValueError>([&] { check_output_not_input(k.a, k.b); });
    EXPECT_EQ(message == "<no error>", !k.same) << message;
  }
  EXPECT_EQ(qorv::test::error_of<ValueError>(
                [&] { check_output_not_input(dir / "l.nc", c, "the export", "the container"); }),
            (dir / "l.nc").string() + " is the container (" + c.string() +
                "): the export would replace it; name another output");
}

// The folders a lock makes for its file go with it when they are empty by
// then (the writer failed before its file landed), and stay when the file
// is there.
TEST(WriterLock, TheFoldersItMadeGoUnlessTheFileLanded) {
  qorv::test::TempDir dir;
  { const WriterLock lock = lock_output(dir / "new" / "sub" / "x.yaml"); }
  EXPECT_FALSE(fs::exists(dir / "new"));
  {
    const WriterLock lock = lock_output(dir / "kept" / "sub" / "x.yaml");
    write_file_atomically(dir / "kept" / "sub" / "x.yaml", as_bytes("x"), lock);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "kept" / "sub" / "x.yaml"));
  EXPECT_FALSE(fs::exists(dir / "kept" / "sub" / "x.yaml.lock"));
  // A folder that was there before stays, empty or not.
  fs::create_directories(dir / "there");
  { const WriterLock lock = lock_output(dir / "there" / "x.yaml"); }
  EXPECT_TRUE(fs::is_directory(dir / "there"));
}
