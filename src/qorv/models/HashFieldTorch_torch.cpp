// HashFieldTorch: construction, forward pass, weight import and export (see
// HashFieldTorchModule.hpp and HashFieldTorch.hpp).
#include <cstdio>

#include "qorv/core/errors.hpp"
#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace qorv::models {

namespace {

// Builds a field network from LibTorch hash grids and bias-free linear layers, evaluates it, and
// moves its weights to and from one flat vector. The constructor creates the grids first, because
// their output widths fix the decoder's input width. A forward pass optionally shifts x and y,
// encodes space and time, pads the joined features with ones and runs the decoder. Loading and
// export follow the same component order and padded decoder blocks, so a change to one has to be
// matched in the other. The wrapper class at the end owns the module and converts between host
// float arrays and tensors that borrow their memory.
HashGridTorch make_grid(int dim, int n_levels, int nf, int log2_hash, double base_res, double scale) {
  return HashGridTorch(dim, n_levels, nf, log2_hash, base_res, scale);
}

template <typename T>
T need(const std::optional<T>& v, const char* name) {
  // Only presence is tested, so a stored zero passes. The name goes into the message to show which
  // latent setting is absent.
  if (!v) throw core::TypeError(std::string("latent mode needs ") + name);
  return *v;
}

}  // namespace

HashFieldTorchImpl::HashFieldTorchImpl(const HashFieldSettings& s)
    : HashNetworkImpl(s),
      spatial_scale(s.spatial_scale),
      temporal_mode(s.temporal_mode),
      spatial_dims(s.spatial_dims),
      disable_temporal(s.disable_temporal),
      block_size(s.block_size),
      block_pixels(s.block_pixels()),
      n_bands(s.n_output_dims),
      n_output_dims_(s.decoder_output_dim()),
      decoder_hidden_(s.decoder_hidden),
      n_hidden_layers_(s.n_hidden_layers) {
  config_params = models::config_params(s);
  // With no hidden layer, block_shape treats the lone layer as the first one and gives it
  // decoder_hidden rows. With decoder_hidden 64, 100 outputs could not be stored. With hidden
  // layers the last block has pad16(outputs) rows, so this limit does not apply.
  if (n_hidden_layers_ <= 0 && n_output_dims_ > decoder_hidden_) {
    // A lone layer is stored in a decoder_hidden x pad16(in) block.
    throw core::ValueError("a decoder without hidden layers cannot have more outputs (" +
                           std::to_string(n_output_dims_) + ") than decoder_hidden (" +
                           std::to_string(decoder_hidden_) + ")");
  }
  if (enable_deformation) {
    deformation_spatial_scale = 0.1;
    // Four levels of two features give 8 outputs, which forward pads to 16 before net_deform.
    enc_deform = register_module("enc_deform", make_grid(3, 4, 2, 14, 16, 1.5));
    // The 64 and 2 here are repeated as literals in load_weights_from_flat_buffer, both for the
    // size check and for the read. Change them together, or the offsets of the components that
    // follow will shift.
    net_deform = register_module("net_deform", build_mlp(enc_deform->output_dim(), 64, 2, 1));
    deform_in_dim_ = enc_deform->output_dim();
  }
  enc_spatial = register_module(
      "enc_spatial", make_grid(2, s.xy_n_levels, s.xy_features_per_level, s.xy_hash_size, s.xy_base_resolution,
                               s.xy_per_level_scale));
  int dynamic_out = 0;
  if (disable_temporal) {
    dynamic_out = 0;
  } else if (temporal_mode == "latent") {
    // Each setting passes through need, so an unset one throws TypeError before the grid is built.
    // C++ does not fix the order in which arguments are evaluated, so with several unset, which
    // one is named is not defined.
    enc_code = register_module(
        "enc_code", make_grid(2, need(s.code_n_levels, "code_n_levels"), need(s.code_features_per_level, "code_features_per_level"),
                              need(s.code_hash_size, "code_hash_size"), need(s.code_base_resolution, "code_base_resolution"),
                              need(s.code_per_level_scale, "code_per_level_scale")));
    enc_time = register_module(
        "enc_time", make_grid(2, need(s.t1d_n_levels, "t1d_n_levels"), need(s.t1d_features_per_level, "t1d_features_per_level"),
                              need(s.t1d_hash_size, "t1d_hash_size"), need(s.t1d_base_resolution, "t1d_base_resolution"),
                              need(s.t1d_per_level_scale, "t1d_per_level_scale")));
    // forward multiplies the two encodings element by element. Without this check a width of 1
    // would broadcast silently against any other width.
    if (enc_code->output_dim() != enc_time->output_dim()) {
      throw core::ValueError("latent mode: enc_code and enc_time must have equal output dims");
    }
    dynamic_out = enc_code->output_dim();
  } else {
    enc_phenology = register_module(
        "enc_phenology", make_grid(3, s.t_n_levels, s.t_features_per_level, s.t_hash_size, s.t_base_resolution,
                                   s.t_per_level_scale));
    dynamic_out = enc_phenology->output_dim();
  }
  // This is the unpadded width. build_mlp, forward and the flat layout each apply pad16 to it
  // themselves. In latent mode the product of code and time counts once: spatial 32 with code 16
  // and time 16 gives 48, not 64.
  decoder_in_dim_ = enc_spatial->output_dim() + dynamic_out;
  decoder = register_module("decoder", build_mlp(decoder_in_dim_, decoder_hidden_, n_output_dims_, n_hidden_layers_));
}

FieldOutput HashFieldTorchImpl::forward(torch::Tensor x) {
  if (x.scalar_type() != torch::kFloat) x = x.to(torch::kFloat);
  auto coords_xy = x.slice(1, 0, 2).contiguous();
  // With four columns, z is dropped and t is taken from column 3, so the later steps see x, y, t
  // in both cases.
  torch::Tensor coords_3d = x.size(1) == 3 ? x.contiguous()
                                           : torch::stack({x.select(1, 0), x.select(1, 1), x.select(1, 3)}, 1).contiguous();
  FieldOutput result;
  if (enable_deformation) {
    // contiguous() returns the same storage when nothing has to move, so coords_3d may share the
    // caller's memory. The clone keeps the in-place scaling of x and y away from it.
    auto di = coords_3d.clone();
    di.slice(1, 0, 2).copy_(coords_3d.slice(1, 0, 2) * *deformation_spatial_scale);
    auto deform_feat = enc_deform->forward(di);
    const int deform_padded = pad16(enc_deform->output_dim());
    if (deform_padded > deform_feat.size(-1)) {
      // The linear layers have no bias, so these columns of ones act as one: the weights facing
      // them add a constant to each hidden unit.
      deform_feat = torch::cat({deform_feat, torch::ones({deform_feat.size(0), deform_padded - deform_feat.size(-1)},
                                                         deform_feat.options())},
                               -1);
    }
    auto offsets = net_deform->forward(deform_feat) * 0.001;
    // A negative reference time switches the anchoring off. Otherwise rows whose last column lies
    // within 1e-6 of it get a zero offset, so the field is undeformed at that time.
    if (ref_t_for_deformation >= 0.0) {
      auto is_ref = (x.select(1, x.size(1) - 1) - ref_t_for_deformation).abs() < 1e-6;
      offsets = offsets * is_ref.logical_not().to(torch::kFloat).unsqueeze(-1);
    }
    // The sum is a new tensor, so x stays unchanged. Only coords_xy is shifted; the phenology
    // branch below reads the unshifted coords_3d.
    coords_xy = coords_xy + offsets;
    result.offsets = offsets;
  }
  torch::Tensor features;
  if (disable_temporal) {
    features = enc_spatial->forward(coords_xy);
  } else if (temporal_mode == "latent") {
    auto coords_t = coords_3d.slice(1, 2, 3);
    // enc_time is a two-dimensional grid, so time is its first coordinate and the second is held
    // at zero.
    auto coords_t2 = torch::cat({coords_t, torch::zeros_like(coords_t)}, -1).contiguous();
    features = torch::cat({enc_spatial->forward(coords_xy), enc_code->forward(coords_xy) * enc_time->forward(coords_t2)}, -1);
  } else {
    auto coarse = coords_3d.clone();
    coarse.select(1, 0).copy_(coords_3d.select(1, 0) * spatial_scale);
    coarse.select(1, 1).copy_(coords_3d.select(1, 1) * spatial_scale);
    features = torch::cat({enc_spatial->forward(coords_xy), enc_phenology->forward(coarse)}, -1);
  }
  const int padded = pad16(decoder_in_dim_);
  if (padded > decoder_in_dim_) {
    // The first decoder layer expects pad16(decoder_in_dim_) inputs. A width of 40 gets eight
    // columns of ones to reach 48; a width of 48 is left alone.
    features = torch::cat({features, torch::ones({features.size(0), padded - decoder_in_dim_}, features.options())}, -1);
  }
  result.out = decoder->forward(features);
  return result;
}

std::pair<std::vector<torch::Tensor>, std::vector<std::string>> HashFieldTorchImpl::export_weight_components() {
  // The grid entries are handles that share storage with the live parameters, while the decoder
  // entry is a newly built padded copy.
  std::vector<torch::Tensor> components{enc_spatial->params()};
  std::vector<std::string> names{"spatial"};
  if (!disable_temporal) {
    if (temporal_mode == "latent") {
      components.push_back(enc_code->params());
      components.push_back(enc_time->params());
      names.push_back("code");
      names.push_back("time");
    } else {
      components.push_back(enc_phenology->params());
      names.push_back("phenology");
    }
  }
  components.push_back(flatten_mlp_to_tcnn(decoder, decoder_in_dim_, n_output_dims_, decoder_hidden_));
  names.push_back("decoder");
  return {components, names};
}

void HashFieldTorchImpl::load_weights_from_flat_buffer(const torch::Tensor& buffer) {
  auto buf = buffer.to(torch::kCPU).to(torch::kFloat).reshape({-1});
  // The whole layout is checked first, so a short buffer is reported against
  // the whole buffer, not against what is left for one component.
  std::int64_t needed = enc_spatial->hash_table.numel();
  // The deformation network takes a 64 x 16 block and a 16 x 64 block, 2048 values in all,
  // although its last layer uses only 2 of the 16 rows.
  if (enable_deformation) needed += enc_deform->hash_table.numel() + mlp_flat_size(net_deform, deform_in_dim_, 2, 64);
  if (!disable_temporal) {
    needed += temporal_mode == "latent" ? enc_code->hash_table.numel() + enc_time->hash_table.numel()
                                        : enc_phenology->hash_table.numel();
  }
  needed += mlp_flat_size(decoder, decoder_in_dim_, n_output_dims_, decoder_hidden_);
  if (buf.numel() < needed) {
    throw core::ValueError("Buffer too small: need " + std::to_string(needed) + ", got " + std::to_string(buf.numel()));
  }
  std::int64_t offset = 0;
  // offset is captured by reference, so each call yields what is left after the components read so
  // far. The calls below must therefore stay in layout order, each adding its consumed count
  // before the next.
  auto rest = [&]() { return buf.slice(0, offset); };
  if (enable_deformation) {
    offset += load_hash_from_flat(*enc_deform, rest());
    offset += load_mlp_from_flat(net_deform, rest(), deform_in_dim_, 2, 64, 1);
  }
  offset += load_hash_from_flat(*enc_spatial, rest());
  if (!disable_temporal) {
    if (temporal_mode == "latent") {
      offset += load_hash_from_flat(*enc_code, rest());
      offset += load_hash_from_flat(*enc_time, rest());
    } else {
      offset += load_hash_from_flat(*enc_phenology, rest());
    }
  }
  offset += load_mlp_from_flat(decoder, rest(), decoder_in_dim_, n_output_dims_, decoder_hidden_, n_hidden_layers_);
}

bool HashFieldTorchImpl::verify_against(const std::function<torch::Tensor(const torch::Tensor&)>& reference,
                                        int n_samples, double tol) {
  torch::NoGradGuard no_grad;
  auto x = torch::rand({n_samples, 3}, torch::kFloat);
  auto out_ref = reference(x).to(torch::kFloat);
  auto out_torch = forward(x).out.to(torch::kFloat);
  auto diff = (out_ref - out_torch).abs();
  const double mae = diff.mean().item<double>();
  const double max_err = diff.max().item<double>();
  // The mean error alone decides; the maximum is only printed. A NaN mean fails, since comparing
  // it with tol is false.
  const bool passed = mae < tol;
  std::printf("[Verify] MAE=%.6f  MaxErr=%.6f  (%s)\n", mae, max_err, passed ? "PASS" : "FAIL");
  return passed;
}

// ---------------------------------------------------------------------------

struct HashFieldTorch::Holder {
  HashFieldTorchModule module;
  explicit Holder(const HashFieldSettings& s) : module(s) {}
};

HashFieldTorch::HashFieldTorch(const HashFieldSettings& settings) : holder_(std::make_unique<Holder>(settings)) {}
// Defined here, where Holder is complete, because unique_ptr needs the full type to delete it.
HashFieldTorch::~HashFieldTorch() = default;
// A moved-from object has a null holder_, and the accessors dereference it without a test. Only
// destroy it or assign to it.
HashFieldTorch::HashFieldTorch(HashFieldTorch&&) noexcept = default;
HashFieldTorch& HashFieldTorch::operator=(HashFieldTorch&&) noexcept = default;

const HashFieldSettings& HashFieldTorch::settings() const { return holder_->module->settings; }
const core::Json& HashFieldTorch::config_params() const { return holder_->module->config_params; }
int HashFieldTorch::decoder_in_dim() const { return holder_->module->decoder_in_dim_; }
int HashFieldTorch::decoder_output_dim() const { return holder_->module->n_output_dims_; }
HashFieldTorchImpl& HashFieldTorch::module() { return *holder_->module; }

std::vector<float> HashFieldTorch::forward(std::span<const float> x, int columns, std::vector<float>* offsets) {
  // The first test also keeps a column count of zero from reaching the modulo. An empty span
  // passes and gives zero rows; 12 values with 3 columns give 4 rows.
  if (columns < 3 || x.size() % static_cast<std::size_t>(columns) != 0) {
    throw core::ValueError("forward needs rows of 3 or 4 columns");
  }
  torch::NoGradGuard no_grad;
  const long n = static_cast<long>(x.size() / static_cast<std::size_t>(columns));
  // from_blob borrows the caller's memory without copying, and the const_cast only satisfies its
  // signature. This relies on the module's forward never writing into its input.
  auto input = torch::from_blob(const_cast<float*>(x.data()), {n, columns}, torch::kFloat);
  FieldOutput r = holder_->module->forward(input);
  auto out = r.out.contiguous();
  if (offsets != nullptr) {
    // Cleared first, so the caller sees an empty vector, not old values, when deformation is off.
    offsets->clear();
    if (r.offsets) {
      auto o = r.offsets->contiguous();
      offsets->assign(o.data_ptr<float>(), o.data_ptr<float>() + o.numel());
    }
  }
  return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
}

void HashFieldTorch::load_weights_from_flat_buffer(std::span<const float> buffer) {
  // The tensor only borrows the span. The loader copies the values into the parameters, so the
  // caller may release the buffer after the call.
  auto t = torch::from_blob(const_cast<float*>(buffer.data()), {static_cast<long>(buffer.size())}, torch::kFloat);
  holder_->module->load_weights_from_flat_buffer(t);
}

std::pair<std::vector<std::vector<float>>, std::vector<std::string>> HashFieldTorch::export_weight_components() {
  return holder_->module->export_host_components();
}

}  // namespace qorv::models
