// The hash-grid encoding on LibTorch tensors and the padded network layout's
// import and export (see HashFieldTorchModule.hpp). The level layout comes
// from the engine's layout function, so both agree value for value.
#include <vector>

#include "qorv/core/errors.hpp"
#include "qorv/engine/grid_layout.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace qorv::models {

namespace {
// Computes a multiresolution grid encoding with tensor operations and converts linear layers to
// and from padded blocks in a flat vector. The constructor turns the level layout into offsets
// into one shared table, kept both as vectors for the single-level path and as buffers for the
// path that handles all levels together. Each lookup finds the cell around a point, maps its
// corners to table rows by hash or direct index, and blends the corner features by distance. The
// import and export functions share one rule for block shapes, so sizes, loading and flattening
// agree.
constexpr std::int64_t kLow32 = 0xFFFFFFFF;
torch::Tensor longs(const std::vector<std::int64_t>& v) {
  // torch::tensor copies the values, so the result does not depend on the source vector's
  // lifetime.
  return torch::tensor(v.empty() ? std::vector<std::int64_t>{} : v, torch::kLong).view({static_cast<long>(v.size())});
}
}  // namespace

HashGridTorchImpl::HashGridTorchImpl(int dim_, int n_levels_, int features, int log2_hash, double base_resolution,
                                     double per_level_scale, const std::string& table_name)
    : dim(dim_), n_levels(n_levels_), n_features_per_level(features), log2_hashmap_size(log2_hash) {
  const engine::GridLayout layout =
      engine::make_grid_layout(dim, n_levels, features, log2_hash, base_resolution, per_level_scale);
  level_offsets_list.push_back(0);
  for (const engine::GridLevel& lv : layout.levels) {
    resolutions.push_back(lv.resolution);
    // One less than the raw scale, because interp adds 0.5 to the scaled position. With a raw
    // scale of 16, coordinates 0 and 1 land at 0.5 and 15.5.
    level_scales.push_back(lv.raw_scale - 1.0);
    level_sizes.push_back(lv.table_size);
    // Offsets count single values, not rows: a first level of 100 rows with 2 features puts the
    // next one at 200. The list has one entry more than there are levels, and the last is the size
    // of the whole table.
    level_offsets_list.push_back(level_offsets_list.back() + lv.table_size * features);
  }
  for (std::size_t l = 0; l < resolutions.size(); ++l) {
    std::int64_t dense = 1;
    bool big = false;
    for (int d = 0; d < dim; ++d) {
      if (dense > (std::int64_t{1} << 62) / std::max<std::int64_t>(1, resolutions[l])) big = true;
      dense *= resolutions[l];
    }
    // Hashing is used only when the table has fewer rows than the grid has vertices. A resolution
    // of 17 in three dimensions has 4913 vertices, so 4096 rows are hashed while 4913 rows are
    // indexed directly.
    level_is_hashed.push_back(big || level_sizes[l] < dense);
  }
  const long L = static_cast<long>(resolutions.size());
  std::vector<float> scales_f32(level_scales.begin(), level_scales.end());
  // Drops the closing total, leaving one start offset per level to match the other per-level
  // buffers.
  std::vector<std::int64_t> base(level_offsets_list.begin(), level_offsets_list.end() - 1);
  // vector<bool> packs its elements and has no usable data pointer, so the flags are widened to
  // bytes for from_blob.
  std::vector<std::uint8_t> hashed_u8(level_is_hashed.begin(), level_is_hashed.end());
  const int K = 1 << dim;
  std::vector<std::int64_t> corners(static_cast<std::size_t>(K * dim));
  // Bit d of the corner number says whether the corner is the upper one along axis d. In three
  // dimensions corner 5, binary 101, has offsets 1, 0, 1.
  for (int c = 0; c < K; ++c)
    for (int d = 0; d < dim; ++d) corners[static_cast<std::size_t>(c * dim + d)] = (c >> d) & 1;
  std::vector<std::int64_t> feats(static_cast<std::size_t>(features));
  for (int f = 0; f < features; ++f) feats[static_cast<std::size_t>(f)] = f;

  level_offsets = register_buffer("level_offsets", longs(level_offsets_list));
  level_base_offsets = register_buffer("level_base_offsets", longs(base));
  // from_blob borrows scales_f32, which ends with the constructor, so the clone is required.
  level_scales_tensor =
      register_buffer("level_scales_tensor", torch::from_blob(scales_f32.data(), {L}, torch::kFloat).clone());
  resolutions_tensor = register_buffer("resolutions_tensor", longs(resolutions));
  level_sizes_tensor = register_buffer("level_sizes_tensor", longs(level_sizes));
  level_is_hashed_tensor = register_buffer(
      "level_is_hashed_tensor", torch::from_blob(hashed_u8.data(), {L}, torch::kUInt8).clone().to(torch::kBool));
  corner_offsets = register_buffer("corner_offsets", longs(corners).view({K, dim}));
  corner_mask = register_buffer("corner_mask", corner_offsets.to(torch::kBool));
  feature_offsets = register_buffer("feature_offsets", longs(feats));
  hash_table = register_parameter(table_name, torch::zeros({level_offsets_list.back()}, torch::kFloat));
  {
    // The table is a leaf that requires gradients, and autograd rejects in-place filling of such a
    // tensor while recording.
    torch::NoGradGuard no_grad;
    hash_table.uniform_(-0.0001, 0.0001);
  }
}

torch::Tensor HashGridTorchImpl::hash_index(const torch::Tensor& c, const torch::Tensor& table_size) const {
  auto acc = torch::zeros({c.size(0)}, torch::TensorOptions().dtype(torch::kLong).device(c.device()));
  for (int d = 0; d < c.size(1); ++d) {
    // Masking to the low 32 bits reproduces unsigned 32-bit wraparound in 64-bit integers, also
    // for negative coordinates. For corner (3, 2) the terms are 3 and 1013904226; their XOR is
    // 1013904225, which is row 865 in a table of 1024.
    acc = acc.bitwise_xor((c.select(1, d).to(torch::kLong) * PRIMES.at(static_cast<std::size_t>(d))).bitwise_and(kLow32));
  }
  return acc.remainder(table_size);
}

torch::Tensor HashGridTorchImpl::hash_index_batched(const torch::Tensor& c, const torch::Tensor& table_size) const {
  auto sizes = c.sizes().vec();
  // Drops the coordinate axis, so the result has one row number per corner for any leading shape.
  sizes.pop_back();
  auto acc = torch::zeros(sizes, torch::TensorOptions().dtype(torch::kLong).device(c.device()));
  for (int d = 0; d < c.size(-1); ++d) {
    acc = acc.bitwise_xor((c.select(-1, d).to(torch::kLong) * PRIMES.at(static_cast<std::size_t>(d))).bitwise_and(kLow32));
  }
  return acc.remainder(table_size);
}

torch::Tensor HashGridTorchImpl::ravel_index(const torch::Tensor& c, const torch::Tensor& n_verts) const {
  auto index = c.select(1, 0).to(torch::kLong);
  auto stride = torch::ones_like(index);
  for (int d = 1; d < dim; ++d) {
    // The first axis varies fastest and each further axis multiplies the stride by n_verts. With
    // 17 vertices per axis, corner (3, 2, 1) becomes 3 + 2 * 17 + 1 * 289 = 326.
    stride = stride * n_verts;
    index = index + c.select(1, d).to(torch::kLong) * stride;
  }
  return index;
}

torch::Tensor HashGridTorchImpl::ravel_index_batched(const torch::Tensor& c, const torch::Tensor& n_verts) const {
  auto index = c.select(-1, 0).to(torch::kLong);
  auto stride = torch::ones_like(index);
  // Same numbering as ravel_index, but the coordinates sit on the last axis and their number comes
  // from the tensor.
  for (int d = 1; d < c.size(-1); ++d) {
    stride = stride * n_verts;
    index = index + c.select(-1, d).to(torch::kLong) * stride;
  }
  return index;
}

torch::Tensor HashGridTorchImpl::interp(const torch::Tensor& coords, int level) const {
  const long N = coords.size(0), D = dim, K = 1 << dim, F = n_features_per_level;
  const auto opts = torch::TensorOptions().dtype(torch::kLong).device(coords.device());
  // The integer part selects the cell and the rest is the position inside it. With a scale of 15,
  // coordinate 0.25 gives 4.25: cell 4, fraction 0.25, so the lower corner weighs 0.75 and the
  // upper 0.25 along that axis.
  auto pos = coords * static_cast<float>(level_scales.at(static_cast<std::size_t>(level))) + 0.5;
  auto fl = pos.floor();
  auto frac = pos - fl;
  auto corners = fl.to(torch::kLong).view({N, 1, D}) + corner_offsets.view({1, K, D});
  // A corner's weight is the product over the axes, so the weights of one cell sum to 1. The kept
  // last dimension lets them broadcast over the features.
  auto w = torch::where(corner_mask.view({1, K, D}), frac.view({N, 1, D}), 1 - frac.view({N, 1, D}))
               .prod(-1, true);
  const auto size = torch::full({}, level_sizes.at(static_cast<std::size_t>(level)), opts);
  // The remainder on the direct index wraps corners outside the grid back into the level's rows,
  // so a coordinate outside the range cannot address another level.
  torch::Tensor rows = level_is_hashed.at(static_cast<std::size_t>(level))
                           ? hash_index_batched(corners, size)
                           : ravel_index_batched(corners, torch::full({}, resolutions.at(static_cast<std::size_t>(level)), opts))
                                 .remainder(size);
  // Each row holds F consecutive values. Row 5 with two features in a level that starts at 200
  // reads entries 210 and 211.
  auto addr = (rows * F + level_offsets_list.at(static_cast<std::size_t>(level))).unsqueeze(-1) +
              feature_offsets.view({1, 1, F});
  auto vals = hash_table.index({addr.reshape({-1})}).view({N, K, F});
  return (vals * w).sum(1);
}

torch::Tensor HashGridTorchImpl::interp_all_levels(const torch::Tensor& coords) const {
  const long N = coords.size(0), D = dim, K = 1 << dim, F = n_features_per_level;
  const long L = n_levels;
  // Same steps as interp with a level axis added, so a change to the interpolation has to be made
  // in both. The view requires the layout to hold exactly n_levels levels.
  auto pos = coords.view({N, 1, D}) * level_scales_tensor.view({1, L, 1}) + 0.5;
  auto fl = pos.floor();
  auto frac = pos - fl;
  auto corners = fl.to(torch::kLong).view({N, L, 1, D}) + corner_offsets.view({1, 1, K, D});
  auto f4 = frac.view({N, L, 1, D});
  auto w = torch::where(corner_mask.view({1, 1, K, D}), f4, 1 - f4).prod(-1, true);
  auto sizes = level_sizes_tensor.view({1, L, 1});
  auto dense = corners.select(-1, 0);
  // One stride per level, shaped to broadcast over points and corners, because each level has its
  // own resolution.
  auto stride = torch::ones({1, L, 1}, dense.options());
  for (int d = 1; d < D; ++d) {
    stride = stride * resolutions_tensor.view({1, L, 1});
    dense = dense + corners.select(-1, d) * stride;
  }
  dense = dense.remainder(sizes);
  auto hashed = torch::zeros_like(dense);
  for (int d = 0; d < D; ++d) {
    hashed = hashed.bitwise_xor((corners.select(-1, d) * PRIMES.at(static_cast<std::size_t>(d))).bitwise_and(kLow32));
  }
  hashed = hashed.remainder(sizes);
  // Both row numbers are computed for each level and the right one is picked here, which avoids a
  // loop over levels. Both were already reduced to the level's table size.
  auto index = torch::where(level_is_hashed_tensor.view({1, L, 1}), hashed, dense);
  auto addr = (index * F + level_base_offsets.view({1, L, 1})).unsqueeze(-1) + feature_offsets.view({1, 1, 1, F});
  auto vals = hash_table.index({addr.reshape({-1})}).view({N, L, K, F});
  // Summing over the corners leaves N x L x F, flattened level by level: with two features, the
  // second feature of level 3 is column 7.
  return (vals * w).sum(2).reshape({N, L * F});
}

// Rounds up to a multiple of 16: 8 gives 16, 16 stays 16 and 17 gives 32.
int pad16(int n) { return (n + 15) / 16 * 16; }

torch::nn::Sequential build_mlp(int in_dim, int hidden_dim, int out_dim, int n_hidden) {
  torch::nn::Sequential seq;
  // The first layer takes the padded width, so callers must extend their features to it. For 40
  // inputs, two hidden layers of 64 and 3 outputs, the widths run 48, 64, 64, 3.
  int width = pad16(in_dim);
  for (int i = 0; i < n_hidden; ++i) {
    seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(width, hidden_dim).bias(false)));
    seq->push_back(torch::nn::ReLU());
    width = hidden_dim;
  }
  seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(width, out_dim).bias(false)));
  return seq;
}

namespace {

std::vector<torch::nn::LinearImpl*> linear_layers(torch::nn::Sequential& seq) {
  std::vector<torch::nn::LinearImpl*> out;
  for (const auto& m : seq->modules(/*include_self=*/false)) {
    // ReLU entries give a null pointer and are skipped. The collected pointers are borrowed from
    // seq and valid only while it lives.
    if (auto* lin = m->as<torch::nn::Linear>()) out.push_back(lin);
  }
  return out;
}

void block_shape(std::size_t i, std::size_t n, int n_input_dims, int n_output_dims, int width, int& rows, int& cols) {
  // Tested before the last-layer case, so a lone layer gets width rows instead of
  // pad16(n_output_dims).
  if (i == 0) {
    rows = width;
    cols = pad16(n_input_dims);
  } else if (i == n - 1) {
    rows = pad16(n_output_dims);
    cols = width;
  } else {
    rows = width;
    cols = width;
  }
}

}  // namespace

std::int64_t load_hash_from_flat(HashGridTorchImpl& grid, const torch::Tensor& flat) {
  const std::int64_t total = grid.hash_table.numel();
  if (flat.numel() < total) {
    throw core::ValueError("Buffer too small: need " + std::to_string(total) + ", got " + std::to_string(flat.numel()));
  }
  torch::NoGradGuard no_grad;
  grid.hash_table.copy_(flat.slice(0, 0, total));
  // The consumed count lets the caller move on to the next component.
  return total;
}

std::int64_t load_mlp_from_flat(torch::nn::Sequential& seq, const torch::Tensor& flat, int n_input_dims,
                                int n_output_dims, int width, int) {
  auto layers = linear_layers(seq);
  std::int64_t offset = 0;
  torch::NoGradGuard no_grad;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& weight = layers[i]->weight;
    const long out_f = weight.size(0), in_f = weight.size(1);
    int rows, cols;
    block_shape(i, layers.size(), n_input_dims, n_output_dims, width, rows, cols);
    // Without this test the slices below would be cut to the block's size and no longer match the
    // weight.
    if (out_f > rows || in_f > cols) throw core::ValueError("linear layer does not fit its padded block");
    // One factor is widened first, so the product is formed in 64 bits.
    const std::int64_t n = std::int64_t{rows} * cols;
    if (flat.numel() < offset + n) {
      throw core::ValueError("Buffer too small: need " + std::to_string(offset + n) + ", got " +
                             std::to_string(flat.numel()));
    }
    auto block = flat.slice(0, offset, offset + n).view({rows, cols});
    // Rows are outputs and columns are inputs; the layer fills the top left corner of its block.
    // With 3 outputs and width 64, the last block is 16 x 64: three rows are read, but offset
    // advances by all 1024 values.
    weight.copy_(block.slice(0, 0, out_f).slice(1, 0, in_f));
    offset += n;
  }
  return offset;
}

std::int64_t mlp_flat_size(torch::nn::Sequential& seq, int n_input_dims, int n_output_dims, int width) {
  const auto layers = linear_layers(seq);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    int rows, cols;
    // Uses the same shapes as the loader, so this total equals what load_mlp_from_flat consumes.
    block_shape(i, layers.size(), n_input_dims, n_output_dims, width, rows, cols);
    total += std::int64_t{rows} * cols;
  }
  return total;
}

torch::Tensor flatten_mlp_to_tcnn(torch::nn::Sequential& seq, int n_input_dims, int n_output_dims, int width) {
  auto layers = linear_layers(seq);
  std::vector<torch::Tensor> blocks;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& weight = layers[i]->weight;
    int rows, cols;
    block_shape(i, layers.size(), n_input_dims, n_output_dims, width, rows, cols);
    // Places outside the layer's own weights are zero. Padding values in a loaded buffer are
    // ignored, so they come back as zeros on export.
    auto block = torch::zeros({rows, cols}, weight.options());
    block.slice(0, 0, weight.size(0)).slice(1, 0, weight.size(1)).copy_(weight);
    blocks.push_back(block.reshape({-1}));
  }
  return torch::cat(blocks);
}

}  // namespace qorv::models
