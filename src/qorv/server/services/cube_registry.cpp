/*
 * Keeps loaded containers in a mutex-guarded map from random id to a shared cube and its shared
 * metadata record. A load reserves a place under the lock, opens and describes the file without
 * it, then takes the lock again to insert. Queries copy the entry out under the lock and decode
 * from that copy, so an unload only drops the map's share while a running query keeps its own. The
 * JSON series is built from the checked record of the value series, so both apply the same band
 * and frame checks.
 */
#include "qorv/server/services/cube_registry.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace qorv::server::services {

using core::Json;

// The random device is shared by all callers, so draws happen under a lock. Four 32-bit draws fill
// the 16 bytes, low byte first.
std::string new_file_id() {
  static std::mutex mutex;
  static std::random_device device;
  std::uint8_t b[16];
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < 16; i += 4) {
      const std::uint32_t v = device();
      for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  // Only the high half of the byte is replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF becomes 0xBF and this group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes group the digits 8-4-4-4-12: 32 digits and 4 hyphens make the 36
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

CubeRegistry::CubeRegistry(std::int64_t max_loaded) : max_loaded_(max_loaded) {}

CubeRegistry::~CubeRegistry() = default;

std::string CubeRegistry::load(const std::string& file_path, const std::string& mode) {
  {
    std::lock_guard lock(mutex_);
    // Loads still under way count too: with a maximum of 16, 14 entries and 2 pending loads refuse
    // the next one.
    if (static_cast<std::int64_t>(entries_.size()) + pending_loads_ >= max_loaded_) {
      throw RegistryFullError(fmt::format("the server holds its maximum of {} loaded files", max_loaded_));
    }
    ++pending_loads_;
  }
  // A slot is held while the container loads, so that parallel loads cannot
  // pass the cap; it is given back whatever happens.
  struct Slot {
    CubeRegistry& r;
    ~Slot() {
      std::lock_guard lock(r.mutex_);
      --r.pending_loads_;
    }
  } slot{*this};

  std::string file_id = new_file_id();
  // The cube is released when the last holder lets go of it: an unload
  // during a decode waits for nothing and frees nothing under the decode.
  std::shared_ptr<LoadedCube> cube = open_cube(file_path, mode);
  auto metadata = std::make_shared<const Json>(cube->metadata());
  // Declared after `slot`, so it unlocks before ~Slot locks the same non-recursive mutex; the
  // other order would deadlock. Until then the new entry counts twice, never zero times, so the
  // cap holds.
  std::lock_guard lock(mutex_);
  entries_[file_id] = Entry{std::move(cube), std::move(metadata)};
  return file_id;
}

bool CubeRegistry::is_loaded(const std::string& file_id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(file_id) != 0;
}

// Returns a copy of both shared pointers, which keeps cube and record alive after the lock is
// gone.
CubeRegistry::Entry CubeRegistry::entry(const std::string& file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(file_id);
  if (it == entries_.end()) throw core::KeyError(file_id);
  return it->second;
}

std::shared_ptr<const Json> CubeRegistry::get_metadata(const std::string& file_id) const {
  return entry(file_id).metadata;
}

std::filesystem::path CubeRegistry::location(const std::string& file_id) const {
  return entry(file_id).cube->location();
}

std::shared_ptr<reader::QORVReader> CubeRegistry::get_reader(const std::string& file_id) const {
  auto cube = entry(file_id).cube;
  reader::QORVReader* rd = cube->reader();
  // The returned pointer aims at the reader but shares ownership of the whole cube, so the reader
  // outlives an unload. `rd` must be fetched before `cube` is moved from.
  return rd ? std::shared_ptr<reader::QORVReader>(std::move(cube), rd) : nullptr;
}

PixelSeries CubeRegistry::pixel_series_values(const std::string& file_id, std::int64_t row, std::int64_t col,
                                              const std::optional<std::vector<std::int64_t>>& band_indices,
                                              bool apply_mask) const {
  const Entry e = entry(file_id);
  PixelSeries out;
  out.metadata = e.metadata;
  out.data = e.cube->pixel_series(row, col, apply_mask);
  const std::int64_t frames = out.data.ndim() >= 1 ? out.data.shape(0) : 0;
  const std::int64_t n_cols = out.data.ndim() >= 2 ? out.data.shape(1) : 1;
  const auto n_bands = static_cast<std::int64_t>(e.metadata->at("bands").size());
  if (band_indices) {
    for (std::int64_t b : *band_indices) {
      // An index must fit both the decoded columns and the metadata's bands, because
      // pixel_series() looks it up in both. Order and repeats are kept: {2, 0, 2} yields three
      // columns.
      if (b < 0 || b >= n_cols || b >= n_bands) {
        throw core::IndexError(fmt::format("index {} is out of bounds for axis 1 with size {}", b, n_cols));
      }
    }
    out.columns = *band_indices;
  } else {
    for (std::int64_t c = 0; c < std::min(n_cols, n_bands); ++c) out.columns.push_back(c);
  }
  const auto n_frames = static_cast<std::int64_t>(e.metadata->at("timestamps").size());
  // pixel_series() reads one frame per timestamp, so 5 timestamps over 4 frames would read past
  // the data; that is refused as index 4 of size 4. Frames beyond the last timestamp are tolerated
  // and left out there.
  if (n_frames > frames) {
    throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", frames, frames));
  }
  if (apply_mask) out.nan_mask = e.cube->mask_series(row, col, out.data);
  return out;
}

Json CubeRegistry::pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                                const std::optional<std::vector<std::int64_t>>& band_indices, bool apply_mask) const {
  const PixelSeries p = pixel_series_values(file_id, row, col, band_indices, apply_mask);
  const Json& meta = *p.metadata;
  const std::int64_t n_cols = p.data.ndim() >= 2 ? p.data.shape(1) : 1;
  Json bands = Json::array();
  for (std::int64_t c : p.columns) bands.push_back(meta.at("bands")[static_cast<std::size_t>(c)]);
  Json series = Json::array();
  std::int64_t k = 0;
  for (const Json& ts : meta.at("timestamps")) {
    Json values = Json::array();
    // Frames lie one after another, each `n_cols` wide: frame 2, column 1 of 4 is element 9.
    for (std::int64_t c : p.columns) values.push_back(static_cast<double>(p.data[k * n_cols + c]));
    series.push_back(Json{{"t", ts.at("datetime")}, {"t_index", ts.at("index")}, {"values", std::move(values)}});
    ++k;
  }
  Json result = Json::object();
  result["series"] = std::move(series);
  result["bands"] = std::move(bands);
  if (p.nan_mask) {
    Json flags = Json::array();
    for (bool f : *p.nan_mask) flags.push_back(f);
    result["nan_mask"] = std::move(flags);
  }
  return result;
}

bool CubeRegistry::unload(const std::string& file_id) {
  // Declared outside the locked block so that the cube's destructor, which may close readers and
  // the archive, does not hold up other callers.
  Entry released;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(file_id);
    if (it == entries_.end()) return false;
    released = std::move(it->second);
    entries_.erase(it);
  }
  return true;  // `released` lets go of the reader outside the lock
}

// Ids are copied first because unload() takes the mutex itself and erases from the map. A load
// that finishes after the copy stays, and an id another thread unloads meanwhile is not counted.
std::int64_t CubeRegistry::unload_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  std::int64_t count = 0;
  for (const auto& id : ids) count += unload(id) ? 1 : 0;
  return count;
}

std::int64_t CubeRegistry::loaded_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(entries_.size());
}

}  // namespace qorv::server::services
