// Training one chunk into one chunk blob file: a compressor of its own for
// the chunk, a fresh description of the chunk, preparation, model build,
// training, saving, and the compressor's memory released before returning.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/tiled/chunk_volume.hpp"

namespace qorv::tiled {

struct TrainChunkArgs {
  std::vector<core::DateTime> dates_seg;
  // Where the slab's first frame, row and column lie in the input, so a
  // line places a value of the slab as the input holds it.
  std::array<std::int64_t, 3> origin{0, 0, 0};
  core::DateTime seg_start;
  core::DateTime seg_end;
  core::Json model_params = core::Json::object();
  core::Json epochs = 30;
  core::Json lr = 0.01;
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  bool save_residuals = false;
  core::Json residual_threshold = 0.005;
  std::string residual_dtype = "int16";
  std::int64_t blend_shares = 1;  // see encoder::SaveOptions
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
  std::optional<encoder::AffineList> transform_list;
  std::optional<std::string> crs;
  std::vector<std::string> band_names;
  std::filesystem::path blob_path;
  std::int64_t cords_norm_mode = 3;
  std::optional<core::Json> train_opts;
  std::optional<std::vector<double>> band_scales;
  // The data multiplier the read applied (one number or one per band), for
  // naming it where the values it scaled cannot be trained.
  core::Json data_scale = 1.0;
  std::string data_scale_name = "data_scale";  // as the caller knows it
  // The valid range the read screened the slab's values by, recorded with
  // what it screened out.
  std::optional<std::pair<double, double>> valid_range;
  // What a refusal of the chunk's values leaves untrained, as its line says
  // it: "nothing is trained" when the chunk is the run's only one.
  std::string untrained = "nothing is trained";
  std::optional<std::string> src_dtype;
  std::optional<std::vector<std::int64_t>> sensor_ids;
  std::optional<std::vector<format::SensorInfo>> sensors;
};

// The chunk description handed to the compressor as meta_info (16 keys);
// frame times are normalised to the chunk's own segment.
core::Json chunk_meta_info(const TrainChunkArgs& args, const core::Shape& vol_shape);

// The training options a chunk trains with: the defaults, with those of
// `args.train_opts` over them.
core::Json chunk_train_opts(const TrainChunkArgs& args);

// The named arguments of build_qorv_model from a model-parameter dictionary;
// TypeError for a key it does not take.
encoder::ModelOptions model_options_from(const core::Json& model_params, std::pair<std::int64_t, std::int64_t> block);

// Trains the slab and writes the blob at args.blob_path (through a ".part"
// file renamed in one step); returns the blob's size in bytes.
std::int64_t train_chunk(ChunkSlab slab, const TrainChunkArgs& args);

}  // namespace qorv::tiled
