// The ZIP writer: stored entries, local headers as they come, the central
// directory in insertion order on close, ZIP64 records only where a size, an
// offset or the entry count needs them.
#include "qorv/format/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/os_error.hpp"
#include "qorv/format/zip_records.hpp"

namespace qorv::format {

using namespace detail::zip;

// --- ZipWriter ---------------------------------------------------------

struct ZipWriter::Pending {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  // Where the local header starts, taken before the entry's own bytes are counted.
  std::uint64_t offset = 0;
  std::uint16_t flags = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint16_t internal_attr = 0;
  // The Unix mode sits in the high 16 bits: a regular file, rw-r--r--.
  std::uint32_t external_attr = 0100644u << 16;
};

namespace {

// Packs local time into two 16-bit fields: years from 1980, seconds halved. 2024-03-15 13:45:30
// gives date (44 << 9) | (3 << 5) | 15 = 0x586F and time (13 << 11) | (45 << 5) | 15 = 0x6DAF. An
// earlier year is raised to 1980, since it would go negative.
void dos_now(std::uint16_t& time, std::uint16_t& date) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int year = std::max(tm.tm_year + 1900, 1980);
  date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

template <typename T>
void put(core::Bytes& out, T v) {
  core::store_le<T>(out, v);
}

std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(v); }

}  // namespace

ZipWriter::ZipWriter(const std::filesystem::path& path) : path_(path) {
  fd_ = core::open_for_writing(path, core::WriteOpen::new_file);
  buffer_.reserve(kIoBlock + 4096);
}

ZipWriter::ZipWriter(const core::PartFile& part) : path_(part.target()) {
  fd_ = core::open_for_writing(part.path(), core::WriteOpen::existing, path_);
  buffer_.reserve(kIoBlock + 4096);
}

ZipWriter::~ZipWriter() {
  if (fd_ < 0) return;
  try {
    close();
  } catch (...) {
    // The caller is already unwinding from an earlier failure; that one wins.
  }
  // Reached with an open descriptor when close() threw before giving it up, for example on a
  // failed allocation.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ZipWriter::write_raw(const std::uint8_t* p, std::size_t n) {
  try {
    write_all(fd_, p, n, path_);
  } catch (...) {
    // A failed write leaves the file in an unknown state: no central
    // directory is written after it.
    ::close(fd_);
    // Marks the writer closed: a later add() throws ValueError, and the destructor neither writes
    // nor closes again.
    fd_ = -1;
    throw;
  }
}

void ZipWriter::flush() {
  if (buffer_.empty()) return;
  write_raw(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void ZipWriter::add(std::string_view name, core::ByteView data) {
  std::uint16_t time = 0, date = 0;
  dos_now(time, date);
  ZipEntryInfo record;
  record.dos_time = time;
  record.dos_date = date;
  // Needed because a fresh ZipEntryInfo has attributes of 0, and the other add() copies them over
  // the default in Pending.
  record.external_attr = 0100644u << 16;
  add(name, data, record);
}

// Only times and attributes come from the record; size, CRC, flags and offset are worked out from
// the arguments. Every check runs before the first byte is buffered, so a refused entry leaves the
// archive as it was.
void ZipWriter::add(std::string_view name, core::ByteView data, const ZipEntryInfo& record) {
  if (fd_ < 0) throw core::ValueError("Attempt to write to ZIP archive that was already closed");
  if (name.size() > kMax16) {
    throw core::ValueError("entry name of " + std::to_string(name.size()) + " bytes is too long");
  }
  if (!core::is_valid_utf8(name)) throw core::ValueError("entry name is not valid UTF-8: " + core::repr_prefix(name));
  if (names_.count(std::string(name)) != 0) {
    throw core::ValueError("duplicate entry name: " + core::repr_prefix(name));
  }
  Pending e;
  e.name = std::string(name);
  e.size = data.size();
  e.offset = offset_;
  // Computed up front because the local header, written ahead of the data, already carries it.
  e.crc = crc_of(0, data.data(), data.size());
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Bit 11 declares a UTF-8 name. ASCII names read the same in CP437, so they go without it.
  e.flags = ascii ? 0 : 0x0800;
  e.time = record.dos_time;
  e.date = record.dos_date;
  e.internal_attr = record.internal_attr;
  e.external_attr = record.external_attr;
  const bool zip64 = e.size >= kMax32;

  put<std::uint32_t>(buffer_, kLocalSig);
  put<std::uint16_t>(buffer_, zip64 ? 45 : 20);
  put<std::uint16_t>(buffer_, e.flags);
  put<std::uint16_t>(buffer_, 0);  // stored
  put<std::uint16_t>(buffer_, e.time);
  put<std::uint16_t>(buffer_, e.date);
  put<std::uint32_t>(buffer_, e.crc);
  put<std::uint32_t>(buffer_, clamp32(e.size));
  put<std::uint32_t>(buffer_, clamp32(e.size));
  put<std::uint16_t>(buffer_, static_cast<std::uint16_t>(name.size()));
  // The ZIP64 extra field: 4 bytes of tag and length, then two 8-byte sizes.
  put<std::uint16_t>(buffer_, zip64 ? 20 : 0);
  core::append(buffer_, core::as_bytes(name));
  if (zip64) {
    put<std::uint16_t>(buffer_, 0x0001);
    put<std::uint16_t>(buffer_, 16);
    put<std::uint64_t>(buffer_, e.size);
    put<std::uint64_t>(buffer_, e.size);
  }
  const std::size_t header = kLocalHeaderSize + name.size() + (zip64 ? 20 : 0);
  // Large data skips the buffer. The flush must come first, or the data would land ahead of its
  // own header and of earlier buffered entries.
  if (data.size() >= kIoBlock) {
    flush();
    write_raw(data.data(), data.size());
  } else {
    core::append(buffer_, data);
    if (buffer_.size() >= kIoBlock) flush();
  }
  // Counts buffered bytes as well as written ones. A first entry "a.txt" of 10 bytes moves it to
  // 30 + 5 + 10 = 45, the offset of the next header.
  offset_ += header + data.size();
  names_.insert(e.name);
  entries_.push_back(std::move(e));
}

void ZipWriter::close() {
  if (fd_ < 0) return;
  const std::uint64_t cd_start = offset_;
  for (const Pending& e : entries_) {
    const bool big_size = e.size >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    // 20 for a big size alone, 12 for a big offset alone, 28 for both, 0 for neither.
    const std::uint16_t extra_len = static_cast<std::uint16_t>((big_size || big_offset) ? 4 + (big_size ? 16 : 0) + (big_offset ? 8 : 0) : 0);
    const std::size_t before = buffer_.size();
    put<std::uint32_t>(buffer_, kCentralSig);
    put<std::uint16_t>(buffer_, (3 << 8) | 45);  // made by: Unix, spec 4.5
    put<std::uint16_t>(buffer_, extra_len ? 45 : 20);
    put<std::uint16_t>(buffer_, e.flags);
    put<std::uint16_t>(buffer_, 0);
    put<std::uint16_t>(buffer_, e.time);
    put<std::uint16_t>(buffer_, e.date);
    put<std::uint32_t>(buffer_, e.crc);
    put<std::uint32_t>(buffer_, clamp32(e.size));
    put<std::uint32_t>(buffer_, clamp32(e.size));
    put<std::uint16_t>(buffer_, static_cast<std::uint16_t>(e.name.size()));
    put<std::uint16_t>(buffer_, extra_len);
    put<std::uint16_t>(buffer_, 0);  // comment
    put<std::uint16_t>(buffer_, 0);  // disk
    put<std::uint16_t>(buffer_, e.internal_attr);
    put<std::uint32_t>(buffer_, e.external_attr);
    put<std::uint32_t>(buffer_, clamp32(e.offset));
    core::append(buffer_, core::as_bytes(e.name));
    if (extra_len) {
      put<std::uint16_t>(buffer_, 0x0001);
      put<std::uint16_t>(buffer_, static_cast<std::uint16_t>(extra_len - 4));
      // Only values whose 32-bit field holds the marker appear here, sizes before offset; a reader
      // relies on that order.
      if (big_size) {
        put<std::uint64_t>(buffer_, e.size);
        put<std::uint64_t>(buffer_, e.size);
      }
      if (big_offset) put<std::uint64_t>(buffer_, e.offset);
    }
    // Must precede the flush, which empties the buffer and would spoil the difference.
    offset_ += buffer_.size() - before;
    if (buffer_.size() >= kIoBlock) flush();
  }
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = entries_.size();
  if (count >= kMax16 || cd_start >= kMax32 || cd_size >= kMax32) {
    // The directory is fully counted by now, so this is where the ZIP64 end record starts; the
    // locator below points back to it.
    const std::uint64_t rec64 = offset_;
    put<std::uint32_t>(buffer_, kEnd64Sig);
    // The record's length leaves out its signature and this field itself: 56 - 12 = 44.
    put<std::uint64_t>(buffer_, kEnd64Size - 12);
    put<std::uint16_t>(buffer_, (3 << 8) | 45);
    put<std::uint16_t>(buffer_, 45);
    put<std::uint32_t>(buffer_, 0);
    put<std::uint32_t>(buffer_, 0);
    put<std::uint64_t>(buffer_, count);
    put<std::uint64_t>(buffer_, count);
    put<std::uint64_t>(buffer_, cd_size);
    put<std::uint64_t>(buffer_, cd_start);
    put<std::uint32_t>(buffer_, kEnd64LocatorSig);
    put<std::uint32_t>(buffer_, 0);
    put<std::uint64_t>(buffer_, rec64);
    put<std::uint32_t>(buffer_, 1);
  }
  put<std::uint32_t>(buffer_, kEndSig);
  put<std::uint16_t>(buffer_, 0);
  put<std::uint16_t>(buffer_, 0);
  // 70,000 entries are stored as 65,535 here, with the true count in the ZIP64 record above.
  put<std::uint16_t>(buffer_, static_cast<std::uint16_t>(std::min(count, kMax16)));
  put<std::uint16_t>(buffer_, static_cast<std::uint16_t>(std::min(count, kMax16)));
  put<std::uint32_t>(buffer_, clamp32(cd_size));
  put<std::uint32_t>(buffer_, clamp32(cd_start));
  put<std::uint16_t>(buffer_, 0);
  flush();
  // Given up before anything below can throw, so neither the destructor nor a second close()
  // touches the descriptor again.
  const int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    // Saved first, as the close() that follows may overwrite errno.
    const int err = errno;
    ::close(fd);
    detail::raise_os_error(err, path_);
  }
  // Checked because some file systems report a failed write only at close.
  if (::close(fd) != 0) detail::raise_os_error(errno, path_);
}

}  // namespace qorv::format
