// Starting points for hand-written encoding configurations: sensor presets
// and a YAML template with fixed defaults. The template has its own shape
// (a "training" section, "paths" -> "input_folder").
#pragma once

#include <string>

#include "qorv/core/json.hpp"

namespace qorv::encoder {

// Preset key -> {"n_bands", "bands", "resolution"}: sentinel2, landsat,
// modis, sylvane, in this order.
const core::Json& SENSOR_CONFIGS();

// The template document for a sensor; an unlisted key (exact match) takes
// the sentinel2 band count while the names show the sensor upper-cased.
core::Json config_template(const std::string& sensor);

// Writes the template as YAML at `output_path`, creating its folders, and
// prints "Config template saved to <output_path>".
void generate_config_template(const std::string& sensor, const std::string& output_path);

}  // namespace qorv::encoder
