// A small stored-only ZIP64 reader and writer for container archives.
//
// Our own rather than a library's: readers of one open archive must read
// different entries from several threads at once, from a file (pread, no
// shared file position) or from an in-memory buffer, which the available
// libraries do not offer. Only stored (uncompressed) entries are read and
// written; that is all containers use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/run_inputs.hpp"

namespace qorv::format {

struct ZipEntryInfo {
  std::string name;  // UTF-8; names without the UTF-8 flag are read as CP437
  std::uint64_t size = 0;             // uncompressed
  std::uint64_t compressed_size = 0;  // equals size for stored entries
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t header_offset = 0;  // of the local header, from the archive start
  std::string raw_name;             // the name's bytes as stored
  std::uint16_t dos_time = 0;       // modification time and date, MS-DOS form
  std::uint16_t dos_date = 0;
  std::uint16_t internal_attr = 0;
  std::uint32_t external_attr = 0;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
};

// Writes a new archive entry by entry; the central directory (in insertion
// order) is written by close(). ZIP64 records are used only where a size,
// offset or the entry count needs them.
class ZipWriter {
 public:
  // Creates `path`, which must not exist yet (FileExistsError otherwise), so
  // a planted file or link is never written through.
  explicit ZipWriter(const std::filesystem::path& path);
  // Fills the empty temporary file of `part` (never through a link); a
  // failure names the part's target.
  explicit ZipWriter(const core::PartFile& part);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // An archive still open is finished (central directory written) and closed;
  // failures are swallowed there, so call close() to see them.
  ~ZipWriter();

  // Adds one stored entry stamped with the current local time. ValueError
  // for a name that is not UTF-8, longer than 65,535 bytes, or already added.
  void add(std::string_view name, core::ByteView data);
  // The same, keeping the date, time and attributes of an entry read from
  // another archive (an archive rewritten entry by entry keeps its records).
  void add(std::string_view name, core::ByteView data, const ZipEntryInfo& record);
  // Writes the central directory, syncs and closes. Idempotent.
  void close();

 private:
  struct Pending;
  void write_raw(const std::uint8_t* p, std::size_t n);
  void flush();

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  core::Bytes buffer_;
  std::vector<Pending> entries_;
  std::unordered_set<std::string> names_;  // for the duplicate test
};

namespace detail {
struct ZipState;
}

// A forward reading stream over one entry; seek() may move to any position,
// a position past the end leaves the stream at its end.
class ZipEntryStream {
 public:
  core::Bytes read(std::size_t n);  // up to n bytes; fewer only at the end
  void seek(std::uint64_t pos);
  std::uint64_t tell() const { return pos_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class ZipReader;
  ZipEntryStream(std::shared_ptr<detail::ZipState> state, std::uint64_t data_start,
                 std::uint64_t size)
      : state_(std::move(state)), data_start_(data_start), size_(size) {}
  std::shared_ptr<detail::ZipState> state_;
  std::uint64_t data_start_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Reads an archive. Opening parses only the central directory; entries are
// read on request. Reads of one reader are safe from several threads at once.
// Every size and offset found in the archive is checked against the archive's
// length before anything is allocated or read. BadZipFile for anything that
// is not a well-formed archive.
//
// A reader of a file serves that file as it was when it was opened, or
// refuses: the file stays open, and every read of an entry is held to the
// directory read at open. A whole entry must match the CRC-32 recorded
// there; a part of one (a stream) is read only while the file's size and
// modification time are still those of the open. A read that finds the file
// rewritten in place is a core::FileChangedError "<label>: the file changed
// after it was opened; open it again", never another file's bytes: so is a
// CRC-32 or local header that no longer matches an entry that once read
// whole, or any mismatch while the file's size or time moved. A rename or a
// new file put at the name changes nothing the reader reads.
class ZipReader {
 public:
  // `label` names the file in messages (default: the path).
  static ZipReader open(const std::filesystem::path& path, std::string_view label = {});
  // Shares the buffer; nothing is copied.
  static ZipReader open(std::shared_ptr<const core::Bytes> data);
  // Reads from a caller's seekable stream, which must outlive the reader and
  // is neither owned nor closed by it. Reads are serialised on the stream.
  static ZipReader open(std::istream& stream);

  // Another reader of the same open file and the directory read at its
  // open, closed apart from this one: the file is released when the last
  // reader sharing it closes.
  ZipReader share() const;
  // (modification time in ns, size in bytes) of the file when it was opened;
  // absent for a buffer or a stream.
  std::optional<std::pair<std::int64_t, std::int64_t>> opened_version() const;

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The archive's length in bytes as opened: that of the file this reader
  // holds (a name may meanwhile point at another), the buffer or the stream.
  std::uint64_t archive_size() const;
  // Central-directory order, duplicates included.
  const std::vector<ZipEntryInfo>& entries() const;
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // The last entry of that name; KeyError "There is no item named 'x' in the
  // archive" when absent.
  const ZipEntryInfo& info(std::string_view name) const;
  std::uint64_t entry_size(std::string_view name) const { return info(name).size; }

  // The whole entry, its CRC-32 checked.
  core::Bytes read(std::string_view name) const;
  // The whole of one of entries() (duplicate names read apart).
  core::Bytes read(const ZipEntryInfo& entry) const;
  ZipEntryStream open_entry(std::string_view name) const;
  // Writes every entry beneath `dest` (which must exist). Names are made
  // safe: empty, "." and ".." components and leading "/" are dropped, and no
  // symbolic link is followed below `dest`, so nothing lands outside it.
  // Existing files are overwritten; names ending in "/" become folders.
  // Every file's place is checked before the first is written
  // (core::check_files_in_output against `inputs`, the files the caller
  // reads): a pipe, a device, a folder or a link out of `dest` under an
  // entry's name is refused with nothing written.
  void extract_all(const std::filesystem::path& dest, const core::RunInputs& inputs = {}) const;

  // Reads after close fail with ValueError; closing waits for reads running
  // on other threads. Idempotent.
  void close();
  bool closed() const;

 private:
  explicit ZipReader(std::shared_ptr<detail::ZipState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ZipState> state_;
};

}  // namespace qorv::format
