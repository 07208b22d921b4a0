// The CPU decoder (see cpu_decoder.hpp).
#include "qorv/engine/cpu_decoder.hpp"


#include <algorithm>
#include <cmath>
#include <cstring>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/engine/field_kernels.hpp"

namespace qorv::engine {

namespace {

// Points evaluated together by one worker. It bounds the scratch size, while the outputs are
// placed by point number.
constexpr int kChunk = 256;

// Scratch of one worker during one query: `acts` holds the plan's activation rows, and `coords`
// gives callers that compute their points a place to write them, three floats per point.
struct Buffers {
  detail::AlignedFloats acts;
  std::vector<float> coords;
};

}  // namespace

struct CpuDecoder::State {
  NetworkLayout layout;
  detail::FieldPlan plan;
  detail::AlignedFloats w;
  bool loaded = false;

  // `layout` must stay declared before `plan`: members are initialised in declaration order, and
  // the plan is built from the member, not from the moved-from parameter.
  explicit State(NetworkLayout l) : layout(std::move(l)), plan(detail::make_plan(layout)) {}

  void require_loaded() const {
    if (!loaded) throw core::RuntimeError("native decoder has no weights loaded");
  }

  // Evaluates n points whose coordinates `make(p, xyz)` writes, in chunks.
  template <typename MakeCoords>
  void run(std::int64_t n, float* out, const MakeCoords& make) const {
    // Rounded up so the tail gets its own chunk: 600 points make chunks of 256, 256 and 88.
    const std::int64_t chunks = (n + kChunk - 1) / kChunk;
    if (chunks == 0) return;
    // Small queries run on one thread; the split never changes a result.
    const int threads = static_cast<int>(std::clamp<std::int64_t>(n / 1024, 1, std::max(1, thread_count())));
    // Sized for the query: a one-point query needs one lane group only.
    const int cap = detail::round_up_lanes(std::min<std::int64_t>(n, kChunk));
    // Local to the call, one slot per worker, so queries share only the layout, plan and weights,
    // which they read.
    std::vector<Buffers> buffers(static_cast<std::size_t>(threads));
    core::parallel_for(chunks, threads, [&](std::int64_t c, int worker) {
      Buffers& b = buffers[static_cast<std::size_t>(worker)];
      // Filled on a worker's first chunk, so a worker that gets no chunk allocates nothing. `cap`
      // is the widest column count of the query, which lets later chunks reuse the buffers.
      if (b.acts.size() == 0) {
        b.acts.resize(static_cast<std::size_t>(plan.act_rows) * static_cast<std::size_t>(detail::row_stride(cap)));
        b.coords.resize(3 * static_cast<std::size_t>(cap));
      }
      {
        const std::int64_t p0 = c * kChunk;
        const int cn = static_cast<int>(std::min<std::int64_t>(kChunk, n - p0));
        // The network runs on whole groups of kLanes columns, so a short chunk is padded up.
        // store_outputs receives the real count `cn` for that reason.
        const int cols = detail::round_up_lanes(cn);
        const int ld = detail::row_stride(cols);
        // `make` gets the first point, the point count and the scratch, and returns where the
        // coordinates are: either the scratch it filled or memory the caller already has.
        const float* xyz = make(p0, cn, b.coords.data());
        detail::encode_chunk(plan, w.data(), xyz, cn, cols, ld, b.acts.data());
        detail::mlp_forward(plan, w.data(), cols / detail::kLanes, ld, b.acts.data());
        detail::store_outputs(plan, b.acts.data(), cn, ld, out + p0 * plan.out);
      }
    });
  }
};

CpuDecoder::CpuDecoder(const std::string& config_json)
    : CpuDecoder(make_network_layout(parse_model_config_json(config_json))) {}

CpuDecoder::CpuDecoder(const NetworkLayout& layout) : state_(std::make_unique<State>(layout)) {}

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
CpuDecoder::~CpuDecoder() = default;

bool CpuDecoder::has(DecoderOp op) const { return op == DecoderOp::AdapterName || op == DecoderOp::LoadCompactWeights; }

std::int64_t CpuDecoder::output_dim() const { return state_->layout.output_dim; }
std::int64_t CpuDecoder::decoder_in_dim() const { return state_->layout.decoder_in_dim; }
const NetworkLayout& CpuDecoder::layout() const { return state_->layout; }
bool CpuDecoder::loaded() const { return state_->loaded; }

std::int64_t CpuDecoder::load_weights(std::span<const float> weights) {
  // Checked before anything is stored, so a vector of the wrong length leaves the previous weights
  // and the loaded flag as they were.
  if (static_cast<std::int64_t>(weights.size()) != state_->layout.weight_count) {
    throw core::ValueError("weight vector has " + std::to_string(weights.size()) + " values, expected " +
                           std::to_string(state_->layout.weight_count));
  }
  state_->w.resize(weights.size());
  std::copy(weights.begin(), weights.end(), state_->w.data());
  state_->loaded = true;
  return state_->layout.weight_count;
}

std::int64_t CpuDecoder::load_compact_weights(std::span<const std::uint8_t> raw, std::span<const std::uint32_t> recipe) {
  // Expanded into a temporary first: a bad recipe throws here, while the weights in use are still
  // untouched.
  const std::vector<float> values = expand_compact_weights(raw, recipe, state_->layout.weight_count);
  state_->w.resize(values.size());
  std::copy(values.begin(), values.end(), state_->w.data());
  state_->loaded = true;
  return state_->layout.weight_count;
}

std::vector<float> CpuDecoder::forward(std::span<const float> coords) {
  // The division rounds down for a length that is not a multiple of 3; forward_into then rejects
  // it. Seven values, for instance, size a two-row buffer and throw.
  std::vector<float> out((coords.size() / 3) * static_cast<std::size_t>(state_->layout.output_dim));
  forward_into(coords, out);
  return out;
}

void CpuDecoder::forward_into(std::span<const float> coords, std::span<float> out) const {
  state_->require_loaded();
  if (coords.size() % 3 != 0) {
    throw core::ValueError("coords must have shape (N, 3); got " + std::to_string(coords.size()) + " values");
  }
  const std::int64_t n = static_cast<std::int64_t>(coords.size() / 3);
  if (out.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(state_->layout.output_dim)) {
    throw core::ValueError("output buffer must hold N x output_dim values");
  }
  // Points straight into the caller's coordinates, so the scratch stays unused and nothing is
  // copied.
  state_->run(n, out.data(), [&](std::int64_t p0, int, float*) { return coords.data() + p0 * 3; });
}

std::vector<float> CpuDecoder::forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                              std::int64_t width, std::int64_t n, double t_val) {
  if (n < 0) throw core::ValueError("forward_window needs a non-negative cell count");
  // Keeps n * output_dim at or below 2^40, so the size product below cannot overflow. With 3
  // outputs the largest accepted n is 366503875925.
  if (n > (std::int64_t{1} << 40) / std::max(1, state_->layout.output_dim)) {
    throw core::ValueError("forward_window cell count is too large");
  }
  std::vector<float> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(state_->layout.output_dim));
  forward_window_into(off_c, off_r, div_w, div_h, width, n, t_val, out);
  return out;
}

void CpuDecoder::forward_window_into(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                     std::int64_t width, std::int64_t n, double t_val, std::span<float> out) const {
  state_->require_loaded();
  if (n < 0) throw core::ValueError("forward_window needs a non-negative cell count");
  if (n > 0 && width <= 0) throw core::ValueError("forward_window needs a positive width");
  if (out.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(state_->layout.output_dim)) {
    throw core::ValueError("output buffer must hold n x output_dim values");
  }
  const float t = static_cast<float>(t_val);
  state_->run(n, out.data(), [&](std::int64_t p0, int cn, float* xyz) {
    for (int i = 0; i < cn; ++i) {
      // Cells are numbered row by row from the window's corner: with width 4, k = 6 is column
      // off_c + 2, row off_r + 1.
      const std::int64_t k = p0 + i;
      const std::int64_t col = off_c + k % width;
      const std::int64_t row = off_r + k / width;
      // The added half moves from the cell's edge to its centre: column 2 with div_w 4 gives
      // 0.625. The sum is done in double because float32 cannot hold the half from 2^23 upwards.
      xyz[3 * i] = static_cast<float>((static_cast<double>(col) + 0.5) / div_w);
      xyz[3 * i + 1] = static_cast<float>((static_cast<double>(row) + 0.5) / div_h);
      xyz[3 * i + 2] = t;
    }
    return static_cast<const float*>(xyz);
  });
}

std::vector<float> expand_compact_weights(std::span<const std::uint8_t> raw, std::span<const std::uint32_t> recipe,
                                          std::int64_t count) {
  if (recipe.empty() || recipe.size() % 5 != 0 || recipe.size() > 320) {
    throw core::ValueError("compact weight recipe must hold 1 to 64 segments of five words");
  }
  std::vector<float> out(static_cast<std::size_t>(count));
  // Where the next segment must start in the payload and in the output. Requiring an exact match
  // rules out gaps, overlaps and reordering without keeping a list of segments.
  std::uint64_t byte_at = 0, value_at = 0;
  for (std::size_t s = 0; s < recipe.size(); s += 5) {
    // Widened to 64 bits so that the end positions computed below cannot wrap, even with all three
    // words at their maximum.
    const std::uint64_t offset = recipe[s], index = recipe[s + 1], values = recipe[s + 2];
    const std::uint32_t kind = recipe[s + 3];
    float multiplier;
    std::memcpy(&multiplier, &recipe[s + 4], sizeof multiplier);
    if (kind > 2 || values == 0 || !std::isfinite(multiplier)) {
      throw core::ValueError("compact weight recipe has an invalid segment");
    }
    const std::uint64_t width = kind == 0 ? 1 : 2;
    // Two-byte segments must also start at an even byte, so three int8 values cannot be followed
    // directly by an int16 segment: it would start at byte 3.
    if (offset != byte_at || index != value_at || (width == 2 && offset % 2 != 0)) {
      throw core::ValueError("compact weight recipe segments are not contiguous");
    }
    if (values > raw.size() || offset + values * width > raw.size() ||
        index + values > static_cast<std::uint64_t>(count)) {
      throw core::ValueError("compact weight recipe does not match the payload");
    }
    const std::uint8_t* src = raw.data() + offset;
    float* dst = out.data() + index;
    for (std::uint64_t i = 0; i < values; ++i) {
      float x;
      if (kind == 0) {
        // The byte is reread as signed: 255 becomes -1, and with a multiplier of 0.5 the weight is
        // -0.5.
        x = static_cast<float>(static_cast<std::int8_t>(src[i]));
      } else {
        std::uint16_t bits;
        std::memcpy(&bits, src + 2 * i, 2);
        x = kind == 1 ? static_cast<float>(static_cast<std::int16_t>(bits)) : core::f16_value(bits);
      }
      dst[i] = x * multiplier;
    }
    byte_at = offset + values * width;
    value_at = index + values;
  }
  // Each segment was only checked against the upper bounds, so a recipe that stops early is caught
  // here; the remaining weights would otherwise stay zero.
  if (byte_at != raw.size() || value_at != static_cast<std::uint64_t>(count)) {
    throw core::ValueError("compact weight recipe does not match the payload");
  }
  return out;
}

}  // namespace qorv::engine
