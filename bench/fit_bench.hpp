// What the fit benchmarks share: the small model they train, the demo
// series' compressor, and a process that keeps every core of this one busy.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/encoder/compressor/compressor.hpp"

namespace qorv::bench {

inline encoder::ModelOptions bench_model() {
  encoder::ModelOptions model;
  model.xy_hash_size = 12;
  model.xy_base_resolution = 8;
  model.xy_n_levels = 6;
  model.xy_per_level_scale = 1.5;
  model.xy_features_per_level = 2;
  model.t_hash_size = 12;
  model.t_base_resolution = 4;
  model.t_n_levels = 6;
  model.t_per_level_scale = 1.5;
  model.t_features_per_level = 2;
  model.spatial_scale = 1.0;
  model.decoder_hidden = 32;
  model.n_hidden_layers = 2;
  return model;
}

// The 24-frame demo series and the fit both fit benchmarks time.
inline std::filesystem::path demo_series() {
  return std::filesystem::path(QORV_SOURCE_DIR) / "data" / "demo" / "cbers4_awfi_24";
}
inline encoder::CompressorOptions demo_compressor_options() {
  return {.train_dtype = "float32",
          .global_start_date = core::from_isoformat("2017-08-29T10:30:00"),
          .global_end_date = core::from_isoformat("2018-08-29T10:30:00"),
          .train_mode = "native_cpu"};
}
inline encoder::LoadFolderOptions demo_load_options() { return {.expected_bands = 4, .scale_factor = 1e-4}; }
inline encoder::FitOptions demo_fit_options() {
  return {.epochs = 5, .batch_size = 8192, .lr = 0.01, .early_stop = false};
}

// A child process that keeps every core this process may run on busy
// until it is killed: one spinning thread per core of the affinity mask.
struct BusyCores {
  BusyCores() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int allowed = sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : 0;
    const unsigned n = allowed > 0 ? static_cast<unsigned>(allowed) : std::max(1u, std::thread::hardware_concurrency());
    pid = fork();
    if (pid == 0) {
      std::vector<std::thread> spin;
      const auto burn = [] {
        for (;;) asm volatile("" ::: "memory");
      };
      for (unsigned i = 1; i < n; ++i) spin.emplace_back(burn);
      burn();
    }
  }
  ~BusyCores() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  pid_t pid = -1;
};

}  // namespace qorv::bench
