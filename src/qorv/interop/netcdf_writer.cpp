// NetCDF output of a labelled dataset through GDAL's multidimensional API
// (netCDF driver), with the CF attributes labelled-array readers decode:
// time units and calendar, axis roles and fill values.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include <gdal_priv.h>

#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "qorv/interop/netcdf_names.hpp"

namespace qorv::interop {

namespace {

void set_text(GDALIHasAttribute& owner, const std::string& name, const std::string& value) {
  auto attr = owner.CreateAttribute(name, {}, GDALExtendedDataType::CreateString());
  if (!attr || !attr->Write(value.c_str())) raise_gdal_error("cannot write attribute " + name);
}

std::shared_ptr<GDALMDArray> coordinate(GDALGroup& root, const std::shared_ptr<GDALDimension>& dim,
                                        const std::vector<double>& values) {
  auto arr = root.CreateMDArray(dim->GetName(), {dim}, GDALExtendedDataType::Create(GDT_Float64));
  if (!arr) raise_gdal_error("cannot create coordinate " + dim->GetName());
  const GUInt64 start = 0;
  const size_t count = values.size();
  if (count > 0 && !arr->Write(&start, &count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64),
                               values.data())) {
    raise_gdal_error("cannot write coordinate " + dim->GetName());
  }
  // A variable named after its dimension is that dimension's coordinate
  // variable in NetCDF; the driver needs no further link.
  return arr;
}

std::shared_ptr<GDALMDArray> integer_coordinate(GDALGroup& root, const std::shared_ptr<GDALDimension>& dim,
                                                const std::vector<std::int64_t>& values) {
  const auto i64 = GDALExtendedDataType::Create(GDT_Int64);
  auto arr = root.CreateMDArray(dim->GetName(), {dim}, i64);
  if (!arr) raise_gdal_error("cannot create coordinate " + dim->GetName());
  const GUInt64 start = 0;
  const size_t count = values.size();
  if (count > 0 && !arr->Write(&start, &count, nullptr, nullptr, i64, values.data())) {
    raise_gdal_error("cannot write coordinate " + dim->GetName());
  }
  return arr;
}

// The instant the time axis counts from: 1970-01-01 when every instant lies
// within 2^53 microseconds of it, else the UTC day of the earliest. Some
// readers decode the counts through a float64 (labelled-array libraries do
// for dates outside their own 64-bit nanosecond range), which holds every
// count below 2^53 exactly, so the whole axis reads back to the
// microsecond when it lies within 285 years of 1970 or spans less.
core::SysMicros time_reference(const std::vector<core::DateTime>& times) {
  constexpr std::int64_t kExactInReal = std::int64_t{1} << 53;
  const auto far = [&](const core::DateTime& t) {
    const std::int64_t us = t.utc().time_since_epoch().count();
    return us >= kExactInReal || us <= -kExactInReal;
  };
  if (std::none_of(times.begin(), times.end(), far)) return core::SysMicros{};
  const auto first = std::min_element(times.begin(), times.end());
  return std::chrono::floor<std::chrono::days>(first->utc());
}

// The file's size, a little over: values and coordinates as stored, plus
// the storage layer's headers, object records and attributes.
std::uint64_t expected_size(const LabelledDataset& lds) {
  std::uint64_t bytes = 16 * 1024 + 8 * (lds.time.size() + lds.y.size() + lds.x.size());
  for (const auto& var : lds.variables) bytes += 2 * 1024 + 4 * static_cast<std::uint64_t>(var.values.size());
  return bytes;
}

// NetCDF's storage layer reports a full disk as a permission or HDF error,
// and a file it could not finish is left open in it. So the space the file
// needs is claimed first: a full disk is then refused, in the system's own
// words, before the library starts.
// 0, or the errno of the failure.
// Some file systems cannot reserve; the library then finds out itself.
int claim_space(const std::string& path, std::uint64_t bytes) { return core::reserve_space(path, bytes); }

void write_file(const LabelledDataset& lds, const std::string& path) {
  ensure_gdal();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("netCDF");
  if (drv == nullptr) throw core::ImportError("GDAL has no netCDF driver");
  QuietGdalErrors quiet;
  std::unique_ptr<GDALDataset> ds(core::create_multidimensional(*drv, path));
  if (!ds) raise_gdal_error("cannot create " + path);
  auto root = ds->GetRootGroup();
  const std::size_t nt = lds.time.size(), ny = lds.y.size(), nx = lds.x.size();
  auto dim_t = root->CreateDimension("time", GDAL_DIM_TYPE_TEMPORAL, "", nt);
  auto dim_y = root->CreateDimension("y", GDAL_DIM_TYPE_HORIZONTAL_Y, "", ny);
  auto dim_x = root->CreateDimension("x", GDAL_DIM_TYPE_HORIZONTAL_X, "", nx);
  if (!dim_t || !dim_y || !dim_x) raise_gdal_error("cannot create the dimensions");

  // Whole microseconds, the precision the stored dates keep, in a 64-bit
  // integer, which holds every instant of years 1 to 9999 exactly. The
  // dates are proleptic Gregorian throughout, and the calendar says so:
  // under "standard" a reader takes the days before 1582-10-15 as Julian.
  const core::SysMicros reference = time_reference(lds.time);
  std::vector<std::int64_t> micros;
  for (const auto& t : lds.time) micros.push_back((t.utc() - reference).count());
  auto time = integer_coordinate(*root, dim_t, micros);
  set_text(*time, "units", "microseconds since " + core::DateTime::from_utc(reference).isoformat(' '));
  set_text(*time, "calendar", kTimeCalendar);
  set_text(*time, "standard_name", "time");
  set_text(*coordinate(*root, dim_y, lds.y), "axis", "Y");
  set_text(*coordinate(*root, dim_x, lds.x), "axis", "X");

  const auto f32 = GDALExtendedDataType::Create(GDT_Float32);
  for (const auto& var : lds.variables) {
    auto arr = root->CreateMDArray(var.name, {dim_t, dim_y, dim_x}, f32);
    if (!arr) raise_gdal_error("cannot create variable " + var.name);
    arr->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
    const GUInt64 start[3] = {0, 0, 0};
    const size_t count[3] = {nt, ny, nx};
    if (var.values.size() > 0 && !arr->Write(start, count, nullptr, nullptr, f32, var.values.data())) {
      raise_gdal_error("cannot write variable " + var.name);
    }
  }
  set_text(*root, "Conventions", "CF-1.8");
  for (const auto& [k, v] : lds.attrs) set_text(*root, k, v);
  root.reset();
  ds.reset();
  if (CPLGetLastErrorType() >= CE_Failure) raise_gdal_error("cannot complete " + path);
}

// A variable NetCDF cannot store by its name, or whose name another
// variable or a dimension has, is refused before the file is made.
void check_variable_names(const LabelledDataset& lds, const std::filesystem::path& path) {
  std::set<std::string> taken{"time", "y", "x"};
  for (const auto& var : lds.variables) {
    if (auto problem = netcdf_name_problem(var.name)) {
      throw core::ValueError(fmt::format("{}: variable {} cannot be written: NetCDF cannot store that name: {}",
                                         path.string(), core::repr_prefix(var.name), *problem));
    }
    if (!taken.insert(var.name).second) {
      throw core::ValueError(fmt::format("{}: variable {} cannot be written: a dimension or another variable has "
                                         "that name",
                                         path.string(), core::repr_prefix(var.name)));
    }
  }
}

// CF readers take a time coordinate only when it is monotonic: a frame
// dated before the one ahead of it is refused before the file is made.
// Frames of one instant (two granules of one acquisition) stay as stored.
void check_time_axis(const LabelledDataset& lds, const std::filesystem::path& path) {
  for (std::size_t i = 1; i < lds.time.size(); ++i) {
    if (lds.time[i] < lds.time[i - 1]) {
      throw core::ValueError(fmt::format("{}: the time axis cannot be written: time[{}] {} is before time[{}] {}, and "
                                         "a NetCDF time coordinate must ascend",
                                         path.string(), i, lds.time[i].isoformat(), i - 1,
                                         lds.time[i - 1].isoformat()));
    }
  }
}

}  // namespace

void LabelledDataset::to_netcdf(const std::filesystem::path& path, const core::WriterLock* held_lock) const {
  core::check_output_path(path);
  check_variable_names(*this, path);
  check_time_axis(*this, path);
  if (source_file) core::check_output_not_input(path, *source_file, "the export", "the container");
  const std::filesystem::path target = core::output_target(path);
  write_whole_file(
      target,
      [&](const std::string& part) {
        if (const int err = claim_space(part, expected_size(*this))) core::raise_os_error(err, target);
        write_file(*this, part);
      },
      true, held_lock);
}

}  // namespace qorv::interop
