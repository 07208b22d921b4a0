// Chunk readers of a dataset: loading one from its blob (or a payload read
// or prepared ahead), the dataset's own least-recently-used cache, the pool
// key, and the one acquisition every query path goes through.
#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/reader/dataset_meta.hpp"

namespace qorv::dataset {

namespace {

// Drops a reader from a cache: one that nobody else holds is reset so its
// model and decoder go at once; one a caller still holds stays loaded for
// that caller and goes with its last holder.
void release_cached(ReaderPtr& reader) {
  // Callers move the cache's pointer into this argument first; a copy left in the cache would keep
  // the count above 1 and skip the reset. A failing reset is swallowed because the eviction has to
  // go on, and the pointer is dropped either way.
  if (reader.use_count() == 1) {
    try {
      reader->reset();
    } catch (const std::exception&) {
    }
  }
  reader.reset();
}

}  // namespace

ReaderPtr QORVDataset::_load_chunk_reader(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob) const {
  // Whatever refuses the chunk, its message says which chunk it was.
  try {
    return _load_chunk_reader_unnamed(entry, std::move(blob));
  } catch (const std::exception&) {
    // This call has to throw: control returning from it would run off the end of a function that
    // owes a value.
    core::rethrow_in_context(entry.file);
  }
}

ReaderPtr QORVDataset::_load_chunk_reader_unnamed(const format::ChunkEntry& entry,
                                                  std::shared_ptr<const Payload> blob) const {
  // Three sources end in one path: no blob reads the container, raw bytes are used in place, and a
  // prepared chunk brings its parsed sections. The pointers below refer to locals or to blob's
  // payload, which live until the function returns.
  core::Bytes owned;
  const core::Bytes* bytes = nullptr;
  const reader::PreparedChunk* prepared = nullptr;
  if (!blob) {
    owned = container_.read_chunk(entry.file);
    bytes = &owned;
  } else if (const auto* b = std::get_if<core::Bytes>(blob.get())) {
    bytes = b;
  } else {
    prepared = &std::get<reader::PreparedChunk>(*blob);
  }
  format::ChunkSections parsed;
  const format::ChunkSections* sections = nullptr;
  if (prepared) {
    sections = &prepared->sections;
  } else {
    parsed = format::read_chunk_bytes(*bytes);
    sections = &parsed;
  }
  format::check_chunk_meta(sections->chunk_meta, sections->chunk_meta_json, meta_, entry, t_halo());
  core::Json record = reader::build_legacy_dataset_meta({.outer_meta = &meta_,
                                                          .chunk_meta = &sections->chunk_meta,
                                                          .chunk_entry = &entry,
                                                          .overlap = halo(),
                                                          .t_overlap = t_halo()});
  auto r = std::make_shared<reader::QORVReader>(
      mode_, reader::ReaderOptions{.decoder_pool = decoder_pool_,
                                   .gpu_quantized_upload = prepare_quantized_,
                                   .engine = engine_,
                                   .network_factory = {}});
  reader::LoadChunkOptions load;
  load.prefetched_sections = sections;
  if (prepared) {
    load.prepared_weights = std::make_pair(prepared->weights_raw, prepared->weights);
    // A prepared chunk has no raw bytes to pass; its sections and weights travel in load instead.
    r->load_chunk_bytes({}, std::move(record), load);
  } else {
    r->load_chunk_bytes(*bytes, std::move(record), load);
  }
  note_device_fallback(*r);
  return r;
}

void QORVDataset::note_device_fallback(const reader::QORVReader& r) const {
  std::optional<std::string> why = r.device_fallback_reason();
  if (!why) return;
  // Only the first reason is kept, later ones are dropped. The lock pairs with the one in
  // device_fallback_reason, which copies the text out while holding it.
  std::lock_guard lock(fallback_mutex_);
  if (!device_fallback_reason_) device_fallback_reason_ = std::move(why);
}

std::optional<std::string> QORVDataset::device_fallback_reason() const {
  std::lock_guard lock(fallback_mutex_);
  return device_fallback_reason_;
}

ReaderPtr QORVDataset::_chunk_reader(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob) {
  // chunk_readers_ is ordered by use, front oldest and back newest. A hit is moved to the back:
  // with A, B, C cached, asking for B leaves A, C, B. The blob is not looked at on a hit.
  auto hit = std::find_if(chunk_readers_.begin(), chunk_readers_.end(),
                          [&](const auto& kv) { return kv.first == entry.id; });
  if (hit != chunk_readers_.end()) {
    std::rotate(hit, hit + 1, chunk_readers_.end());
    return chunk_readers_.back().second;
  }
  // Evict before loading, so the cache never holds more than its bound.
  if (max_cached_readers_) {
    // The test is >= to make room for the newcomer: with a bound of 3 and 3 entries, one goes and
    // the load brings the count back to 3.
    while (static_cast<std::int64_t>(chunk_readers_.size()) >= *max_cached_readers_) {
      ReaderPtr old = std::move(chunk_readers_.front().second);
      chunk_readers_.erase(chunk_readers_.begin());
      release_cached(old);
    }
  }
  // If this throws, nothing is added, but the readers evicted above stay gone.
  ReaderPtr r = _load_chunk_reader(entry, std::move(blob));
  chunk_readers_.emplace_back(entry.id, r);
  return r;
}

ReaderKey QORVDataset::_shared_reader_key(const format::ChunkEntry& entry) const {
  // Mode and source version are part of the key, so datasets share a reader only when they agree
  // on both as well as on source and chunk.
  return ReaderKey{cache_source_key_, cache_source_version_, mode_, entry.id};
}

ReaderLease QORVDataset::_acquire_chunk_reader(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob) {
  if (!reader_pool_) return ReaderLease(_chunk_reader(entry, std::move(blob)));
  const ReaderKey key = _shared_reader_key(entry);
  // A reader the shared pool already held was loaded by another dataset.
  ReaderLease lease = reader_pool_->acquire(key, [this, &entry, blob] { return _load_chunk_reader(entry, blob); });
  if (lease) note_device_fallback(*lease);
  return lease;
}

std::int64_t QORVDataset::set_max_cached_readers(std::int64_t value) {
  if (value <= 0) throw core::ValueError("max_cached_readers must be positive");
  max_cached_readers_ = value;
  std::int64_t evicted = 0;
  // Here > suffices, as no reader is about to be added: going from 5 entries to a bound of 2
  // evicts the 3 oldest and returns 3.
  while (static_cast<std::int64_t>(chunk_readers_.size()) > value) {
    ReaderPtr old = std::move(chunk_readers_.front().second);
    chunk_readers_.erase(chunk_readers_.begin());
    release_cached(old);
    ++evicted;
  }
  return evicted;
}

core::Json QORVDataset::chunk_reader_cache_info() const {
  std::int64_t bytes = 0;
  // Sums only the dataset's own cache, not readers held through the shared pool.
  for (const auto& [key, reader] : chunk_readers_) bytes += reader->estimated_resident_bytes();
  core::Json out = core::Json::object();
  out["entries"] = static_cast<std::int64_t>(chunk_readers_.size());
  out["max_entries"] = max_cached_readers_ ? core::Json(*max_cached_readers_) : core::Json(nullptr);
  out["estimated_resident_bytes"] = bytes;
  if (decoder_pool_) out["decoder_pool"] = decoder_pool_->cache_info();
  return out;
}

ReaderPtr QORVDataset::_release_chunk_reader(const ChunkKey& key) {
  for (auto it = chunk_readers_.begin(); it != chunk_readers_.end(); ++it) {
    if (it->first == key) {
      // Hands the cache's share to the caller without resetting the reader, unlike eviction; an
      // unknown key yields null.
      ReaderPtr r = std::move(it->second);
      chunk_readers_.erase(it);
      return r;
    }
  }
  return nullptr;
}

}  // namespace qorv::dataset
