// Chunk readers of a dataset: the local least-recently-used cache, the
// shared pool and its keys, the payload read-ahead walk and the warm-up.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::GridSpec;
using test::TempDir;

// Four chunks side by side along x: ids (0, 0, 0) ... (0, 0, 3).
GridSpec four_chunks() { return GridSpec{.T = 2, .H = 4, .W = 8, .x_cuts = {2, 4, 6}}; }

// Keys come out in the cache's own order, which the eviction test relies on: oldest use first,
// latest last.
std::vector<ChunkKey> cached_keys(const QORVDataset& ds) {
  std::vector<ChunkKey> out;
  for (const auto& [key, r] : ds._chunk_readers()) out.push_back(key);
  return out;
}

// Looks for the read-ahead thread by name among this process's tasks in Linux's /proc. The kernel
// keeps 15 characters of a thread name, so the 12 of "qorv-payload" arrive uncut. A thread that
// ends between the listing and the open leaves `name` empty, which simply does not match.
bool payload_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "qorv-payload") return true;
  }
  return false;
}

// A joined thread can stay listed for a moment while the kernel reaps it,
// so a thread that should be gone gets a bounded grace period.
bool payload_thread_gone() {
  // At most 200 waits of 5 ms, so about one second before the closing check gives its verdict. A
  // thread already gone costs no wait.
  for (int i = 0; i < 200 && payload_thread_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !payload_thread_running();
}

// Walks one cache of two slots through hits, evictions, a failing load and a change of limit. The
// steps build on each other: each expected key list depends on the calls before it, so a call
// added or moved changes what follows.
TEST(ReaderCache, LeastRecentlyUsedReaderLeavesFirst) {
  TempDir tmp;
  QORVDataset ds(test::write_grid_container(tmp / "c.qorv", four_chunks()).string(), "native_cpu",
                 {.max_cached_readers = 2});
  const auto& c = ds.manifest().chunks;
  // A weak pointer watches the first reader without owning it. A shared one would keep it alive
  // and the later expiry check could not succeed.
  std::weak_ptr<reader::QORVReader> a = ds._chunk_reader(c[0]);
  ds._chunk_reader(c[1]);
  ds._chunk_reader(c[0]);  // hit: B is now the oldest
  ds._chunk_reader(c[2]);
  // Order after the four calls: load 0, load 1, hit 0 gives (1, 0), and loading 2 pushes out 1 and
  // leaves (0, 2). Without the hit, 0 would have gone instead.
  EXPECT_EQ(cached_keys(ds), (std::vector<ChunkKey>{c[0].id, c[2].id}));
  EXPECT_FALSE(a.expired());
  ds._chunk_reader(c[3]);
  EXPECT_TRUE(a.expired());  // nobody held A: evicted and released
  // A hit ignores the payload it is given.
  const auto garbage = std::make_shared<const Payload>(core::Bytes{1, 2, 3});
  // Chunk 3 is cached, so the three garbage bytes are not decoded; the same bytes make the load of
  // the uncached chunk 0 throw further down.
  EXPECT_EQ(ds._chunk_reader(c[3], garbage), ds._chunk_readers().back().second);
  // A failing load after eviction leaves one reader fewer.
  EXPECT_THROW(ds._chunk_reader(c[0], garbage), core::ValueError);
  // Before the failing call the cache held chunks 2 and 3. Chunk 2 was evicted to make room before
  // the load was tried, so the failure leaves 3 alone.
  EXPECT_EQ(cached_keys(ds), std::vector<ChunkKey>{c[3].id});

  // The return value is the number of readers evicted by the new limit. Raising it to 5 evicts
  // none; with chunks 3, 0 and 1 cached, lowering it to 1 evicts two and keeps the latest, chunk
  // 1.
  EXPECT_EQ(ds.set_max_cached_readers(5), 0);
  ds._chunk_reader(c[0]);
  ds._chunk_reader(c[1]);
  EXPECT_EQ(ds.set_max_cached_readers(1), 2);
  EXPECT_EQ(cached_keys(ds), std::vector<ChunkKey>{c[1].id});
  // A refused limit changes nothing: `max_entries` below is still 1.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.set_max_cached_readers(0); }), "max_cached_readers must be positive");
  const auto info = ds.chunk_reader_cache_info();
  EXPECT_EQ(info["entries"], 1);
  EXPECT_EQ(info["max_entries"], 1);
  EXPECT_GT(info["estimated_resident_bytes"].get<std::int64_t>(), 0);
  EXPECT_FALSE(info.contains("decoder_pool"));

  // The copy gets an id that no cached reader has, so the lookup cannot end in a hit and must go
  // to the container for the absent file.
  format::ChunkEntry lost = c[0];
  lost.id = {9, 9, 9};
  lost.file = "chunks/missing.qorvc";
  EXPECT_EQ(error_of<core::KeyError>([&] { ds._acquire_chunk_reader(lost); }),
            "chunk 'chunks/missing.qorvc' not present in " + ds.path());
}

// The cache shares ownership of its readers with the callers. Eviction and `close()` drop the
// cache's share, and a held reader must go on answering from its own state, even with its dataset
// closed.
TEST(ReaderCache, ReadersHandedOutStayUsableAfterEvictionAndClose) {
  TempDir tmp;
  QORVDataset ds(test::write_grid_container(tmp / "c.qorv", four_chunks()).string(), "native_cpu",
                 {.max_cached_readers = 1});
  const auto& c = ds.manifest().chunks;
  ReaderPtr held = ds._chunk_reader(c[0]);
  // Chunk 0 spans 4 rows and columns 0 to 2, so this window is the whole chunk at frame 0. The
  // same query is repeated after the close and compared value for value.
  const auto before = held->reconstruct_window({.t_idx = 0, .height = 4, .width = 2});
  ds._chunk_reader(c[1]);  // evicts the held reader from the cache
  ds.close();
  const auto after = held->reconstruct_window({.t_idx = 0, .height = 4, .width = 2});
  EXPECT_EQ(std::vector<float>(after.begin(), after.end()), std::vector<float>(before.begin(), before.end()));
  // A reset reader refuses queries rather than touching released state.
  held->reset();
  EXPECT_EQ(error_of<core::RuntimeError>([&] { held->reconstruct_window({.t_idx = 0, .height = 1, .width = 1}); }),
            "Model not loaded.");
}

// Three datasets open one file: by relative path, by absolute path, and in another mode. The pool
// key has to join the first two and keep the third apart.
TEST(ReaderPool, DatasetsOnOneFileShareReadersThroughThePool) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "p.qorv", four_chunks());
  auto pool = std::make_shared<ChunkReaderPool>(std::int64_t{1} << 30);
  const auto old_cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed just for this open and
  // restored before the next. The keys are compared after the restore, which means the relative
  // path must have been resolved when the dataset was opened.
  fs::current_path(tmp.path());
  QORVDataset rel("p.qorv", "native_cpu", {.reader_pool = pool});
  fs::current_path(old_cwd);
  QORVDataset abs(path.string(), "native_cpu", {.reader_pool = pool});
  QORVDataset other_mode(path.string(), "native_wgpu", {.reader_pool = pool});
  const auto& e = rel.manifest().chunks[1];
  EXPECT_EQ(rel._shared_reader_key(e), abs._shared_reader_key(e));
  EXPECT_NE(rel._shared_reader_key(e), other_mode._shared_reader_key(e));
  EXPECT_EQ(rel._shared_reader_key(e).chunk, (ChunkKey{0, 0, 1}));

  // The window is x, y, width, height: columns 2 to 4 lie wholly in chunk 1. One chunk is needed
  // per read, hence exactly one miss for the first dataset and one hit for the second.
  const auto a = rel.read(0, {.window = std::vector<double>{2, 0, 2, 4}});
  const auto b = abs.read(0, {.window = std::vector<double>{2, 0, 2, 4}});
  EXPECT_EQ(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end()));
  const auto info = pool->info();
  EXPECT_EQ(info["misses"], 1);
  EXPECT_EQ(info["hits"], 1);
  // With a pool given, readers live there and the dataset's local cache stays empty.
  EXPECT_TRUE(rel._chunk_readers().empty());
  rel.close();  // pooled readers stay for the others
  EXPECT_TRUE(pool->contains(abs._shared_reader_key(e)));
  // Drops what the pool holds for this source file and returns how many entries went: the single
  // reader loaded above.
  EXPECT_EQ(pool->invalidate_source(abs._shared_reader_key(e).source_key), 1);
  EXPECT_FALSE(pool->contains(abs._shared_reader_key(e)));
}

// Neither GPU runtime is in this build: a GPU mode reads like native_cpu and
// the dataset tells why, whether its reader was loaded here or by another
// dataset sharing the pool.
TEST(ReaderCache, GpuModesDecodeOnTheCpuAndTellWhy) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "g.qorv", four_chunks());
  QORVDataset cpu(path.string(), "native_cpu");
  const auto want = cpu.read(1);
  EXPECT_FALSE(cpu.device_fallback_reason().has_value());
  auto pool = std::make_shared<ChunkReaderPool>(std::int64_t{1} << 30);
  for (const auto& [mode, why] :
       {std::pair{"native_cuda", engine::kCudaUnavailable}, {"native_wgpu", engine::kWgpuUnavailable}}) {
    QORVDataset gpu(path.string(), mode);
    // The reason is learnt from a loaded reader, so a freshly opened dataset has none to give even
    // in a GPU mode.
    EXPECT_FALSE(gpu.device_fallback_reason().has_value());  // nothing loaded yet
    const auto got = gpu.read(1);
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), std::vector<float>(want.begin(), want.end())) << mode;
    EXPECT_EQ(gpu.device_fallback_reason(), std::string(why));

    // `loads` fills the pool and `hits` finds its readers there. The second loads nothing itself,
    // so the reason has to travel with the pooled reader.
    QORVDataset loads(path.string(), mode, {.reader_pool = pool});
    QORVDataset hits(path.string(), mode, {.reader_pool = pool});
    loads.read(1);
    hits.read(1);
    EXPECT_EQ(hits.device_fallback_reason(), std::string(why)) << mode;
  }
  // Per mode, the second dataset hits four chunks, and two modes make 8. The mode is part of the
  // key, so the readers of the first mode give the second one no extra hits.
  EXPECT_EQ(pool->info()["hits"], 8);
}

TEST(ReaderPool, LoadsOnceUnderConcurrencyAndNeverSwallowsALoaderError) {
  TempDir tmp;
  QORVDataset ds(test::write_grid_container(tmp / "p.qorv", four_chunks()).string(), "native_cpu");
  const auto& entry = ds.manifest().chunks[0];
  ChunkReaderPool pool(std::int64_t{1} << 30);
  std::atomic<int> loads{0};
  // The pause keeps the first load in flight long enough for the other threads to ask for the same
  // key, so they meet a pending load and not a finished one.
  auto slow_load = [&] {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ds._load_chunk_reader(entry);
  };
  const ReaderKey key{"k", {1, 2}, "native_cpu", {0}};
  std::vector<ReaderPtr> got(4);
  {
    std::vector<std::thread> threads;
    // Each thread writes its own slot of `got`, so the vector needs no lock. The lease ends with
    // the statement, while the reader pointer kept in the slot holds the reader alive.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = pool.acquire(key, slow_load).reader(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(loads.load(), 1);
  for (const auto& r : got) EXPECT_EQ(r, got[0]);

  // A chunk id other than that of `key`, so the reader loaded above cannot answer for it.
  const ReaderKey bad{"k", {1, 2}, "native_cpu", {1}};
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        // The exception has to be caught inside the thread: one that leaves a thread's function
        // ends the whole process through `std::terminate`.
        try {
          pool.acquire(bad, [&]() -> ReaderPtr {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            throw core::KeyError("chunk 'x' not present in y");
          });
        } catch (const core::KeyError&) {
          ++failures;
        }
      });
    for (auto& t : threads) t.join();
  }
  // All three callers see the error, whether they ran the loader or waited for another's run. The
  // failed key leaves no entry behind.
  EXPECT_EQ(failures.load(), 3);
  EXPECT_FALSE(pool.contains(bad));
}

TEST(ReaderPool, EvictsByBytesButNeverALeasedReader) {
  TempDir tmp;
  QORVDataset ds(test::write_grid_container(tmp / "p.qorv", four_chunks()).string(), "native_cpu");
  const auto& c = ds.manifest().chunks;
  // The budget is measured from a real reader, loaded past cache and pool. One and a half times
  // its size holds one such reader but not two, since the four chunks share a model configuration.
  const std::int64_t one = ds._load_chunk_reader(c[0])->estimated_resident_bytes();
  ChunkReaderPool pool(one + one / 2);  // room for one reader
  auto key = [&](int i) { return ReaderKey{"k", {0, 0}, "native_cpu", c[static_cast<std::size_t>(i)].id}; };
  // `i` is captured by value because the returned loader outlives the call that made it; a
  // reference to the parameter would dangle.
  auto load = [&](int i) { return [&, i] { return ds._load_chunk_reader(c[static_cast<std::size_t>(i)]); }; };
  {
    ReaderLease held = pool.acquire(key(0), load(0));
    // The returned lease is a temporary and ends with this statement. Chunk 1 is then unleased and
    // the pool over budget, yet the entry is still there: it goes at a later acquire.
    pool.acquire(key(1), load(1));
    EXPECT_TRUE(pool.contains(key(0)));  // leased: stays although over budget
    EXPECT_TRUE(pool.contains(key(1)));
  }
  // `held` is gone by now, so both older entries may be evicted to fit chunk 2, which gives the
  // two evictions counted below.
  pool.acquire(key(2), load(2));
  EXPECT_FALSE(pool.contains(key(0)));
  EXPECT_FALSE(pool.contains(key(1)));
  EXPECT_TRUE(pool.contains(key(2)));
  EXPECT_EQ(pool.info()["evictions"], 2);
  pool.close();
  EXPECT_EQ(error_of<core::QORVError>([&] { pool.acquire(key(0), load(0)); }), "ChunkReaderPool is closed.");
}

// Without `prefetch_bytes` the walk starts no worker and leaves the counters at their defaults.
// Readers come in the order of the list given, here chunk 2 before chunk 0, and an empty result
// marks the end.
TEST(PayloadReadAhead, WithoutBudgetReadersComeInOrderOnTheCallersThread) {
  TempDir tmp;
  QORVDataset ds(test::write_grid_container(tmp / "w.qorv", four_chunks()).string(), "native_cpu");
  const auto entries = ds.manifest().chunks;
  auto walk = ds.iter_chunk_readers({entries[2], entries[0]});
  auto first = walk.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first->id, entries[2].id);
  EXPECT_EQ(walk.next()->first->id, entries[0].id);
  EXPECT_FALSE(walk.next());
  EXPECT_FALSE(walk.worker_started());
  EXPECT_EQ(ds.prefetch_stats, PrefetchStats{});
  auto none = ds.iter_chunk_readers({});
  EXPECT_FALSE(none.next());
}

TEST(PayloadReadAhead, ReadsAheadWithinTheByteBudget) {
  TempDir tmp;
  GridSpec spec = four_chunks();
  // Stored sizes grow with the padding: entry 0 large, 1 medium, 2 small.
  spec.tweak = [](testing_support::BlobParts& p, std::size_t i) {
    // With B for the unpadded size, the four blobs take roughly B + 6000, B + 5000, B and B +
    // 20000 bytes.
    const std::size_t pad[] = {6000, 5000, 0, 20000};
    p.extras["pad"] = std::string(pad[i], 'x');
  };
  const auto path = test::write_grid_container(tmp / "w.qorv", spec);
  std::vector<std::int64_t> size;
  {
    QORVDataset probe(path.string(), "native_cpu");
    for (const auto& e : probe.manifest().chunks) size.push_back(probe.container().chunk_size(e.file));
  }
  // The budget fits entry 0 alone, or entries 1 and 2 together, but not 0 with 1, nor 3 by itself.
  // The two assertions that follow check this on the real sizes, so a change to the fixture's
  // model fails here and not in the counters.
  const std::int64_t budget = std::max(size[0], size[1] + size[2]);
  ASSERT_GT(size[0] + size[1], budget);
  ASSERT_GT(size[3], budget);
  QORVDataset ds(path.string(), "native_cpu", {.prefetch_bytes = budget, .prefetch_depth = 2});
  const auto entries = ds.manifest().chunks;
  {
    auto walk = ds.iter_chunk_readers(entries);
    ASSERT_TRUE(walk.next());
    // Entry 0 alone went first; entries 1 and 2 follow together.
    EXPECT_TRUE(payload_thread_running());
    // `seen` takes the remaining three entries. The oversized last one is among them: exceeding
    // the budget changes who reads it, not whether it is delivered.
    std::vector<ChunkKey> seen;
    while (auto pair = walk.next()) seen.push_back(pair->first->id);
    EXPECT_EQ(seen.size(), 3u);
  }
  EXPECT_TRUE(payload_thread_gone());
  EXPECT_EQ(ds.prefetch_stats.reads, 3);  // entry 3 exceeds the budget: read by the caller
  EXPECT_EQ(ds.prefetch_stats.bytes, size[0] + size[1] + size[2]);
  // The peak is the pair 1 and 2, pending at the same time. Entry 0 was pending alone and is
  // smaller than the two together.
  EXPECT_EQ(ds.prefetch_stats.peak_pending_bytes, size[1] + size[2]);
  // Cached readers are not read again; counters accumulate across walks.
  {
    auto walk = ds.iter_chunk_readers({entries[0], entries[1]});
    while (walk.next()) {
    }
  }
  EXPECT_EQ(ds.prefetch_stats.reads, 3);
}

TEST(PayloadReadAhead, PreparationFallbacksErrorsAndEarlyExit) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "w.qorv", four_chunks());
  {
    // One MiB is ample for preparing these tiny chunks, so the four readers arrive prepared and
    // already have a model.
    QORVDataset ds(path.string(), "native_cpu", {.prefetch_bytes = 1 << 20, .prefetch_depth = 4, .prepare_bytes = 1 << 20});
    auto walk = ds.iter_chunk_readers(ds.manifest().chunks);
    while (auto pair = walk.next()) {
      EXPECT_TRUE(pair->second->has_model());
    }
    EXPECT_EQ(ds.prefetch_stats.prepared, 4);
    EXPECT_GT(ds.prefetch_stats.peak_prepared_bytes, 0);
  }
  {
    // Sixteen bytes are too few to prepare any chunk. The walk still delivers its readers, and
    // each entry is counted as a fallback and not as prepared.
    QORVDataset ds(path.string(), "native_cpu", {.prefetch_bytes = 1 << 20, .prepare_bytes = 16});
    auto walk = ds.iter_chunk_readers(ds.manifest().chunks);
    while (walk.next()) {
    }
    EXPECT_EQ(ds.prefetch_stats.prepare_fallbacks, 4);
    EXPECT_EQ(ds.prefetch_stats.prepared, 0);
  }
  // One read in flight: the missing entry's size is asked for while the
  // second pair is being fetched.
  QORVDataset ds(path.string(), "native_cpu", {.prefetch_bytes = 1 << 20, .prefetch_depth = 1});
  auto entries = ds.manifest().chunks;
  entries[2].file = "chunks/missing.qorvc";
  // The changed id keeps this entry from being taken for the real chunk 2.
  entries[2].id = {7};
  {
    auto walk = ds.iter_chunk_readers(entries);
    ASSERT_TRUE(walk.next());
    // The loop drains the good entries until the missing one throws. The error ends the walk: the
    // next call returns empty and does not throw again.
    EXPECT_THROW(while (walk.next()) {}, core::KeyError);
    EXPECT_FALSE(walk.next());
  }
  {
    // The same dataset serves a fresh walk after the failed one. Closing it early must stop the
    // worker thread and make further calls return empty.
    auto walk = ds.iter_chunk_readers(ds.manifest().chunks);
    ASSERT_TRUE(walk.next());
    walk.close();
    EXPECT_FALSE(walk.next());
    EXPECT_TRUE(payload_thread_gone());
  }
}

// The return value counts the chunks a query needs, not the newly loaded ones: the second call
// answers 4 although two of them are already cached. The grid has two time segments, frames 0 to 3
// and 3 to 6, and two chunk columns, split at column 4.
TEST(Prefetch, WarmsTheReadersAQueryWillNeed) {
  TempDir tmp;
  GridSpec spec{.T = 6, .H = 4, .W = 8, .t_cuts = {3}, .x_cuts = {4}};
  QORVDataset ds(test::write_grid_container(tmp / "w.qorv", spec).string(), "native_cpu");
  // Two points in chunk column 0 and one in column 1, at frame 0.
  const auto pts = core::NdArray<double>::from_vector({3, 2}, {105, 495, 115, 485, 165, 465});
  // With the fixture's transform, column = (x - 100) / 10 and row = (500 - y) / 10. The points
  // fall in columns 0, 1 and 6, so two chunk columns are needed; the time left out means frame 0.
  EXPECT_EQ(ds.prefetch({.points = pts}), 2);
  EXPECT_EQ(ds._chunk_readers().size(), 2u);
  EXPECT_EQ(ds.prefetch({.points = pts, .time = std::nullopt}), 4);  // every time segment
  // A flat array of two values is taken as one point. Column 6 and frame 4 pick the second chunk
  // on both axes.
  EXPECT_EQ(ds.prefetch({.points = core::NdArray<double>::from_vector({2}, {165, 465}), .time = TimeSelection(4)}), 1);
  EXPECT_EQ(ds.prefetch({.points = core::NdArray<double>({0, 2})}), 0);
  EXPECT_EQ(ds.prefetch({.points = core::NdArray<double>::from_vector({1, 2}, {0, 0})}), 0);  // off the raster
  // The box runs past the raster's right edge at x = 180 and is clipped to it. Both chunk columns
  // times both time segments give 4.
  EXPECT_EQ(ds.prefetch({.bbox = std::vector<double>{100, 480, 190, 500}, .time = std::nullopt}), 4);
  EXPECT_EQ(ds.prefetch({.bbox = std::vector<double>{100, 480, 120, 500}, .time = TimeSelection(0.55), .interpolate = true}), 1);
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.prefetch({}); }), "provide exactly one of points= or bbox=");
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.prefetch({.points = core::NdArray<double>({3})}); }),
            "points must have shape (N, 2)");
  // An empty flat array is refused, unlike the shape (0, 2) above, which is a valid list of no
  // points.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.prefetch({.points = core::NdArray<double>({0})}); }),
            "points must have shape (N, 2)");
}

}  // namespace
}  // namespace qorv::dataset
