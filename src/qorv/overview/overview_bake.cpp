// Atomic rewrites of a container archive for the overview sidecar.
#include "qorv/overview/overview_bake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/zip_archive.hpp"

namespace qorv::overview {

namespace {

std::filesystem::path directory_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

std::filesystem::path rewritten_target(const std::filesystem::path& path) {
  // A rewrite reads the container first: a name that leads to no regular
  // file (a link to a device, a pipe) is refused by that name before a lock
  // is made beside what it leads to.
  core::check_openable(path);
  return format::container_target(path);
}

namespace detail {

void rewrite_archive(const format::ZipReader& old, const std::filesystem::path& path,
                     const std::optional<core::ByteView>& sidecar) {
  struct stat st {};
  const bool has_mode = ::stat(path.c_str(), &st) == 0;
  // A unique name of its own, created exclusively, ending in ".part", so a
  // rewrite cut short leaves nothing a folder scan would take for a
  // container; what a killed rewrite left goes first.
  core::PartFile part(directory_of(path) / path.filename());
  {
    format::ZipWriter out(part);
    for (const format::ZipEntryInfo& e : old.entries()) {
      if (e.name == SIDECAR_NAME) continue;
      const core::Bytes data = old.read(e);
      out.add(e.name, data, e);
    }
    if (sidecar) out.add(SIDECAR_NAME, *sidecar);
    out.close();
  }
  if (has_mode) ::chmod(part.path().c_str(), st.st_mode & 07777);
  part.commit();
}

void store_overview(const format::ZipReader& old, const std::filesystem::path& path, const OverviewImage& image,
                    const interop::CrsText& crs, bool verbose) {
  const core::Bytes blob = _overview_tif_bytes(image.array, image.transform, crs);
  rewrite_archive(old, path, core::ByteView(blob));
  if (verbose) {
    const auto& s = image.array.shape();
    fmt::print("[overview] baked {}x{}x{} -> {} ({} KB) into {}\n", s[0], s[1], s[2], SIDECAR_NAME,
               core::kilobytes(static_cast<double>(blob.size()), 0), path.filename().string());
    std::fflush(stdout);
  }
}

}  // namespace detail

void store_overview(const std::filesystem::path& path, const OverviewImage& image, const interop::CrsText& crs,
                    bool verbose) {
  const std::filesystem::path target = rewritten_target(path);
  const core::WriterLock lock = format::lock_container(path, target);
  const format::ZipReader old = format::ZipReader::open(target);
  detail::store_overview(old, target, image, crs, verbose);
}

bool strip_overview(const std::filesystem::path& path, bool verbose) {
  const std::filesystem::path target = rewritten_target(path);
  const core::WriterLock lock = format::lock_container(path, target);
  const format::ZipReader old = format::ZipReader::open(target);
  if (!old.contains(SIDECAR_NAME)) {
    if (verbose) fmt::print("[overview] no {} in {}\n", SIDECAR_NAME, path.filename().string());
    return false;
  }
  detail::rewrite_archive(old, target, std::nullopt);
  if (verbose) fmt::print("[overview] removed {} from {}\n", SIDECAR_NAME, path.filename().string());
  return true;
}

}  // namespace qorv::overview
