// Sensor presets and the configuration template writer.
#include "qorv/encoder/planner/config_templates.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/encoder/planner/config_yaml.hpp"

namespace qorv::encoder {

using core::Json;

// Holds the sensor presets and builds a configuration document from one of them, then saves it as
// YAML. generate_config_template calls config_template, which looks the sensor up in the shared
// table and takes only its band count; the remaining settings are the same for every sensor. The
// table is built on first use and stays alive and unchanged until the program ends, so references
// into it remain valid.
const Json& SENSOR_CONFIGS() {
  static const Json table = [] {
    Json t = Json::object();
    t["sentinel2"] = {{"n_bands", 10},
                      {"bands", Json::array({"B02", "B03", "B04", "B05", "B06", "B07", "B08", "B8A", "B11", "B12"})},
                      {"resolution", 10}};
    t["landsat"] = {{"n_bands", 7}, {"bands", Json::array({"B1", "B2", "B3", "B4", "B5", "B6", "B7"})}, {"resolution", 30}};
    t["modis"] = {{"n_bands", 7}, {"bands", Json::array({"B1", "B2", "B3", "B4", "B5", "B6", "B7"})}, {"resolution", 500}};
    t["sylvane"] = {{"n_bands", 1}, {"bands", Json::array({"LAI"})}, {"resolution", 500}};
    return t;
  }();
  return table;
}

Json config_template(const std::string& sensor) {
  const Json& presets = SENSOR_CONFIGS();
  // The key is tested before the lookup because the table is const and cannot gain an entry. The
  // match is case-sensitive: "Landsat" is not "landsat", so it takes sentinel2's 10 bands, while
  // the project name reads "LANDSAT Compression".
  const Json& preset = presets.contains(sensor) ? presets[sensor] : presets["sentinel2"];
  std::string upper = sensor;
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes outside ASCII can be.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json doc = Json::object();
  doc["project"] = {{"name", upper + " Compression"}, {"description", "Compression configuration for " + upper + " data"}};
  doc["paths"] = {{"input_folder", "./data/tiffs"}, {"output_model", "./output/model.qorv"}};
  // The two dates are strings that look like YAML dates, so the writer puts them in quotes and
  // other readers also take them as text.
  doc["data"] = {{"dataset_mode", "standard"},      {"n_bands", preset["n_bands"]},
                 {"global_start_date", "2024-01-01"}, {"global_end_date", "2024-12-31"},
                 {"data_scale", 0.1},                {"input_valid_range", Json::array({0, 10})},
                 {"input_p99_removal", false}};
  doc["training"] = {{"epochs", 20},
                     {"lr", 0.01},
                     {"use_log", false},
                     {"cords_norm_mode", 3},
                     {"force_zero_training", false},
                     {"train_dtype", "float16"},
                     {"train_loss_type", "MSE"},
                     {"xy_hash_size", 23},
                     {"xy_base_resolution", 128},
                     {"xy_n_levels", 12},
                     {"xy_per_level_scale", 1.41},
                     {"xy_features_per_level", 4},
                     {"t_hash_size", 22},
                     {"t_base_resolution", 64},
                     {"t_n_levels", 10},
                     {"t_per_level_scale", 1.5},
                     {"t_features_per_level", 4},
                     {"spatial_scale", 0.05},
                     {"decoder_hidden", 128},
                     {"n_hidden_layers", 5},
                     {"enable_deformation", false},
                     {"ref_t_for_deformation", -1.0}};
  doc["output"] = {{"quantization_bit", 16},
                   {"mask_mode", "dynamic"},
                   {"out_dtype", "int8"},
                   {"save_residuals", false},
                   {"residual_threshold", 0.5}};
  return doc;
}

void generate_config_template(const std::string& sensor, const std::string& output_path) {
  // Built before the file system is touched, so a failure here leaves no new folder behind.
  const Json doc = config_template(sensor);
  // A missing folder is made, and goes again when the file cannot be written.
  core::CreatedFolders folders(core::output_target(output_path).parent_path(), output_path);
  save_yaml_file(doc, output_path);
  // Reached only once the save has returned. If the save throws, folders is destroyed without this
  // call, which is what lets it remove the folders it made.
  folders.keep();
  std::printf("Config template saved to %s\n", output_path.c_str());
  // Flushed so the line appears at once even when standard output is a pipe or a file and
  // therefore buffered.
  std::fflush(stdout);
}

}  // namespace qorv::encoder
