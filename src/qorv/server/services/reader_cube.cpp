// A container of one chunk, served by the single-chunk reader; its metadata
// record follows the reader's dataset metadata.
#include <cmath>

#include <fmt/format.h>

#include "qorv/server/services/loaded_cube.hpp"

namespace qorv::server::services {

using core::Json;

namespace {

const Json* entry_or_null(const Json& obj, const char* key) {
  const Json* v = core::find(obj, key);
  return (v && !v->is_null()) ? v : nullptr;
}

// A list shorter than the band count yields null for the rest: with two names and n = 3, band 2
// gets a null name instead of an error. Only the upper end is checked, so i must not be negative.
Json item_or_null(const Json* list, std::int64_t i) {
  if (!list || !list->is_array() || static_cast<std::int64_t>(list->size()) <= i) return nullptr;
  return (*list)[static_cast<std::size_t>(i)];
}

// Loads the chunk in its constructor, and a load that throws leaves no cube behind, so the other
// methods can count on a loaded reader_.
class ReaderCube : public LoadedCube {
 public:
  ReaderCube(std::shared_ptr<const PinnedFile> file, const format::Container& archive, const std::string& mode,
             std::optional<Json> facts)
      : LoadedCube(std::move(file)), reader_(mode), facts_(std::move(facts)) {
    reader_.load(archive);
  }
  ~ReaderCube() override { reader_.reset(); }

  Json metadata() const override {
    Json out = reader_metadata(reader_);
    // Written after the reader's entries so that the container's facts win; a key found only in
    // facts_ is added to the record.
    if (facts_) {
      for (const auto& [k, v] : facts_->items()) out[k] = v;
    }
    return out;
  }
  core::NdArray<float> pixel_series(std::int64_t row, std::int64_t col, bool apply_mask) override {
    return reader_.reconstruct_pixel_series(row, col, {.apply_mask = apply_mask, .add_residuals = true});
  }
  std::optional<std::vector<bool>> mask_series(std::int64_t row, std::int64_t col,
                                               const core::NdArray<float>&) override {
    // The flags come from the reader's own mask and the series goes unused, so a value that is NaN
    // for another reason is not taken for a masked frame.
    if (!reader_.mask_vol()) return std::nullopt;
    const core::NdArray<bool> mask = reader_.get_pixel_mask_series(row, col);
    return std::vector<bool>(mask.begin(), mask.end());
  }
  reader::QORVReader* reader() override { return &reader_; }

 private:
  reader::QORVReader reader_;
  std::optional<Json> facts_;
};

}  // namespace

std::shared_ptr<LoadedCube> open_reader_cube(std::shared_ptr<const PinnedFile> file, const format::Container& archive,
                                             const std::string& mode, std::optional<Json> facts) {
  return std::make_shared<ReaderCube>(std::move(file), archive, mode, std::move(facts));
}

// Builds the record from the dataset metadata and the model config. Descriptive entries that are
// missing or null come out as null, but a missing or short shape throws, since the sizes depend on
// it.
Json reader_metadata(const reader::QORVReader& rd) {
  if (!rd.dataset_meta() || !rd.model_config()) throw core::RuntimeError("Model not loaded.");
  const Json& meta = *rd.dataset_meta();
  const Json& config = *rd.model_config();

  const Json* names = entry_or_null(meta, "band_names");
  const Json* wavelengths = entry_or_null(meta, "band_wavelengths");
  const Json* n_bands_entry = core::find(config, "n_bands");
  // A config without n_bands counts as one band. The check below keeps a damaged count from
  // building a huge array; 65536 itself still passes.
  const std::int64_t n = n_bands_entry ? core::to_int(*n_bands_entry) : 1;
  if (n < 0 || n > 1 << 16) throw core::ValueError(fmt::format("implausible band count {}", n));
  Json bands = Json::array();
  for (std::int64_t i = 0; i < n; ++i) {
    bands.push_back(Json{{"index", i}, {"name", item_or_null(names, i)}, {"wavelength", item_or_null(wavelengths, i)}});
  }

  const Json* raw = core::find(meta, "timestamps");
  const Json* tn = core::find(meta, "t_norms");
  Json timestamps = Json::array();
  if (raw && tn && raw->is_array() && tn->is_array()) {
    // Dates and t_norms are paired by position and the longer list's tail is dropped: 5 dates with
    // 4 t_norms give 4 entries. n_timestamps comes from shape[0] instead, so the two counts can
    // differ.
    const std::size_t count = std::min(raw->size(), tn->size());
    for (std::size_t k = 0; k < count; ++k) {
      timestamps.push_back(Json{{"index", static_cast<std::int64_t>(k)},
                                {"datetime", core::to_text((*raw)[k])},
                                {"t_norm", core::to_float((*tn)[k])}});
    }
  }

  const Json& shape = core::require(meta, "shape");
  if (!shape.is_array() || shape.size() < 3) throw core::IndexError("list index out of range");
  const std::int64_t height = core::to_int(shape[1]);
  const std::int64_t width = core::to_int(shape[2]);

  Json bounds = nullptr;
  Json resolution = nullptr;
  if (const Json* t = entry_or_null(meta, "transform")) {
    if (!t->is_array() || t->size() < 6) throw core::IndexError("list index out of range");
    // The affine order is a, b, c, d, e, f, with x = a * col + c and y = e * row + f; b and d are
    // not read, so the box is that of an unrotated grid. With a = 10, c = 500, e = -10, f = 900,
    // width 20 and height 30, right is 700 and bottom 600.
    const double a = core::to_float((*t)[0]), c = core::to_float((*t)[2]);
    const double e = core::to_float((*t)[4]), f = core::to_float((*t)[5]);
    bounds = Json{{"left", c}, {"bottom", f + e * static_cast<double>(height)},
                  {"right", c + a * static_cast<double>(width)}, {"top", f}};
    // A north-up grid has a negative e, while a pixel size is given as a positive number.
    resolution = Json::array({std::fabs(a), std::fabs(e)});
  }

  const Json* source = entry_or_null(meta, "source_path");
  Json out = Json::object();
  out["file_path"] = source ? *source : Json("");
  out["height"] = height;
  out["width"] = width;
  out["n_bands"] = n;
  out["n_timestamps"] = core::to_int(shape[0]);
  out["crs"] = entry_or_null(meta, "crs") ? meta["crs"] : Json(nullptr);
  out["bounds"] = std::move(bounds);
  out["resolution"] = std::move(resolution);
  // The list goes out as stored, so its length may differ from n_bands, whereas bands holds
  // exactly n entries.
  out["band_names"] = names ? *names : Json(nullptr);
  out["has_residuals"] = rd.has_residuals();
  out["has_mask"] = rd.mask_vol();
  out["timestamps"] = std::move(timestamps);
  out["global_start_date"] = entry_or_null(meta, "global_start_date") ? meta["global_start_date"] : Json(nullptr);
  out["global_end_date"] = entry_or_null(meta, "global_end_date") ? meta["global_end_date"] : Json(nullptr);
  out["bands"] = std::move(bands);
  return out;
}

}  // namespace qorv::server::services
