// Several variables, each a folder of multi-band "year" files (one GeoTIFF
// per year whose bands are that year's frames), woven into one cube of
// (T, rows, columns, one channel per variable) over the years every
// variable has.
#pragma once

#include <map>

#include "qorv/core/json.hpp"
#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

class DualVarMultibandSource : public DataSource {
 public:
  // `layout`: {"variables": [{"subdir": ..., "scale": ...}, ...],
  // "bands_per_file": 1, "step_days": 5}. A subdir must stay under `root`.
  DualVarMultibandSource(std::filesystem::path root, const core::Json& layout);

  // What the layout says, read and checked before any folder is scanned, so
  // a program can refuse a layout file by its own name first.
  struct Layout {
    core::Json variables;
    std::int64_t bands_per_file = 1;
    std::int64_t step_days = 5;
    std::vector<double> scales;
    std::vector<std::string> subdirs;
  };
  static Layout read_layout(const core::Json& layout);

  std::string name() const override { return "dual_var_multiband"; }
  std::string class_name() const override { return "DualVarMultibandSource"; }
  // Each file's own nodata becomes NaN, then the variable's scale applies.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;
  core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) override;
  // Every year file the scan found, of every variable.
  std::vector<std::filesystem::path> read_files() const override;

  std::filesystem::path root;
  core::Json variables;

  std::int64_t bands_per_file = 1;
  std::int64_t step_days = 5;
  std::vector<std::int64_t> years;
  std::vector<std::map<std::int64_t, std::filesystem::path>> year_files;  // "_files"
  // Per frame, its place among the bands of every year: band t %
  // bands_per_file + 1 of year t / bands_per_file's file, until a date
  // window leaves frames out.
  std::vector<std::int64_t> year_bands;

 protected:
  void keep_frames(const std::vector<std::size_t>& taken) override;

 private:
  template <typename Out>
  core::NdArray<Out> read_scaled(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1);
};

// The first "_"/"."-separated token of the file name made of exactly four
// digits beginning with "20"; nullopt when there is none.
std::optional<std::int64_t> year_from_name(const std::string& name);

}  // namespace qorv::encoder
