// The fixed half of HLS (Harmonized Landsat Sentinel-2) input: the ten
// canonical channels both sensors map into, the two sensor records, the
// granule-id grammar, asset lookup and the test that a granule folder's
// files read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/grid_match.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::encoder {

inline constexpr std::int64_t SENSOR_L30 = 0;
inline constexpr std::int64_t SENSOR_S30 = 1;
// Short sensor name per sensor id.
extern const std::map<std::int64_t, std::string> SENSOR_NAME;
inline constexpr std::uint16_t FMASK_INVALID_BITS = 15;  // cirrus, cloud, adjacent, shadow
inline constexpr double HLS_FILL = -9999;
inline constexpr double HLS_SCALE = 0.0001;
// A granule id at the start of a name: sensor, tile, acquisition time, then a
// dot or the end, so a version suffix or a whole band-file name parses as its
// folder does. Case-sensitive.
extern const std::regex GRANULE_RE;

struct HlsBand {
  const char* name;
  const char* common_name;
  const char* l30_asset;  // nullptr: L30 does not observe it
  const char* s30_asset;
  double center_wavelength;
  const char* unit = "1";
};

// The channel order of every HLS cube: the six bands both sensors observe,
// then the four only S30 observes.
extern const std::array<HlsBand, 10> HLS_BANDS;

std::vector<std::string> canonical_band_names();
std::vector<std::string> l30_band_names();
std::vector<std::string> s30_band_names();
// L30 first.
std::vector<format::SensorInfo> hls_sensors();
// {channel name: asset code} of one sensor column ("l30_asset" or "s30_asset").
core::Json source_assets(const std::string& attr);
// Per channel, whether the sensor observes it; ValueError for another id.
std::vector<bool> channel_availability(std::int64_t sensor_id);

// (sensor id, tile, acquisition time) of a granule id, from the last path
// component; ValueError "not an HLS granule id: <name>".
std::tuple<std::int64_t, std::string, core::DateTime> parse_hls_granule_id(const std::string& name);

// The first file directly in the folder named "*.<asset>.tif";
// FileNotFoundError "<asset> not found in <folder>".
std::filesystem::path asset_path(const std::filesystem::path& granule_dir, const std::string& asset);

// The assets a granule of `sensor_id` is read from: "Fmask", then the band
// of each channel the sensor observes, in channel order (any id other than
// SENSOR_S30 takes the L30 column).
std::vector<std::string> granule_assets(std::int64_t sensor_id);

// One file a granule is read from, and the grid it lies on.
struct GranuleFile {
  std::filesystem::path path;
  format::RasterGrid grid;
};

// What a granule folder holds for its sensor's frames: every file of
// granule_assets, each opened as a GeoTIFF and read whole (a file cut short,
// a partial download, fails the read), in asset order; or, in `problem`,
// why the granule cannot be taken: the first asset without a file, or the
// first file that does not open or whose data do not read. A file's size
// says nothing: a tile mostly fill, at the edge of a pass, compresses to a
// few hundred bytes.
struct GranuleCheck {
  std::vector<GranuleFile> files;
  std::optional<std::string> problem;
};
GranuleCheck check_granule(const std::filesystem::path& granule_dir, std::int64_t sensor_id);
// Why a granule's `file` keeps it out, as its line tells it: led by the
// file's name alone (the line names the granule's folder), then `message`
// without the path it may lead with.
std::string granule_file_problem(const std::filesystem::path& file, const std::string& message);

}  // namespace qorv::encoder
