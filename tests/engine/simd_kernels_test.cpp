// Every instruction-set build of the SIMD kernels against a plain scalar
// rule that adds in the same order: the bits must match exactly, also for
// output counts and point counts that leave remainders in the register tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "qorv/engine/field_kernels.hpp"
#include "qorv/engine/grid_layout.hpp"

namespace qorv::engine::detail {
namespace {

std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(SimdKernels, MlpKernelsGiveTheScalarBitsOnEveryInstructionSet) {
  const auto sets = simd_kernel_sets();
  ASSERT_FALSE(sets.empty());
  std::mt19937 rng(7);
  struct Case {
    int out, in, groups;
  };
  for (const Case c : {Case{3, 24, 1}, Case{32, 24, 3}, Case{7, 33, 2}, Case{13, 5, 5}}) {
    const int ld = c.groups * kLanes + kLanes;  // rows longer than the points, as in the chunk buffers
    const int w_stride = c.in + 3;
    const auto w = random_floats(static_cast<std::size_t>(c.out) * w_stride, rng);
    const auto x = random_floats(static_cast<std::size_t>(c.in) * ld, rng);
    const auto dy = random_floats(static_cast<std::size_t>(c.out) * ld, rng);
    const int points = c.groups * kLanes;

    std::vector<float> y_ref(static_cast<std::size_t>(c.out) * ld, -1.0f);
    for (int o = 0; o < c.out; ++o)
      for (int p = 0; p < points; ++p) {
        float a = 0.0f;
        for (int i = 0; i < c.in; ++i) a = a + x[i * ld + p] * w[o * w_stride + i];
        y_ref[o * ld + p] = a > 0.0f ? a : 0.0f;
      }
    std::vector<float> dw_ref(static_cast<std::size_t>(c.out) * w_stride, -1.0f);
    for (int o = 0; o < c.out; ++o)
      for (int i = 0; i < c.in; ++i) {
        float t[kLanes] = {};
        for (int g = 0; g < c.groups; ++g)
          for (int l = 0; l < kLanes; ++l) t[l] = t[l] + dy[o * ld + g * kLanes + l] * x[i * ld + g * kLanes + l];
        for (int l = 0; l < 8; ++l) t[l] = t[l] + t[l + 8];
        for (int l = 0; l < 4; ++l) t[l] = t[l] + t[l + 4];
        dw_ref[o * w_stride + i] = (t[0] + t[2]) + (t[1] + t[3]);
      }

    for (const auto& set : sets) {
      SCOPED_TRACE(::testing::Message() << set.isa << " out=" << c.out << " in=" << c.in << " groups=" << c.groups);
      std::vector<float> y(y_ref.size(), -1.0f);
      set.dense(w.data(), w_stride, c.out, c.in, x.data(), y.data(), ld, c.groups, true);
      EXPECT_EQ(0, std::memcmp(y.data(), y_ref.data(), y.size() * sizeof(float)));
      std::vector<float> dw(dw_ref.size(), -1.0f);
      set.weight_gradient(dy.data(), c.out, x.data(), c.in, ld, c.groups, dw.data(), w_stride);
      EXPECT_EQ(0, std::memcmp(dw.data(), dw_ref.data(), dw.size() * sizeof(float)));
    }
  }
}

// Corner rows and weights of hashed and dense 2-D and 3-D levels, for points
// inside the grid, far outside it and NaN (a dense group with a corner off
// the grid takes the scalar rule): every set gives the bits of the last,
// plainest one.
TEST(SimdKernels, GridCornersAreTheSameOnEveryInstructionSet) {
  const auto sets = simd_kernel_sets();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  LevelPlan hashed{.scale = 37.5f, .table = 4096, .mask = 4095, .hashed = true, .features = 2};
  LevelPlan dense{.scale = 18.0f, .res = 20, .res2 = 400, .table = 8000, .hashed = false, .features = 2};
  for (int trial = 0; trial < 3; ++trial) {
    float pos[3][kLanes];
    for (auto& axis : pos)
      for (float& v : axis) v = unit(rng);
    if (trial == 1) {
      pos[0][3] = 1e12f;
      pos[1][5] = -3.0f;
      pos[2][7] = std::numeric_limits<float>::quiet_NaN();
    }
    const float* p[3] = {pos[0], pos[1], pos[2]};
    for (const LevelPlan* lv : {&hashed, &dense}) {
      for (int d = 0; d < 2; ++d) {
        const int corners = d == 0 ? 4 : 8;
        std::vector<std::int32_t> want_rows(static_cast<std::size_t>(corners) * kLanes);
        std::vector<float> want_wts(want_rows.size());
        sets.back().locate[d](*lv, p, want_rows.data(), want_wts.data());
        for (const auto& set : sets) {
          SCOPED_TRACE(::testing::Message() << set.isa << " hashed=" << lv->hashed << " dim=" << d + 2
                                          << " trial=" << trial);
          std::vector<std::int32_t> rows(want_rows.size(), -1);
          std::vector<float> wts(want_wts.size(), -1.0f);
          set.locate[d](*lv, p, rows.data(), wts.data());
          EXPECT_EQ(rows, want_rows);
          EXPECT_EQ(0, std::memcmp(wts.data(), want_wts.data(), wts.size() * sizeof(float)));
        }
      }
    }
  }
}

// Points far off the grid, as a large spatial_scale puts them, in lanes
// beside ordinary ones: every set gives the rows and weights of the grid's
// scalar rule (axis_cell, corner_row), the rule the tensor twin follows.
// Past 2^30 the vector path keeps a vertex's low 32 bits only, which is
// what a hashed level reads.
TEST(SimdKernels, FarOutCornersFollowTheScalarRule) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float far[] = {3e7f, -3e7f, 1e8f, 5.7e8f, 1e12f, -4.4e11f, 3e17f, 2.5e17f, 1e30f, -1e30f, 3.4e38f, inf, nan};
  LevelPlan hashed{.scale = 37.5f, .table = 4096, .mask = 4095, .hashed = true, .features = 2};
  LevelPlan dense{.scale = 18.0f, .res = 20, .res2 = 400, .table = 8000, .hashed = false, .features = 2};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(far)) - 1);
  float pos[3][kLanes];
  for (auto& axis : pos)
    for (float& v : axis) v = unit(rng) < 0.7f ? far[pick(rng)] : unit(rng);
  const float* p[3] = {pos[0], pos[1], pos[2]};
  const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, 4) == 0; };
  for (const LevelPlan* lv : {&hashed, &dense}) {
    for (int dim = 2; dim <= 3; ++dim) {
      const int corners = 1 << dim;
      for (const auto& set : simd_kernel_sets()) {
        SCOPED_TRACE(::testing::Message() << set.isa << " hashed=" << lv->hashed << " dim=" << dim);
        std::vector<std::int32_t> rows(static_cast<std::size_t>(corners) * kLanes, -1);
        std::vector<float> wts(rows.size(), -1.0f);
        set.locate[dim - 2](*lv, p, rows.data(), wts.data());
        for (int l = 0; l < kLanes; ++l) {
          AxisCell cell[3];
          for (int d = 0; d < dim; ++d) cell[d] = axis_cell(pos[d][l], lv->scale);
          for (int k = 0; k < corners; ++k) {
            std::int64_t c[3];
            float w = (k & 1) ? cell[0].fraction : 1.0f - cell[0].fraction;
            for (int d = 1; d < dim; ++d) w = w * (((k >> d) & 1) ? cell[d].fraction : 1.0f - cell[d].fraction);
            for (int d = 0; d < dim; ++d) c[d] = cell[d].vertex + ((k >> d) & 1);
            const std::size_t at = static_cast<std::size_t>(k) * kLanes + l;
            EXPECT_EQ(rows[at], corner_row(lv->hashed, lv->res, lv->table, dim, c)) << "lane " << l << " corner " << k;
            EXPECT_TRUE(same(wts[at], w)) << "lane " << l << " corner " << k << ": " << wts[at] << " vs " << w;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qorv::engine::detail
