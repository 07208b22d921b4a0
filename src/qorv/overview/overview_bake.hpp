// Baking an overview into a container file and stripping it again. Both
// hold the container's writer lock (format::lock_container), rebuild the
// archive in a core::PartFile beside the container, copying every other
// entry with its data and record unchanged from the one open they read, and
// put the new file in the container's place in one step (keeping the
// file's mode), so a reader sees either the old container or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "qorv/core/bytes.hpp"
#include "qorv/format/zip_archive.hpp"
#include "qorv/interop/georeference.hpp"
#include "qorv/overview/overview_image.hpp"

namespace qorv::overview {

struct BakeOptions {
  std::int64_t max_dim = 2048;
  std::int64_t t_idx = 0;
  bool verbose = true;
};

// Stores `image` (encoded as the sidecar GeoTIFF, with `crs`) as the entry
// "overview.tif" of the container at `path`, replacing any earlier one;
// prints "[overview] baked <oh>x<ow>x<C> -> overview.tif (<n> KB) into
// <name>" when verbose. On any failure the temporary file is removed and the
// container is left as it was.
void store_overview(const std::filesystem::path& path, const OverviewImage& image, const interop::CrsText& crs,
                    bool verbose = true);

// Removes every entry named exactly "overview.tif"; false (and nothing
// written) when there is none. Prints "[overview] no overview.tif in <name>"
// or "[overview] removed overview.tif from <name>" when verbose.
bool strip_overview(const std::filesystem::path& path, bool verbose = true);

// The file a rewrite of the container named `path` replaces (its
// format::container_target), after refusing a name that leads to no regular
// file (core::check_openable: "<path> is not a regular file").
std::filesystem::path rewritten_target(const std::filesystem::path& path);

namespace detail {
// Rewrites the archive at `path` (a format::container_target, so no link is
// replaced), open as `old`, without its "overview.tif" entries and, when
// `sidecar` is given, with a new one appended last. The caller holds the
// container's lock.
void rewrite_archive(const format::ZipReader& old, const std::filesystem::path& path,
                     const std::optional<core::ByteView>& sidecar);
// store_overview on the container at `path` open as `old`, under the
// container's lock the caller holds.
void store_overview(const format::ZipReader& old, const std::filesystem::path& path, const OverviewImage& image,
                    const interop::CrsText& crs, bool verbose);
}  // namespace detail

}  // namespace qorv::overview
