// Band and sensor records from a source.
#include "qorv/tiled/source_records.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/encoder/hls/hls_bands.hpp"

namespace qorv::tiled {

// An "hls" source takes its records from the fixed table and ignores band_names and n_bands. Any
// other source gets records with just the name set and the other fields at their defaults.
std::vector<format::BandInfo> band_info_from_source(const encoder::DataSource& src,
                                                    const std::vector<std::string>& band_names, std::int64_t n_bands) {
  std::vector<format::BandInfo> out;
  if (src.name() == "hls") {
    for (const auto& row : encoder::HLS_BANDS) {
      format::BandInfo b;
      b.name = row.name;
      b.common_name = core::Json(row.common_name);
      b.unit = core::Json(row.unit);
      b.scale_factor = encoder::HLS_SCALE;
      b.center_wavelength = core::Json(row.center_wavelength);
      out.push_back(std::move(b));
    }
    return out;
  }
  for (std::int64_t i = 0; i < n_bands; ++i) {
    // Checked as the loop goes: three bands with two names throw at i = 2, while surplus names are
    // ignored.
    if (static_cast<std::size_t>(i) >= band_names.size()) throw core::IndexError("list index out of range");
    format::BandInfo b;
    b.name = band_names[static_cast<std::size_t>(i)];
    out.push_back(std::move(b));
  }
  return out;
}

// An unset list and an empty one both become nullopt, so the caller has one form of "none" to
// handle.
std::optional<std::vector<format::SensorInfo>> sensors_from_source(const encoder::DataSource& src) {
  if (!src.sensors || src.sensors->empty()) return std::nullopt;
  return *src.sensors;
}

}  // namespace qorv::tiled
