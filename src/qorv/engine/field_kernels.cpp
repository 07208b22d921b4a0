// Field kernels (see field_kernels.hpp). The MLP loops use 16-lane vectors
// over points and are compiled for several instruction sets; without FMA
// contraction every clone performs the same float operations in the same
// order, so results are identical whichever clone runs.
#include "qorv/engine/field_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

// Not under ThreadSanitizer: the loader runs the clone resolvers before the
// TSan runtime is set up, and the instrumented resolver crashes the program.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QORV_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QORV_CLONES
#endif

namespace qorv::engine::detail {

namespace {

typedef float vfloat __attribute__((vector_size(64)));

// A vector passed or returned by value travels in registers only where
// both sides are built for an instruction set that has them; across
// functions built for different sets (the clones and the kernel sets below
// calling a plain helper) the two sides disagree, which an unoptimised
// build, inlining nothing, turns into wrong values or a crash. So no
// function here takes or gives a vector by value: helpers fill and read
// vectors through references, and the build refuses -Wpsabi's warning.
[[gnu::always_inline]] inline void vload(vfloat& v, const float* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void vstore(float* p, const vfloat& v) { std::memcpy(p, &v, sizeof v); }

// The MLP kernels are written once over a vector width W and instantiated
// per instruction set with a register tile that fits it: 16-lane vectors
// on AVX-512, 8 on AVX2, 4 elsewhere. Every lane still adds its products in
// the same order, so all widths give the same bits.
template <int W>
struct Vec {
  typedef float type __attribute__((vector_size(W * sizeof(float))));
};

template <int W>
[[gnu::always_inline]] inline void vload_w(typename Vec<W>::type& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}
template <int W>
[[gnu::always_inline]] inline void vstore_w(float* p, const typename Vec<W>::type& v) {
  std::memcpy(p, &v, sizeof v);
}
// Stores v, or max(v, 0) with `relu`.
template <int W>
[[gnu::always_inline]] inline void vstore_relu_w(float* p, const typename Vec<W>::type& v, bool relu) {
  const typename Vec<W>::type zero = {};
  if (relu) {
    const typename Vec<W>::type r = v > zero ? v : zero;
    std::memcpy(p, &r, sizeof r);
  } else {
    std::memcpy(p, &v, sizeof v);
  }
}
template <int W>
struct IntVec {
  typedef std::int32_t type __attribute__((vector_size(W * sizeof(std::int32_t))));
  typedef std::uint32_t utype __attribute__((vector_size(W * sizeof(std::uint32_t))));
};

// A shuffle of lane 0 into every lane: one broadcast instruction, where a
// lane-by-lane fill compiles to a chain of inserts.
template <int W>
[[gnu::always_inline]] inline void splat(typename Vec<W>::type& v, float s) {
#if defined(__clang__)
  for (int l = 0; l < W; ++l) v[l] = s;
#else
  const typename Vec<W>::type first = {s};
  v = __builtin_shuffle(first, typename IntVec<W>::type{});
#endif
}

// Y[o][p] = sum_i W[o][i] X[i][p] (i ascending), optionally ReLU, for the
// groups * kLanes points of a row. A tile of OT outputs by two vectors
// shares each weight broadcast and each input load.
template <int W, int OT>
[[gnu::always_inline]] inline void dense_w(const float* w, int w_stride, int out, int in, const float* x, float* y,
                                           int ld, int groups, bool relu) {
  using V = typename Vec<W>::type;
  const V zero = {};
  const int points = groups * kLanes;
  int p = 0;
  for (; p + 2 * W <= points; p += 2 * W) {
    int o = 0;
    for (; o + OT <= out; o += OT) {
      const float* w0 = w + static_cast<std::ptrdiff_t>(o) * w_stride;
      V a[OT], b[OT];
      for (int k = 0; k < OT; ++k) a[k] = b[k] = zero;
      for (int i = 0; i < in; ++i) {
        V xa, xb;
        vload_w<W>(xa, x + static_cast<std::ptrdiff_t>(i) * ld + p);
        vload_w<W>(xb, x + static_cast<std::ptrdiff_t>(i) * ld + p + W);
        for (int k = 0; k < OT; ++k) {
          const float c = w0[k * w_stride + i];
          a[k] = a[k] + xa * c;
          b[k] = b[k] + xb * c;
        }
      }
      for (int k = 0; k < OT; ++k) {
        vstore_relu_w<W>(y + static_cast<std::ptrdiff_t>(o + k) * ld + p, a[k], relu);
        vstore_relu_w<W>(y + static_cast<std::ptrdiff_t>(o + k) * ld + p + W, b[k], relu);
      }
    }
    for (; o < out; ++o) {
      const float* wo = w + static_cast<std::ptrdiff_t>(o) * w_stride;
      V a = zero, b = zero;
      for (int i = 0; i < in; ++i) {
        const float c = wo[i];
        V xa, xb;
        vload_w<W>(xa, x + static_cast<std::ptrdiff_t>(i) * ld + p);
        vload_w<W>(xb, x + static_cast<std::ptrdiff_t>(i) * ld + p + W);
        a = a + xa * c;
        b = b + xb * c;
      }
      vstore_relu_w<W>(y + static_cast<std::ptrdiff_t>(o) * ld + p, a, relu);
      vstore_relu_w<W>(y + static_cast<std::ptrdiff_t>(o) * ld + p + W, b, relu);
    }
  }
  for (; p < points; p += W) {
    for (int o = 0; o < out; ++o) {
      const float* wo = w + static_cast<std::ptrdiff_t>(o) * w_stride;
      V a = zero;
      for (int i = 0; i < in; ++i) {
        V xa;
        vload_w<W>(xa, x + static_cast<std::ptrdiff_t>(i) * ld + p);
        a = a + xa * wo[i];
      }
      vstore_relu_w<W>(y + static_cast<std::ptrdiff_t>(o) * ld + p, a, relu);
    }
  }
}

// dW[o][i] = sum over points of dY[o][p] X[i][p]: each of the kLanes lanes
// sums its points group by group in order, then a fixed-tree horizontal sum
// over the lanes. A W-wide vector holds one slice of the lanes; slices are
// summed one after another, which keeps each lane's order.
template <int W, int OT, int IT>
[[gnu::always_inline]] inline void weight_gradient_w(const float* dy, int out, const float* x, int in, int ld,
                                                     int groups, float* dw, int w_stride) {
  using V = typename Vec<W>::type;
  const V zero = {};
  for (int o = 0; o < out; o += OT) {
    const int no = std::min(OT, out - o);
    for (int i = 0; i < in; i += IT) {
      const int ni = std::min(IT, in - i);
      alignas(64) float lanes[OT][IT][kLanes];
      for (int s = 0; s < kLanes; s += W) {
        V acc[OT][IT];
        for (auto& r : acc)
          for (auto& a : r) a = zero;
        for (int g = 0; g < groups; ++g) {
          const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(g) * kLanes + s;
          V dv[OT], xv[IT];
          for (int a = 0; a < no; ++a) vload_w<W>(dv[a], dy + static_cast<std::ptrdiff_t>(o + a) * ld + at);
          for (int b = 0; b < ni; ++b) vload_w<W>(xv[b], x + static_cast<std::ptrdiff_t>(i + b) * ld + at);
          for (int a = 0; a < no; ++a)
            for (int b = 0; b < ni; ++b) acc[a][b] = acc[a][b] + dv[a] * xv[b];
        }
        for (int a = 0; a < no; ++a)
          for (int b = 0; b < ni; ++b) vstore_w<W>(&lanes[a][b][s], acc[a][b]);
      }
      for (int a = 0; a < no; ++a)
        for (int b = 0; b < ni; ++b) {
          float t[kLanes];
          std::memcpy(t, lanes[a][b], sizeof t);
          for (int l = 0; l < 8; ++l) t[l] = t[l] + t[l + 8];
          for (int l = 0; l < 4; ++l) t[l] = t[l] + t[l + 4];
          t[0] = t[0] + t[2];
          t[1] = t[1] + t[3];
          dw[static_cast<std::ptrdiff_t>(o + a) * w_stride + i + b] = t[0] + t[1];
        }
    }
  }
}

// dX *= (A > 0), the ReLU mask of the activation A.
QORV_CLONES void relu_mask(float* dx, const float* a, int rows, int ld, int groups) {
  const vfloat zero = {};
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < groups; ++g) {
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(r) * ld + g * kLanes;
      vfloat av, dv;
      vload(av, a + k);
      vload(dv, dx + k);
      vstore(dx + k, av > zero ? dv : zero);
    }
  }
}

struct Corner {
  std::int64_t row;
  float weight;
};

// The 2^D corners of a point in one level, in corner order: row in the
// level's table and interpolation weight, by the grid's one rule
// (axis_cell, corner_row), so far-out, infinite and NaN positions land
// where the tensor twin puts them.
template <int D>
inline void corners_of(const LevelPlan& lv, const float* pos, Corner* out) {
  std::int64_t base[D];
  float frac[D];
  for (int d = 0; d < D; ++d) {
    const AxisCell cell = axis_cell(pos[d], lv.scale);
    base[d] = cell.vertex;
    frac[d] = cell.fraction;
  }
  constexpr int K = 1 << D;
  for (int k = 0; k < K; ++k) {
    float w = (k & 1) ? frac[0] : 1.0f - frac[0];
    for (int d = 1; d < D; ++d) w = w * (((k >> d) & 1) ? frac[d] : 1.0f - frac[d]);
    std::int64_t c[D];
    // No overflow: the largest vertex is 2^63 - 2^39.
    for (int d = 0; d < D; ++d) c[d] = base[d] + ((k >> d) & 1);
    out[k] = {corner_row(lv.hashed, lv.res, lv.table, D, c), w};
  }
}

// Points are handled in blocks of 64: first every corner of the block is
// located (16 points at a time in vector registers) and its table row
// prefetched, then the rows are read, so the cache misses of a block overlap
// instead of queueing one after another.
constexpr int kBlock = 64;


// Coordinates of one block, structure of arrays; pos[d] for the level's
// dimension d (x, y or x s, y s, t).
struct BlockCoords {
  alignas(64) float xy[2][kBlock];
  alignas(64) float xyt[3][kBlock];
};

void load_block(const float* coords, float ss, std::int64_t p0, int count, std::int64_t n, BlockCoords& b) {
  for (int i = 0; i < count; ++i) {
    const std::int64_t p = p0 + i;
    float x = 0.0f, y = 0.0f, t = 0.0f;
    if (p < n) {
      x = coords[p * 3];
      y = coords[p * 3 + 1];
      t = coords[p * 3 + 2];
    }
    b.xy[0][i] = x;
    b.xy[1][i] = y;
    b.xyt[0][i] = x * ss;
    b.xyt[1][i] = y * ss;
    b.xyt[2][i] = t;
  }
}

// Corner rows and weights of kLanes points (rows[k * kLanes + lane]), W
// lanes at a time, by the rule of corners_of: every lane runs its float
// operations in its order, flooring in 32-bit integers. A group with a
// position beyond 2^30 in magnitude (a large spatial_scale puts points
// there), an infinite or NaN one, or a dense-level corner off the grid
// takes the scalar rule, whose 64-bit vertices and index arithmetic those
// need. Far lanes are flagged in a float vector read once per group: a
// mask built from two comparisons and '&' is split into one scalar
// comparison per lane, which costs the kernel several times its time.
template <int W, int D>
[[gnu::always_inline]] inline void locate_group_w(const LevelPlan& lv, const float* const* pos, std::int32_t* rows,
                                                  float* wts) {
  using VF = typename Vec<W>::type;
  using VI = typename IntVec<W>::type;
  using VU = typename IntVec<W>::utype;
  constexpr int K = 1 << D, S = kLanes / W;
  VF frac[S][D];
  VI base[S][D];
  VF lo, hi, one, scale, half;
  splat<W>(lo, -0x1p30f);
  splat<W>(hi, 0x1p30f);
  splat<W>(one, 1.0f);
  splat<W>(scale, lv.scale);
  splat<W>(half, 0.5f);
  const auto res = static_cast<std::int32_t>(lv.res);
  VF off = {};  // 1 in lanes with a far-out, infinite or NaN position
  bool inside = true;
  for (int s = 0; s < S; ++s) {
    for (int d = 0; d < D; ++d) {
      VF p;
      vload_w<W>(p, pos[d] + s * W);
      p = p * scale + half;
      const VF raw = p;
      p = p >= lo ? p : lo;
      p = p > hi ? hi : p;
      off = raw == p ? off : one;  // a NaN equals nothing
      const VI t = __builtin_convertvector(p, VI);
      const VF tf = __builtin_convertvector(t, VF);
      const VI adjust = tf > p;  // -1 where truncation went up
      base[s][d] = t + adjust;
      frac[s][d] = p - (tf + __builtin_convertvector(adjust, VF));
      if (!lv.hashed) {
        for (int l = 0; l < W; ++l) inside = inside && base[s][d][l] >= 0 && base[s][d][l] < res;
      }
    }
  }
  const VF zero = {};
  inside = inside && std::memcmp(&off, &zero, sizeof off) == 0;
  if (!inside) {
    Corner cs[K];
    for (int l = 0; l < kLanes; ++l) {
      float q[D];
      for (int d = 0; d < D; ++d) q[d] = pos[d][l];
      corners_of<D>(lv, q, cs);
      for (int k = 0; k < K; ++k) {
        rows[k * kLanes + l] = static_cast<std::int32_t>(cs[k].row);
        wts[k * kLanes + l] = cs[k].weight;
      }
    }
    return;
  }
  const auto res2 = static_cast<std::int32_t>(lv.res2);
  const auto table = static_cast<std::int32_t>(lv.table);
  for (int s = 0; s < S; ++s) {
    for (int k = 0; k < K; ++k) {
      VF w = (k & 1) ? frac[s][0] : one - frac[s][0];
      for (int d = 1; d < D; ++d) w = w * (((k >> d) & 1) ? frac[s][d] : one - frac[s][d]);
      VI row;
      if (lv.hashed) {
        VU h = __builtin_convertvector(base[s][0] + (k & 1), VU);
        h ^= __builtin_convertvector(base[s][1] + ((k >> 1) & 1), VU) * 2654435761u;
        if constexpr (D == 3) h ^= __builtin_convertvector(base[s][2] + ((k >> 2) & 1), VU) * 805459861u;
        row = __builtin_convertvector(h & lv.mask, VI);
      } else {
        VI index = (base[s][0] + (k & 1)) + (base[s][1] + ((k >> 1) & 1)) * res;
        if constexpr (D == 3) index += (base[s][2] + ((k >> 2) & 1)) * res2;
        row = index >= table ? index - table : index;
      }
      std::memcpy(rows + k * kLanes + s * W, &row, sizeof row);
      vstore_w<W>(wts + k * kLanes + s * W, w);
    }
  }
}

// One build of every SIMD kernel per instruction set, chosen once.

#define QORV_KERNEL_SET(SUFFIX, W, WG_TILE)                                                                 \
  void dense_##SUFFIX(const float* w, int ws, int out, int in, const float* x, float* y, int ld, int groups, \
                      bool relu) {                                                                           \
    dense_w<W, 4>(w, ws, out, in, x, y, ld, groups, relu);                                                   \
  }                                                                                                          \
  void weight_gradient_##SUFFIX(const float* dy, int out, const float* x, int in, int ld, int groups,        \
                                float* dw, int ws) {                                                         \
    weight_gradient_w<W, WG_TILE, WG_TILE>(dy, out, x, in, ld, groups, dw, ws);                              \
  }                                                                                                          \
  void locate2_##SUFFIX(const LevelPlan& lv, const float* const* pos, std::int32_t* rows, float* wts) {      \
    locate_group_w<W, 2>(lv, pos, rows, wts);                                                                \
  }                                                                                                          \
  void locate3_##SUFFIX(const LevelPlan& lv, const float* const* pos, std::int32_t* rows, float* wts) {      \
    locate_group_w<W, 3>(lv, pos, rows, wts);                                                                \
  }

#if defined(__x86_64__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx512f")
QORV_KERNEL_SET(avx512, 16, 4)
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
QORV_KERNEL_SET(avx2, 8, 3)
#pragma GCC pop_options
#endif
QORV_KERNEL_SET(base, 4, 3)
#undef QORV_KERNEL_SET

}  // namespace

std::vector<SimdKernelSet> simd_kernel_sets() {
  std::vector<SimdKernelSet> sets;
#if defined(__x86_64__) && !defined(__clang__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    sets.push_back({"avx512f", dense_avx512, weight_gradient_avx512, {locate2_avx512, locate3_avx512}});
  }
  if (__builtin_cpu_supports("avx2")) {
    sets.push_back({"avx2", dense_avx2, weight_gradient_avx2, {locate2_avx2, locate3_avx2}});
  }
#endif
  sets.push_back({"base", dense_base, weight_gradient_base, {locate2_base, locate3_base}});
  return sets;
}

namespace {

const SimdKernelSet& simd_kernels() {
  static const SimdKernelSet k = simd_kernel_sets().front();
  return k;
}

void dense(const float* w, int w_stride, int out, int in, const float* x, float* y, int ld, int groups, bool relu) {
  simd_kernels().dense(w, w_stride, out, in, x, y, ld, groups, relu);
}

void weight_gradient(const float* dy, int out, const float* x, int in, int ld, int groups, float* dw, int w_stride) {
  simd_kernels().weight_gradient(dy, out, x, in, ld, groups, dw, w_stride);
}

template <int D>
void locate_block(const LevelPlan& lv, const BlockCoords& b, int count, const float* table, std::int32_t* rows,
                  float* wts) {
  constexpr int K = 1 << D;
  for (int g = 0; g < count; g += kLanes) {
    const float* pos[3];
    for (int d = 0; d < D; ++d) pos[d] = (D == 2 ? b.xy[d] : b.xyt[d]) + g;
    std::int32_t* r = rows + g * K;
    simd_kernels().locate[D - 2](lv, pos, r, wts + g * K);
    for (int i = 0; i < K * kLanes; ++i) __builtin_prefetch(table + static_cast<std::ptrdiff_t>(r[i]) * lv.features);
  }
}

template <int D, int F>
void encode_level(const LevelPlan& lv, const float* weights, const BlockCoords& b, int count, int ld, int col0,
                  float* x) {
  constexpr int K = 1 << D;
  const int nf = F > 0 ? F : lv.features;
  const float* table = weights + lv.offset;
  alignas(64) std::int32_t rows[kBlock * K];
  alignas(64) float wts[kBlock * K];
  locate_block<D>(lv, b, count, table, rows, wts);
  for (int g = 0; g < count; g += kLanes) {
    const std::int32_t* r = rows + g * K;
    const float* wg = wts + g * K;
    for (int l = 0; l < kLanes; ++l) {
      float* out = x + static_cast<std::ptrdiff_t>(lv.feature_row) * ld + col0 + g + l;
      if constexpr (F == 4) {
        // One row is one 4-wide vector: same operations per feature.
        typedef float v4 __attribute__((vector_size(16)));
        v4 acc = {};
        for (int k = 0; k < K; ++k) {
          v4 v;
          std::memcpy(&v, table + static_cast<std::ptrdiff_t>(r[k * kLanes + l]) * 4, sizeof v);
          acc = acc + wg[k * kLanes + l] * v;
        }
        for (int f = 0; f < 4; ++f) out[static_cast<std::ptrdiff_t>(f) * ld] = acc[f];
      } else {
        float acc[16] = {};
        for (int k = 0; k < K; ++k) {
          const float* v = table + static_cast<std::ptrdiff_t>(r[k * kLanes + l]) * nf;
          const float w = wg[k * kLanes + l];
          for (int f = 0; f < nf; ++f) acc[f] = acc[f] + w * v[f];
        }
        for (int f = 0; f < nf; ++f) out[static_cast<std::ptrdiff_t>(f) * ld] = acc[f];
      }
    }
  }
}

template <int D>
void encode_level_any(const LevelPlan& lv, const float* weights, const BlockCoords& b, int count, int ld, int col0,
                      float* x) {
  switch (lv.features) {
    case 1: encode_level<D, 1>(lv, weights, b, count, ld, col0, x); break;
    case 2: encode_level<D, 2>(lv, weights, b, count, ld, col0, x); break;
    case 4: encode_level<D, 4>(lv, weights, b, count, ld, col0, x); break;
    case 8: encode_level<D, 8>(lv, weights, b, count, ld, col0, x); break;
    default: encode_level<D, 0>(lv, weights, b, count, ld, col0, x); break;
  }
}

template <int D>
void scatter_level(const LevelPlan& lv, const float* coords, float ss, std::int64_t n, const float* dfeat,
                   std::int64_t stride, float* grad) {
  constexpr int K = 1 << D;
  const int nf = lv.features;
  float* table = grad + lv.offset;
  BlockCoords b;
  alignas(64) std::int32_t rows[kBlock * K];
  alignas(64) float wts[kBlock * K];
  for (std::int64_t b0 = 0; b0 < n; b0 += kBlock) {
    const int count = static_cast<int>(std::min<std::int64_t>(kBlock, n - b0));
    const int padded = round_up_lanes(count);
    load_block(coords, ss, b0, padded, n, b);
    locate_block<D>(lv, b, padded, table, rows, wts);
    for (int i = 0; i < count; ++i) {
      const std::int64_t p = b0 + i;
      float gf[16];
      bool any = false;
      for (int f = 0; f < nf; ++f) {
        gf[f] = dfeat[f * stride + p];
        any = any || gf[f] != 0.0f;
      }
      if (!any) continue;
      const int g = i / kLanes * kLanes, l = i % kLanes;
      for (int k = 0; k < K; ++k) {
        float* v = table + static_cast<std::ptrdiff_t>(rows[g * K + k * kLanes + l]) * nf;
        const float w = wts[g * K + k * kLanes + l];
        for (int f = 0; f < nf; ++f) v[f] = v[f] + w * gf[f];
      }
    }
  }
}

}  // namespace

void AlignedFloats::Free::operator()(float* p) const { std::free(p); }

void AlignedFloats::resize(std::size_t n) {
  if (n == size_ && data_) return;
  // Large tables are read at random rows: huge pages spare most TLB misses.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t raw = std::max<std::size_t>(n, 1) * sizeof(float);
  const std::size_t align = raw >= 2 * kHuge ? kHuge : 64;
  const std::size_t bytes = (raw + align - 1) / align * align;
  float* p = static_cast<float*>(std::aligned_alloc(align, bytes));
  if (p == nullptr) throw std::bad_alloc();
  if (align == kHuge) madvise(p, bytes, MADV_HUGEPAGE);
  data_.reset(p);
  size_ = n;
}

void AlignedFloats::zero() {
  if (data_) std::memset(data_.get(), 0, size_ * sizeof(float));
}

FieldPlan make_plan(const NetworkLayout& layout) {
  FieldPlan plan;
  plan.spatial_scale = layout.config.spatial_scale;
  plan.in_dim = layout.decoder_in_dim;
  plan.padded_in = layout.padded_in_dim;
  plan.width = layout.width;
  plan.out = layout.output_dim;
  plan.weight_count = layout.weight_count;
  plan.grid_params = layout.grid_params();
  int row = 0;
  auto add_grid = [&](const GridLayout& grid, std::int64_t base) {
    for (const GridLevel& lv : grid.levels) {
      LevelPlan p;
      p.scale = lv.scale;
      p.res = lv.resolution;
      p.res2 = lv.resolution * lv.resolution;
      p.table = lv.table_size;
      p.hashed = lv.hashed;
      p.mask = lv.hashed ? static_cast<std::uint32_t>(lv.table_size - 1) : 0;
      p.offset = base + lv.offset;
      p.features = grid.features;
      p.feature_row = row;
      p.dim = grid.dim;
      p.cost = (std::int64_t{1} << grid.dim) * (grid.features + 4);
      row += grid.features;
      plan.levels.push_back(p);
    }
  };
  add_grid(layout.spatial, layout.spatial_offset);
  add_grid(layout.temporal, layout.temporal_offset);
  int act_row = 0;
  plan.max_rows = plan.padded_in;
  for (std::size_t i = 0; i < layout.layers.size(); ++i) {
    const LayerShape& s = layout.layers[i];
    LayerPlan lp;
    lp.out = s.out;
    lp.in = s.in;
    lp.stride = s.cols;
    lp.offset = s.offset;
    lp.relu = i + 1 < layout.layers.size();
    lp.in_row = act_row;
    act_row += s.in;
    lp.out_row = act_row;
    plan.max_rows = std::max({plan.max_rows, s.in, s.out});
    plan.layers.push_back(lp);
  }
  plan.act_rows = act_row + plan.out;
  return plan;
}

void encode_chunk(const FieldPlan& plan, const float* weights, const float* coords, int n, int cols, int ld,
                  float* x) {
  BlockCoords b;
  for (int b0 = 0; b0 < cols; b0 += kBlock) {
    const int count = std::min(kBlock, cols - b0);
    load_block(coords, plan.spatial_scale, b0, count, n, b);
    for (const LevelPlan& lv : plan.levels) {
      if (lv.dim == 2) {
        encode_level_any<2>(lv, weights, b, count, ld, b0, x);
      } else {
        encode_level_any<3>(lv, weights, b, count, ld, b0, x);
      }
    }
  }
  for (int r = plan.in_dim; r < plan.padded_in; ++r) std::fill_n(x + static_cast<std::ptrdiff_t>(r) * ld, cols, 1.0f);
}

void mlp_forward(const FieldPlan& plan, const float* weights, int groups, int ld, float* acts) {
  for (const LayerPlan& l : plan.layers) {
    dense(weights + l.offset, l.stride, l.out, l.in, acts + static_cast<std::ptrdiff_t>(l.in_row) * ld,
          acts + static_cast<std::ptrdiff_t>(l.out_row) * ld, ld, groups, l.relu);
  }
}

void store_outputs(const FieldPlan& plan, const float* acts, int n, int ld, float* out) {
  const float* y = acts + static_cast<std::ptrdiff_t>(plan.layers.back().out_row) * ld;
  const int o_count = plan.out;
  for (int p = 0; p < n; ++p) {
    float* row = out + static_cast<std::ptrdiff_t>(p) * o_count;
    for (int o = 0; o < o_count; ++o) row[o] = y[static_cast<std::ptrdiff_t>(o) * ld + p];
  }
}

void transpose_layers(const FieldPlan& plan, const float* weights, std::vector<float>& wt) {
  std::size_t total = 0;
  for (const LayerPlan& l : plan.layers) total += static_cast<std::size_t>(l.in) * l.out;
  wt.resize(total);
  std::size_t at = 0;
  for (const LayerPlan& l : plan.layers) {
    const float* w = weights + l.offset;
    for (int i = 0; i < l.in; ++i)
      for (int o = 0; o < l.out; ++o) wt[at + static_cast<std::size_t>(i) * l.out + o] = w[static_cast<std::ptrdiff_t>(o) * l.stride + i];
    at += static_cast<std::size_t>(l.in) * l.out;
  }
}

void mlp_backward(const FieldPlan& plan, const float* wt, const float* acts, const float* dy, int groups, int ld,
                  float* scratch_a, float* scratch_b, float* dw, float* dx) {
  // Offsets of each layer's transposed matrix in `wt`.
  std::size_t wt_at[64];
  std::size_t at = 0;
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    wt_at[i] = at;
    at += static_cast<std::size_t>(plan.layers[i].in) * plan.layers[i].out;
  }
  const float* grad_out = dy;
  float* bufs[2] = {scratch_a, scratch_b};
  int which = 0;
  for (int li = static_cast<int>(plan.layers.size()) - 1; li >= 0; --li) {
    const LayerPlan& l = plan.layers[static_cast<std::size_t>(li)];
    const float* x = acts + static_cast<std::ptrdiff_t>(l.in_row) * ld;
    weight_gradient(grad_out, l.out, x, l.in, ld, groups, dw + (l.offset - plan.grid_params), l.stride);
    if (li == 0) {
      // Only the feature rows need a gradient; the ones-padding has none.
      dense(wt + wt_at[0], l.out, plan.in_dim, l.out, grad_out, dx, ld, groups, false);
    } else {
      float* g = bufs[which];
      which ^= 1;
      dense(wt + wt_at[li], l.out, l.in, l.out, grad_out, g, ld, groups, false);
      relu_mask(g, x, l.in, ld, groups);
      grad_out = g;
    }
  }
}

void level_backward(const FieldPlan& plan, const LevelPlan& lv, const float* coords, std::int64_t n,
                    const float* dfeat, std::int64_t dfeat_stride, float* grad) {
  if (lv.dim == 2) {
    scatter_level<2>(lv, coords, plan.spatial_scale, n, dfeat, dfeat_stride, grad);
  } else {
    scatter_level<3>(lv, coords, plan.spatial_scale, n, dfeat, dfeat_stride, grad);
  }
}

}  // namespace qorv::engine::detail
