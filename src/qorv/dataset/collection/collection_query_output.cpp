// The ".npy" output of collection queries: a float32, C-ordered array file
// created with its full size reserved on disk and mapped into memory, so
// results larger than memory are written in place. A query fills it under a
// temporary name and renames it into place when every block has landed. The
// returned array owns the mapping; the file stays on disk when the array goes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/collection_query.hpp"

namespace qorv::dataset {

namespace {

// The final component's text from its last dot; none for a name that only
// starts with a dot or ends with one.
std::string suffix_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

[[noreturn]] void raise_os(int err, const std::filesystem::path& path) {
  const std::string message = fmt::format("[Errno {}] {}: {}", err, std::strerror(err), core::repr_str(path.string()));
  if (err == ENOENT) throw core::FileNotFoundError(message);
  if (err == EISDIR) throw core::IsADirectoryError(message);
  throw core::OSError(message);
}

// Closes the descriptor on every way out of the creation.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

core::NdArray<float> QORVCollection::_create_output(const std::filesystem::path& path, const core::Shape& shape,
                                                    const std::optional<std::filesystem::path>& at) {
  std::string suffix = suffix_of(path);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (suffix != ".npy") throw core::ValueError("the first collection release supports out= only for .npy files");
  std::error_code kind_ec;
  if (std::filesystem::is_directory(path, kind_ec)) raise_os(EISDIR, path);
  const std::int64_t n = core::shape_size(shape);
  const core::Bytes header = core::npy_header(core::npy_descr<float>(), shape);
  if (n > (std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(header.size())) / 4) {
    throw core::ValueError("out= array is too large");
  }
  const auto total = static_cast<std::size_t>(header.size()) + static_cast<std::size_t>(n) * 4;

  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) raise_os(ec.value(), path.parent_path());
  }
  const std::filesystem::path& file_path = at ? *at : path;
  Fd file{::open(file_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) raise_os(errno, path);
  // From here on the file is ours: any failure removes it again.
  struct Remove {
    const std::filesystem::path& p;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(p.c_str());
    }
  } remove{file_path};
  for (std::size_t done = 0; done < header.size();) {
    const ssize_t w = ::write(file.fd, header.data() + done, header.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      raise_os(errno, path);
    }
    done += static_cast<std::size_t>(w);
  }
  // Reserved, not just sized: a mapped page with no disk block behind it
  // would end the process with SIGBUS when the disk fills.
  if (const int err = ::posix_fallocate(file.fd, 0, static_cast<off_t>(total)); err != 0) raise_os(err, path);
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (base == MAP_FAILED) raise_os(errno, path);
  remove.armed = false;
  // The header is padded to 64 bytes, so the data is aligned for floats.
  auto* values = reinterpret_cast<float*>(static_cast<std::uint8_t*>(base) + header.size());
  std::shared_ptr<float[]> storage(values, [base, total](float*) { ::munmap(base, total); });
  return core::NdArray<float>(shape, std::move(storage));
}

detail::PendingOutput::PendingOutput(std::filesystem::path target) : target_(std::move(target)) {
  temp_ = target_;
  temp_ += ".part";
}

detail::PendingOutput::~PendingOutput() {
  if (!target_.empty() && !committed_) ::unlink(temp_.c_str());
}

void detail::PendingOutput::commit() {
  if (target_.empty() || committed_) return;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) raise_os(errno, target_);
  committed_ = true;
}

}  // namespace qorv::dataset
