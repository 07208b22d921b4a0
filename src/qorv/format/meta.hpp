// The "meta.json" document: the cube's shape and axis order, sample type,
// bands, georeference, time axis and sensors, plus any further top-level
// members, which are carried through reading and writing unchanged.
//
// Optional fields that the document stores as read (descriptions, units,
// fill values, timestamps, ...) are JSON values, so a document written back
// keeps exactly the kinds it was read with (-999 stays -999, not -999.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/affine.hpp"
#include "qorv/format/spec.hpp"

namespace qorv::format {

using core::Json;

// One channel: physical value = stored value * scale_factor + add_offset.
struct BandInfo {
  std::string name{};
  std::optional<Json> description{};
  std::optional<Json> unit{};
  double scale_factor = 1.0;
  double add_offset = 0.0;
  std::optional<std::vector<Json>> valid_range{};
  std::optional<Json> fill_value{};
  std::optional<Json> center_wavelength{};
  std::optional<Json> common_name{};

  static BandInfo from_dict(const Json& d);
  Json to_dict() const;
  friend bool operator==(const BandInfo& x, const BandInfo& y);
};

// The time axis: one timestamp per frame and, per frame, the sensor id.
struct TimeInfo {
  std::optional<std::vector<Json>> values{};  // ISO-8601 texts as written
  std::string calendar = "gregorian";
  std::optional<Json> global_start{};
  std::optional<Json> global_end{};
  std::optional<Json> units{};
  std::optional<std::vector<std::int64_t>> sensor_id{};

  // ValueError "time.sensor_id length N != time.values length M" when both
  // lists are present with different lengths.
  static TimeInfo from_dict(const Json& d);
  Json to_dict() const;
  // Number of timestamps; ValueError when `values` is absent.
  std::int64_t n_frames() const;
  friend bool operator==(const TimeInfo& x, const TimeInfo& y);
};

// One observing system; `bands` names the channels it actually measured.
struct SensorInfo {
  std::int64_t id = 0;
  std::string name{};
  std::vector<std::string> bands{};
  std::optional<Json> platform{};
  std::optional<Json> instrument{};
  std::optional<Json> product{};
  std::optional<Json> source_assets{};  // an object, carried unchanged

  // ValueError "sensors[].bands is required" before anything else.
  static SensorInfo from_dict(const Json& d);
  Json to_dict() const;
  bool observes(std::string_view band_name) const;
  friend bool operator==(const SensorInfo& x, const SensorInfo& y);
};

// The log flag ("use_log") as a container document, a chunk record or a
// run's description holds it: a truth value (false, null, 0, "" and empty
// lists and objects are false; anything else, the text "false" included, is
// true), as every reader has read it. Writers store a boolean in the
// container and in every chunk, and a chunk whose flag reads otherwise than
// its container's is refused at load, so a flag edited in one place is
// found.
bool log_flag(const Json& v);

// The "use_log" entry of a record (a container document, a run's meta_info,
// a decoded dataset's meta) read by `log_flag`: false where the record holds
// none.
bool log_flag_of(const Json& record);

struct Meta {
  std::vector<std::int64_t> shape{};
  std::vector<std::string> axes{};
  std::string dtype{};
  std::vector<BandInfo> bands{};
  std::optional<Json> crs{};
  std::optional<Affine> transform{};
  std::string pixel_anchor = "upper_left";
  std::optional<Json> missing_fill{};
  bool use_log = false;
  std::optional<TimeInfo> time{};
  std::optional<std::vector<SensorInfo>> sensors{};
  Json extras = Json::object();  // further top-level members, in order
  std::string format{FORMAT_NAME};
  std::string version{FORMAT_VERSION};

  // Checks the format name and a "0.9" version prefix before anything else.
  static Meta from_dict(const Json& d);
  // Fields first; then every extras member whose key is not written yet.
  Json to_dict() const;
  // Strict UTF-8 (a leading byte-order mark is refused), then the JSON text.
  static Meta from_json(core::ByteView blob);
  static Meta from_json(std::string_view text);
  // UTF-8 JSON text; indent nullopt writes one line.
  std::string to_json(std::optional<int> indent = 2) const;

  // Sizes read from `shape` at the axis' position. Frames and bands default
  // to 1 when their axis is missing; height and width raise ValueError.
  std::int64_t n_frames() const;
  std::int64_t n_bands() const;
  std::int64_t height() const;
  std::int64_t width() const;

  // The first sensor with this id (the record held here), or nullptr.
  const SensorInfo* sensor_by_id(std::int64_t sensor_id) const;
  SensorInfo* sensor_by_id(std::int64_t sensor_id);
  // Per band, whether that sensor observed it; nullopt for an unknown sensor.
  std::optional<std::vector<bool>> observed_band_mask(std::int64_t sensor_id) const;

  friend bool operator==(const Meta& x, const Meta& y);
};

}  // namespace qorv::format
