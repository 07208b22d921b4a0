// The ".qorv" container: an uncompressed ZIP64 archive of "meta.json",
// "manifest.json", chunk blobs under "chunks/" and sidecars. Writing is one
// atomic call; reading is an open Container that parses both documents and
// reads entries on request, safely from several threads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/format/zip_archive.hpp"

namespace qorv::format {

// (entry name, bytes) pairs, in the order given.
using NamedEntries = std::vector<std::pair<std::string, core::Bytes>>;

// The file a writer of the container named `path` locks, fills beside and
// renames onto: the rule of every whole-file writer, core::output_target
// (every link followed, also one whose target does not exist yet). So a
// write through a link keeps the link and replaces what it points to, and
// every name of one container means one file. OSError for a loop of links;
// a name spelled as a folder is refused (core::check_file_name).
std::filesystem::path container_target(const std::filesystem::path& path);

// The writer lock of the container at `path` ("<target>.lock" of its
// container_target, see core::lock_output), held by every writer of a
// container for its whole run: an encoding, write_container,
// package_folder, a save and an overview rewrite. A second writer is
// refused at once (OSError, one line naming the container and the lock);
// every name of one container takes one lock.
core::WriterLock lock_container(const std::filesystem::path& path);
// The same for a caller that resolved `path` once (`target`, its
// container_target): the lock of that file, its lines naming `path`.
core::WriterLock lock_container(const std::filesystem::path& path, const std::filesystem::path& target);

struct WriteContainerOptions {
  // Extra entries after the chunks, in this order; empty means none.
  NamedEntries sidecars;
  bool overwrite = true;
  // The container's lock (lock_container) when the caller holds it for a
  // longer run; absent: taken for this write.
  const core::WriterLock* held_lock = nullptr;
};

// Writes a new container at `path` and returns its container_target. The chunk
// names delivered must be exactly the manifest's `file` values, each once;
// chunks are stored in manifest order. The write holds the container's lock
// and builds the archive in a core::PartFile beside the target, renamed over
// it in one step, so the target is either the old container or the new one,
// never missing or partial. Entry names that are empty, absolute or contain
// ".." are refused.
std::filesystem::path write_container(const std::filesystem::path& path, const Meta& meta,
                                      const Manifest& manifest, NamedEntries chunks,
                                      const WriteContainerOptions& options = {});
// Builds the same archive in `part`, by the same checks, and leaves it
// uncommitted: for a writer that moves several files into place in an
// order of its own, under the containers' locks it holds.
void fill_container(const core::PartFile& part, const Meta& meta, const Manifest& manifest,
                    const NamedEntries& chunks, const NamedEntries& sidecars = {});

// The three leading flags of a chunk entry.
struct ChunkFlags {
  bool has_residuals = false;
  bool has_mask = false;
  bool mask_is_static = false;

  // {"has_residuals": ..., "has_mask": ..., "mask_is_static": ...}
  Json to_dict() const;
  bool operator==(const ChunkFlags&) const = default;
};

class Container {
 public:
  // Opens a container file, or an in-memory archive (shared, not copied; the
  // ByteView form copies). An empty label means none: "<buffer>" for memory,
  // the path text for a file. Failures of opening propagate (FileNotFoundError,
  // BadZipFile, ...); a missing document is a ValueError "<label>: missing
  // meta.json" / "...manifest.json"; parser failures propagate; documents
  // that contradict each other or the archive are refused by
  // check_documents (document_checks.hpp). Nothing stays
  // open when the constructor fails.
  explicit Container(const std::filesystem::path& src, std::string_view label = {});
  explicit Container(std::shared_ptr<const core::Bytes> src, std::string_view label = {});
  explicit Container(core::ByteView src, std::string_view label = {});
  static Container open(const std::filesystem::path& src, std::string_view label = {}) {
    return Container(src, label);
  }
  static Container open(std::shared_ptr<const core::Bytes> src, std::string_view label = {}) {
    return Container(std::move(src), label);
  }
  // Another handle on the same open archive, with the documents read at its
  // open: every read of either is held to what the file was then
  // (ZipReader), however the file at the path changes meanwhile. Closed
  // apart from this one.
  Container share() const;

  Container(Container&&) noexcept = default;
  Container& operator=(Container&&) noexcept = default;
  ~Container() { close(); }

  const std::string& source_label() const { return label_; }

  // The whole entry; KeyError "chunk '<file>' not present in <label>".
  core::Bytes read_chunk(std::string_view file) const;
  // Size from the directory, without reading; KeyError when absent.
  std::int64_t chunk_size(std::string_view file) const;
  // Names under "chunks/" ending in ".qorvc", sorted by code point.
  std::vector<std::string> list_chunk_files() const;
  bool has_sidecar(std::string_view name) const;
  core::Bytes read_sidecar(std::string_view name) const;
  // The READ_SIDECARS this container holds that do not read whole (a CRC-32,
  // local header, method or size that does not match), in that order, each
  // with its error as read_sidecar raised it. `qorv info` tells each one
  // and a server's load refuses the first, so neither passes what the
  // other refuses.
  struct SidecarFailure {
    std::string name;
    std::exception_ptr error;
  };
  std::vector<SidecarFailure> unreadable_sidecars() const;
  // Entries that are neither documents, chunks nor reserved sidecars, in
  // archive order.
  std::vector<std::string> unrecognized_entries() const;

  // Reads only the metadata text and the first mask bytes of a chunk entry.
  // An entry that ends inside its weights or mask section is a ValueError
  // (the chunk blob truncation message), not "no mask".
  ChunkFlags peek_chunk_flags(std::string_view file) const;

  // The open archive itself, for a rewrite that copies its entries.
  const ZipReader& archive() const { return zip_; }

  // Closes the archive; never fails, idempotent. Reads afterwards fail.
  void close() noexcept;

  // Container('<label>', shape=[1, 64, 64, 3], chunks=1)
  std::string repr() const;

  Meta meta;
  Manifest manifest;

 private:
  Container(ZipReader zip, std::string label);
  Container(ZipReader zip, std::string label, Meta meta, Manifest manifest)
      : meta(std::move(meta)), manifest(std::move(manifest)), zip_(std::move(zip)), label_(std::move(label)) {}
  void load_documents();

  ZipReader zip_;
  std::string label_;
};

// True when `path` is a regular file that starts with the ZIP signature and
// is a ZIP archive holding "meta.json" and "manifest.json". Never fails for
// missing, unreadable or malformed files.
bool is_qorv_container(const std::filesystem::path& path);
// The same test on a seekable stream, whose position is restored afterwards.
bool is_qorv_container(std::istream& stream);

// Unpacks every entry of the archive `src` beneath `dest` (default: `src`
// without its last suffix) and returns the resolved destination.
std::filesystem::path extract_container(const std::filesystem::path& src,
                                        const std::optional<std::filesystem::path>& dest = {});

struct PackageFolderOptions {
  bool overwrite = true;
};

// Packs a container folder ("meta.json", "manifest.json", the chunk files the
// manifest names, every other regular file directly in the folder as a
// sidecar) into a container; `output` defaults to the folder with suffix
// ".qorv". Chunk paths that resolve outside the folder are refused, and
// sidecar links pointing outside it are skipped.
std::filesystem::path package_folder(const std::filesystem::path& folder,
                                     const std::optional<std::filesystem::path>& output = {},
                                     const PackageFolderOptions& options = {});

}  // namespace qorv::format
