// The chunk blob: its metadata records, the length-prefixed codec that joins
// and splits metadata and sections, and the chunk entry names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"

namespace qorv::format {

using core::Json;

// Recipe for dequantising the weights section. The list fields keep their
// items as read (no conversion), so they are JSON arrays.
struct QuantizationInfo {
  std::string mode;
  std::optional<Json> scales;      // array of reals
  std::optional<Json> sizes;       // array of integers
  std::optional<Json> components;  // array of texts
  std::optional<std::int64_t> decoder_size;
  std::optional<Json> decoder_name;  // kept as read, normally a text
  std::optional<double> scale;

  static QuantizationInfo from_dict(const Json& d);
  Json to_dict() const;
  bool operator==(const QuantizationInfo&) const = default;
};

// A residual threshold: one value for all bands or one per band.
using Threshold = std::variant<double, std::vector<double>>;

// Recipe for decoding the residual section.
struct ResidualInfo {
  std::string dtype = "int16";
  Threshold threshold = 0.005;
  double scale = 1.0;
  std::string main_codec = "zstd";
  std::string outlier_layout = "chunked_v1";
  std::int64_t outlier_count = 0;
  double outlier_value_scale = 1.0;
  std::string outlier_vals_codec = "lzma";
  std::string value_mode = "perframe_int16";
  std::optional<std::vector<double>> band_scales;

  static ResidualInfo from_dict(const Json& d);
  Json to_dict() const;
  bool operator==(const ResidualInfo&) const = default;
};

// The time window a chunk's temporal part was trained against.
struct TrainTimeRange {
  std::string start;
  std::string end;
  std::int64_t n_frames = 0;

  static TrainTimeRange from_dict(const Json& d);
  Json to_dict() const;
  bool operator==(const TrainTimeRange&) const = default;
};

// The per-chunk metadata record that opens every chunk blob. Top-level keys it
// does not know are carried in `extras` and written back after its own keys.
struct ChunkMeta {
  Json model_config = Json::object();
  QuantizationInfo quantization_info;
  Json train_data_range = Json::array();  // one [low, high] row per band, as read
  std::optional<TrainTimeRange> train_time_range;
  bool has_residuals = false;
  std::optional<ResidualInfo> residual_info;
  Json extras = Json::object();

  static ChunkMeta from_dict(const Json& d);
  Json to_dict() const;
  bool operator==(const ChunkMeta&) const = default;
};

namespace detail {
// A residual threshold read from JSON: an array gives one real per item,
// anything else one real.
Threshold coerce_threshold(const Json& t);
}  // namespace detail

// A parsed chunk blob; the byte strings are copies independent of the blob.
struct ChunkSections {
  ChunkMeta chunk_meta;
  // The metadata document the record was read from, as stored: the record
  // converts as it reads (true and "1" become 1.0), so what only the stored
  // form shows is checked on this.
  Json chunk_meta_json = Json::object();
  core::Bytes weights_bytes;
  core::Bytes mask_bytes;
  core::Bytes residual_bytes;  // empty when the blob has no residual section

  bool operator==(const ChunkSections&) const = default;
};

// Joins metadata and sections into one blob: u32-LE-length-prefixed metadata
// JSON, weights, mask and, only when chunk_meta.has_residuals, residuals.
core::Bytes write_chunk_bytes(const ChunkMeta& chunk_meta, core::ByteView weights_bytes,
                              core::ByteView mask_bytes, core::ByteView residual_bytes = {});

// Splits a blob. Every length prefix is checked against the bytes that are
// there before anything is allocated for it; bytes after the last expected
// section are an error.
ChunkSections read_chunk_bytes(core::ByteView blob);

// "chunks/t0003_y0012_x0007.qorvc" from ids [3, 12, 7] on axes
// ["time", "y", "x"]; each index zero-padded to at least `width` characters.
std::string encode_chunk_filename(const std::vector<std::int64_t>& chunk_id,
                                  const std::vector<std::string>& axes, int width = 4);

struct DecodedChunkName {
  std::vector<std::string> axes;
  std::vector<std::int64_t> indices;
  bool operator==(const DecodedChunkName&) const = default;
};

// The axis names and indices spelled by a chunk entry name (any directory).
DecodedChunkName decode_chunk_filename(std::string_view path);

}  // namespace qorv::format
