// The ZIP reader and extraction. Nothing read is trusted: the end record, the
// ZIP64 records, every central header and every local header are checked
// against the archive's length before a buffer is sized from them.
#include "qorv/format/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/os_error.hpp"
#include "qorv/format/zip_records.hpp"

namespace qorv::format {

using namespace detail::zip;

namespace {

// Code points of CP437 bytes 0x80..0xFF, for names stored without the UTF-8
// flag (the ZIP default encoding).
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
      continue;
    }
    const char16_t cp = kCp437High[c - 0x80];
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

// --- byte sources ------------------------------------------------------

namespace detail {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes at off; callers have checked off + n <= size().
  virtual void read_at(std::uint64_t off, std::uint8_t* dst, std::size_t n) = 0;
  virtual void close() {}
  // Whether the bytes may no longer be those there were at open: a file's
  // size or modification time moved. A buffer never changes.
  virtual bool changed() const { return false; }
  // The name messages give the source.
  virtual std::string label() const = 0;
};

[[noreturn]] void raise_changed(const std::string& label) {
  throw core::FileChangedError(label + ": the file changed after it was opened; open it again");
}

namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

class FileSource final : public ByteSource {
 public:
  FileSource(const std::filesystem::path& path, std::string_view label)
      : label_(label.empty() ? path.string() : std::string(label)) {
    core::InputOpen opened = core::try_open_input(path);
    if (opened.not_regular) core::raise_input_failure(opened, path);
    if (!opened.fd) raise_os_error(opened.err, label_);
    fd_ = opened.fd.release();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int err = errno;
      ::close(fd_);
      raise_os_error(err, label_);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    mtime_ns_ = mtime_ns(st);
  }
  ~FileSource() override { close(); }
  std::uint64_t size() const override { return size_; }
  std::int64_t opened_mtime_ns() const { return mtime_ns_; }
  void read_at(std::uint64_t off, std::uint8_t* dst, std::size_t n) override {
    while (n > 0) {
      const ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, label_);
      }
      if (r == 0) {
        // The directory read at open put these bytes inside the file.
        if (changed()) raise_changed(label_);
        bad_zip("unexpected end of archive file " + core::repr_prefix(label_));
      }
      dst += r;
      off += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A write moves the time before it moves any byte, and truncating moves
  // the size; the time's granularity leaves a write within the tick of the
  // open unseen, which the entries' CRC-32 catch.
  bool changed() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return true;
    return static_cast<std::uint64_t>(st.st_size) != size_ || mtime_ns(st) != mtime_ns_;
  }
  std::string label() const override { return label_; }

 private:
  std::string label_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::shared_ptr<const core::Bytes> data) : data_(std::move(data)) {
    if (!data_) throw core::ValueError("archive buffer is null");
  }
  std::string label() const override { return "<buffer>"; }
  std::uint64_t size() const override { return data_->size(); }
  void read_at(std::uint64_t off, std::uint8_t* dst, std::size_t n) override {
    if (n > 0) std::memcpy(dst, data_->data() + off, n);
  }
  void close() override { data_.reset(); }

 private:
  std::shared_ptr<const core::Bytes> data_;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& s) : s_(s) {
    s_.clear();
    s_.seekg(0, std::ios::end);
    const auto end = s_.tellg();
    if (!s_ || end < 0) throw core::OSError("archive stream is not seekable");
    size_ = static_cast<std::uint64_t>(end);
  }
  std::uint64_t size() const override { return size_; }
  std::string label() const override { return "<stream>"; }
  void read_at(std::uint64_t off, std::uint8_t* dst, std::size_t n) override {
    std::lock_guard lock(mu_);
    s_.clear();
    s_.seekg(static_cast<std::streamoff>(off));
    s_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(s_.gcount()) != n) bad_zip("unexpected end of archive stream");
  }

 private:
  std::istream& s_;
  std::mutex mu_;
  std::uint64_t size_ = 0;
};

}  // namespace

// One open archive: its source and the directory read at open, shared by
// every reader of that open.
struct ZipArchive {
  std::unique_ptr<ByteSource> source;
  std::vector<ZipEntryInfo> entries;
  std::map<std::string, std::size_t, std::less<>> index;  // last entry of each name
  std::uint64_t data_limit = 0;  // start of the central directory
  // Per entry: it has read whole with its recorded CRC-32, so a later
  // mismatch is the file changing, not a damaged archive.
  std::unique_ptr<std::atomic<bool>[]> verified;
  std::mutex open_mu;
  int open_readers = 0;  // the source closes with the last one

  ~ZipArchive() {
    if (source) source->close();
  }

  std::size_t position(const ZipEntryInfo& e) const {
    if (!entries.empty() && &e >= entries.data() && &e < entries.data() + entries.size()) {
      return static_cast<std::size_t>(&e - entries.data());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].header_offset == e.header_offset && entries[i].raw_name == e.raw_name) return i;
    }
    return entries.size();
  }
  bool once_verified(const ZipEntryInfo& e) const {
    const std::size_t i = position(e);
    return i < entries.size() && verified[i].load(std::memory_order_relaxed);
  }
  void mark_verified(const ZipEntryInfo& e) {
    const std::size_t i = position(e);
    if (i < entries.size()) verified[i].store(true, std::memory_order_relaxed);
  }
};

// One reader of an archive.
struct ZipState {
  std::shared_ptr<ZipArchive> archive;
  mutable std::shared_mutex mu;  // close() waits for running reads
  bool closed = false;

  explicit ZipState(std::shared_ptr<ZipArchive> a) : archive(std::move(a)) {
    std::lock_guard lock(archive->open_mu);
    ++archive->open_readers;
  }
  ~ZipState() { close(); }

  void close() {
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    std::lock_guard open_lock(archive->open_mu);
    if (--archive->open_readers == 0) archive->source->close();
  }

  void read_at(std::uint64_t off, std::uint8_t* dst, std::size_t n) const {
    std::shared_lock lock(mu);
    if (closed) throw core::ValueError("Attempt to use ZIP archive that was already closed");
    archive->source->read_at(off, dst, n);
  }

  // Whether the file moved since the open; asked while the reader is open.
  bool changed() const {
    std::shared_lock lock(mu);
    return !closed && archive->source->changed();
  }

  // An entry's bytes disagree with the directory read at open: the file
  // changed when it once read right or its size or time moved, else the
  // archive is damaged.
  [[noreturn]] void refuse_entry(const ZipEntryInfo& e, const std::string& damage) const {
    if (archive->once_verified(e) || changed()) raise_changed(archive->source->label());
    bad_zip(damage);
  }
};

}  // namespace detail

// --- reading the central directory -------------------------------------

namespace {

using detail::ZipState;

struct EndRecord {
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t region_end = 0;  // where the central directory must end
};

EndRecord find_end_record(detail::ByteSource& src) {
  const std::uint64_t size = src.size();
  if (size < kEndSize) bad_zip("File is not a zip file");
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMax16));
  core::Bytes tail(tail_len);
  src.read_at(size - tail_len, tail.data(), tail_len);
  // The end record is the last signature whose comment fits the file.
  std::optional<std::size_t> at;
  for (std::size_t p = tail_len - kEndSize + 1; p-- > 0;) {
    if (get<std::uint32_t>(tail, p) == kEndSig &&
        p + kEndSize + get<std::uint16_t>(tail, p + 20) <= tail_len) {
      at = p;
      break;
    }
  }
  if (!at) bad_zip("File is not a zip file");
  const core::ByteView end = core::ByteView(tail).subspan(*at, kEndSize);
  EndRecord rec;
  const std::uint64_t end_pos = size - tail_len + *at;
  if (get<std::uint16_t>(end, 4) != 0 || get<std::uint16_t>(end, 6) != 0) {
    bad_zip("zipfiles that span multiple disks are not supported");
  }
  rec.cd_size = get<std::uint32_t>(end, 12);
  rec.cd_offset = get<std::uint32_t>(end, 16);
  rec.region_end = end_pos;

  if (end_pos >= kEnd64LocatorSize) {
    std::uint8_t loc[kEnd64LocatorSize];
    src.read_at(end_pos - kEnd64LocatorSize, loc, sizeof loc);
    const core::ByteView locator(loc, sizeof loc);
    if (get<std::uint32_t>(locator, 0) == kEnd64LocatorSig) {
      if (get<std::uint32_t>(locator, 4) != 0 || get<std::uint32_t>(locator, 16) > 1) {
        bad_zip("zipfiles that span multiple disks are not supported");
      }
      // The ZIP64 end record sits right before its locator.
      if (end_pos < kEnd64LocatorSize + kEnd64Size) bad_zip("Corrupt zip64 end of central directory record");
      const std::uint64_t rec64_pos = end_pos - kEnd64LocatorSize - kEnd64Size;
      std::uint8_t buf[kEnd64Size];
      src.read_at(rec64_pos, buf, sizeof buf);
      const core::ByteView r64(buf, sizeof buf);
      if (get<std::uint32_t>(r64, 0) != kEnd64Sig) bad_zip("Corrupt zip64 end of central directory record");
      if (get<std::uint32_t>(r64, 16) != 0 || get<std::uint32_t>(r64, 20) != 0) {
        bad_zip("zipfiles that span multiple disks are not supported");
      }
      rec.cd_size = get<std::uint64_t>(r64, 40);
      rec.cd_offset = get<std::uint64_t>(r64, 48);
      rec.region_end = rec64_pos;
    }
  }
  if (rec.cd_size > rec.region_end || rec.cd_offset > rec.region_end - rec.cd_size) {
    bad_zip("Bad offset for central directory");
  }
  return rec;
}

// Applies the ZIP64 extended-information extra field to the values that hold
// their 32-bit marker.
void apply_zip64_extra(core::ByteView extra, ZipEntryInfo& e, bool need_size, bool need_csize,
                       bool need_offset) {
  std::size_t p = 0;
  while (p + 4 <= extra.size()) {
    const auto id = get<std::uint16_t>(extra, p);
    const auto len = get<std::uint16_t>(extra, p + 2);
    if (p + 4 + len > extra.size()) bad_zip("Corrupt extra field for " + core::repr_prefix(e.name));
    if (id == 0x0001) {
      const core::ByteView body = extra.subspan(p + 4, len);
      std::size_t q = 0;
      auto take = [&](std::uint64_t& field) {
        if (q + 8 > body.size()) bad_zip("Corrupt zip64 extra field for " + core::repr_prefix(e.name));
        field = get<std::uint64_t>(body, q);
        q += 8;
      };
      if (need_size) take(e.size);
      if (need_csize) take(e.compressed_size);
      if (need_offset) take(e.header_offset);
      return;
    }
    p += 4 + len;
  }
  if (need_size || need_csize || need_offset) {
    bad_zip("Corrupt zip64 extra field for " + core::repr_prefix(e.name));
  }
}

// Takes `src` only when the directory reads.
std::shared_ptr<ZipState> parse_directory(std::unique_ptr<detail::ByteSource>& src) {
  const EndRecord end = find_end_record(*src);
  // Bytes prepended to the archive shift every recorded offset by this much.
  const std::uint64_t concat = end.region_end - end.cd_size - end.cd_offset;
  const std::uint64_t cd_start = end.cd_offset + concat;
  core::Bytes cd(static_cast<std::size_t>(end.cd_size));  // bounded by the file size
  src->read_at(cd_start, cd.data(), cd.size());

  auto state = std::make_shared<detail::ZipArchive>();
  state->data_limit = cd_start;
  state->entries.reserve(cd.size() / kCentralHeaderSize);
  const core::ByteView dir(cd);
  std::size_t p = 0;
  while (p < dir.size()) {
    if (dir.size() - p < kCentralHeaderSize || get<std::uint32_t>(dir, p) != kCentralSig) {
      bad_zip("Bad magic number for central directory");
    }
    ZipEntryInfo e;
    e.flags = get<std::uint16_t>(dir, p + 8);
    e.method = get<std::uint16_t>(dir, p + 10);
    e.dos_time = get<std::uint16_t>(dir, p + 12);
    e.dos_date = get<std::uint16_t>(dir, p + 14);
    e.internal_attr = get<std::uint16_t>(dir, p + 36);
    e.external_attr = get<std::uint32_t>(dir, p + 38);
    e.crc32 = get<std::uint32_t>(dir, p + 16);
    e.compressed_size = get<std::uint32_t>(dir, p + 20);
    e.size = get<std::uint32_t>(dir, p + 24);
    const std::size_t name_len = get<std::uint16_t>(dir, p + 28);
    const std::size_t extra_len = get<std::uint16_t>(dir, p + 30);
    const std::size_t comment_len = get<std::uint16_t>(dir, p + 32);
    e.header_offset = get<std::uint32_t>(dir, p + 42);
    const std::size_t body = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (dir.size() - p < body) bad_zip("Truncated central directory");
    e.raw_name = std::string(core::as_text(dir.subspan(p + kCentralHeaderSize, name_len)));
    if (e.flags & 0x0800) {
      if (!core::is_valid_utf8(e.raw_name)) bad_zip("entry name flagged UTF-8 is not valid UTF-8");
      e.name = e.raw_name;
    } else {
      e.name = cp437_to_utf8(e.raw_name);
    }
    apply_zip64_extra(dir.subspan(p + kCentralHeaderSize + name_len, extra_len), e,
                      e.size == kMax32, e.compressed_size == kMax32, e.header_offset == kMax32);
    if (e.header_offset > cd_start - concat || kLocalHeaderSize > cd_start - concat - e.header_offset) {
      bad_zip("Bad offset for local header of " + core::repr_prefix(e.name));
    }
    e.header_offset += concat;
    if (e.compressed_size > cd_start - e.header_offset) {
      bad_zip("entry " + core::repr_prefix(e.name) + " runs past the end of the archive data");
    }
    state->entries.push_back(std::move(e));
    p += body;
  }
  for (std::size_t i = 0; i < state->entries.size(); ++i) {
    state->index.insert_or_assign(state->entries[i].name, i);
  }
  state->verified = std::make_unique<std::atomic<bool>[]>(state->entries.size());
  state->source = std::move(src);
  return std::make_shared<ZipState>(std::move(state));
}

std::shared_ptr<ZipState> parse_archive(std::unique_ptr<detail::ByteSource> src) {
  try {
    return parse_directory(src);
  } catch (const core::BadZipFile&) {
    // A file written while it is opened shows a torn directory.
    if (src && src->changed()) detail::raise_changed(src->label());
    throw;
  }
}

void check_readable(const ZipEntryInfo& e) {
  if (e.flags & 0x0001) {
    throw core::NotImplementedError("entry " + core::repr_prefix(e.name) + " is encrypted, which is not supported");
  }
  if (e.method != 0) {
    throw core::NotImplementedError("compression method " + std::to_string(e.method) + " of entry " +
                                    core::repr_prefix(e.name) + " is not supported");
  }
  if (e.compressed_size != e.size) {
    bad_zip("stored entry " + core::repr_prefix(e.name) + " has different stored and real sizes");
  }
}

// Offset of the entry's data, after checking its local header.
std::uint64_t data_start(const ZipState& s, const ZipEntryInfo& e) {
  std::uint8_t h[kLocalHeaderSize];
  s.read_at(e.header_offset, h, sizeof h);
  const core::ByteView header(h, sizeof h);
  if (get<std::uint32_t>(header, 0) != kLocalSig) s.refuse_entry(e, "Bad magic number for file header");
  const std::uint64_t name_len = get<std::uint16_t>(header, 26);
  const std::uint64_t extra_len = get<std::uint16_t>(header, 28);
  const std::uint64_t start = e.header_offset + kLocalHeaderSize + name_len + extra_len;
  const std::uint64_t limit = s.archive->data_limit;
  if (start > limit || e.compressed_size > limit - start) {
    s.refuse_entry(e, "entry " + core::repr_prefix(e.name) + " runs past the end of the archive data");
  }
  std::string local_name(name_len, '\0');
  s.read_at(e.header_offset + kLocalHeaderSize, reinterpret_cast<std::uint8_t*>(local_name.data()),
            local_name.size());
  if (local_name != e.raw_name) {
    s.refuse_entry(e, "File name in directory " + core::repr_prefix(e.name) + " and header " +
                          core::repr_prefix(local_name) + " differ.");
  }
  return start;
}

// The whole entry's bytes, held to the CRC-32 recorded at open.
void read_whole(const ZipState& s, const ZipEntryInfo& e, std::uint64_t start, core::Bytes& out) {
  out.resize(static_cast<std::size_t>(e.size));  // bounded by the archive length
  s.read_at(start, out.data(), out.size());
  if (crc_of(0, out.data(), out.size()) != e.crc32) s.refuse_entry(e, "Bad CRC-32 for file " + core::repr_prefix(e.name));
  s.archive->mark_verified(e);
}

}  // namespace

// --- ZipReader ---------------------------------------------------------

ZipReader ZipReader::open(const std::filesystem::path& path, std::string_view label) {
  // An archive is read by seeking; a named pipe or a device would block the
  // open or never hold a central directory.
  core::check_openable(path);
  return ZipReader(parse_archive(std::make_unique<detail::FileSource>(path, label)));
}
ZipReader ZipReader::open(std::shared_ptr<const core::Bytes> data) {
  return ZipReader(parse_archive(std::make_unique<detail::MemorySource>(std::move(data))));
}
ZipReader ZipReader::open(std::istream& stream) {
  return ZipReader(parse_archive(std::make_unique<detail::StreamSource>(stream)));
}

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
ZipReader::~ZipReader() { close(); }

ZipReader ZipReader::share() const {
  std::shared_lock lock(state_->mu);
  if (state_->closed) throw core::ValueError("Attempt to use ZIP archive that was already closed");
  return ZipReader(std::make_shared<ZipState>(state_->archive));
}

std::optional<std::pair<std::int64_t, std::int64_t>> ZipReader::opened_version() const {
  const auto* file = dynamic_cast<const detail::FileSource*>(state_->archive->source.get());
  if (!file) return std::nullopt;
  return std::make_pair(file->opened_mtime_ns(), static_cast<std::int64_t>(file->size()));
}

std::uint64_t ZipReader::archive_size() const { return state_->archive->source->size(); }

const std::vector<ZipEntryInfo>& ZipReader::entries() const { return state_->archive->entries; }

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  out.reserve(entries().size());
  for (const auto& e : entries()) out.push_back(e.name);
  return out;
}

bool ZipReader::contains(std::string_view name) const {
  const auto& index = state_->archive->index;
  return index.find(name) != index.end();
}

const ZipEntryInfo& ZipReader::info(std::string_view name) const {
  const auto& index = state_->archive->index;
  const auto it = index.find(name);
  if (it == index.end()) {
    throw core::KeyError("There is no item named " + core::repr_prefix(name) + " in the archive");
  }
  return entries()[it->second];
}

core::Bytes ZipReader::read(std::string_view name) const { return read(info(name)); }

core::Bytes ZipReader::read(const ZipEntryInfo& e) const {
  check_readable(e);
  core::Bytes out;
  read_whole(*state_, e, data_start(*state_, e), out);
  return out;
}

ZipEntryStream ZipReader::open_entry(std::string_view name) const {
  const ZipEntryInfo& e = info(name);
  check_readable(e);
  return ZipEntryStream(state_, data_start(*state_, e), e.size);
}

void ZipReader::close() {
  if (state_) state_->close();
}

bool ZipReader::closed() const { return !state_ || state_->closed; }

core::Bytes ZipEntryStream::read(std::size_t n) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos_));
  core::Bytes out(take);
  state_->read_at(data_start_ + pos_, out.data(), take);
  // A part of an entry has no checksum of its own: it holds only while the
  // file is unchanged since the open.
  if (state_->changed()) detail::raise_changed(state_->archive->source->label());
  pos_ += take;
  return out;
}

void ZipEntryStream::seek(std::uint64_t pos) { pos_ = std::min(pos, size_); }

// --- extraction --------------------------------------------------------

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    reset(o.fd_);
    o.fd_ = -1;
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The entry name as safe relative components.
std::vector<std::string> safe_components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

void ZipReader::extract_all(const std::filesystem::path& dest, const core::RunInputs& inputs) const {
  std::vector<std::filesystem::path> files;
  for (const ZipEntryInfo& e : entries()) {
    const std::vector<std::string> parts = safe_components(e.name);
    if (parts.empty() || e.is_dir()) continue;
    std::filesystem::path file = dest;
    for (const std::string& part : parts) file /= part;
    files.push_back(std::move(file));
  }
  core::check_files_in_output(dest, files, inputs, "the extraction");
  Fd root(core::open_output_folder(dest));
  core::Bytes block;
  for (const ZipEntryInfo& e : entries()) {
    const std::vector<std::string> parts = safe_components(e.name);
    if (parts.empty()) {
      if (e.is_dir()) continue;
      throw core::ValueError("cannot extract entry " + core::repr_prefix(e.name) + ": its name has no file part");
    }
    const std::size_t n_dirs = e.is_dir() ? parts.size() : parts.size() - 1;
    // Walk down with O_NOFOLLOW so no link planted below dest is followed.
    Fd dir;
    int at = root.get();
    std::filesystem::path where = dest;
    for (std::size_t i = 0; i < n_dirs; ++i) {
      where /= parts[i];
      dir = Fd(core::make_folder_at(at, parts[i], where));
      at = dir.get();
    }
    if (e.is_dir()) continue;
    check_readable(e);
    const std::uint64_t start = data_start(*state_, e);
    where /= parts.back();
    // A file GDAL reads (the overview image) takes the sidecars of the one
    // it replaces with it. The entry is written in place, so the old file is
    // gone once it is opened: its sidecars go then, as GDAL's own creation
    // over a name deletes the old dataset first, and a write that fails
    // leaves no old statistics or overviews beside the part it wrote.
    const core::ReplacedSidecars sidecars(
        where, core::opened_by_raster_library(where) ? core::ReadBy::gdal : core::ReadBy::system);
    Fd out(core::open_for_writing_at(at, parts.back(), core::WriteOpen::replace, where));
    sidecars.remove();
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoBlock, e.size - done));
      block.resize(n);
      state_->read_at(start + done, block.data(), n);
      crc = crc_of(crc, block.data(), n);
      write_all(out.get(), block.data(), n, where);
      done += n;
    }
    if (::close(out.release()) != 0) detail::raise_os_error(errno, where);
    if (crc != e.crc32) state_->refuse_entry(e, "Bad CRC-32 for file " + core::repr_prefix(e.name));
    state_->archive->mark_verified(e);
  }
}

}  // namespace qorv::format
