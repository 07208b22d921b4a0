// The time axis of a NetCDF export read back through GDAL's
// multidimensional API, for tests of what an export stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "qorv/core/datetime.hpp"

namespace qorv::test {

// The instants of a NetCDF export's time axis, in microseconds since 1970,
// as its own units give them; empty when the axis is in other units or
// cannot be read.
inline std::vector<std::int64_t> exported_micros(const std::filesystem::path& nc) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(nc.c_str(), GDAL_OF_MULTIDIM_RASTER));
  if (!ds) return {};
  const auto time = ds->GetRootGroup()->OpenMDArray("time");
  const std::string since = "microseconds since ";
  if (!time || time->GetUnit().rfind(since, 0) != 0) return {};
  const auto reference = core::parse_isoformat(time->GetUnit().substr(since.size()));
  if (!reference) return {};
  std::vector<std::int64_t> out(time->GetDimensions()[0]->GetSize());
  const GUInt64 start[1] = {0};
  const size_t count[1] = {out.size()};
  if (!time->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int64), out.data())) return {};
  for (auto& us : out) us += reference->utc().time_since_epoch().count();
  return out;
}

}  // namespace qorv::test
