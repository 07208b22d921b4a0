// `qorv export` (frames of a container as GeoTIFF files) and `qorv overview`
// (bake, strip or show a container's overview image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qorv::apps {

struct ExportCommand {
  CLI::App* cmd = nullptr;
  std::string file, outdir;
  std::vector<std::string> times, bands;
  std::string out_dtype = "float32";
  std::string prefix = "Frame";
  std::string mode = "native_cpu";

  void add_to(CLI::App& app);
  void run() const;
};

struct OverviewCommand {
  CLI::App* cmd = nullptr;
  std::string file, png;
  bool bake = false, strip = false;
  std::int64_t max_dim = 2048;
  std::int64_t t_idx = 0;

  void add_to(CLI::App& app);
  void run() const;
};

}  // namespace qorv::apps
