// Atomic rewrites of a container archive for the overview sidecar.
#include "qorv/overview/overview_bake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/part_files.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/zip_archive.hpp"

namespace qorv::overview {

namespace {

std::filesystem::path directory_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

void fsync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

namespace detail {

void rewrite_archive(const std::filesystem::path& path, const std::optional<core::ByteView>& sidecar) {
  struct stat st {};
  const bool has_mode = ::stat(path.c_str(), &st) == 0;
  format::ZipReader old = format::ZipReader::open(path);
  const std::filesystem::path dir = directory_of(path);
  // What a killed rewrite of this container left behind goes first; a
  // rewrite still running holds its file locked and keeps it.
  core::remove_stale_parts(dir / path.filename());
  // The temporary file has a name of its own, created exclusively, and ends
  // in ".part", so a rewrite cut short leaves nothing a folder scan would
  // take for a container.
  std::filesystem::path tmp;
  std::optional<format::ZipWriter> out;
  core::PartLock lock;
  for (int attempt = 0; !out; ++attempt) {
    tmp = core::unique_part_name(dir / path.filename());
    try {
      out.emplace(tmp);
    } catch (const core::FileExistsError&) {
      if (attempt >= 16) throw;
      continue;
    }
    if (!lock.lock(tmp)) {
      out.reset();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      if (attempt >= 16) throw core::OSError("cannot keep a temporary file beside " + path.string());
    }
  }
  try {
    for (const format::ZipEntryInfo& e : old.entries()) {
      if (e.name == SIDECAR_NAME) continue;
      const core::Bytes data = old.read(e);
      out->add(e.name, data, e);
    }
    if (sidecar) out->add(SIDECAR_NAME, *sidecar);
    out->close();
    old.close();
    if (has_mode) ::chmod(tmp.c_str(), st.st_mode & 07777);
    std::filesystem::rename(tmp, path);
    fsync_directory(dir);
  } catch (...) {
    out.reset();
    // The first error is the one reported; a failure to clean up is not
    // allowed to replace it.
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw;
  }
}

}  // namespace detail

void store_overview(const std::filesystem::path& path, const OverviewImage& image, const interop::CrsText& crs,
                    bool verbose) {
  const core::Bytes blob = _overview_tif_bytes(image.array, image.transform, crs);
  detail::rewrite_archive(path, core::ByteView(blob));
  if (verbose) {
    const auto& s = image.array.shape();
    const double kb = core::round_half_even(static_cast<double>(blob.size()) / 1024.0);
    fmt::print("[overview] baked {}x{}x{} -> {} ({} KB) into {}\n", s[0], s[1], s[2], SIDECAR_NAME,
               static_cast<std::int64_t>(kb), path.filename().string());
    std::fflush(stdout);
  }
}

bool strip_overview(const std::filesystem::path& path, bool verbose) {
  {
    const format::ZipReader zip = format::ZipReader::open(path);
    if (!zip.contains(SIDECAR_NAME)) {
      if (verbose) fmt::print("[overview] no {} in {}\n", SIDECAR_NAME, path.filename().string());
      return false;
    }
  }
  detail::rewrite_archive(path, std::nullopt);
  if (verbose) fmt::print("[overview] removed {} from {}\n", SIDECAR_NAME, path.filename().string());
  return true;
}

}  // namespace qorv::overview
