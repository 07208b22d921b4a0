// A dataset as labelled arrays: one float32 variable per band over the
// dimensions ("time", "y", "x"), the frames' date-times along "time", the
// world coordinates of pixel centres along "y" and "x", and the CRS as a
// text attribute. It can be written as a CF NetCDF file, which labelled-array
// libraries open directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/interop/export_source.hpp"

namespace qorv::interop {

// The calendar of the NetCDF export's time axis: the stored dates'.
inline constexpr const char* kTimeCalendar = "proleptic_gregorian";

struct LabelledVariable {
  std::string name;
  core::NdArray<float> values;  // (time, y, x)
  // The band's own name, as the dataset gives it (empty for an unnamed
  // band), and why the variable is not named so (empty when it is).
  std::string band_name{};
  std::string renamed{};
};

struct LabelledDataset {
  std::vector<std::string> dims{"time", "y", "x"};
  std::vector<core::DateTime> time;
  std::vector<double> y;
  std::vector<double> x;
  std::vector<LabelledVariable> variables;  // band order
  std::vector<std::pair<std::string, std::string>> attrs;
  // The file the values were decoded from, when there is one: a NetCDF
  // file written over it would replace what the labels describe.
  std::optional<std::filesystem::path> source_file{};

  // The variable of that name; KeyError naming it when absent.
  const LabelledVariable& operator[](const std::string& name) const;
  bool contains(const std::string& name) const;
  // The attribute's value, or nullopt.
  std::optional<std::string> attr(const std::string& name) const;

  // Writes a NetCDF file with CF conventions through GDAL's multidimensional
  // API: "time" as 64-bit integer microseconds in the proleptic Gregorian
  // calendar (kTimeCalendar), so every stored instant reads back exactly,
  // since 1970-01-01 UTC, or since the earliest frame's UTC day when an
  // instant lies more than 2^53 microseconds from 1970 (so readers that
  // decode through a float64 stay exact over any 285 years), "y" and "x" as
  // float64
  // coordinate variables, NaN as each variable's fill value and the CRS as
  // the global attribute "crs". The file is built beside `path` and renamed
  // over it when complete.
  // A time axis that runs backwards (CF readers refuse one that is not
  // monotonic) or a variable name the naming rule would not give is
  // refused before anything is made.
  // `held_lock`: the output's lock (core::lock_output), when the caller
  // took it before its own work. An output that is `source_file` is refused
  // (core::check_output_not_input) before anything is written.
  void to_netcdf(const std::filesystem::path& path, const core::WriterLock* held_lock = nullptr) const;
};

// The labelled dataset of `ds` over the frames `times` (all frames in order
// when absent; any order, repeats allowed) and the band indices `bands`
// (every band in band order when absent; any order, repeats allowed, each
// band decoded once). Variables are named after the bands ("band_<i>" when
// the dataset names none) by one rule: each character NetCDF cannot store
// where it stands becomes "_" and a name is cut to NetCDF's 256 bytes
// (netcdf_writable_name), and a name taken by a dimension ("time", "y",
// "x") or an earlier variable (a band chosen twice: "B2", then "B2_1")
// gets "_<band index>" appended, so every band keeps a variable. Each
// variable says why it is not named as its band (LabelledVariable::renamed).
// The source's export check (ExportSource::check_export) comes first.
// ValueError for an empty selection, IndexError for a frame index outside
// [0, n_timestamps) or without a timestamp, or a band index outside
// [0, n_bands).
LabelledDataset dataset_to_xarray(ExportSource& ds, const std::optional<std::vector<std::int64_t>>& times = {},
                                  const std::optional<std::vector<std::int64_t>>& bands = {});

}  // namespace qorv::interop
