// The one home of what a run opens to read. Every file a program, a
// library source or loader opens on a run's behalf is opened here (or, for
// GDAL, through gdal_opens.hpp; a shared library through libraries.hpp),
// and is checked as a named input is: a regular file once every link is
// followed, never a named pipe (whose open would wait for a writer), a
// device (/dev/zero never ends a read), a socket or a link that leads
// nowhere. scripts/check-file-opens.sh keeps every other file-opening call
// out of src/, apps/ and bench/.
#pragma once

#include <ext/stdio_filebuf.h>

#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace qorv::core {

// A descriptor open to read, closed with the object.
class InputFd {
 public:
  InputFd() = default;
  explicit InputFd(int fd) : fd_(fd) {}
  ~InputFd();
  InputFd(InputFd&& other) noexcept : fd_(other.release()) {}
  InputFd& operator=(InputFd&& other) noexcept;
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer closed by this object.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// How an open to read ended: the descriptor, or the system's error (errno),
// or `not_regular` when the name reaches something that is there but is no
// regular file (nor a folder, when folders are asked for).
struct InputOpen {
  InputFd fd;
  int err = 0;
  bool not_regular = false;
};

// The one open to read, without exceptions. An entry that check_openable
// refuses is not opened at all; anything else is opened without waiting
// (O_NONBLOCK, taken off again once open) and judged once more by the
// status of the open file, so what is read is what was checked even when
// the name was replaced meanwhile. `extra_flags` adds open flags (such as
// O_NOFOLLOW); a folder is an error (EISDIR) unless `folder_ok`, and a
// name holding a NUL (which the system would cut) EINVAL, never opened.
InputOpen try_open_input(const std::filesystem::path& p, int extra_flags = 0, bool folder_ok = false) noexcept;

// try_open_input with its failures raised, naming `p`: check_no_nul's
// refusal of a name holding a NUL, check_openable's
// refusal for what is no regular file, else the system's error through
// raise_os_error (FileNotFoundError "[Errno 2] No such file or directory:
// '<p>'", IsADirectoryError for a folder).
InputFd open_input(const std::filesystem::path& p, int extra_flags = 0, bool folder_ok = false);

// The raised form of a failed try_open_input of `p`.
[[noreturn]] void raise_input_failure(const InputOpen& failed, const std::filesystem::path& p);

// A stream over a file opened by open_input: what a std::ifstream was, for
// readers that parse a stream (settings, headers, rows of an array file).
class InputStream : public std::istream {
 public:
  explicit InputStream(const std::filesystem::path& p);
  // Over a file try_open_input opened.
  explicit InputStream(InputFd fd);

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

// The text of a small file the system keeps (a /proc entry) or that a run
// left itself (a fingerprint): nullopt when it cannot be opened by the rule
// above or holds more than `max_bytes`.
std::optional<std::string> read_small_text(const std::filesystem::path& p, std::size_t max_bytes) noexcept;

}  // namespace qorv::core
