// Options of the dataset's band indices, gradients and exports (members of
// QORVDataset declared in dataset.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv/core/ndarray.hpp"

namespace qorv::dataset {

// Where an index or a gradient is computed: the whole raster, a pixel window
// (col_off, row_off, width, height) or a world box (west, south, east, north).
struct RegionOptions {
  std::optional<std::vector<double>> window;
  std::optional<std::vector<double>> bbox;
};

struct NdviOptions : RegionOptions {
  std::int64_t red_band = 0;
  std::int64_t nir_band = 1;
};
struct EviOptions : RegionOptions {
  std::int64_t blue_band = 0;
  std::int64_t red_band = 1;
  std::int64_t nir_band = 2;
};
struct NdwiOptions : RegionOptions {
  std::int64_t green_band = 0;
  std::int64_t nir_band = 1;
};
struct NdmiOptions : RegionOptions {
  std::int64_t nir_band = 0;
  std::int64_t swir_band = 1;
};
struct GradientOptions : RegionOptions {
  // "spatial", "dx", "dy", "mag", "spatial_mag" or "temporal".
  std::string mode = "spatial";
};
// (dx, dy) for "spatial"; one array for the other modes.
using GradientResult = std::variant<core::NdArray<float>, std::pair<core::NdArray<float>, core::NdArray<float>>>;

struct ToTifsOptions {
  std::string out_dtype = "float32";
  bool progress = true;
  std::string name_prefix = "Frame";
};

// A GeoTIFF folder export of chosen frames and bands (absent: all), named
// as to_tifs names them.
struct TifsRequest {
  std::optional<std::vector<std::int64_t>> frames{};
  std::optional<std::vector<std::int64_t>> bands{};
  std::string out_dtype = "float32";
  std::string name_prefix = "Frame";
};

}  // namespace qorv::dataset
