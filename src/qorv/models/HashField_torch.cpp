// HashField: construction, forward pass and the flat weight vector (see
// HashFieldModule.hpp and HashField.hpp).
#include <ATen/autocast_mode.h>

#include <iostream>

#include "qorv/core/assertion_error.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/models/HashField.hpp"
#include "qorv/models/HashFieldModule.hpp"

namespace qorv::models {

// Evaluates the field through fused encodings and networks that are created from JSON
// configurations, and handles their weights as one flat vector. The constructor sums the encoding
// widths before it creates the decoder. A forward pass optionally shifts x and y, encodes space
// and time and feeds the joined features to the decoder, with autocast switched off around the
// fused calls. One function fixes the order of the stored parameter tensors, and loading, export
// and the full parameter vector build on it. The wrapper class at the end carries host arrays to
// the module's device and back.
bool tcnn_available() { return true; }

namespace {

using core::Json;

// The arguments are Json values, so plain numbers and the nulls that value_of makes from unset
// options go through the same path.
Json grid_config(const Json& n_levels, const Json& features, const Json& log2_hash, const Json& base,
                 const Json& scale) {
  Json c = Json::object();
  c["otype"] = "HashGrid";
  c["n_levels"] = n_levels;
  c["n_features_per_level"] = features;
  c["log2_hashmap_size"] = log2_hash;
  c["base_resolution"] = base;
  c["per_level_scale"] = scale;
  return c;
}

Json mlp_config(int n_neurons, int n_hidden_layers) {
  Json c = Json::object();
  c["otype"] = "FullyFusedMLP";
  c["activation"] = "ReLU";
  // The last layer has no activation, so outputs may be negative. The deformation offsets need
  // this to shift in both directions.
  c["output_activation"] = "None";
  c["n_neurons"] = n_neurons;
  c["n_hidden_layers"] = n_hidden_layers;
  return c;
}

template <typename T>
Json value_of(const std::optional<T>& v) {
  // The test is for presence, not for value: a stored 0 is written as 0 and only an unset option
  // becomes null.
  return v ? Json(*v) : Json(nullptr);
}

// The ten grid keys of latent mode, after the shared 21.
void add_latent_keys(Json& c, const HashFieldSettings& s) {
  // Unset options are written as null, so all ten keys are present whatever the settings hold.
  c["code_hash_size"] = value_of(s.code_hash_size);
  c["code_base_resolution"] = value_of(s.code_base_resolution);
  c["code_n_levels"] = value_of(s.code_n_levels);
  c["code_per_level_scale"] = value_of(s.code_per_level_scale);
  c["code_features_per_level"] = value_of(s.code_features_per_level);
  c["t1d_hash_size"] = value_of(s.t1d_hash_size);
  c["t1d_base_resolution"] = value_of(s.t1d_base_resolution);
  c["t1d_n_levels"] = value_of(s.t1d_n_levels);
  c["t1d_per_level_scale"] = value_of(s.t1d_per_level_scale);
  c["t1d_features_per_level"] = value_of(s.t1d_features_per_level);
}

// The layer computes in its own precision: a caller's mixed-precision scope
// is switched off for the enclosed calls and restored afterwards.
class MixedPrecisionOff {
 public:
  // The previous state is read before autocast is switched off. Scopes can therefore nest: an
  // inner one records "off" and leaves it off when it ends.
  MixedPrecisionOff() : previous_(at::autocast::is_enabled()) { at::autocast::set_enabled(false); }
  // Running in the destructor restores the state even when an enclosed call throws.
  ~MixedPrecisionOff() { at::autocast::set_enabled(previous_); }
  // A copy would restore the saved state a second time, at the end of its own lifetime.
  MixedPrecisionOff(const MixedPrecisionOff&) = delete;
  MixedPrecisionOff& operator=(const MixedPrecisionOff&) = delete;

 private:
  bool previous_;
};

}  // namespace

HashFieldImpl::HashFieldImpl(const HashFieldSettings& s)
    : HashNetworkImpl(s),
      spatial_dims(s.spatial_dims),
      spatial_scale(s.spatial_scale),
      disable_temporal(s.disable_temporal),
      temporal_mode(s.temporal_mode),
      block_size(s.block_size),
      block_pixels(s.block_pixels()),
      n_bands(s.n_output_dims) {
  config_params = models::config_params(s);
  // Latent keys are added only when the latent grids are really built, so with the temporal part
  // disabled the configuration keeps just the shared keys.
  if (temporal_mode == "latent" && !disable_temporal) add_latent_keys(config_params, s);
  if (enable_deformation) {
    deformation_spatial_scale = 0.1;
    // The literals describe a three-input grid of 4 levels with 2 features each. The network after
    // it takes its input width from the encoding, so only the grid literals need editing to resize
    // it.
    enc_deform = register_module("enc_deform", fused::create_encoding(3, grid_config(4, 2, 14, 16, 1.5)));
    net_deform =
        register_module("net_deform", fused::create_network(enc_deform->n_output_dims(), 2, mlp_config(64, 1)));
  }
  enc_spatial = register_module(
      "enc_spatial", fused::create_encoding(2, grid_config(s.xy_n_levels, s.xy_features_per_level, s.xy_hash_size,
                                                           s.xy_base_resolution, s.xy_per_level_scale)));
  // Starts at the spatial width and grows in the temporal branches below, so it must be final
  // before the decoder is created at the end.
  decoder_in_dim = enc_spatial->n_output_dims();
  if (disable_temporal) {
    // The spatial features alone.
  } else if (temporal_mode == "latent") {
    enc_code = register_module(
        "enc_code",
        fused::create_encoding(2, grid_config(value_of(s.code_n_levels), value_of(s.code_features_per_level),
                                              value_of(s.code_hash_size), value_of(s.code_base_resolution),
                                              value_of(s.code_per_level_scale))));
    enc_time = register_module(
        "enc_time",
        fused::create_encoding(2, grid_config(value_of(s.t1d_n_levels), value_of(s.t1d_features_per_level),
                                              value_of(s.t1d_hash_size), value_of(s.t1d_base_resolution),
                                              value_of(s.t1d_per_level_scale))));
    // The two encodings are multiplied element by element in forward, so their widths must match.
    // For the same reason only one of them is added to decoder_in_dim: spatial 32 with code and
    // time at 16 each gives 48.
    if (enc_code->n_output_dims() != enc_time->n_output_dims()) {
      throw core::AssertionError("latent mode: enc_code and enc_time must have equal output dims (" +
                                 std::to_string(enc_code->n_output_dims()) + " vs " +
                                 std::to_string(enc_time->n_output_dims()) + ")");
    }
    decoder_in_dim += enc_code->n_output_dims();
  } else {
    enc_phenology = register_module(
        "enc_phenology", fused::create_encoding(3, grid_config(s.t_n_levels, s.t_features_per_level, s.t_hash_size,
                                                               s.t_base_resolution, s.t_per_level_scale)));
    decoder_in_dim += enc_phenology->n_output_dims();
  }
  decoder = register_module("decoder", fused::create_network(decoder_in_dim, s.decoder_output_dim(),
                                                             mlp_config(s.decoder_hidden, s.n_hidden_layers)));
}

FieldOutput HashFieldImpl::forward(torch::Tensor x) {
  // The conversion returns the same tensor when x is already float32, so x may still share the
  // caller's memory. Later in-place steps work on clones for that reason.
  x = x.to(torch::kFloat);
  torch::Tensor coords_xy = x.slice(1, 0, 2).contiguous();
  // Reduces both input forms to x, y, t. For four columns t is column 3 and z is not used.
  const torch::Tensor coords_3d_raw =
      x.size(1) == 3 ? x.contiguous()
                     : torch::stack({x.select(1, 0), x.select(1, 1), x.select(1, 3)}, 1).contiguous();
  FieldOutput result;
  if (enable_deformation) {
    torch::Tensor deform_input = coords_3d_raw.clone();
    // slice returns a view, so this scales x and y inside the clone and leaves t as it is.
    deform_input.slice(1, 0, 2).mul_(*deformation_spatial_scale);
    torch::Tensor offsets;
    {
      MixedPrecisionOff off;
      // The result is converted to float32 before the factor 0.001 is applied, so the small
      // products are not rounded in a narrower type.
      offsets = net_deform->forward(enc_deform->forward(deform_input)).to(torch::kFloat) * 0.001;
    }
    // A negative reference time disables the anchoring, so offsets then apply at every time.
    if (ref_t_for_deformation >= 0.0) {
      const double epsilon = 1e-6;
      const torch::Tensor t_input = x.select(1, x.size(1) - 1);
      const torch::Tensor is_ref = (t_input - ref_t_for_deformation).abs() < epsilon;
      // The mask is 0 at the reference time and 1 elsewhere. With a reference of 0.5, a row at t =
      // 0.5 keeps its x and y while a row at 0.6 is shifted. unsqueeze turns N values into N x 1,
      // which broadcasts over both offset columns.
      const torch::Tensor anchor_mask = is_ref.logical_not().to(torch::kFloat).unsqueeze(-1);
      offsets = offsets * anchor_mask;
    }
    // Builds a new tensor instead of adding in place, because coords_xy may be a view of the
    // caller's data.
    coords_xy = coords_xy + offsets;
    result.offsets = offsets;
  }
  torch::Tensor output;
  if (disable_temporal) {
    MixedPrecisionOff off;
    output = decoder->forward(enc_spatial->forward(coords_xy));
  } else if (temporal_mode == "latent") {
    const torch::Tensor coords_t = coords_3d_raw.slice(1, 2, 3);
    // The time grid takes two coordinates; the second is fixed at zero, so only t varies.
    const torch::Tensor coords_t2 = torch::cat({coords_t, torch::zeros_like(coords_t)}, -1).contiguous();
    MixedPrecisionOff off;
    const torch::Tensor feat_static = enc_spatial->forward(coords_xy);
    const torch::Tensor feat_dynamic = enc_code->forward(coords_xy) * enc_time->forward(coords_t2);
    output = decoder->forward(torch::cat({feat_static, feat_dynamic}, -1));
  } else {
    // Cloned from the raw coordinates, so this branch sees neither the deformation offsets nor a
    // change made to the caller's tensor. Only x and y are scaled; t keeps its full range.
    torch::Tensor coords_coarse_3d = coords_3d_raw.clone();
    coords_coarse_3d.select(1, 0).mul_(spatial_scale);
    coords_coarse_3d.select(1, 1).mul_(spatial_scale);
    MixedPrecisionOff off;
    const torch::Tensor feat_static = enc_spatial->forward(coords_xy);
    const torch::Tensor feat_dynamic = enc_phenology->forward(coords_coarse_3d);
    output = decoder->forward(torch::cat({feat_static, feat_dynamic}, -1));
  }
  // Callers get float32 whatever precision the decoder returned.
  result.out = output.to(torch::kFloat);
  return result;
}

std::vector<torch::Tensor> HashFieldImpl::stored_components() {
  // These are handles to the live parameters, not copies, which is what lets the loader write
  // through them. Their order is the flat layout: spatial, then code and time or phenology, then
  // decoder. Changing it breaks existing weight vectors and the parallel name list in
  // export_weight_components.
  std::vector<torch::Tensor> parts{enc_spatial->params()};
  if (!disable_temporal) {
    if (temporal_mode == "latent") {
      parts.push_back(enc_code->params());
      parts.push_back(enc_time->params());
    } else {
      parts.push_back(enc_phenology->params());
    }
  }
  parts.push_back(decoder->params);
  return parts;
}

torch::Tensor HashFieldImpl::params() {
  std::vector<torch::Tensor> parts = stored_components();
  if (enable_deformation) {
    // Deformation parameters go after the stored components, so the start of this vector has the
    // layout that load_weights_from_flat_buffer reads.
    parts.push_back(enc_deform->params());
    parts.push_back(net_deform->params);
  }
  // cat creates a new tensor; writing into the result does not change the model.
  return torch::cat(parts);
}

void HashFieldImpl::load_weights_from_flat_buffer(const torch::Tensor& buffer) {
  if (buffer.dim() != 1) throw core::ValueError("the flat weight buffer must be one-dimensional");
  std::int64_t offset = 0;
  // The parameters are written in place, which autograd refuses for leaf tensors that require
  // gradients.
  torch::NoGradGuard no_grad;
  for (torch::Tensor& p : stored_components()) {
    const std::int64_t n = p.numel();
    // The size is checked per component, so the message names the total up to the one that does
    // not fit, and earlier components have already been copied. With components of 1000 and 500
    // values and a buffer of 1200, it reports need 1500, got 1200. Values beyond the last
    // component are ignored.
    if (offset + n > buffer.numel()) {
      throw core::RuntimeError("Buffer too small: need " + std::to_string(offset + n) + ", got " +
                               std::to_string(buffer.numel()));
    }
    // copy_ converts type and device, so a host buffer can fill parameters that live elsewhere.
    p.copy_(buffer.slice(0, offset, offset + n));
    offset += n;
  }
  std::cout << "Weights loaded successfully. Total params: " << offset << "\n" << std::flush;
}

std::pair<std::vector<torch::Tensor>, std::vector<std::string>> HashFieldImpl::export_weight_components() {
  // The branches repeat those of stored_components; both must change together, or names and
  // tensors no longer pair up.
  std::vector<std::string> names{"spatial"};
  if (!disable_temporal) {
    if (temporal_mode == "latent") {
      names.emplace_back("code");
      names.emplace_back("time");
    } else {
      names.emplace_back("phenology");
    }
  }
  names.emplace_back("decoder");
  return {stored_components(), names};
}

// ---------------------------------------------------------------------------

struct HashField::Holder {
  HashFieldModule module;
  explicit Holder(const HashFieldSettings& s) : module(s) {}
};

HashField::HashField(const HashFieldSettings& settings) : holder_(std::make_unique<Holder>(settings)) {}
// Needs the complete Holder, which only this source file defines.
HashField::~HashField() = default;
HashField::HashField(HashField&&) noexcept = default;
HashField& HashField::operator=(HashField&&) noexcept = default;

const HashFieldSettings& HashField::settings() const { return holder_->module->settings; }
const core::Json& HashField::config_params() const { return holder_->module->config_params; }
int HashField::decoder_in_dim() const { return holder_->module->decoder_in_dim; }
int HashField::decoder_output_dim() const { return holder_->module->decoder->n_output_dims(); }
HashFieldImpl& HashField::module() { return *holder_->module; }

std::vector<float> HashField::forward(std::span<const float> x, int columns, std::vector<float>* offsets) {
  // Checking columns first avoids a modulo by zero. An empty span is accepted and yields zero
  // rows.
  if (columns < 3 || x.size() % static_cast<std::size_t>(columns) != 0) {
    throw core::ValueError("forward needs rows of 3 or 4 columns");
  }
  torch::NoGradGuard no_grad;
  HashFieldImpl& net = *holder_->module;
  // The decoder's parameters tell where the module lives, and the borrowed host input is moved
  // there.
  const auto device = net.decoder->params.device();
  const long n = static_cast<long>(x.size() / static_cast<std::size_t>(columns));
  auto input = torch::from_blob(const_cast<float*>(x.data()), {n, columns}, torch::kFloat).to(device);
  FieldOutput r = net.forward(input);
  // The values are read through a raw pointer below, so they must be in host memory and without
  // gaps.
  auto out = r.out.to(torch::kCPU).contiguous();
  if (offsets != nullptr) {
    // Emptied even when deformation is off, so no values from an earlier call remain.
    offsets->clear();
    if (r.offsets) {
      auto o = r.offsets->to(torch::kCPU).contiguous();
      offsets->assign(o.data_ptr<float>(), o.data_ptr<float>() + o.numel());
    }
  }
  return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
}

std::vector<float> HashField::params() {
  torch::NoGradGuard no_grad;
  // Brings the parameters to host float32 whatever their own type, since data_ptr<float> needs
  // that exact type.
  auto p = holder_->module->params().detach().to(torch::kCPU, torch::kFloat).contiguous();
  return std::vector<float>(p.data_ptr<float>(), p.data_ptr<float>() + p.numel());
}

void HashField::load_weights_from_flat_buffer(std::span<const float> buffer) {
  // Borrows the span without copying; the module's loader copies from it before returning.
  auto t = torch::from_blob(const_cast<float*>(buffer.data()), {static_cast<long>(buffer.size())}, torch::kFloat);
  holder_->module->load_weights_from_flat_buffer(t);
}

std::pair<std::vector<std::vector<float>>, std::vector<std::string>> HashField::export_weight_components() {
  return holder_->module->export_host_components();
}

}  // namespace qorv::models
