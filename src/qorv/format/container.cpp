// Container writing, reading, detection, unpacking and packing.
#include "qorv/format/container.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/document_checks.hpp"
#include "qorv/format/document_text.hpp"
#include "qorv/format/os_error.hpp"
#include "qorv/format/spec.hpp"

namespace qorv::format {

namespace fs = std::filesystem;

namespace {

// Refuses names that would escape a folder when the archive is unpacked:
// empty, absolute (also a Windows drive or a leading backslash), or holding a
// ".." component under either separator, or a NUL.
void check_entry_name(std::string_view name) {
  bool bad = name.empty() || name.front() == '/' || name.front() == '\\' ||
             name.find('\0') != std::string_view::npos ||
             (name.size() >= 2 && name[1] == ':');
  std::size_t start = 0;
  while (!bad && start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    bad = name.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (bad) throw core::ValueError("unsafe entry name: " + core::repr_prefix(name));
}

bool lexists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// --- writer ------------------------------------------------------------

fs::path container_target(const fs::path& path) {
  core::check_file_name(path);
  return core::output_target(path);
}

// Taken by the name given, so a refusal (another writer, a lock name that
// is a link) names the container as the user did; core::lock_output finds
// the same lock for every name of one container.
core::WriterLock lock_container(const fs::path& path) {
  core::check_file_name(path);
  return core::lock_output(path);
}

core::WriterLock lock_container(const fs::path& path, const fs::path& target) {
  core::check_file_name(path);
  return core::lock_output_as(path, target);
}

namespace {

// The chunks delivered are exactly the manifest's, once each, and every
// entry name is safe to unpack.
void check_delivery(const Manifest& manifest, const NamedEntries& chunks, const NamedEntries& sidecars) {
  std::set<std::string> declared;
  for (const ChunkEntry& c : manifest.chunks) declared.insert(c.file);
  std::set<std::string> delivered;
  for (const auto& [name, _] : chunks) delivered.insert(name);
  if (declared != delivered) {
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::set_difference(declared.begin(), declared.end(), delivered.begin(), delivered.end(),
                        std::back_inserter(missing));
    std::set_difference(delivered.begin(), delivered.end(), declared.begin(), declared.end(),
                        std::back_inserter(extra));
    throw core::ValueError("chunks delivered to write_container do not match manifest. missing=" +
                           core::repr(missing) + " extra=" + core::repr(extra));
  }
  // A name delivered twice would become two entries of one name, and readers
  // would see only one of them.
  std::unordered_set<std::string> seen;
  for (const auto& [name, _] : chunks) {
    if (!seen.insert(name).second) {
      throw core::ValueError("chunk entry delivered more than once: " + core::repr_prefix(name));
    }
  }
  for (const auto& [name, _] : chunks) check_entry_name(name);
  for (const auto& [name, _] : sidecars) check_entry_name(name);
}

// The documents, the chunks in manifest order, then the sidecars.
void fill_archive(ZipWriter& zip, const Meta& meta, const Manifest& manifest, const NamedEntries& chunks,
                  const NamedEntries& sidecars) {
  zip.add(META_FILENAME, core::as_bytes(meta.to_json(2)));
  zip.add(MANIFEST_FILENAME, core::as_bytes(manifest.to_json(2)));
  // Manifest order; a name listed twice takes its last position.
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) position[manifest.chunks[i].file] = i;
  std::vector<std::size_t> rank(chunks.size());
  std::vector<std::size_t> order(chunks.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    rank[i] = position.at(chunks[i].first);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  for (std::size_t i : order) zip.add(chunks[i].first, chunks[i].second);
  for (const auto& [name, data] : sidecars) {
    if (name == META_FILENAME || name == MANIFEST_FILENAME) {
      throw core::ValueError("sidecar name conflicts with required entry: " + name);
    }
    if (position.count(name) != 0) {
      throw core::ValueError("sidecar name conflicts with chunk entry: " + name);
    }
    zip.add(name, data);
  }
  zip.close();
}

}  // namespace

void fill_container(const core::PartFile& part, const Meta& meta, const Manifest& manifest,
                    const NamedEntries& chunks, const NamedEntries& sidecars) {
  check_delivery(manifest, chunks, sidecars);
  ZipWriter zip(part);
  fill_archive(zip, meta, manifest, chunks, sidecars);
}

fs::path write_container(const fs::path& path, const Meta& meta, const Manifest& manifest,
                         NamedEntries chunks, const WriteContainerOptions& options) {
  const fs::path target = container_target(path);
  if (!options.overwrite && lexists(target)) throw core::FileExistsError(target.string());
  // Declared before the lock and the temporary file, so they go first; the
  // folders made for a container that is not written go with them.
  core::CreatedFolders folders(target.parent_path(), path);
  std::unique_ptr<core::WriterLock> own_lock;
  if (options.held_lock == nullptr) own_lock.reset(new core::WriterLock(lock_container(path, target)));
  // Whatever fails from here on (a bad delivery, a full disk, a bad sidecar
  // name), the temporary file goes with `part`.
  core::PartFile part(target);
  fill_container(part, meta, manifest, chunks, options.sidecars);
  // One rename over the target: at every moment the target is either the
  // old container or the new one. Without overwrite, the rename itself
  // refuses an existing target, so one created meanwhile is not replaced.
  if (options.overwrite) {
    part.commit();
  } else {
    part.commit_new();
  }
  folders.keep();
  return target;
}

// --- reader ------------------------------------------------------------

Json ChunkFlags::to_dict() const {
  Json d = Json::object();
  d["has_residuals"] = has_residuals;
  d["has_mask"] = has_mask;
  d["mask_is_static"] = mask_is_static;
  return d;
}

namespace {

// The records of the two documents and the keys each must hold.
const std::vector<detail::KeyHome> kMetaHomes = {
    {"shape", ""},     {"axes", ""},      {"dtype", ""},      {"a", "transform"},  {"b", "transform"},
    {"c", "transform"}, {"d", "transform"}, {"e", "transform"}, {"f", "transform"}, {"name", "bands[]"},
    {"name", "sensors[]"}, {"id", "sensors[]"}, {"bands", "sensors[]"}};
const std::vector<detail::KeyHome> kManifestHomes = {
    {"id", "chunks[]"}, {"bounds", "chunks[]"}, {"file", "chunks[]"}, {"id", "missing[]"}};

// A document that cannot be read says which document, and for a missing
// key which record lacks it: a bare key is no message.
template <typename Parse>
auto parse_named(const core::Bytes& text, std::string_view label, std::string_view name,
                 const std::vector<detail::KeyHome>& homes, Parse parse) {
  try {
    return parse(core::ByteView(text));
  } catch (const core::KeyError& e) {
    std::string where;
    try {
      where = detail::missing_key_text(core::loads(core::as_text(core::ByteView(text))), e.message(), homes);
    } catch (const std::exception&) {
      where = "missing key " + core::repr_str(e.message());
    }
    throw core::KeyError(fmt::format("{}: {}: {}", label, name, where));
  } catch (const core::Error& e) {
    e.raise_with(fmt::format("{}: {}: {}", label, name, e.message()));
    throw;
  }
}

}  // namespace

Container::Container(ZipReader zip, std::string label) : zip_(std::move(zip)), label_(std::move(label)) {
  // zip_ is a member, so a failure below closes the archive as it unwinds.
  load_documents();
}

Container::Container(const fs::path& src, std::string_view label)
    : Container(ZipReader::open(src, label), label.empty() ? src.string() : std::string(label)) {}

Container::Container(std::shared_ptr<const core::Bytes> src, std::string_view label)
    : Container(ZipReader::open(std::move(src)), label.empty() ? "<buffer>" : std::string(label)) {}

Container::Container(core::ByteView src, std::string_view label)
    : Container(std::make_shared<const core::Bytes>(src.begin(), src.end()), label) {}

Container Container::share() const { return Container(zip_.share(), label_, meta, manifest); }

void Container::load_documents() {
  if (!zip_.contains(META_FILENAME)) throw core::ValueError(label_ + ": missing meta.json");
  if (!zip_.contains(MANIFEST_FILENAME)) throw core::ValueError(label_ + ": missing manifest.json");
  meta = parse_named(zip_.read(META_FILENAME), label_, META_FILENAME, kMetaHomes,
                     [](core::ByteView t) { return Meta::from_json(t); });
  manifest = parse_named(zip_.read(MANIFEST_FILENAME), label_, MANIFEST_FILENAME, kManifestHomes,
                         [](core::ByteView t) { return Manifest::from_json(t); });
  check_documents(meta, manifest, zip_.names(), label_);
}

core::Bytes Container::read_chunk(std::string_view file) const {
  if (!zip_.contains(file)) {
    throw core::KeyError("chunk " + core::repr_prefix(file) + " not present in " + label_);
  }
  return zip_.read(file);
}

std::int64_t Container::chunk_size(std::string_view file) const {
  return static_cast<std::int64_t>(zip_.entry_size(file));
}

std::vector<std::string> Container::list_chunk_files() const {
  const std::string prefix = std::string(CHUNK_DIR) + "/";
  std::vector<std::string> out;
  for (const ZipEntryInfo& e : zip_.entries()) {
    if (e.name.starts_with(prefix) && e.name.ends_with(CHUNK_SUFFIX)) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());  // char_traits compare bytes unsigned: code point order
  return out;
}

bool Container::has_sidecar(std::string_view name) const { return zip_.contains(name); }

core::Bytes Container::read_sidecar(std::string_view name) const { return zip_.read(name); }

std::vector<Container::SidecarFailure> Container::unreadable_sidecars() const {
  std::vector<SidecarFailure> out;
  for (const std::string_view name : READ_SIDECARS) {
    if (!has_sidecar(name)) continue;
    try {
      (void)read_sidecar(name);
    } catch (const std::exception&) {
      out.push_back({std::string(name), std::current_exception()});
    }
  }
  return out;
}

std::vector<std::string> Container::unrecognized_entries() const {
  std::vector<std::string> known = {std::string(META_FILENAME), std::string(MANIFEST_FILENAME)};
  std::vector<std::string> folders;
  for (std::string_view r : RESERVED_SIDECARS) {
    std::string_view bare = r;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    known.emplace_back(bare);
    if (r.ends_with('/')) folders.emplace_back(r);
  }
  const std::string chunk_prefix = std::string(CHUNK_DIR) + "/";
  std::vector<std::string> out;
  for (const ZipEntryInfo& e : zip_.entries()) {
    const std::string& n = e.name;
    if (std::find(known.begin(), known.end(), n) != known.end()) continue;
    if (n.starts_with(chunk_prefix)) continue;
    if (std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return n.starts_with(f); })) {
      continue;
    }
    out.push_back(n);
  }
  return out;
}

ChunkFlags Container::peek_chunk_flags(std::string_view file) const {
  ZipEntryStream s = zip_.open_entry(file);
  const std::uint64_t n = s.size();
  // The blob's own bounds check and message, against the entry's size.
  auto need = [&](std::uint64_t n_bytes, std::uint64_t off, const char* what) {
    if (off > n || n_bytes > n - off) {
      throw core::ValueError("chunk blob truncated reading " + std::string(what) + ": need " +
                             std::to_string(n_bytes) + " bytes at offset " + std::to_string(off) +
                             ", but blob is " + std::to_string(n) + " bytes");
    }
  };
  auto u32 = [&]() {
    const core::Bytes b = s.read(4);
    return core::load_le<std::uint32_t>(b, 0);
  };
  need(4, 0, "chunk_meta_len");
  const std::uint64_t meta_len = u32();
  need(meta_len, 4, "chunk_meta_json");
  const core::Bytes text = s.read(static_cast<std::size_t>(meta_len));
  if (!core::is_valid_utf8(core::as_text(text))) throw core::ValueError("chunk metadata is not valid UTF-8");
  const Json meta_json = core::loads(core::as_text(text));
  core::require_object(meta_json, "chunk metadata");
  need(4, 4 + meta_len, "weights_len");
  const std::uint64_t weights_len = u32();
  // A blob always carries its mask length and mask section; an entry that
  // ends before them is damaged, not maskless.
  need(weights_len, 8 + meta_len, "weights_bytes");
  need(4, 8 + meta_len + weights_len, "mask_len");
  s.seek(8 + meta_len + weights_len);
  const std::uint64_t mask_len = u32();
  need(mask_len, 12 + meta_len + weights_len, "mask_bytes");
  ChunkFlags flags;
  const Json* has_residuals = core::find(meta_json, "has_residuals");
  flags.has_residuals = has_residuals != nullptr && core::truthy(*has_residuals);
  flags.has_mask = mask_len > 0;
  if (flags.has_mask) flags.mask_is_static = s.read(1).at(0) == 0;
  return flags;
}

void Container::close() noexcept {
  try {
    zip_.close();
  } catch (...) {
    // Closing never fails; there is nothing left to release.
  }
}

std::string Container::repr() const {
  std::string shape = "[";
  for (std::size_t i = 0; i < meta.shape.size(); ++i) {
    if (i > 0) shape += ", ";
    shape += std::to_string(meta.shape[i]);
  }
  shape += "]";
  return "Container(" + core::repr_str(label_) + ", shape=" + shape +
         ", chunks=" + std::to_string(manifest.chunks.size()) + ")";
}

// --- detection ---------------------------------------------------------

namespace {

bool has_documents(const ZipReader& zip) {
  return zip.contains(META_FILENAME) && zip.contains(MANIFEST_FILENAME);
}

}  // namespace

bool is_qorv_container(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  try {
    const core::InputOpen opened = core::try_open_input(path);
    if (!opened.fd) return false;
    std::uint8_t head[4] = {};
    const ssize_t got = ::pread(opened.fd.get(), head, sizeof head, 0);
    if (got != 4 || !std::equal(head, head + 4, ZIP_MAGIC.begin())) return false;
    return has_documents(ZipReader::open(path));
  } catch (const core::BadZipFile&) {
    return false;
  } catch (const core::OSError&) {
    return false;
  }
}

bool is_qorv_container(std::istream& stream) {
  const std::streampos start = stream.tellg();
  if (start < 0) throw core::OSError("stream cannot report its position");
  struct Restore {
    std::istream& s;
    std::streampos pos;
    ~Restore() {
      s.clear();
      s.seekg(pos);
    }
  } restore{stream, start};
  try {
    stream.clear();
    stream.seekg(0);
    char head[4] = {};
    stream.read(head, 4);
    if (stream.gcount() != 4 ||
        !std::equal(head, head + 4, ZIP_MAGIC.begin(),
                    [](char c, std::uint8_t m) { return static_cast<std::uint8_t>(c) == m; })) {
      return false;
    }
    return has_documents(ZipReader::open(stream));
  } catch (const core::BadZipFile&) {
    return false;
  } catch (const core::OSError&) {
    return false;
  }
}

// --- folders -----------------------------------------------------------

fs::path extract_container(const fs::path& src, const std::optional<fs::path>& dest) {
  const fs::path source = core::resolve_path(src);
  fs::path out = dest ? *dest : fs::path(source).replace_extension();
  out = core::resolve_path(out);
  if (lexists(out) && !fs::is_directory(out)) detail::raise_os_error(EEXIST, out);
  // A failed extraction leaves no folder it made.
  core::CreatedFolders folders(out);
  ZipReader zip = ZipReader::open(source);
  core::RunInputs inputs;
  inputs.add(source, "the container");
  zip.extract_all(out, inputs);
  folders.keep();
  return out;
}

fs::path package_folder(const fs::path& folder, const std::optional<fs::path>& output,
                        const PackageFolderOptions& options) {
  const fs::path root = core::resolve_path(folder);
  std::error_code ec;
  if (!fs::is_regular_file(root / META_FILENAME, ec)) {
    throw core::FileNotFoundError(root.string() + ": missing meta.json");
  }
  if (!fs::is_regular_file(root / MANIFEST_FILENAME, ec)) {
    throw core::FileNotFoundError(root.string() + ": missing manifest.json");
  }
  fs::path out_path;
  if (output) {
    out_path = *output;
  } else {
    if (root.filename().empty()) throw core::ValueError(core::repr_str(root.string()) + " has an empty name");
    out_path = fs::path(root).replace_extension(".qorv");
  }
  out_path = container_target(out_path);
  if (!options.overwrite && lexists(out_path)) throw core::FileExistsError(out_path.string());

  const Meta meta = Meta::from_json(core::ByteView(core::read_file(root / META_FILENAME)));
  const Manifest manifest = Manifest::from_json(core::ByteView(core::read_file(root / MANIFEST_FILENAME)));

  NamedEntries chunks;
  for (const ChunkEntry& c : manifest.chunks) {
    check_entry_name(c.file);
    const fs::path file = root / c.file;
    if (!core::is_within(root, file)) {
      throw core::ValueError("manifest references " + c.file + " which resolves outside " + root.string());
    }
    if (!fs::is_regular_file(file, ec)) {
      throw core::FileNotFoundError("manifest references " + c.file + " but it is not on disk under " +
                                    root.string());
    }
    chunks.emplace_back(c.file, core::read_file(file));
  }

  WriteContainerOptions write_options{.sidecars = {}, .overwrite = options.overwrite};
  detail::fs_call([&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name == META_FILENAME || name == MANIFEST_FILENAME || name == CHUNK_DIR) continue;
      if (core::entry_kind(entry.path()) != core::EntryKind::file) continue;
      std::error_code kind_ec;
      // A link may not carry a file from elsewhere into the container.
      if (entry.is_symlink(kind_ec) && !core::is_within(root, entry.path())) continue;
      write_options.sidecars.emplace_back(name, core::read_file(entry.path()));
    }
  });
  return write_container(out_path, meta, manifest, std::move(chunks), write_options);
}

}  // namespace qorv::format
