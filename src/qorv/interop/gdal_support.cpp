// GDAL set-up, error text and in-memory files for the exports.
#include "qorv/interop/gdal_support.hpp"

#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::interop {

void ensure_gdal() { core::gdal_ready(); }

namespace {

// GDAL's last error message on this thread (or `fallback`), which is then
// cleared.
std::string take_gdal_message(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  std::string text = (msg != nullptr && *msg != '\0') ? msg : fallback;
  CPLErrorReset();
  return text;
}

}  // namespace

void raise_gdal_error(const std::string& fallback) { throw core::RuntimeError(take_gdal_message(fallback)); }

void raise_gdal_step_error(const std::string& step) {
  throw core::RuntimeError(step + " failed: " + take_gdal_message("GDAL gave no reason"));
}

namespace {

// Whether the file system holding `path` has (next to) no room left. The
// raster libraries report a full disk in their own words (an I/O error
// writing a tag, a permission or HDF error), so their failure is checked
// against the disk before it is passed on.
bool disk_full(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.parent_path().c_str(), &fs) != 0) return false;
  const unsigned long long blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return blocks * fs.f_frsize < 64 * 1024;
}

}  // namespace

namespace {

// A library's message naming the temporary file it was handed names the
// target instead: the temporary file is gone once the error is reported.
std::string naming_target(std::string text, const std::string& part, const std::string& target) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + target.size()))
    text.replace(at, part.size(), target);
  return text;
}

// The line of a failed write is led by the file written. A library's text
// that names it inside ("Attempt to create new tiff file `<file>' failed:
// Permission denied") is led by it instead, the inner naming dropped so the
// file is named once. The system's form ("[Errno 28] ...: '<file>'") is
// kept: every line-writer leads it by its file (core::about_path).
std::string led_by_target(const std::string& text, const std::string& target) {
  if (core::led_by_path(text, target) || text.starts_with("[Errno ")) return text;
  std::string rest = text;
  for (const std::string& named : {"`" + target + "' ", "'" + target + "' ", "\"" + target + "\" ", " `" + target + "'",
                                   " '" + target + "'", " \"" + target + "\"", " " + target}) {
    const auto at = rest.find(named);
    if (at == std::string::npos) continue;
    // A longer name that starts with the target's ("x.tif.aux.xml") is
    // another file.
    const std::size_t end = at + named.size();
    if (named.back() != ' ' && end < rest.size() && rest[end] != ' ' && rest[end] != ':' && rest[end] != ',') continue;
    rest.erase(at, named.size());
    break;
  }
  return target + ": " + rest;
}

}  // namespace

void write_whole_file(const std::filesystem::path& path, const std::function<void(const std::string&)>& write,
                      bool library_locks, const core::WriterLock* held_lock) {
  core::check_file_name(path);
  const std::filesystem::path target = core::output_target(path);
  std::unique_ptr<const core::WriterLock> own_lock;
  if (held_lock == nullptr || held_lock->file() != core::output_lock_file(target)) {
    own_lock.reset(new core::WriterLock(core::lock_output_as(path, target)));
  }
  // Every file made here is one GDAL reads: it takes the old file's
  // sidecars with it.
  core::PartFile part(path, {.lock = !library_locks, .read_by = core::ReadBy::gdal});
  const std::string named = target.string() + ": ";
  try {
    write(part.path().string());
  } catch (const core::OSError& e) {
    part.discard();
    const std::string text = naming_target(e.message(), part.path().string(), target.string());
    if (text.find(target.string()) != std::string::npos) e.raise_with(led_by_target(text, target.string()));
    e.raise_with(named + text);
  } catch (const core::Error& e) {
    const bool full = disk_full(part.path());
    part.discard();
    if (full) core::raise_os_error(ENOSPC, target);
    const std::string text = naming_target(e.message(), part.path().string(), target.string());
    if (text.find(target.string()) != std::string::npos) e.raise_with(led_by_target(text, target.string()));
    // The library's text says what failed (a full disk, a size limit), not
    // on which file.
    throw core::RuntimeError(named + text);
  }
  part.commit();
}

QuietGdalErrors::QuietGdalErrors() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}
QuietGdalErrors::~QuietGdalErrors() { CPLPopErrorHandler(); }

namespace {
std::string unique_memory_name(const std::string& suffix) {
  static std::atomic<std::uint64_t> counter{0};
  return "/vsimem/qorv-interop-" + std::to_string(reinterpret_cast<std::uintptr_t>(&counter)) + "-" +
         std::to_string(counter.fetch_add(1)) + suffix;
}
}  // namespace

MemoryFile::MemoryFile(const std::string& suffix) : path_(unique_memory_name(suffix)) { ensure_gdal(); }

MemoryFile::MemoryFile(core::ByteView bytes, const std::string& suffix) : MemoryFile(suffix) {
  switch (core::write_memory_file(path_, bytes.data(), bytes.size())) {
    case core::MemoryWrite::done: return;
    case core::MemoryWrite::not_made: raise_gdal_error("cannot create in-memory file " + path_);
    case core::MemoryWrite::cut_short: raise_gdal_error("cannot write in-memory file " + path_);
  }
}

MemoryFile::~MemoryFile() {
  if (!path_.empty()) VSIUnlink(path_.c_str());
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

core::Bytes MemoryFile::bytes() const {
  vsi_l_offset length = 0;
  GByte* data = VSIGetMemFileBuffer(path_.c_str(), &length, FALSE);
  if (data == nullptr) throw core::ValueError("in-memory file " + path_ + " holds nothing");
  return core::Bytes(data, data + length);
}

}  // namespace qorv::interop
