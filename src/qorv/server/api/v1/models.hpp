// The JSON bodies of the API: the load request and every response record,
// each with its JSON form (field names are the JSON member names; absent
// optionals are sent as null, non-finite numbers as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/server/services/cube_registry.hpp"

namespace qorv::server::api::v1 {

using core::Json;

struct LoadFileRequest {
  std::string file_path;
  std::string mode;  // empty: native_cpu, or another mode when only that decodes the file
  // From a parsed body; ValueError naming the field that does not fit.
  static LoadFileRequest from_json(const Json& body);
};

struct HealthResponse {
  std::string status = "ok";
  std::string version;
  std::int64_t loaded_files = 0;
  Json to_json() const;
};

struct BoundsInfo {
  double left = 0, bottom = 0, right = 0, top = 0;
  static BoundsInfo from_map(const Json& m);
  Json to_json() const;
};

struct TimestampInfo {
  std::int64_t index = 0;
  std::string datetime;
  double t_norm = 0;
  static TimestampInfo from_map(const Json& m);
  Json to_json() const;
};

struct BandInfo {
  std::int64_t index = 0;
  std::optional<std::string> name;
  std::optional<double> wavelength;
  static BandInfo from_map(const Json& m);
  Json to_json() const;
};

struct LoadFileResponse {
  std::string file_id;
  std::string file_path;
  std::int64_t width = 0, height = 0, n_bands = 0, n_timestamps = 0;
  Json crs;  // text or null, as the container stores it
  std::optional<BoundsInfo> bounds;
  std::optional<std::pair<double, double>> resolution;
  std::optional<std::vector<std::string>> band_names;
  bool has_residuals = false, has_mask = false;
  std::vector<TimestampInfo> timestamps;
  // From the registry's metadata record of the new file.
  static LoadFileResponse from_metadata(const std::string& file_id, const Json& meta);
  Json to_json() const;
};

struct TimestampsResponse {
  std::string file_id;
  std::vector<TimestampInfo> timestamps;
  std::optional<std::string> global_start, global_end;
  static TimestampsResponse from_metadata(const std::string& file_id, const Json& meta);
  Json to_json() const;
};

struct BandsResponse {
  std::string file_id;
  std::vector<BandInfo> bands;
  static BandsResponse from_metadata(const std::string& file_id, const Json& meta);
  Json to_json() const;
};

struct TimeSeriesPoint {
  std::string t;
  std::int64_t t_index = 0;
  std::vector<double> values;
  Json to_json() const;
};

struct PixelSeriesResponse {
  std::string file_id;
  std::int64_t row = 0, col = 0;
  std::vector<BandInfo> bands;
  std::optional<std::vector<bool>> nan_mask;
  std::vector<TimeSeriesPoint> series;
  // From the registry's pixel-series result.
  static PixelSeriesResponse from_result(const std::string& file_id, std::int64_t row, std::int64_t col,
                                         const Json& result);
  // The same from the registry's record, without the JSON in between.
  static PixelSeriesResponse from_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                                         const services::PixelSeries& series);
  Json to_json() const;
  // body_text(to_json()), written directly: this is the API's hot answer.
  std::string body_text() const;
};

struct ErrorResponse {
  std::string detail;
  Json to_json() const;
};

// The body text of a JSON value: standard JSON, NaN and infinities as null,
// bytes that are not UTF-8 replaced.
std::string body_text(const Json& value);

}  // namespace qorv::server::api::v1
