/*
 * Holds one open descriptor and hands out its /proc/self/fd path, so whoever opens that path
 * reaches the file already open, whatever its old name leads to now. The constructor sets both or
 * throws, and location() follows the same link back to a name.
 */
#include "qorv/server/services/pinned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"

namespace qorv::server::services {

bool names_nothing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP; }

PinnedFile::PinnedFile(const std::filesystem::path& path) {
  core::InputOpen opened = core::try_open_input(path);
  if (opened.not_regular || opened.err == EISDIR) throw core::ValueError("'" + path.string() + "' is not a regular file");
  if (!opened.fd) {
    const int err = opened.err;
    const std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
    if (names_nothing(err)) throw core::FileNotFoundError(message);
    throw core::OSError(message);
  }
  fd_ = opened.fd.release();
  // Good only while fd_ is open: after a close the system may give the same number to another
  // file.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

PinnedFile::~PinnedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path PinnedFile::location() const {
  std::error_code ec;
  auto where = std::filesystem::read_symlink(path_, ec);
  if (ec) throw core::OSError("cannot tell where '" + path_ + "' leads: " + ec.message());
  return where;
}

}  // namespace qorv::server::services
