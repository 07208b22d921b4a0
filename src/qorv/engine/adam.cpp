// Adam step over the flat weight vector (see adam.hpp).
#include "qorv/engine/adam.hpp"
#include "qorv/core/parallel.hpp"

// sqrt of a non-negative value never sets errno; without the errno path the
// per-lane square roots become one vector instruction (same rounding).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-math-errno")
#endif

#include <cmath>
#include <algorithm>
#include <cstring>

namespace qorv::engine::detail {

namespace {

struct Coefficients {
  float b1, b2, one_minus_b1, one_minus_b2, step_size, sqrt_bc2, eps;
};

inline void update(const Coefficients& c, float& w, float& g, float& m, float& v) {
  // Written as the vector path computes it: no reassociation, one rounding
  // per operation.
  const float gv = g;
  m = c.b1 * m + c.one_minus_b1 * gv;
  v = c.b2 * v + c.one_minus_b2 * (gv * gv);
  const float denom = std::sqrt(v) / c.sqrt_bc2 + c.eps;
  w = w - c.step_size * (m / denom);
  g = 0.0f;
}

// Not under ThreadSanitizer: the loader runs the clone resolvers before the
// TSan runtime is set up, and the instrumented resolver crashes the program.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QORV_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QORV_CLONES
#endif

typedef float vfloat __attribute__((vector_size(64)));

// Steps the entries of [begin, end) whose gradient is non-zero, 16 at a time;
// blocks without any such entry are skipped. Same float operations as
// update(), so the result equals the scalar rule entry for entry.
QORV_CLONES void sparse_range(const Coefficients& c, std::int64_t begin, std::int64_t end, float* w, float* g,
                              float* m, float* v) {
  const vfloat zero = {};
  std::int64_t i = begin;
  for (; i + 16 <= end; i += 16) {
    vfloat gv;
    std::memcpy(&gv, g + i, sizeof gv);
    const auto nz = gv != zero;
    bool any = false;
    for (int l = 0; l < 16; ++l) any = any || nz[l];
    if (!any) continue;
    vfloat wv, mv, vv;
    std::memcpy(&wv, w + i, sizeof wv);
    std::memcpy(&mv, m + i, sizeof mv);
    std::memcpy(&vv, v + i, sizeof vv);
    const vfloat m2 = c.b1 * mv + c.one_minus_b1 * gv;
    const vfloat v2 = c.b2 * vv + c.one_minus_b2 * (gv * gv);
    vfloat root;
    for (int l = 0; l < 16; ++l) root[l] = std::sqrt(v2[l]);
    const vfloat denom = root / c.sqrt_bc2 + c.eps;
    const vfloat w2 = wv - c.step_size * (m2 / denom);
    mv = nz ? m2 : mv;
    vv = nz ? v2 : vv;
    wv = nz ? w2 : wv;
    std::memcpy(w + i, &wv, sizeof wv);
    std::memcpy(m + i, &mv, sizeof mv);
    std::memcpy(v + i, &vv, sizeof vv);
    std::memcpy(g + i, &zero, sizeof zero);
  }
  for (; i < end; ++i) {
    if (g[i] != 0.0f) update(c, w[i], g[i], m[i], v[i]);
  }
}

}  // namespace

void adam_step(const NetworkLayout& layout, const AdamSettings& s, std::int64_t t, double lr, float* w, float* g,
               float* m, float* v, int threads) {
  Coefficients c;
  c.b1 = s.beta1;
  c.b2 = s.beta2;
  c.one_minus_b1 = 1.0f - s.beta1;
  c.one_minus_b2 = 1.0f - s.beta2;
  const double bc1 = 1.0 - std::pow(static_cast<double>(s.beta1), static_cast<double>(t));
  const double bc2 = 1.0 - std::pow(static_cast<double>(s.beta2), static_cast<double>(t));
  c.step_size = static_cast<float>(lr / bc1);
  c.sqrt_bc2 = static_cast<float>(std::sqrt(bc2));
  c.eps = s.epsilon;

  const std::int64_t grid = layout.grid_params();
  constexpr std::int64_t kBlock = 1 << 16;
  const std::int64_t blocks = (grid + kBlock - 1) / kBlock;
  core::parallel_for(blocks, threads, [&](std::int64_t b, int) {
    sparse_range(c, b * kBlock, std::min(grid, (b + 1) * kBlock), w, g, m, v);
  });
  for (const LayerShape& l : layout.layers) {
    for (int r = 0; r < l.out; ++r) {
      const std::int64_t row = l.offset + std::int64_t{r} * l.cols;
      for (int col = 0; col < l.in; ++col) update(c, w[row + col], g[row + col], m[row + col], v[row + col]);
    }
  }
}

}  // namespace qorv::engine::detail
