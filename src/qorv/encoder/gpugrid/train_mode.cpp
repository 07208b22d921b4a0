// Train-mode and precision resolution of the GPU compressor.
#include "qorv/encoder/gpugrid/train_mode.hpp"

#include "qorv/core/errors.hpp"

namespace qorv::encoder::gpugrid {

// Turns the caller's optional mode and dtype texts into settled values, throwing when the mode or
// the machine does not fit. The two availability flags are passed in, so the mode check itself
// queries no hardware.
bool has_tinycudann() {
  // tiny-cuda-nn is not part of this build; a build that links its bindings
  // would answer here.
  return false;
}

std::string resolve_gpugrid_train_mode(const std::optional<std::string>& train_mode, bool tcnn_available,
                                       bool cuda_available) {
  std::string mode = (!train_mode || train_mode->empty()) ? std::string("tcnn_cuda") : *train_mode;
  // Lowering touches ASCII letters alone, independent of locale, and must precede the comparisons:
  // "TCNN" becomes "tcnn", then "tcnn_cuda".
  for (auto& ch : mode) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (mode != "tcnn_cuda") throw core::ValueError("gpugrid compressor only supports train_mode='tcnn_cuda'");
  if (!tcnn_available) {
    throw core::ImportError(
        "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. "
        "Build/install tiny-cuda-nn for your CUDA/PyTorch environment first.");
  }
  if (!cuda_available) throw core::RuntimeError("train_mode='" + mode + "' requires torch.cuda.is_available().");
  return mode;
}

Precision resolve_precision(const std::optional<std::string>& train_dtype) {
  Precision p;
  p.train_dtype_str = train_dtype ? *train_dtype : std::string("None");
  if (p.train_dtype_str == "auto") p.train_dtype_str = "float16";
  // The match is case-sensitive: "Float32" selects float16 mode at 2 bytes, as does an absent
  // dtype, recorded as "None".
  p.float32 = p.train_dtype_str == "float32";
  p.bytes_per_pixel = p.float32 ? 4 : 2;
  return p;
}

}  // namespace qorv::encoder::gpugrid
