// The ".npy" output of collection queries: a float32, C-ordered array file
// created with its full size reserved on disk and mapped into memory, so
// results larger than memory are written in place. A query fills it in a
// temporary file of its own beside the target, under the target's writer
// lock, and renames it into place when every block has landed. The
// returned array owns the mapping; the file stays on disk when the array
// goes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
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

// Closes the descriptor on every way out of the creation.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool npy_suffix(const std::filesystem::path& path) {
  std::string suffix = suffix_of(path);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return suffix == ".npy";
}

}  // namespace

std::size_t QORVCollection::_check_output(const std::filesystem::path& path, const core::Shape& shape) {
  // The file written is the one a link names: both names are ".npy" files.
  if (!npy_suffix(path) || !npy_suffix(core::output_target(path))) {
    throw core::ValueError("the first collection release supports out= only for .npy files");
  }
  std::error_code kind_ec;
  if (std::filesystem::is_directory(path, kind_ec)) core::raise_os_error(EISDIR, path);
  const std::int64_t n = core::shape_size(shape);
  const auto header = static_cast<std::int64_t>(core::npy_header(core::npy_descr<float>(), shape).size());
  if (n > (std::numeric_limits<std::int64_t>::max() - header) / 4) throw core::ValueError("out= array is too large");
  return static_cast<std::size_t>(header) + static_cast<std::size_t>(n) * 4;
}

core::NdArray<float> QORVCollection::_create_output(const std::filesystem::path& path, const core::Shape& shape,
                                                    const std::optional<std::filesystem::path>& at) {
  const std::size_t total = _check_output(path, shape);
  const core::Bytes header = core::npy_header(core::npy_descr<float>(), shape);

  // A query made the folders with its PendingOutput; a direct call makes
  // them here and leaves them, as the file stays.
  if (path.has_parent_path()) core::make_folders(path.parent_path());
  // A direct call writes in place, through a link to the file it names.
  const std::filesystem::path file_path = at ? *at : core::output_target(path);
  Fd file{core::open_for_writing(file_path, core::WriteOpen::replace, path, 0644)};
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
      core::raise_os_error(errno, path);
    }
    done += static_cast<std::size_t>(w);
  }
  // Reserved, not just sized: a mapped page with no disk block behind it
  // would end the process with SIGBUS when the disk fills.
  if (const int err = ::posix_fallocate(file.fd, 0, static_cast<off_t>(total)); err != 0) core::raise_os_error(err, path);
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (base == MAP_FAILED) core::raise_os_error(errno, path);
  remove.armed = false;
  // The header is padded to 64 bytes, so the data is aligned for floats.
  auto* values = reinterpret_cast<float*>(static_cast<std::uint8_t*>(base) + header.size());
  std::shared_ptr<float[]> storage(values, [base, total](float*) { ::munmap(base, total); });
  return core::NdArray<float>(shape, std::move(storage));
}

detail::PendingOutput::PendingOutput(const std::filesystem::path& target)
    : folders_(core::output_target(target).parent_path(), target), lock_(core::lock_output(target)), part_(target) {}

void detail::PendingOutput::commit() {
  if (committed_) return;
  part_.commit();
  folders_.keep();
  committed_ = true;
}

void QORVCollection::_check_writer_output(const std::filesystem::path& path, std::string_view product,
                                          bool replaces_own_file) const {
  core::check_output_path(path);
  if (_path && !replaces_own_file) core::check_output_not_input(path, *_path, product, "the collection file");
  for (const _Member& m : _members) core::check_output_not_input(path, m.href, product, "a member");
}

}  // namespace qorv::dataset
