// The labelled-array export.
#include "qorv/interop/labelled_dataset.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/interop/netcdf_names.hpp"

namespace qorv::interop {

const LabelledVariable& LabelledDataset::operator[](const std::string& name) const {
  for (const auto& v : variables)
    if (v.name == name) return v;
  throw core::KeyError(name);
}

bool LabelledDataset::contains(const std::string& name) const {
  return std::any_of(variables.begin(), variables.end(), [&](const LabelledVariable& v) { return v.name == name; });
}

std::optional<std::string> LabelledDataset::attr(const std::string& name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

// The dimensions of every labelled dataset: each one's coordinate variable
// has its name.
const std::array<std::string, 3> kDimensions{"time", "y", "x"};

bool is_dimension(const std::string& name) {
  return std::find(kDimensions.begin(), kDimensions.end(), name) != kDimensions.end();
}

// The one naming rule of the bands' variables: a band's own name made one
// NetCDF can store (netcdf_writable_name), then, while that name is taken
// by a dimension or an earlier variable (another band's, or the same
// band's chosen twice), "_<band index>" and a count appended, the name cut
// to leave them room. Each name comes with why it is not the band's own,
// empty when it is.
std::vector<std::pair<std::string, std::string>> variable_names(ExportSource& ds,
                                                                const std::vector<std::int64_t>& bands) {
  std::vector<std::string> given = ds.band_names();
  if (given.size() < static_cast<std::size_t>(ds.n_bands())) given.resize(static_cast<std::size_t>(ds.n_bands()));
  std::set<std::string> taken(kDimensions.begin(), kDimensions.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::int64_t b : bands) {
    // A variable needs a name to be stored by: an unnamed band is named as
    // bands are when none is.
    const std::string& band = given[static_cast<std::size_t>(b)];
    const std::string own = band.empty() ? "band_" + std::to_string(b) : band;
    std::string name = netcdf_writable_name(own);
    std::string why = name == own ? "" : "NetCDF cannot store that name: " + *netcdf_name_problem(own);
    if (taken.count(name) != 0) {
      const std::string clash = fmt::format("{} is the name of {}", core::repr_prefix(name),
                                            is_dimension(name) ? "a dimension" : "an earlier band's variable");
      why = why.empty() ? clash : why + "; then " + clash;
    }
    for (int extra = 0; taken.count(name) != 0; ++extra) {
      const std::string suffix = "_" + std::to_string(b) + (extra > 0 ? "_" + std::to_string(extra) : "");
      name = netcdf_writable_name(own, kNetcdfMaxName - suffix.size()) + suffix;
    }
    taken.insert(name);
    out.emplace_back(std::move(name), std::move(why));
  }
  return out;
}

}  // namespace

LabelledDataset dataset_to_xarray(ExportSource& ds, const std::optional<std::vector<std::int64_t>>& times,
                                  const std::optional<std::vector<std::int64_t>>& bands) {
  // What no file could carry is refused before any frame is decoded, as the
  // file exports refuse it.
  ds.check_export();
  const std::int64_t n_frames = ds.n_timestamps();
  std::vector<std::int64_t> selection;
  if (times) {
    selection = *times;
  } else {
    for (std::int64_t i = 0; i < n_frames; ++i) selection.push_back(i);
  }

  LabelledDataset out;
  const std::vector<core::DateTime> stamps = ds.timestamps();
  for (std::int64_t i : selection) {
    if (i < 0 || i >= n_frames) {
      throw core::IndexError("time index " + std::to_string(i) + " out of range [0, " + std::to_string(n_frames) + ")");
    }
    if (i >= static_cast<std::int64_t>(stamps.size())) {
      throw core::IndexError("frame " + std::to_string(i) + " has no timestamp");
    }
    out.time.push_back(stamps[static_cast<std::size_t>(i)]);
  }

  const RasterTransform tr = ds.transform();
  const std::int64_t width = ds.width(), height = ds.height();
  for (std::int64_t col = 0; col < width; ++col) {
    out.x.push_back(tr ? tr->c() + (static_cast<double>(col) + 0.5) * tr->a() : static_cast<double>(col));
  }
  for (std::int64_t row = 0; row < height; ++row) {
    out.y.push_back(tr ? tr->f() + (static_cast<double>(row) + 0.5) * tr->e() : static_cast<double>(row));
  }

  const std::int64_t n_bands = ds.n_bands();
  std::vector<std::int64_t> chosen;
  if (bands) {
    chosen = *bands;
    for (const std::int64_t b : chosen) {
      if (b < 0 || b >= n_bands) {
        throw core::IndexError(fmt::format("band index {} out of range [0, {})", b, n_bands));
      }
    }
  } else {
    for (std::int64_t b = 0; b < n_bands; ++b) chosen.push_back(b);
  }
  const auto names = variable_names(ds, chosen);
  const std::vector<std::string> own = ds.band_names();
  if (selection.empty() && !names.empty()) throw core::ValueError("need at least one array to stack");
  const std::int64_t n = static_cast<std::int64_t>(selection.size());
  // A band chosen twice is decoded once: its second variable shares the
  // first one's planes.
  std::map<std::int64_t, core::NdArray<float>> decoded;
  const std::set<std::int64_t> distinct(chosen.begin(), chosen.end());
  core::ProgressBar bar({.label = "decoding frames",
                         .total = n * static_cast<std::int64_t>(distinct.size()),
                         .unit = "plane"});
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::int64_t b = chosen[i];
    auto at = decoded.find(b);
    if (at == decoded.end()) {
      core::NdArray<float> stack({n, height, width});
      for (std::int64_t k = 0; k < n; ++k) {
        const core::NdArray<float> plane = ds.read(selection[static_cast<std::size_t>(k)], std::vector<std::int64_t>{b});
        if (plane.size() != height * width) {
          throw core::ValueError("read returned shape " + core::shape_str(plane.shape()) + " for a " +
                                 std::to_string(height) + " x " + std::to_string(width) + " band plane");
        }
        std::copy(plane.begin(), plane.end(), stack.data() + k * height * width);
        bar.update();
      }
      at = decoded.emplace(b, std::move(stack)).first;
    }
    const std::string band_name = static_cast<std::size_t>(b) < own.size() ? own[static_cast<std::size_t>(b)] : "";
    out.variables.push_back({names[i].first, at->second, band_name, names[i].second});
  }
  bar.close();
  if (const CrsText crs = ds.crs()) out.attrs.emplace_back("crs", crs_display_text(*crs));
  return out;
}

}  // namespace qorv::interop
