#include "qorv/core/opens/input_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qorv/core/errors.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

InputFd::~InputFd() {
  if (fd_ >= 0) ::close(fd_);
}

InputFd& InputFd::operator=(InputFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

InputOpen try_open_input(const fs::path& p, int extra_flags, bool folder_ok) noexcept {
  InputOpen out;
  if (holds_nul(p.native())) {  // the system would open the part before it
    out.err = EINVAL;
    return out;
  }
  // Judged by its status first: some devices act on an open alone. A
  // status that cannot be read is left to the open to report.
  struct stat before {};
  if (::stat(p.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
    out.not_regular = true;
    return out;
  }
  InputFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
  if (!fd) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.err = errno;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!folder_ok) {
      out.err = EISDIR;
      return out;
    }
  } else if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
    return out;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return out;
}

void raise_input_failure(const InputOpen& failed, const fs::path& p) {
  // A link that leads nowhere or round in a loop is said as a named input's
  // refusal; a name too long to look up has no status to judge.
  if (failed.err != ENAMETOOLONG) check_openable(p);
  if (failed.not_regular) throw OSError(p.string() + " is not a regular file");
  raise_os_error(failed.err, p);
}

InputFd open_input(const fs::path& p, int extra_flags, bool folder_ok) {
  check_no_nul(p);
  InputOpen opened = try_open_input(p, extra_flags, folder_ok);
  if (!opened.fd) raise_input_failure(opened, p);
  return std::move(opened.fd);
}

InputStream::InputStream(const fs::path& p) : InputStream(open_input(p)) {}

InputStream::InputStream(InputFd fd) : std::istream(nullptr), buf_(fd.release(), std::ios::in | std::ios::binary) {
  rdbuf(&buf_);
}

std::optional<std::string> read_small_text(const fs::path& p, std::size_t max_bytes) noexcept {
  try {
    InputOpen opened = try_open_input(p);
    if (!opened.fd) return std::nullopt;
    std::string text;
    char block[4096];
    // A /proc entry reports no size: read until it ends or passes the bound.
    while (text.size() <= max_bytes) {
      const ssize_t got = ::read(opened.fd.get(), block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) return text;
      text.append(block, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Bytes read_file(const fs::path& p) {
  const InputFd fd = open_input(p);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_os_error(errno, p);
  const auto size = static_cast<std::size_t>(st.st_size);
  Bytes out(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd.get(), out.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_os_error(errno, p);
    if (got == 0) throw OSError("short read of '" + p.string() + "'");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace qorv::core
