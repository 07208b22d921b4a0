// A container file held open from its load to its unload. Every later open
// of it (the reader's, each dataset handle's) goes through the descriptor,
// so a loaded container is the one file that was there when it was loaded:
// renaming, replacing or relinking its name afterwards changes nothing the
// server reads, and where the open really led can be checked.
#pragma once

#include <filesystem>
#include <string>

namespace qorv::server::services {

// Whether the system's refusal `err` of a requested path says that the path
// names nothing: nothing is there (ENOENT), it runs through a file
// (ENOTDIR), a name is longer than the system takes (ENAMETOOLONG) or its
// links go round (ELOOP). Such a load is the client's mistake, answered as
// a missing file.
bool names_nothing(int err);

class PinnedFile {
 public:
  // Opens `path` for reading without waiting (a FIFO cannot hold a worker).
  // FileNotFoundError when the path names nothing (names_nothing),
  // ValueError for what is not a regular file, OSError for other failures.
  explicit PinnedFile(const std::filesystem::path& path);
  ~PinnedFile();
  PinnedFile(const PinnedFile&) = delete;
  PinnedFile& operator=(const PinnedFile&) = delete;

  // A path that opens this very file for as long as it is held.
  const std::string& path() const { return path_; }
  // Where the open led: the file's real location as the system tells it.
  std::filesystem::path location() const;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qorv::server::services
