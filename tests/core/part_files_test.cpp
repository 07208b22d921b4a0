// Files written whole or not at all: what a killed run left is replaced, a
// failure leaves no temporary file and says what went wrong on which file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/by_products.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "support/test_helpers.hpp"

namespace qorv::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, ReplacesLeftoversAndRemovesItsFileOnFailure) {
  TempDir dir;
  const fs::path target = dir / "plan.yaml";
  // A killed run's temporary file goes; a link of that form is neither
  // removed nor written through.
  std::ofstream(dir / "plan.yaml.0123456789abcdef.part") << "left by a killed run";
  std::ofstream(dir / "victim.txt") << "untouched";
  fs::create_symlink(dir / "victim.txt", dir / "plan.yaml.00000000000000ff.part");
  write_file_atomically(target, as_bytes("a: 1\n"));
  EXPECT_EQ(test::read_text(target), "a: 1\n");
  EXPECT_EQ(test::read_text(dir / "victim.txt"), "untouched");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"plan.yaml", "plan.yaml.00000000000000ff.part", "victim.txt"}));
  fs::remove(dir / "plan.yaml.00000000000000ff.part");

  // A target that cannot be replaced: the error names it, nothing is left.
  fs::create_directories(dir / "folder" / "inside");
  EXPECT_EQ(test::error_of<OSError>([&] { write_file_atomically(dir / "folder", as_bytes("x")); }),
            "[Errno 21] Is a directory: '" + dir.str("folder") + "'");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "plan.yaml", "victim.txt"}));
}

// While one writer holds a target, a second is refused at once with one
// line and changes nothing; once the first is done, writing works again and
// no lock file stays. A folder written as a whole has its lock inside.
TEST(WriteFileAtomically, ASecondWriterOfOneTargetIsRefused) {
  TempDir dir;
  const fs::path target = dir / "cube.nc";
  write_file_atomically(target, as_bytes("first"));
  {
    const WriterLock running = lock_output(target);
    EXPECT_EQ(running.file(), dir / "cube.nc.lock");
    EXPECT_EQ(test::error_of<OSError>([&] { write_file_atomically(target, as_bytes("second")); }),
              target.string() + ": another run is writing it (it holds the lock " + dir.str("cube.nc.lock") +
                  "); wait for it to end or choose another output");
    EXPECT_EQ(test::read_text(target), "first");
  }
  write_file_atomically(target, as_bytes("third"));
  EXPECT_EQ(test::read_text(target), "third");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cube.nc"});

  const WriterLock folder = lock_output(dir / "frames", true);
  EXPECT_EQ(folder.file(), dir / "frames" / ".writer.lock");
  EXPECT_THROW(lock_output(dir / "frames", true), OSError);
}

// The system's errno of creating a file at `path` (0 when it could), so a
// case reads the same whoever runs it.
int create_errno(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
  }
  return errno;
}

std::string os_reason(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

std::string os_text(int err, const fs::path& path) { return os_reason(err) + ": '" + path.string() + "'"; }

// A lock or temporary file the system will not create is reported with the
// system's reason, naming the output; only a lock another writer holds is
// the busy line. Nothing is left behind.
TEST(WriteFileAtomically, ACreationTheSystemRefusesIsNotALockRace) {
  TempDir dir;
  const fs::path proc = fs::path("/proc") / ("qorv-test-" + std::to_string(::getpid()) + ".nc");
  const int proc_errno = create_errno(fs::path(proc.string() + ".lock"));
  ASSERT_NE(proc_errno, 0) << "/proc takes new files here";
  fs::create_directories(dir / "lock-is-a-folder.nc.lock");
  fs::create_symlink(dir / "nowhere", dir / "lock-is-a-link.nc.lock");
  std::ofstream(dir / "a-file") << "kept";
  fs::create_symlink(dir / "a-file", dir / "lock-links-a-file.nc.lock");
  // Through a link named relative to its folder, the busy lock is spelled
  // beside the file the link leads to, in the link's own words.
  fs::create_symlink("held.nc", dir / "to-held.nc");
  std::ofstream(dir / "held.nc") << "kept";
  const WriterLock held = lock_output(dir / "held.nc");
  const WriterLock folder = lock_output(dir / "frames", true);
  struct Case {
    std::string what;
    fs::path target;
    bool under_folder_lock;  // the file of a folder written as a whole: no lock of its own
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lock in a folder that takes no file", proc, false,
       proc.string() + ": cannot lock: " + os_reason(proc_errno)},
      {"lock name taken by a folder", dir / "lock-is-a-folder.nc", false,
       dir.str("lock-is-a-folder.nc") + ": cannot lock: " + os_reason(EISDIR)},
      // A lock name that is a link is said to be one, whatever it leads to
      // (the open that will not follow it answers ELOOP for either).
      {"lock name taken by a link that leads nowhere", dir / "lock-is-a-link.nc", false,
       dir.str("lock-is-a-link.nc") + ": cannot lock: the lock file " + dir.str("lock-is-a-link.nc.lock") +
           " is a link, and a lock must be a file of its own; remove the link"},
      {"lock name taken by one link to a regular file", dir / "lock-links-a-file.nc", false,
       dir.str("lock-links-a-file.nc") + ": cannot lock: the lock file " + dir.str("lock-links-a-file.nc.lock") +
           " is a link, and a lock must be a file of its own; remove the link"},
      {"temporary file in a folder that takes no file", proc, true, os_text(proc_errno, proc)},
      {"temporary file in a missing folder", dir / "frames" / "gone" / "f.tif", true,
       os_text(ENOENT, dir / "frames" / "gone" / "f.tif")},
      {"a lock another writer holds", dir / "held.nc", false,
       dir.str("held.nc") + ": another run is writing it (it holds the lock " + dir.str("held.nc.lock") +
           "); wait for it to end or choose another output"},
      {"a lock another writer holds, through a link", dir / "to-held.nc", false,
       dir.str("to-held.nc") + ": another run is writing it (it holds the lock " + dir.str("held.nc.lock") +
           "); wait for it to end or choose another output"},
  };
  const std::vector<std::string> before = names_in(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::error_of<OSError>([&] {
                if (c.under_folder_lock) {
                  write_file_atomically(c.target, as_bytes("x"), folder);
                } else {
                  write_file_atomically(c.target, as_bytes("x"));
                }
              }),
              c.message);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_FALSE(fs::exists(proc));
  }
  EXPECT_EQ(test::read_text(dir / "held.nc"), "kept");
}

// A write through a link keeps the link and replaces the file it names,
// along a chain of links and for one that leads nowhere yet; the lock is
// that file's, so a writer by either name is refused while the other runs,
// by the name it was given.
TEST(WriteFileAtomically, WritesThroughALinkKeepTheLinkAndShareItsTargetsLock) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"relative", {{"link.yaml", "store/plan.yaml"}}, true},
      {"chain", {{"mid.yaml", "store/plan.yaml"}, {"link.yaml", "mid.yaml"}}, true},
      {"dangling", {{"link.yaml", "store/plan.yaml"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "store");
    const fs::path target = fs::canonical(dir.path()) / "store" / "plan.yaml";
    if (c.target_exists) std::ofstream(target) << "old";
    for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
    const fs::path link = dir / "link.yaml";
    EXPECT_EQ(output_target(link), target);
    for (const fs::path& held_name : {target, link}) {
      const WriterLock held = lock_output(held_name);
      EXPECT_EQ(held.file(), fs::path(target.string() + ".lock"));
      for (const fs::path& written : {target, link}) {
        EXPECT_EQ(test::error_of<OSError>([&] { write_file_atomically(written, as_bytes("new")); })
                      .find(written.string() + ": another run is writing it "),
                  0u);
      }
    }
    write_file_atomically(link, as_bytes("new"));
    for (const auto& [name, _] : c.links) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_EQ(names_in(dir / "store"), std::vector<std::string>{"plan.yaml"});
  }
}

// A write the system refuses midway (here the file size limit, as a full
// disk would) reports the system's reason, not a generic one.
TEST(WriteFileAtomically, AFailedWriteGivesTheSystemsReason) {
  TempDir dir;
  const fs::path target = dir / "big.npy";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string message = "<no error>";
    try {
      write_file_atomically(target, ByteView(Bytes(100'000, 7)));
    } catch (const OSError& e) {
      message = e.what();
    }
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(message, "[Errno 27] File too large: '" + target.string() + "'");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A write renames a plain file over its target: a named pipe, a device (as
// root, a copy of /dev/null made here) or a link to one would be replaced
// by it, so each is refused, by the output check and by the write itself,
// and left as it was; a link to a regular file is written through.
TEST(WriteFileAtomically, ATargetThatIsNoRegularFileIsRefusedAndKept) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "pipe_link");
  std::vector<std::string> special{"pipe", "pipe_link"};
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) special.push_back("null");
  for (const std::string& name : special) {
    const fs::path target = dir / name;
    const std::string line = target.string() + " is not a regular file; name a file to write";
    EXPECT_EQ(test::error_of<OSError>([&] { check_output_path(target); }), line) << name;
    const std::string written = test::error_of<OSError>([&] { write_file_atomically(target, as_bytes("data")); });
    EXPECT_NE(written.find(" is not a regular file; name a file to write"), std::string::npos) << written;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(target))) << name;
  }
  std::ofstream(dir / "plain") << "old";
  fs::create_symlink(dir / "plain", dir / "plain_link");
  write_file_atomically(dir / "plain_link", as_bytes("new"));
  EXPECT_EQ(test::read_text(dir / "plain"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "plain_link"));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().string().find(".lock"), std::string::npos) << e.path();
  }
}

TEST(RemoveStaleParts, OnlyUnlockedFilesOfThatTargetGo) {
  TempDir dir;
  const fs::path target = dir / "c.qorv";
  const std::vector<std::string> kept = {"c.qorv.00000000000000aa.part",  // locked by a running writer
                                         "c.qorv", "c.qorv.part", "c.qorv.00000000000000AA.part",
                                         "c.qorv.00000000000000a.part", "d.qorv.00000000000000aa.part"};
  for (const auto& n : kept) std::ofstream(dir / n) << "x";
  std::ofstream(dir / "c.qorv.0123456789abcdef.part") << "left by a killed run";
  fs::create_directory(dir / "c.qorv.fedcba9876543210.part");  // not a file: kept
  PartLock running;
  ASSERT_TRUE(running.lock(dir / kept[0]));
  EXPECT_EQ(remove_stale_parts(target), 1u);
  std::vector<std::string> want = kept;
  want.push_back("c.qorv.fedcba9876543210.part");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path()), want);

  // A unique name is of that form, and a file gone before it was locked is
  // reported so its writer starts over.
  const fs::path name = unique_part_name(target);
  EXPECT_EQ(name.parent_path(), dir.path());
  std::ofstream(name) << "x";
  running.release();
  EXPECT_EQ(remove_stale_parts(target), 2u);
  EXPECT_FALSE(running.lock(name));

  // A lock file its writer left (killed after the rename) goes once nobody
  // holds it; a held one stays.
  const fs::path lock_file = output_lock_file(target);
  {
    WriterLock held = lock_output(target);
    remove_stale_parts(target);
    EXPECT_TRUE(fs::exists(lock_file));
  }
  std::ofstream(lock_file) << "";
  remove_stale_parts(target);
  EXPECT_FALSE(fs::exists(lock_file));
  // One that holds data is no lock: it stays, and no writer takes it.
  std::ofstream(lock_file) << "notes";
  remove_stale_parts(target);
  EXPECT_EQ(test::read_text(lock_file), "notes");
  EXPECT_THROW(lock_output(target), OSError);
  EXPECT_EQ(test::read_text(lock_file), "notes");
}

// Only the names writers give their by-products are refused as outputs;
// their near twins are names like any other.
TEST(ByProducts, OnlyALockTemporaryOrStagingNameIsRefused) {
  TempDir dir;
  for (const std::string name : {"c.qorv.lock", ".writer.lock", "c.qorv.0123456789abcdef.part", "o.qorv.parts",
                                 "o.qorv.parts/run.json"}) {
    EXPECT_THROW(check_output_path(dir / name), ValueError) << name;
  }
  for (const std::string name : {".lock", "c.lockfile", "lock", "c.qorv.part", "c.qorv.0123456789ABCDEF.part",
                                 "c.qorv.0123456789abcde.part", ".parts", "x.parts.yaml", "a.parts/b/c.yaml",
                                 "vsimem/a"}) {
    EXPECT_NO_THROW(check_output_path(dir / name)) << name;
  }
  EXPECT_EQ(lock_file_owner("o.nc.lock"), "o.nc");
  EXPECT_EQ(part_file_owner("o.nc.0123456789abcdef.part"), "o.nc");
}

}  // namespace
}  // namespace qorv::core
