// GPU compressor construction, its hand-over to make_compressor(), and the
// network build with its two optimiser parameter groups.
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"

#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/gpugrid/train_mode.hpp"
#include "qorv/encoder/gpugrid/training_plan.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/models/HashFieldModule.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace qorv::encoder::gpugrid {

using core::Json;

// Settles the device and numeric mode of the GPU compressor, builds its network from the model
// options and runs host coordinates through it. Both constructors fix train_mode, train_backend
// and device first, because init_state prints them and chooses the value type. build_qorv_model
// reads the band count and norm mode from meta_info, so the metadata has to be there before it; it
// leaves the network in torch_model and its stored record in config. split_optimizer_params and
// torch_forward then work on torch_model: without one the first returns two empty lists and the
// second throws. fit only translates options for fit_tcnn.
QORVCompressor::QORVCompressor(const CompressorOptions& options) : encoder::QORVCompressor(BareTag{}) {
  auto probe = std::make_shared<DeviceServices>();
  if (has_tinycudann()) {
    // Here the real CUDA answer goes into the check, while the other branch passes true and so
    // tests the mode text alone.
    train_mode = resolve_gpugrid_train_mode(options.train_mode, true, probe->cuda_available());
    // "tcnn_cuda" splits at its first underscore into the backend "tcnn" and the device "cuda".
    const auto underscore = train_mode.find('_');
    train_backend = train_mode.substr(0, underscore);
    device = train_mode.substr(underscore + 1);
  } else {
    // Without the GPU hash-grid library our own layer on LibTorch stands in
    // for it, on LibTorch's device: only the mode text is checked.
    train_mode = resolve_gpugrid_train_mode(options.train_mode, true, true);
    // The backend stays "tcnn" so that build_qorv_model picks HashFieldModule. train_mode keeps
    // its resolved text, which goes into the chunk's record, so it can name cuda while device is
    // "cpu".
    train_backend = "tcnn";
    const bool cuda = probe->cuda_available();
    device = cuda ? "cuda" : "cpu";
    // Only this branch gives a reason. In the other one device_reason stays empty, and init_state
    // then prints no device line.
    device_reason = cuda ? "LibTorch has CUDA; our hash-grid layer stands in for the GPU library"
                         : "LibTorch has no CUDA device; our hash-grid layer stands in for the GPU library";
  }
  services = std::move(probe);
  init_state(options);
}

// Takes the device as given: options.train_mode is not read, and train_mode is fixed to
// "tcnn_cuda" even when training on "cpu". A null device_services is replaced by a new
// DeviceServices, so services is set either way.
QORVCompressor::QORVCompressor(const CompressorOptions& options, const std::string& on_device, std::string reason,
                               std::shared_ptr<DeviceServices> device_services)
    : encoder::QORVCompressor(BareTag{}) {
  train_mode = "tcnn_cuda";
  train_backend = "tcnn";
  device = on_device;
  device_reason = std::move(reason);
  services = device_services ? std::move(device_services) : std::make_shared<DeviceServices>();
  init_state(options);
}

QORVCompressor::~QORVCompressor() = default;

// Shared last step of both constructors. It reads train_mode, device and device_reason, so they
// must be set before the call.
void QORVCompressor::init_state(const CompressorOptions& options) {
  native_device.reset();
  global_start_date = options.global_start_date;
  global_end_date = options.global_end_date;
  const Precision p = resolve_precision(options.train_dtype);
  train_dtype_str = p.train_dtype_str;
  if (p.float32) {
    std::cout << "Using Float32 (High Precision) Mode.\n";
    // use_amp and dtype_np change together: float32 values train without mixed precision, float16
    // values with it.
    use_amp = false;
    dtype_np = ValueType::float32;
  } else {
    std::cout << "Using Float16 (Mixed Precision) Mode.\n";
    use_amp = true;
    dtype_np = ValueType::float16;
  }
  bytes_per_pixel = p.bytes_per_pixel;
  std::cout << "Training mode: " << train_mode << "\n";
  if (!device_reason.empty()) {
    std::cout << "Training device: " << device << " (" << device_reason << ")\n";
    // torch_device() parses the device text, so with a reason given, a malformed device name
    // throws here, during construction, and not at the first build.
    if (!torch_device().is_cuda()) std::cout << cpu_sizing_line() << "\n";
  }
  std::cout << std::flush;
  init_loader();
}

// Parsed from the device string on each call. Changing device later affects new tensors but does
// not move a network that is already built.
torch::Device QORVCompressor::torch_device() const { return torch::Device(device); }

models::HashNetworkImpl& QORVCompressor::network() {
  if (!torch_model) throw core::RuntimeError("the compressor has no model; call build_qorv_model() first");
  return *torch_model;
}

// Goes through the non-const overload to share its null check; the cast is sound because that
// overload changes no member.
const models::HashNetworkImpl& QORVCompressor::network() const {
  return const_cast<QORVCompressor*>(this)->network();
}

namespace {

// Refuses null under the option's own name, as in "xy_hash_size is required", so the user sees
// which setting is absent and not a bare conversion error.
std::int64_t json_int(const Json& v, const char* name) {
  if (v.is_null()) throw core::TypeError(fmt::format("{} is required", name));
  return core::to_int(v);
}

double json_real(const Json& v, const char* name) {
  if (v.is_null()) throw core::TypeError(fmt::format("{} is required", name));
  return core::to_float(v);
}

// Null becomes nullopt, not 0, so the network settings can tell an option that was not given from
// a real value.
template <typename T>
std::optional<T> optional_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, int>) return static_cast<int>(core::to_int(v));
  else return core::to_float(v);
}

// The model configuration record the chunk stores (before the network adds
// its own keys at saving).
Json model_record(const ModelOptions& o, const std::string& train_mode, const Json& n_bands, int spatial_dims,
                  std::int64_t bh, std::int64_t bw) {
  Json c = Json::object();
  // The type is "HashField" for either backend, so a reader of the record cannot tell from this
  // key which class was trained.
  c["type"] = "HashField";
  c["train_mode"] = train_mode;
  c["n_bands"] = n_bands;
  c["xy_hash_size"] = o.xy_hash_size;
  c["xy_base_resolution"] = o.xy_base_resolution;
  c["xy_n_levels"] = o.xy_n_levels;
  c["xy_per_level_scale"] = o.xy_per_level_scale;
  c["xy_features_per_level"] = o.xy_features_per_level;
  c["t_hash_size"] = o.t_hash_size;
  c["t_base_resolution"] = o.t_base_resolution;
  c["t_n_levels"] = o.t_n_levels;
  c["t_per_level_scale"] = o.t_per_level_scale;
  c["t_features_per_level"] = o.t_features_per_level;
  c["spatial_scale"] = o.spatial_scale;
  c["decoder_hidden"] = o.decoder_hidden;
  c["n_hidden_layers"] = o.n_hidden_layers;
  c["spatial_dims"] = spatial_dims;
  c["disable_temporal"] = core::truthy(o.disable_temporal);
  c["block_size"] = Json::array({bh, bw});
  c["temporal_mode"] = o.temporal_mode;
  return c;
}

}  // namespace

// Converts and checks everything before it touches a member: if an option is refused or
// construction fails, torch_model and config still hold the previous build. The result is always
// null, since training here goes through LibTorch and no native trainer exists to return.
std::shared_ptr<NativeTrainer> QORVCompressor::build_qorv_model(const ModelOptions& o) {
  std::cout << "Building QORV Model (Quality: xy=" << core::repr(o.xy_hash_size) << ", t=" << core::repr(o.t_hash_size)
            << ", disable_temporal=" << core::repr(o.disable_temporal) << ")...\n";
  const Json n_bands = meta_info.at("n_bands");
  const Json* nm = meta_info.find("norm_mode");
  // A missing or null norm_mode counts as 3, which gives two spatial dimensions.
  const Json norm_mode = (nm && !nm->is_null()) ? *nm : Json(3);
  const double nm_value = core::to_float(norm_mode);
  // Compared as a number, so 2 and 2.0 behave alike. Modes 2 and 3 give two spatial dimensions;
  // any other, such as 1, gives three.
  const int spatial_dims = (nm_value == 2.0 || nm_value == 3.0) ? 2 : 3;
  std::cout << "Detected Spatial Dims: " << spatial_dims << " (based on norm_mode=" << core::repr(norm_mode) << ")\n"
            << std::flush;
  const auto [bh, bw] = block_size_pair(o.block_size);

  models::HashFieldSettings s;
  s.n_output_dims = static_cast<int>(core::to_int(n_bands));
  s.xy_hash_size = static_cast<int>(json_int(o.xy_hash_size, "xy_hash_size"));
  s.xy_base_resolution = json_real(o.xy_base_resolution, "xy_base_resolution");
  s.xy_n_levels = static_cast<int>(json_int(o.xy_n_levels, "xy_n_levels"));
  s.xy_per_level_scale = json_real(o.xy_per_level_scale, "xy_per_level_scale");
  s.xy_features_per_level = static_cast<int>(json_int(o.xy_features_per_level, "xy_features_per_level"));
  s.t_hash_size = static_cast<int>(json_int(o.t_hash_size, "t_hash_size"));
  s.t_base_resolution = json_real(o.t_base_resolution, "t_base_resolution");
  s.t_n_levels = static_cast<int>(json_int(o.t_n_levels, "t_n_levels"));
  s.t_per_level_scale = json_real(o.t_per_level_scale, "t_per_level_scale");
  s.t_features_per_level = static_cast<int>(json_int(o.t_features_per_level, "t_features_per_level"));
  s.spatial_scale = json_real(o.spatial_scale, "spatial_scale");
  s.decoder_hidden = static_cast<int>(json_int(o.decoder_hidden, "decoder_hidden"));
  s.n_hidden_layers = static_cast<int>(json_int(o.n_hidden_layers, "n_hidden_layers"));
  s.spatial_dims = spatial_dims;
  s.enable_deformation = core::truthy(o.enable_deformation);
  s.ref_t_for_deformation = core::to_float(o.ref_t_for_deformation);
  s.disable_temporal = core::truthy(o.disable_temporal);
  s.block_size = {static_cast<int>(bh), static_cast<int>(bw)};
  s.temporal_mode = core::to_text(o.temporal_mode);
  s.code_hash_size = optional_of<int>(o.code_hash_size);
  s.code_base_resolution = optional_of<double>(o.code_base_resolution);
  s.code_n_levels = optional_of<int>(o.code_n_levels);
  s.code_per_level_scale = optional_of<double>(o.code_per_level_scale);
  s.code_features_per_level = optional_of<int>(o.code_features_per_level);
  s.t1d_hash_size = optional_of<int>(o.t1d_hash_size);
  s.t1d_base_resolution = optional_of<double>(o.t1d_base_resolution);
  s.t1d_n_levels = optional_of<int>(o.t1d_n_levels);
  s.t1d_per_level_scale = optional_of<double>(o.t1d_per_level_scale);
  s.t1d_features_per_level = optional_of<int>(o.t1d_features_per_level);

  // A setting the load-time checks refuse is refused before any training.
  Json record = model_record(o, train_mode, n_bands, spatial_dims, bh, bw);
  check_model_to_train(record);

  std::shared_ptr<models::HashNetworkImpl> built;
  // ptr() takes the shared pointer out of the module holder, so either network class fits the
  // common HashNetworkImpl pointer.
  if (train_backend == "tcnn") built = models::HashFieldModule(s).ptr();
  else built = models::HashFieldTorchModule(s).ptr();
  // The move comes before the network is published in torch_model, so split_optimizer_params hands
  // out parameters that are already on the training device.
  built->to(torch_device());
  torch_model = std::move(built);

  config = std::move(record);
  return nullptr;
}

std::vector<torch::Tensor> QORVCompressor::trainable_params(torch::nn::Module& module) {
  // A hash grid keeps all its weights in one table, exposed as `params`, and
  // so does each module of the GPU hash-grid layer.
  if (auto* grid = dynamic_cast<models::HashGridTorchImpl*>(&module)) return {grid->params()};
  // Without recursion only the module's own tensors are searched. A "params" tensor in a nested
  // child does not match here and is collected by the recursive call below.
  const auto own = module.named_parameters(/*recurse=*/false);
  // The returned tensors are handles onto the same storage, so an optimizer step on them changes
  // the network itself.
  if (const torch::Tensor* flat = own.find("params")) return {*flat};
  return module.parameters(/*recurse=*/true);
}

std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> QORVCompressor::split_optimizer_params() {
  std::vector<torch::Tensor> hash_params, mlp_params;
  if (!torch_model) return {hash_params, mlp_params};
  const auto children = torch_model->named_children();
  // A child the network lacks is skipped, so one list of names serves networks with different
  // encoders. A new child must be added to one of the lists below, or its parameters reach neither
  // group.
  const auto add = [&](std::vector<torch::Tensor>& to, const char* name) {
    if (const auto* m = children.find(name)) {
      for (auto& t : trainable_params(**m)) to.push_back(t);
    }
  };
  for (const char* name : {"enc_spatial", "enc_phenology", "enc_code", "enc_time", "enc_deform"}) add(hash_params, name);
  for (const char* name : {"decoder", "net_deform"}) add(mlp_params, name);
  return {hash_params, mlp_params};
}

core::NdArray<float> QORVCompressor::torch_forward(const core::NdArray<float>& coords) {
  auto& net = network();
  torch::NoGradGuard no_grad;
  const std::int64_t rows = coords.shape(0), cols = coords.shape(1);
  // from_blob borrows the caller's memory without copying or owning it; coords outlives x within
  // this call. The const_cast only satisfies the signature, as long as the network does not write
  // to its input: on a CPU device x.to() returns this same borrowed tensor.
  torch::Tensor x = torch::from_blob(const_cast<float*>(coords.data()), {rows, cols}, torch::kFloat32);
  // The copy below reads out.numel() floats in row order, so the output must be on the CPU, in
  // float32 and contiguous, whatever device or precision the network used.
  torch::Tensor out = net.forward(x.to(torch_device())).out.to(torch::kCPU, torch::kFloat32).contiguous();
  core::NdArray<float> result({out.size(0), out.size(1)});
  std::copy_n(out.data_ptr<float>(), out.numel(), result.data());
  return result;
}

// Fields are matched by name. Two are adapted: an unset force_zero_training becomes false, and
// imp_refresh_epochs becomes a double, because fit_tcnn's option has that type.
bool QORVCompressor::fit(const encoder::FitOptions& o) {
  return fit_tcnn({.epochs = o.epochs,
                   .batch_size = o.batch_size,
                   .lr = o.lr,
                   .lr_hash = o.lr_hash,
                   .loss_type = o.loss_type,
                   .force_zero_training = o.force_zero_training.value_or(false),
                   .early_stop = o.early_stop,
                   .early_stop_patience = o.early_stop_patience,
                   .early_stop_min_delta_rel = o.early_stop_min_delta_rel,
                   .early_stop_warmup_epochs = o.early_stop_warmup_epochs,
                   .early_stop_ema_alpha = o.early_stop_ema_alpha,
                   .importance_sampling = o.importance_sampling,
                   .imp_warmup_frac = o.imp_warmup_frac,
                   .imp_alpha = o.imp_alpha,
                   .imp_refresh_epochs = static_cast<double>(o.imp_refresh_epochs)});
}

// Registers a factory and builds nothing itself. The train mode and CUDA are checked in the
// constructor, when the factory runs.
void register_gpugrid_compressor() {
  register_gpu_compressor([](const CompressorOptions& options) -> std::unique_ptr<encoder::QORVCompressor> {
    return std::make_unique<QORVCompressor>(options);
  });
}

}  // namespace qorv::encoder::gpugrid
