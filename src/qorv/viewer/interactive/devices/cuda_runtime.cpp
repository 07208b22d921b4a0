// LibTorch's CUDA runtime for the CUDA Device dialog, reached through the
// program's network plugin (opened when the dialog first asks). LibTorch
// tells whether CUDA is there, how many devices it sees and which is
// current, and sets the current device; it has no accessor for a device's
// name, memory or compute capability, so those come from the CUDA driver,
// which is loaded only when LibTorch reports CUDA (and is then present).
#include <dlfcn.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/network_plugin.hpp"
#include "qorv/core/opens/libraries.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/interactive/devices/device_choice.hpp"

namespace qorv::viewer::interactive {

namespace {

// The few CUDA driver calls a device record needs.
class CudaDriver {
 public:
  CudaDriver() {
    handle_ = core::open_library("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw core::RuntimeError("the CUDA driver (libcuda.so.1) cannot be loaded");
    init_ = symbol<Init>("cuInit");
    get_ = symbol<DeviceGet>("cuDeviceGet");
    name_ = symbol<DeviceGetName>("cuDeviceGetName");
    mem_ = symbol<DeviceTotalMem>("cuDeviceTotalMem_v2");
    attr_ = symbol<DeviceGetAttribute>("cuDeviceGetAttribute");
    check(init_(0), "cuInit");
  }
  ~CudaDriver() { ::dlclose(handle_); }
  CudaDriver(const CudaDriver&) = delete;
  CudaDriver& operator=(const CudaDriver&) = delete;

  CudaDeviceRecord record(std::int64_t ordinal) const {
    int dev = 0;
    check(get_(&dev, static_cast<int>(ordinal)), "cuDeviceGet");
    char name[256] = {};
    check(name_(name, sizeof(name) - 1, dev), "cuDeviceGetName");
    std::size_t bytes = 0;
    check(mem_(&bytes, dev), "cuDeviceTotalMem");
    int major = 0, minor = 0;
    check(attr_(&major, kCapabilityMajor, dev), "cuDeviceGetAttribute");
    check(attr_(&minor, kCapabilityMinor, dev), "cuDeviceGetAttribute");
    return {.index = ordinal,
            .name = name,
            .memory_gb = static_cast<double>(bytes) / 1073741824.0,
            .capability = std::to_string(major) + "." + std::to_string(minor)};
  }

 private:
  using Init = int (*)(unsigned);
  using DeviceGet = int (*)(int*, int);
  using DeviceGetName = int (*)(char*, int, int);
  using DeviceTotalMem = int (*)(std::size_t*, int);
  using DeviceGetAttribute = int (*)(int*, int, int);
  static constexpr int kCapabilityMajor = 75, kCapabilityMinor = 76;

  template <class Fn>
  Fn symbol(const char* name) {
    void* p = core::library_symbol(handle_, name);
    if (p == nullptr) throw core::RuntimeError(std::string("the CUDA driver has no ") + name);
    return reinterpret_cast<Fn>(p);
  }
  static void check(int status, const char* call) {
    if (status != 0) throw core::RuntimeError(std::string(call) + " failed with CUDA error " + std::to_string(status));
  }

  void* handle_ = nullptr;
  Init init_ = nullptr;
  DeviceGet get_ = nullptr;
  DeviceGetName name_ = nullptr;
  DeviceTotalMem mem_ = nullptr;
  DeviceGetAttribute attr_ = nullptr;
};

class LibTorchCudaRuntime final : public CudaRuntime {
 public:
  explicit LibTorchCudaRuntime(const core::NetworkPluginApi& api) : api_(api) {}
  bool has_libtorch() const override { return true; }
  bool cuda_available() const override { return api_.cuda_available(); }
  std::vector<CudaDeviceRecord> devices() const override {
    std::vector<CudaDeviceRecord> out;
    const std::int64_t count = api_.cuda_device_count();
    if (count == 0) return out;
    const CudaDriver driver;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(driver.record(i));
    return out;
  }
  std::int64_t current_device() const override { return api_.cuda_current_device(); }
  void set_current_device(std::int64_t index) override { api_.cuda_set_current_device(index); }
  bool network_library_loadable() const override {
    try {
      reader::QORVReader probe("tcnn_cuda");
      return true;
    } catch (const core::ImportError&) {
      return false;
    } catch (const std::exception&) {
      return true;  // loadable; it is the device that is missing
    }
  }

 private:
  const core::NetworkPluginApi& api_;
};

// A program without LibTorch, or one whose plugin cannot be opened.
class NoLibTorch final : public CudaRuntime {
 public:
  bool has_libtorch() const override { return false; }
  bool cuda_available() const override { return false; }
  std::vector<CudaDeviceRecord> devices() const override { return {}; }
  std::int64_t current_device() const override { return 0; }
  void set_current_device(std::int64_t) override {}
  bool network_library_loadable() const override { return false; }
};

}  // namespace

std::shared_ptr<CudaRuntime> libtorch_cuda_runtime() {
  const core::NetworkPluginApi* api = nullptr;
  try {
    api = core::network_plugin();
  } catch (const core::ImportError&) {
    // The dialog says LibTorch is missing; the reason reaches the user when a
    // network path is asked for.
  }
  if (api == nullptr) return std::make_shared<NoLibTorch>();
  return std::make_shared<LibTorchCudaRuntime>(*api);
}

}  // namespace qorv::viewer::interactive
