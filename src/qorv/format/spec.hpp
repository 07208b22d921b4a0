// Format-level constants of the ".qorv" container: the documents' format name
// and version, the archive's entry names and the reserved sidecar names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qorv::format {

inline constexpr std::string_view FORMAT_NAME = "qorv";
inline constexpr std::string_view FORMAT_VERSION = "0.9";
inline constexpr std::string_view META_FILENAME = "meta.json";
inline constexpr std::string_view MANIFEST_FILENAME = "manifest.json";
inline constexpr std::string_view CHUNK_DIR = "chunks";
inline constexpr std::string_view CHUNK_SUFFIX = ".qorvc";
// Declared for completeness; nothing reads or writes it.
inline constexpr std::string_view MIME_TYPE = "application/vnd.qorv+zip";
// The ZIP local file header signature a container file starts with.
inline constexpr std::array<std::uint8_t, 4> ZIP_MAGIC = {0x50, 0x4B, 0x03, 0x04};
// Unordered; a member ending in "/" names a folder of sidecars.
inline constexpr std::array<std::string_view, 4> RESERVED_SIDECARS = {
    "preview.png", "metrics.json", "provenance.json", "thumbnails/"};
// The sidecars the readers of a container read (the viewer's overview, the
// quality figures): one that a container holds must read whole.
inline constexpr std::array<std::string_view, 2> READ_SIDECARS = {"overview.tif", "metrics.json"};

}  // namespace qorv::format
