// `qorv info` (the report and a read of every chunk), `qorv export` (frames
// of a container as GeoTIFF files) and `qorv overview` (bake, strip or show
// a container's overview image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qorv/core/errors.hpp"

namespace qorv::apps {

// A command line that names impossible work (an unknown sample type, options
// that do not go together), found before anything is read.
class UsageError : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

// Prints the report, then one "unreadable:" line per chunk that cannot be
// read; the exit status is 1 when any could not.
int run_info(const std::string& file);

struct ExportCommand {
  CLI::App* cmd = nullptr;
  std::string file, out;
  std::vector<std::string> times, bands;
  std::string format = "geotiff";
  std::string out_dtype = "float32";
  std::string prefix = "Frame";
  std::string mode;  // empty: one that decodes the container's model

  void add_to(CLI::App& app);
  void run() const;
};

struct OverviewCommand {
  CLI::App* cmd = nullptr;
  std::string file, png;
  bool bake = false, strip = false;
  std::int64_t max_dim = 2048;
  std::string time = "0";

  void add_to(CLI::App& app);
  void run() const;
};

// "must be at least <n>" for an integer option below n.
CLI::Validator at_least(std::int64_t n);
// "must be at most n" for an integer option above n.
CLI::Validator at_most(std::int64_t n);

// "must be a finite number of at least 0" for a real option that is NaN,
// infinite or negative.
CLI::Validator finite_non_negative();
// "must be a finite number above 0" for a real option that is not.
CLI::Validator finite_positive();

}  // namespace qorv::apps
