// The collection handle: construction with its limits, closing, the
// least-recently-used set of open member datasets and the summary
// properties that read the stored state without touching member files.
#include "qorv/dataset/collection/collection.hpp"

#include <algorithm>
#include <thread>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::dataset {

namespace {

bool gpu_mode(const std::string& mode) { return mode == "native_wgpu" || mode == "native_cuda"; }

}  // namespace

QORVCollection::QORVCollection(const std::optional<std::filesystem::path>& path, CollectionOptions options)
    : mode(std::move(options.mode)) {
  memory_limit = _parse_memory_limit(options.memory_limit);
  if (options.cache_limit) {
    cache_limit = _parse_memory_limit(options.cache_limit);
  } else if (gpu_mode(mode)) {
    cache_limit = _GIB;
  } else {
    cache_limit = std::min(std::max(_available_memory_bytes() / 4, _GIB), 4 * _GIB);
  }
  max_open = options.max_open ? *options.max_open : (gpu_mode(mode) ? 2 : 8);
  if (max_open <= 0) throw core::ValueError("max_open must be positive");
  if (options.workers) {
    workers = *options.workers;
  } else if (mode == "native_cpu") {
    const auto cpus = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    workers = std::min<std::int64_t>(cpus > 0 ? cpus : 1, 4);
  } else {
    workers = 1;
  }
  _check_workers(workers);
  _reader_pool = std::make_shared<ChunkReaderPool>(cache_limit);
  if (path) _load_into(*path);
}

QORVCollection QORVCollection::load(const std::filesystem::path& path, CollectionOptions options) {
  return QORVCollection(path, std::move(options));
}

QORVCollection::QORVCollection(QORVCollection&&) noexcept = default;

QORVCollection::~QORVCollection() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report; close() explicitly to see the error.
  }
}

void QORVCollection::close() {
  while (!_datasets.empty()) {
    // Taken out first: a handle whose close fails has still left the set.
    auto handle = std::move(_datasets.front().second);
    _datasets.pop_front();
    if (handle) handle->close();
  }
  if (_reader_pool) _reader_pool->close();
  closed_ = true;
}

void QORVCollection::_check_open() const {
  if (closed_) throw core::QORVError("QORVCollection is closed.");
}

std::unique_ptr<QORVDataset> QORVCollection::_open_member(const _Member& member) const {
  std::unique_ptr<QORVDataset> handle;
  try {
    // A member replaced since it was added (re-linked to a device, say) is
    // named by its own href, never by what its link now reaches.
    core::check_openable(member.href);
    handle = std::make_unique<QORVDataset>(member.href, mode, DatasetOptions{.reader_pool = _reader_pool});
  } catch (const core::Error& e) {
    // Led by the member's file, as a program's line about it is: the
    // archive's own message does not say which file it read, and the
    // system's form names it last.
    e.raise_with(core::about_path(member.href, e.message()));
  }
  _check_member_grid(member, handle->_meta());
  return handle;
}

QORVDataset& QORVCollection::_open_dataset(const _Member& member) {
  _check_open();
  const auto key = _path_key(member.href);
  for (auto it = _datasets.begin(); it != _datasets.end(); ++it) {
    if (it->first == key) {
      _datasets.splice(_datasets.end(), _datasets, it);
      return *_datasets.back().second;
    }
  }
  auto handle = _open_member(member);
  _datasets.emplace_back(key, std::move(handle));
  QORVDataset& fresh = *_datasets.back().second;
  while (static_cast<std::int64_t>(_datasets.size()) > max_open) {
    auto evicted = std::move(_datasets.front().second);
    _datasets.pop_front();
    evicted->close();
  }
  return fresh;
}

std::vector<std::string> QORVCollection::band_names() const {
  std::vector<std::string> names;
  names.reserve(_bands.size());
  for (std::size_t i = 0; i < _bands.size(); ++i) {
    const auto* name = _bands[i].is_object() ? core::find(_bands[i], "name") : nullptr;
    names.push_back(name ? core::to_text(*name) : "B" + std::to_string(i + 1));
  }
  return names;
}

std::vector<core::Json> QORVCollection::members() const {
  std::vector<core::Json> out;
  out.reserve(_members.size());
  for (const auto& m : _members) out.push_back(m.to_dict());
  return out;
}

std::optional<std::array<double, 4>> QORVCollection::bounds() const {
  if (_members.empty()) return std::nullopt;
  const double* rows = _bbox_index.data();
  std::array<double, 4> b{rows[0], rows[1], rows[2], rows[3]};
  for (std::size_t i = 1; i < _members.size(); ++i) {
    const double* r = rows + 4 * i;
    b[0] = std::min(b[0], r[0]);
    b[1] = std::min(b[1], r[1]);
    b[2] = std::max(b[2], r[2]);
    b[3] = std::max(b[3], r[3]);
  }
  return b;
}

core::Json QORVCollection::cache_info() const { return _reader_pool->info(); }

}  // namespace qorv::dataset
