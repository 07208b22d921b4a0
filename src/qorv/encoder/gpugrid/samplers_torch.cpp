// Training batches of the GPU compressor.
#include "qorv/encoder/gpugrid/samplers.hpp"

#include <numeric>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"
#include "qorv/encoder/gpugrid/mixed_precision.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"

namespace qorv::encoder::gpugrid {

using torch::indexing::Slice;

// Draws training batches as coordinate rows with their targets, from memory or from a pool of
// streamed time chunks, and computes weights that favour badly predicted samples. A flat position
// stands for frame * spatial_size + cell throughout, and coords_of splits it again. The in-memory
// walk visits each entry once per cycle because its stride shares no factor with the length; a
// stride of 1 meets that for any length. The streaming pool and its use count live on the
// compressor, so refresh_pool replaces data, frame numbers and count together.
std::int64_t rand_coprime_stride(std::int64_t nn) {
  if (nn <= 2) return 1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    const std::int64_t s = torch::randint(nn / 4 + 1, nn, {1}, torch::kLong).item<std::int64_t>();
    if (std::gcd(s, nn) == 1) return s;
  }
  return 1;
}

// With offset 7, stride 3 and n 10, k = 0, 1, 2, 3 gives 7, 0, 3, 6. The arguments must not be
// negative, as the casts to unsigned would turn them into huge values, and n must not be zero.
std::int64_t walk_index(std::int64_t offset, std::int64_t k, std::int64_t stride, std::int64_t n) {
  // k * stride leaves 64 bits for walks of more than about 3e9 positions.
  const auto product = static_cast<unsigned __int128>(k) * static_cast<unsigned __int128>(stride);
  return static_cast<std::int64_t>((static_cast<unsigned __int128>(offset) + product) %
                                   static_cast<unsigned __int128>(n));
}

// The tensor borrows the array's memory, so the array must outlive it, and writing to the tensor
// would change the array. Half-precision values stay half precision.
torch::Tensor host_tensor(const ValueArray& values) {
  std::vector<std::int64_t> shape(values.shape().begin(), values.shape().end());
  if (values.is_f16()) {
    const auto& a = values.f16();
    return torch::from_blob(const_cast<core::float16*>(a.data()), shape, torch::kHalf);
  }
  const auto& a = values.f32();
  return torch::from_blob(const_cast<float*>(a.data()), shape, torch::kFloat32);
}

torch::Tensor host_tensor(const core::NdArray<float>& values) {
  std::vector<std::int64_t> shape(values.shape().begin(), values.shape().end());
  return torch::from_blob(const_cast<float*>(values.data()), shape, torch::kFloat32);
}

torch::Tensor coords_of(const torch::Tensor& positions, const torch::Tensor& xyz, const torch::Tensor& time_lut,
                        std::int64_t spatial_size) {
  // With spatial_size 100, position 250 is cell 50 of frame 2. Floor division keeps the integer
  // type that index_select needs.
  const torch::Tensor frame = positions.div(spatial_size, "floor");
  const torch::Tensor cell = positions.remainder(spatial_size);
  return torch::cat({xyz.index_select(0, cell), time_lut.index_select(0, frame).unsqueeze(1)}, 1)
      .to(torch::kFloat32);
}

StandardSampler::StandardSampler(ValueArray values, core::NdArray<bool> mask, core::NdArray<float> xyz,
                                 torch::Tensor cpu_time_lut, std::int64_t spatial_size, std::int64_t total_pixels)
    : values_(std::move(values)),
      mask_(std::move(mask)),
      xyz_(std::move(xyz)),
      time_lut_(std::move(cpu_time_lut)),
      spatial_size_(spatial_size),
      total_pixels_(total_pixels) {}

Batch StandardSampler::operator()(std::int64_t size) {
  const torch::Tensor mask = torch::from_blob(const_cast<bool*>(mask_.data()), {mask_.size()}, torch::kBool);
  if (!pos_ && !fallback_) {
    try {
      torch::Tensor pos = torch::nonzero(mask).reshape({-1});
      // Positions below 2^31 fit 32 bits, which halves the memory the list holds; they are widened
      // again once selected.
      if (total_pixels_ < 2147483648LL) pos = pos.to(torch::kInt32);
      pos_ = pos;
      n_ = pos.numel();
      // Starting at the end of a cycle makes the first draw below pick an offset and stride.
      cur_ = n_;
    } catch (const std::bad_alloc&) {
      fallback_ = true;
    } catch (const c10::Error&) {
      fallback_ = true;
    }
  }
  torch::Tensor selected;
  if (fallback_) {
    const torch::Tensor draws = torch::randint(0, total_pixels_, {size}, torch::kLong);
    // Only draws that hit valid pixels are kept, so a fallback batch can be smaller than size, or
    // empty.
    selected = draws.index({mask.index({draws})});
    if (selected.numel() == 0) return {};
  } else {
    if (n_ == 0) return {};
    if (cur_ >= n_) {
      cur_ = 0;
      offset_ = torch::randint(0, n_, {1}, torch::kLong).item<std::int64_t>();
      stride_ = rand_coprime_stride(n_);
    }
    // A batch does not cross into the next cycle: 10 positions at size 4 arrive as 4, 4 and 2, and
    // the next call starts a new walk.
    const std::int64_t take = std::min(size, n_ - cur_);
    torch::Tensor idx = torch::empty({take}, torch::kLong);
    auto* p = idx.data_ptr<std::int64_t>();
    for (std::int64_t k = 0; k < take; ++k) p[k] = walk_index(offset_, cur_ + k, stride_, n_);
    cur_ += take;
    selected = pos_->index_select(0, idx).to(torch::kLong);
  }
  const torch::Tensor values = host_tensor(values_);
  return {coords_of(selected, host_tensor(xyz_), time_lut_, spatial_size_), values.index_select(0, selected)};
}

StreamingSampler::StreamingSampler(QORVCompressor& c, core::NdArray<float> xyz, torch::Tensor cpu_time_lut)
    : c_(c), xyz_(std::move(xyz)), time_lut_(std::move(cpu_time_lut)) {}

void StreamingSampler::refresh_pool() {
  const ZarrStreamingSource& src = *c_.streaming_source;
  const std::int64_t k = c_.streaming_chunks_in_pool.value_or(32);
  const std::int64_t chunk = c_.streaming_chunk_size.value_or(24);
  if (chunk < 1) throw core::ValueError("_streaming_chunk_size must be at least 1");
  const std::int64_t n = src.n_timesteps();
  // A series shorter than one chunk counts as a single chunk: 10 frames with chunk 24 give frames
  // 0 to 9, cut off by the min in the loop below.
  const std::int64_t n_chunks = n >= chunk ? n / chunk : 1;
  const std::int64_t picked = std::min(std::max<std::int64_t>(k, 0), n_chunks);
  const torch::Tensor order = torch::randperm(n_chunks, torch::kLong).index({Slice(0, picked)});
  std::vector<std::int64_t> frames;
  for (std::int64_t i = 0; i < picked; ++i) {
    const std::int64_t j = order[i].item<std::int64_t>();
    for (std::int64_t f = j * chunk; f < std::min(j * chunk + chunk, n); ++f) frames.push_back(f);
  }
  // The read comes before any member changes, so the former pool stays intact if it throws, and
  // before the move, because the span points into frames.
  ValueArray pool = src.read_timesteps(std::span<const std::int64_t>(frames));
  c_.streaming_pool_data = std::move(pool);
  c_.streaming_pool_time_indices = std::move(frames);
  c_.streaming_pool_uses = 0;
}

Batch StreamingSampler::operator()(std::int64_t size) {
  const std::int64_t refresh_every = c_.streaming_pool_refresh_every.value_or(16);
  // With the default of 16, a pool serves sixteen batches and the seventeenth call reloads it.
  if (!c_.streaming_pool_data || c_.streaming_pool_uses >= refresh_every) refresh_pool();
  const ValueArray& pool = c_.streaming_pool_data;
  const std::int64_t F = pool.shape(0), H = pool.shape(1), W = pool.shape(2), C = pool.shape(3);
  const std::int64_t P = F * H * W;
  // An empty pool returns here, since randint needs a non-empty range.
  if (P == 0) return {};
  const std::int64_t n = std::min(size, P);
  const torch::Tensor flat = torch::randint(0, P, {n}, torch::kLong);
  const torch::Tensor k = flat.div(H * W, "floor");
  const torch::Tensor r = flat.remainder(H * W);
  const torch::Tensor targets = host_tensor(pool).reshape({P, C}).index_select(0, flat).contiguous();
  // k is a slot in the pool, not a time: if the pool begins with frame 24, slot 2 is frame 26.
  // This lookup restores the source's frame number before the time table is read.
  const torch::Tensor frames =
      torch::from_blob(c_.streaming_pool_time_indices.data(), {F}, torch::kLong).index_select(0, k);
  const torch::Tensor coords =
      torch::cat({host_tensor(xyz_).index_select(0, r), time_lut_.index_select(0, frames).unsqueeze(1)}, 1);
  c_.streaming_pool_uses += 1;
  return {coords, targets};
}

Batch gpu_batch(const torch::Tensor& valid_indices, const torch::Tensor& values, const torch::Tensor& xyz,
                const torch::Tensor& time_lut, std::int64_t spatial_size) {
  return {coords_of(valid_indices, xyz, time_lut, spatial_size), values.index_select(0, valid_indices)};
}

// Weights 1 and 3 give cdf {1, 4}; r = 2.5 falls in the second interval, which is hit three times
// in four. cdf must hold at least one entry, and its last one is the total.
torch::Tensor cumulative_draw(const torch::Tensor& cdf, std::int64_t k) {
  const std::int64_t m = cdf.numel();
  const torch::Tensor r = torch::rand({k}, cdf.options().dtype(torch::kFloat32)) * cdf.index({m - 1});
  return torch::searchsorted(cdf, r).clamp_max_(m - 1);
}

torch::Tensor row_errors(const torch::Tensor& preds, const torch::Tensor& targets) {
  const torch::Tensor tgt = targets.to(torch::kFloat32);
  const torch::Tensor finite = torch::isfinite(tgt);
  const torch::Tensor diff = torch::where(finite, preds.to(torch::kFloat32) - tgt, torch::zeros_like(tgt));
  // The floor avoids 0 / 0 for a row without finite targets, whose error becomes 0. Targets {1,
  // NaN, 3} against predictions {2, 5, 3} give 1 / 2 = 0.5.
  const torch::Tensor weight = finite.sum(1).to(torch::kFloat32).clamp_min(1e-8);
  return (diff * diff).sum(1) / weight;
}

// Runs the network over the valid positions in slices of batch, which must be positive, and
// returns one weight per position in the same order. The network is left in training mode whatever
// mode it came in with.
torch::Tensor QORVCompressor::importance_weights(const torch::Tensor& valid_pos, const torch::Tensor& values,
                                                 const torch::Tensor& xyz, const torch::Tensor& time_lut,
                                                 std::int64_t spatial_size, std::int64_t batch, double alpha) {
  torch::NoGradGuard no_grad;
  auto& net = network();
  net.eval();
  const std::int64_t n = valid_pos.numel();
  torch::Tensor w = torch::empty({n}, torch::TensorOptions().dtype(torch::kFloat32).device(torch_device()));
  for (std::int64_t i = 0; i < n; i += batch) {
    const torch::Tensor vi = valid_pos.index({Slice(i, std::min(i + batch, n))});
    const Batch b = gpu_batch(vi, values, xyz, time_lut, spatial_size);
    torch::Tensor pred;
    {
      AutocastScope autocast(use_amp && torch_device().is_cuda());
      pred = net.forward(b.coords.to(torch::kFloat32)).out;
    }
    w.index_put_({Slice(i, i + vi.numel())}, row_errors(pred, b.targets));
  }
  net.train();
  // With alpha 0.5 an error of 0.04 becomes a weight of about 0.2. The added 1e-8 keeps a
  // perfectly predicted sample drawable.
  return w.clamp_min_(0).pow_(alpha).add_(1e-8);
}

}  // namespace qorv::encoder::gpugrid
