#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <lzma.h>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/encoder/sections/section_codecs.hpp"
#include "qorv/reader/residual_state.hpp"
#include "qorv/reader/xz_codec.hpp"
#include "qorv/reader/zstd_frames.hpp"

using namespace qorv;
using core::Bytes;
using core::Json;
using reader::ChunkedResidualBackend;
using reader::OutlierBackendOptions;
using reader::ResidualState;

namespace {

Bytes xz(const Bytes& in) {
  Bytes out(lzma_stream_buffer_bound(in.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

struct Outlier {
  std::int64_t pos;
  std::int16_t q;
};

// One frame record of the chunked track; `xz_block` > 0 cuts an xz value run
// into blocks of that many bytes, `int8` stores 8-bit values.
Bytes frame_record(float scale, const std::vector<Outlier>& outliers, bool use_xz = true, std::size_t xz_block = 0,
                   bool int8 = false) {
  Bytes rec;
  if (outliers.empty()) {
    core::store_le(rec, 1.0f);
    core::store_le<std::uint32_t>(rec, 0);
    core::store_le<std::uint32_t>(rec, 0);
    core::store_le<std::uint32_t>(rec, 0);
    return rec;
  }
  Bytes deltas, vals;
  std::int64_t prev = 0;
  for (const auto& o : outliers) {
    core::store_le(deltas, static_cast<std::int32_t>(o.pos - prev));
    prev = o.pos;
    if (int8) {
      core::store_le(vals, static_cast<std::int8_t>(o.q));
    } else {
      core::store_le(vals, o.q);
    }
  }
  const Bytes pz = encoder::fast_compress(deltas);
  const Bytes vz = !use_xz ? encoder::fast_compress(vals) : xz_block ? encoder::xz_compress_blocks(vals, xz_block) : xz(vals);
  core::store_le(rec, scale);
  core::store_le(rec, static_cast<std::uint32_t>(pz.size()));
  core::append(rec, pz);
  core::store_le(rec, static_cast<std::uint32_t>(outliers.size()));
  core::store_le(rec, static_cast<std::uint32_t>(vz.size()));
  core::append(rec, vz);
  return rec;
}

// A whole residual section: empty main section, flag 1, chunked_v1 track.
Bytes chunked_section(std::array<std::int32_t, 4> shape, const std::vector<Bytes>& frames) {
  Bytes data;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& f : frames) {
    core::append(data, f);
    offsets.push_back(data.size());
  }
  Bytes out;
  core::store_le<std::uint32_t>(out, 0);
  out.push_back(1);
  for (auto d : shape) core::store_le(out, d);
  core::store_le(out, static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) core::store_le(out, o);
  core::append(out, data);
  return out;
}

// The description of a track of `count` outliers.
Json info(std::string layout = "chunked_v1", std::int64_t count = 2) {
  Json j = Json::object();
  j["outlier_layout"] = layout;
  j["outlier_count"] = count;
  return j;
}

}  // namespace

// A zstd frame that declares `declared` bytes and holds RLE blocks of
// zeros, as many as `blocks` (each of at most 128 KiB): a header that claims
// far more than its frame can yield, or a frame that yields gigabytes from a
// few kilobytes.
Bytes zero_frame(std::uint64_t declared, std::uint64_t blocks) {
  Bytes f;
  core::store_le<std::uint32_t>(f, 0xFD2FB528u);
  f.push_back(0xC0);  // 8-byte content size, a window of its own
  f.push_back(0x38);  // 128 KiB window
  core::store_le<std::uint64_t>(f, declared);
  std::uint64_t left = declared;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 128 * 1024));
    left -= n;
    const std::uint32_t header = (n << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);
    f.push_back(static_cast<std::uint8_t>(header));
    f.push_back(static_cast<std::uint8_t>(header >> 8));
    f.push_back(static_cast<std::uint8_t>(header >> 16));
    f.push_back(0);
  }
  return f;
}

// A "bitmap_v1" tail behind an empty main section.
Bytes bitmap_section(std::array<std::int32_t, 4> dims, const Bytes& bitmap, const Bytes& vals) {
  Bytes out;
  core::store_le<std::uint32_t>(out, 0);
  out.push_back(1);
  for (auto d : dims) core::store_le(out, d);
  core::store_le(out, static_cast<std::uint32_t>(bitmap.size()));
  core::append(out, bitmap);
  core::store_le(out, 0.5f);
  core::store_le(out, static_cast<std::uint32_t>(vals.size()));
  core::append(out, vals);
  return out;
}

// Runs `work` in a child process and returns its peak resident size in
// bytes and whether it ended with a refusal (a core::Error); nullopt when it
// did not end within a minute.
struct ChildRun {
  std::int64_t peak_bytes;
  int outcome;  // 0 refused, 1 accepted, 2 another exception
};
std::optional<ChildRun> in_child(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int outcome = 1;
    try {
      work();
    } catch (const core::Error&) {
      outcome = 0;
    } catch (...) {
      outcome = 2;
    }
    ::_exit(outcome);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int raw = 0;
  rusage usage{};
  while (::wait4(pid, &raw, WNOHANG, &usage) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &raw, 0, &usage);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ChildRun{static_cast<std::int64_t>(usage.ru_maxrss) * 1024, WIFEXITED(raw) ? WEXITSTATUS(raw) : 3};
}

// Sizes a residual section declares are bounded by what the chunk holds (its
// 120 cells) and by what each frame's bytes can yield before anything is
// allocated: every such section is refused with a value error while the
// process stays far below the gigabytes it declares. Products of declared
// sizes are checked before they are formed, so the header whose dims
// multiply past 64 bits is refused as too large, not wrapped.
TEST(ResidualDecode, DeclaredSizesAreBoundedBeforeAllocating) {
  constexpr std::uint64_t k3GiB = std::uint64_t{3} << 30, k60GiB = std::uint64_t{60} << 30;
  const reader::ChunkShape shape{3, 4, 5, 2};
  const Bytes small = encoder::fast_compress(Bytes(15, 0));
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  const auto decode = [shape](Bytes section, const char* layout) {
    ResidualState r;
    r.decode(section, info(layout, std::string(layout) == "chunked_v1" ? 1 : 0), "0.9", shape);
    if (r.backend) (void)r.get_residual(0);
  };
  const auto dense_main = [](const Bytes& frame) {
    Bytes out;
    core::store_le(out, static_cast<std::uint32_t>(frame.size()));
    core::append(out, frame);
    return out;
  };
  const std::vector<Case> cases{
      {"bitmap dims whose product passes 64 bits (5303977728 * 1868783470)",
       [&] { decode(bitmap_section({4, 1325994432, 1, 1868783470}, small, {}), "bitmap_v1"); },
       "bitmap_v1 header is too large"},
      {"bitmap dims of 2^41 bits", [&] { decode(bitmap_section({2048, 1024, 1024, 1024}, small, {}), "bitmap_v1"); },
       "bitmap_v1 header is too large"},
      {"bitmap of 2^40 bits whose frame yields 3 GiB",
       [&] { decode(bitmap_section({1024, 1024, 1024, 1024}, zero_frame(k3GiB, k3GiB >> 17), {}), "bitmap_v1"); },
       "zstd: zstd frame declares 3221225472 bytes, more than the allowed 15"},
      {"bitmap values declaring 60 GiB",
       [&] { decode(bitmap_section({3, 4, 5, 2}, small, zero_frame(k60GiB, 1)), "bitmap_v1"); },
       "zstd: zstd frame declares 64424509440 bytes, more than the allowed 240"},
      {"dense main section yielding 3 GiB", [&] { decode(dense_main(zero_frame(k3GiB, k3GiB >> 17)), "other"); },
       "zstd: zstd frame declares 3221225472 bytes, more than the allowed 256"},
      {"track position run declaring 60 GiB",
       [&] {
         Bytes rec;
         const Bytes pz = zero_frame(k60GiB, 1);
         core::store_le(rec, 1.0f);
         core::store_le(rec, static_cast<std::uint32_t>(pz.size()));
         core::append(rec, pz);
         core::store_le<std::uint32_t>(rec, 1);
         core::store_le<std::uint32_t>(rec, 0);
         decode(chunked_section({3, 4, 5, 2}, {rec, frame_record(1, {}), frame_record(1, {})}), "chunked_v1");
       },
       "zstd: zstd frame declares 64424509440 bytes, more than the allowed 160"},
      {"a 60 GiB frame of 18 bytes, whatever the caller allows",
       [&] { (void)reader::decompress_frame(zero_frame(k60GiB, 1), SIZE_MAX); },
       "zstd: zstd frame declares 64424509440 bytes, more than its 18 bytes can hold"},
  };
  constexpr std::int64_t kPeakBound = std::int64_t{512} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto child = in_child([&] {
      std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
      (void)quiet;
      c.run();
    });
    ASSERT_TRUE(child) << "the decode did not end";
    EXPECT_EQ(child->outcome, 0) << "not refused by a core error";
    EXPECT_LT(child->peak_bytes, kPeakBound);
    std::string refusal = "<accepted>";
    testing::internal::CaptureStdout();
    try {
      c.run();
    } catch (const core::Error& e) {
      refusal = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refusal, c.message);
  }
}

TEST(ResidualDecode, ChunkedTrackInstallsTheLazyBackend) {
  // T=2, H=2, W=2, C=3: frame 0 holds pixel (1,1) band 2 and pixel (0,0) band 0; frame 1 is empty.
  const Bytes sec = chunked_section({2, 2, 2, 3}, {frame_record(0.5f, {{0, 4}, {11, -300}}), frame_record(1, {})});
  ResidualState r;
  testing::internal::CaptureStdout();
  r.decode(sec, info(), "0.9", reader::ChunkShape{2, 2, 2, 3});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  -> Initializing residuals...\n"
            "  -> Outlier mode: lazy (chunked=0.0 MB, cache_size=16 frames)\n"
            "  -> Residuals lazy backend ready: shape (2, 2, 2, 3) + 2 outlier overrides\n");
  ASSERT_TRUE(r.backend);
  EXPECT_FALSE(r.residuals);
  const auto f0 = r.get_residual(0);
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->shape(), (core::Shape{2, 2, 3}));
  EXPECT_EQ((*f0)(0, 0, 0), 2.0f);
  EXPECT_EQ((*f0)(1, 1, 2), -150.0f);
  EXPECT_EQ((*f0)(1, 0, 0), 0.0f);
  const auto series = r.backend->get_pixel_series(1, 1);
  EXPECT_EQ(series(0, 2), -150.0f);
  EXPECT_EQ(series(1, 2), 0.0f);
  const auto pts = r.backend->get_points(0, {1, 0, 0}, {1, 0, 1});
  EXPECT_EQ(pts(0, 2), -150.0f);
  EXPECT_EQ(pts(1, 0), 2.0f);
  EXPECT_EQ(pts(2, 0), 0.0f);
  EXPECT_THROW(r.get_residual(2), core::IndexError);
}

TEST(ResidualDecode, RefusesMismatchedTracks) {
  const Bytes sec = chunked_section({2, 2, 2, 3}, {frame_record(1, {}), frame_record(1, {})});
  ResidualState r;
  testing::internal::CaptureStdout();
  EXPECT_THROW(r.decode(sec, info("chunked_v1", 0), "0.9", reader::ChunkShape{2, 2, 2, 4}), core::ValueError);
  Bytes bad = sec;
  bad[4 + 1 + 16] = 2;  // offset count 2 for T = 2
  try {
    r.decode(bad, info("chunked_v1", 0), "0.9", reader::ChunkShape{2, 2, 2, 3});
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "chunked_v1 offset count mismatch: expected 3, got 2");
  }
  EXPECT_THROW(r.decode(sec, Json(), "0.9", reader::ChunkShape{2, 2, 2, 3}), core::RuntimeError);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.backend);
}

TEST(ResidualDecode, ZeroVolumeAndRawOutlierList) {
  Bytes sec;
  core::store_le<std::uint32_t>(sec, 0);
  core::store_le<std::uint32_t>(sec, 2);
  core::store_le<std::int64_t>(sec, 3);
  core::store_le<std::int64_t>(sec, 5);
  core::store_le(sec, 1.5f);
  core::store_le(sec, -2.0f);
  Json j = Json::object();
  ResidualState r;
  testing::internal::CaptureStdout();
  r.decode(sec, j, "0.9", reader::ChunkShape{2, 1, 2, 2});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  -> Initializing residuals...\n  -> Residuals loaded successfully: (2, 1, 2, 2) + 2 outlier overrides\n");
  ASSERT_TRUE(r.residuals);
  EXPECT_EQ((*r.residuals)[3], 1.5f);
  EXPECT_EQ((*r.residuals)[5], -2.0f);
  EXPECT_EQ(r.get_residual(-1)->shape(), (core::Shape{1, 2, 2}));
}

TEST(ResidualDecode, DenseInt16MainSectionIsScaled) {
  Bytes main(16, 0);
  for (std::int16_t v : {1000, -4, 0, 8}) core::store_le(main, v);
  const Bytes z = encoder::fast_compress(main);
  Bytes sec;
  core::store_le(sec, static_cast<std::uint32_t>(z.size()));
  core::append(sec, z);
  Json j = Json::object();
  j["dtype"] = "int16";
  j["scale"] = 0.25;
  ResidualState r;
  testing::internal::CaptureStdout();
  r.decode(sec, j, "0.9", reader::ChunkShape{1, 2, 2, 1});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  -> Residual Format: int16 (Scale=0.25)\n"), std::string::npos);
  EXPECT_EQ((*r.residuals)[0], 250.0f);
  ResidualState wrong;
  testing::internal::CaptureStdout();
  try {
    wrong.decode(sec, j, "0.9", reader::ChunkShape{1, 2, 2, 2});
    FAIL();
  } catch (const core::Error& e) {
    // The bound on the decompressed size is checked before decoding.
    SUCCEED() << e.what();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(wrong.residuals);
}

TEST(OutlierBackend, CachesAndScaleModes) {
  std::vector<Bytes> frames;
  for (int t = 0; t < 17; ++t) frames.push_back(frame_record(1.0f, {{t % 3, static_cast<std::int16_t>(t + 1)}}, false));
  Bytes data;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& f : frames) {
    core::append(data, f);
    offsets.push_back(data.size());
  }
  ChunkedResidualBackend b(data, offsets, 17, 1, 1, 3,
                           {.vals_codec = "zstd", .value_mode = "native", .band_scales = std::vector<double>{0.5}});
  EXPECT_EQ(b.band_scales()->size(), 3u);
  for (int t = 0; t < 16; ++t) b.decode_frame_outliers(t);
  b.decode_frame_outliers(0);
  b.decode_frame_outliers(16);
  const auto keys = b.sparse_cache_keys();
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 1), 0);
  EXPECT_EQ((*b.get_frame(4))[1], 2.5f);  // q=5 times the band scale 0.5
  EXPECT_EQ(b.get_frame(4), b.get_frame(4));
  // The first series reads each frame's positions once without an index,
  // the second builds the index (once more), later ones decode nothing.
  const auto decodes = b.frame_decodes();
  b.get_pixel_series(0, 0);
  EXPECT_FALSE(b.pixel_index_built());
  EXPECT_EQ(b.frame_decodes() - decodes, 17);
  b.get_pixel_series(0, 0);
  EXPECT_TRUE(b.pixel_index_built());
  EXPECT_EQ(b.frame_decodes() - decodes, 34);
  b.get_pixel_series(0, 0);
  EXPECT_EQ(b.frame_decodes() - decodes, 34);
  EXPECT_THROW(b.get_frame(17), core::IndexError);
}

TEST(XzCodec, BoundsTheOutput) {
  const Bytes big(100000, 7);
  const Bytes packed = xz(big);
  EXPECT_EQ(reader::xz_decompress(packed, big.size()), big);
  EXPECT_THROW(reader::xz_decompress(packed, big.size() - 1), core::DecompressionError);
  Bytes cut(packed.begin(), packed.end() - 5);
  EXPECT_THROW(reader::xz_decompress(cut, big.size()), core::DecompressionError);
}

TEST(XzCodec, BlockStreamsAreStandardAndEnterableAtAnyBlock) {
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  // Input of one block is the plain stream, which has one block too.
  EXPECT_EQ(encoder::xz_compress_blocks(Bytes(data.begin(), data.begin() + 4096), 4096),
            encoder::xz_compress(Bytes(data.begin(), data.begin() + 4096)));
  const Bytes packed = encoder::xz_compress_blocks(data, 8192);
  EXPECT_EQ(reader::xz_decompress(packed, data.size()), data);
  EXPECT_EQ(reader::xz_decompress_prefix(packed, 9000), Bytes(data.begin(), data.begin() + 9000));
  const auto blocks = reader::xz_blocks(packed);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    const auto& blk = (*blocks)[b];
    EXPECT_EQ(blk.first, b * 8192);
    EXPECT_EQ(blk.size, b < 2 ? 8192u : 20000u - 16384u);
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(blk.first);
    EXPECT_EQ(reader::xz_decompress_block(packed, blk, blk.size), Bytes(from, from + static_cast<std::ptrdiff_t>(blk.size)));
    EXPECT_EQ(reader::xz_decompress_block(packed, blk, 100), Bytes(from, from + 100));
  }
  EXPECT_EQ(reader::xz_blocks(xz(data))->size(), 1u);

  // What is not exactly one stream is left to sequential decoding; a damaged
  // block is an error, not short output.
  Bytes padded = packed;
  padded.insert(padded.end(), 4, 0);
  Bytes cut(packed.begin(), packed.end() - 1);
  for (const Bytes& odd : {padded, cut, Bytes(packed.begin(), packed.begin() + 20), Bytes{}}) {
    EXPECT_FALSE(reader::xz_blocks(odd));
  }
  Bytes damaged = packed;
  damaged[(*blocks)[1].header_offset + 40] ^= 0x5a;
  EXPECT_THROW(reader::xz_decompress_block(damaged, (*blocks)[1], 8192), core::DecompressionError);
  auto beyond = (*blocks)[2];
  beyond.unpadded_size += 64;
  EXPECT_THROW(reader::xz_decompress_block(packed, beyond, 10), core::DecompressionError);
}

TEST(OutlierBackend, SeriesEqualFramesWhateverTheValueRunLayout) {
  // 3 frames of 1 x 2500 pixels x 2 bands; most cells hold a correction, so
  // a frame's values span several 4 KiB xz blocks.
  constexpr std::int64_t W = 2500, C = 2, T = 3;
  struct Case {
    const char* name;
    bool use_xz;
    std::size_t xz_block;
    bool int8;
    OutlierBackendOptions options;
  };
  const std::vector<Case> cases = {
      {"xz blocks, int16, frame scale", true, 4096, false, {}},
      {"xz blocks, int8", true, 1000, true, {.vals_dtype = "int8"}},
      {"xz blocks, band scales", true, 4096, false,
       {.value_mode = "native", .band_scales = std::vector<double>{0.5, 0.25}}},
      {"one xz block", true, 0, false, {}},
      {"zstd", false, 0, false, {.vals_codec = "zstd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    std::vector<std::uint64_t> offsets{0};
    for (std::int64_t t = 0; t < T; ++t) {
      std::vector<Outlier> outliers;
      for (std::int64_t p = 0; p < W * C; ++p) {
        if ((p * 7 + t) % 5 != 0) outliers.push_back({p, static_cast<std::int16_t>((p * 31 + t) % 250 - 125)});
      }
      core::append(data, frame_record(0.5f + static_cast<float>(t), outliers, c.use_xz, c.xz_block, c.int8));
      offsets.push_back(data.size());
    }
    ChunkedResidualBackend b(data, offsets, T, 1, W, C, c.options);
    // Pixels on both sides of block edges, in the first series (no index)
    // and in later ones (index), twice each to read from the kept values.
    for (int round = 0; round < 2; ++round) {
      for (std::int64_t col : {1024, 1023, 0, 2048, 2047, 1500, 2499, 500}) {
        const auto series = b.get_pixel_series(0, col);
        for (std::int64_t t = 0; t < T; ++t) {
          const auto frame = b.get_frame(t);
          for (std::int64_t band = 0; band < C; ++band) {
            ASSERT_EQ(series(t, band), (*frame)[col * C + band]) << "col " << col << " t " << t;
          }
        }
      }
    }
  }
}

TEST(OutlierBackend, FirstSeriesAgreesWithFramesOnOddPositionRuns) {
  // One row of 5 pixels, 2 bands (10 cells). The first series of a backend
  // scans the position runs without an index; later ones use the index. Both
  // must read what the dense frame holds, or fail as it does.
  struct Case {
    const char* name;
    std::vector<Outlier> outliers;
    bool out_of_bounds;
  };
  const std::vector<Case> cases = {
      {"sorted", {{0, 1}, {1, 3}, {7, 2}, {9, 4}}, false},
      {"unsorted", {{0, 1}, {7, 2}, {1, 3}, {9, 4}, {6, 5}}, false},
      {"sorted with a repeat", {{2, 1}, {3, 2}, {3, 6}, {8, 4}}, false},
      {"unsorted with a repeat", {{3, 2}, {8, 4}, {3, 6}, {2, 1}}, false},
      {"sorted past the end", {{1, 1}, {10, 2}}, true},
      {"sorted below zero", {{-2, 1}, {4, 2}}, true},
      {"unsorted past the end", {{4, 1}, {12, 2}, {5, 3}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frame 1 holds the odd run; frames 0 and 2 one ordinary value each.
    const std::vector<Bytes> frames = {frame_record(1.0f, {{5, 9}}), frame_record(0.5f, c.outliers),
                                       frame_record(2.0f, {{0, 7}})};
    Bytes data;
    std::vector<std::uint64_t> offsets{0};
    for (const auto& f : frames) {
      core::append(data, f);
      offsets.push_back(data.size());
    }
    const auto make = [&] { return ChunkedResidualBackend(data, offsets, 3, 1, 5, 2); };
    auto indexed = make();
    if (c.out_of_bounds) {
      EXPECT_THROW(indexed.get_frame(1), core::IndexError);
      for (std::int64_t col = 0; col < 5; ++col) EXPECT_THROW(make().get_pixel_series(0, col), core::IndexError);
      EXPECT_THROW(indexed.get_pixel_series(0, 0), core::IndexError);
      EXPECT_THROW(indexed.get_pixel_series(0, 1), core::IndexError);
      continue;
    }
    indexed.get_pixel_series(0, 4);  // the direct pass; the index comes next
    for (std::int64_t col = 0; col < 5; ++col) {
      const auto direct = make().get_pixel_series(0, col);
      const auto by_index = indexed.get_pixel_series(0, col);
      for (std::int64_t t = 0; t < 3; ++t) {
        const auto frame = indexed.get_frame(t);
        for (std::int64_t band = 0; band < 2; ++band) {
          EXPECT_EQ(direct(t, band), (*frame)[col * 2 + band]) << "col " << col << " t " << t;
          EXPECT_EQ(by_index(t, band), (*frame)[col * 2 + band]) << "col " << col << " t " << t;
        }
      }
    }
    EXPECT_TRUE(indexed.pixel_index_built());
  }
}

TEST(OutlierBackend, ConcurrentSeriesWidenTheSameFramesValues) {
  // 4 frames of 1 x 3000 pixels x 2 bands in 4 KiB xz blocks. Threads ask
  // for pixels spread over every block at once, so several of them decode
  // and keep pieces of one frame's values together; every series must still
  // read what the frame holds, and later series what was kept.
  constexpr std::int64_t W = 3000, C = 2, T = 4;
  Bytes data;
  std::vector<std::uint64_t> offsets{0};
  for (std::int64_t t = 0; t < T; ++t) {
    std::vector<Outlier> outliers;
    for (std::int64_t p = 0; p < W * C; ++p) {
      if ((p + t) % 3 != 0) outliers.push_back({p, static_cast<std::int16_t>((p * 13 + t) % 200 - 100)});
    }
    core::append(data, frame_record(1.0f + static_cast<float>(t), outliers, true, 4096));
    offsets.push_back(data.size());
  }
  ChunkedResidualBackend truth(data, offsets, T, 1, W, C);
  std::vector<core::NdArray<float>> frames;
  for (std::int64_t t = 0; t < T; ++t) frames.push_back(*truth.get_frame(t));

  ChunkedResidualBackend b(data, offsets, T, 1, W, C);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 24; ++i) {
        const std::int64_t col = (i * 977 + k * 373) % W;
        const auto series = b.get_pixel_series(0, col);
        for (std::int64_t t = 0; t < T; ++t) {
          for (std::int64_t band = 0; band < C; ++band) wrong += series(t, band) != frames[t][col * C + band];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(b.pixel_index_built());
}

TEST(OutlierBackend, ConcurrentLookupsAgreeWithSerialOnes) {
  // 20 frames of one pixel-row: frame t stores q = t + 1 at pixel t % 5, band 1.
  std::vector<Bytes> frames;
  for (int t = 0; t < 20; ++t) frames.push_back(frame_record(1.0f, {{(t % 5) * 2 + 1, static_cast<std::int16_t>(t + 1)}}, false));
  Bytes data;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& f : frames) {
    core::append(data, f);
    offsets.push_back(data.size());
  }
  ChunkedResidualBackend b(data, offsets, 20, 1, 5, 2, {.vals_codec = "zstd"});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 100; ++i) {
        const int t = (i * 7 + k) % 20;
        wrong += (*b.get_frame(t))[(t % 5) * 2 + 1] != static_cast<float>(t + 1);
        wrong += b.get_points(t, {0}, {t % 5})(0, 1) != static_cast<float>(t + 1);
        wrong += b.get_pixel_series(0, t % 5)(t, 1) != static_cast<float>(t + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(b.sparse_cache_keys().size(), ChunkedResidualBackend::kSparseCacheEntries);
  EXPECT_LE(b.dense_cache_keys().size(), 16u);
}
