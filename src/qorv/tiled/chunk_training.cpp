// train_chunk and the chunk description.
#include "qorv/core/pyformat.hpp"
#include "qorv/tiled/chunk_training.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/sections/chunk_records.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/format/document_checks.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/tiled/train_options.hpp"

namespace qorv::tiled {

using core::Json;

Json chunk_meta_info(const TrainChunkArgs& a, const core::Shape& s) {
  Json m = Json::object();
  m["n_bands"] = s[3];
  m["shape"] = Json::array({s[0], s[1], s[2], s[3]});
  m["height"] = s[1];
  m["width"] = s[2];
  Json tr = nullptr;
  if (a.transform_list) {
    tr = Json::array();
    for (double v : *a.transform_list) tr.push_back(v);
  }
  m["trans_matrix"] = tr;
  m["transform"] = tr;
  m["crs"] = a.crs ? Json(*a.crs) : Json(nullptr);
  Json ts = Json::array();
  for (const auto& d : a.dates_seg) ts.push_back(core::description_date_text(d));
  m["timestamps"] = ts;
  if (a.sensor_ids) {
    Json ids = Json::array();
    for (auto v : *a.sensor_ids) ids.push_back(v);
    m["sensor_id"] = ids;
  } else {
    m["sensor_id"] = nullptr;
  }
  const double span = (a.seg_end.utc() - a.seg_start.utc()).count() / 1e6;
  const double div = std::max(span, 1.0);
  Json tn = Json::array();
  for (const auto& d : a.dates_seg) tn.push_back(static_cast<double>((d.utc() - a.seg_start.utc()).count()) / 1e6 / div);
  m["t_norms"] = tn;
  m["bounds"] = nullptr;
  m["band_names"] = a.band_names;
  if (a.sensors) {
    Json ss = Json::array();
    for (const auto& s2 : *a.sensors) ss.push_back(s2.to_dict());
    m["sensors"] = ss;
  } else {
    m["sensors"] = nullptr;
  }
  m["data_scale"] = 1.0;
  m["band_scales"] = a.band_scales ? Json(*a.band_scales) : Json(nullptr);
  m["src_dtype"] = a.src_dtype ? Json(*a.src_dtype) : Json(nullptr);
  return m;
}

Json chunk_train_opts(const TrainChunkArgs& a) {
  Json topts = train_opt_defaults();
  if (a.train_opts && a.train_opts->is_object()) {
    for (const auto& [k, v] : a.train_opts->items()) topts[k] = v;
  }
  return topts;
}

encoder::ModelOptions model_options_from(const Json& mp, std::pair<std::int64_t, std::int64_t> block) {
  if (!mp.is_object()) throw core::TypeError("model_params must be a dict");
  encoder::ModelOptions o;
  o.block_size = {static_cast<double>(block.first), static_cast<double>(block.second)};
  for (const auto& [k, v] : mp.items()) {
    if (k == "xy_hash_size") o.xy_hash_size = v;
    else if (k == "xy_base_resolution") o.xy_base_resolution = v;
    else if (k == "xy_n_levels") o.xy_n_levels = v;
    else if (k == "xy_per_level_scale") o.xy_per_level_scale = v;
    else if (k == "xy_features_per_level") o.xy_features_per_level = v;
    else if (k == "t_hash_size") o.t_hash_size = v;
    else if (k == "t_base_resolution") o.t_base_resolution = v;
    else if (k == "t_n_levels") o.t_n_levels = v;
    else if (k == "t_per_level_scale") o.t_per_level_scale = v;
    else if (k == "t_features_per_level") o.t_features_per_level = v;
    else if (k == "spatial_scale") o.spatial_scale = v;
    else if (k == "decoder_hidden") o.decoder_hidden = v;
    else if (k == "n_hidden_layers") o.n_hidden_layers = v;
    else if (k == "disable_temporal") o.disable_temporal = v;
    else if (k == "enable_deformation") o.enable_deformation = v;
    else if (k == "ref_t_for_deformation") o.ref_t_for_deformation = v;
    else if (k == "temporal_mode") o.temporal_mode = v;
    else if (k == "code_hash_size") o.code_hash_size = v;
    else if (k == "code_base_resolution") o.code_base_resolution = v;
    else if (k == "code_n_levels") o.code_n_levels = v;
    else if (k == "code_per_level_scale") o.code_per_level_scale = v;
    else if (k == "code_features_per_level") o.code_features_per_level = v;
    else if (k == "t1d_hash_size") o.t1d_hash_size = v;
    else if (k == "t1d_base_resolution") o.t1d_base_resolution = v;
    else if (k == "t1d_n_levels") o.t1d_n_levels = v;
    else if (k == "t1d_per_level_scale") o.t1d_per_level_scale = v;
    else if (k == "t1d_features_per_level") o.t1d_features_per_level = v;
    else throw core::TypeError(fmt::format("build_qorv_model() got an unexpected keyword argument '{}'", k));
  }
  return o;
}

namespace {

std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : core::to_text(v);
}

// Whether the read's data scale made some values larger: only then can it
// have taken them where their decode overflows.
bool enlarged_on_read(const Json& data_scale) {
  if (!data_scale.is_array()) return core::to_float(data_scale) > 1.0;
  return std::any_of(data_scale.begin(), data_scale.end(), [](const Json& s) { return core::to_float(s) > 1.0; });
}

// A band's valid value at one end of its range, and the pixel (frame, row
// and column in the slab, as one index) that holds it.
struct EndValue {
  double value = 0;
  std::int64_t pixel = -1;
};

// Per band whose span as read single precision cannot decode, the valid
// values (those the mask keeps) at the low and the high end of its range:
// where the refusal of such a range finds the value that stopped the
// chunk. Bands within single precision are skipped, so a chunk that
// decodes costs no pass.
std::vector<std::pair<EndValue, EndValue>> range_ends_beyond_single(const ChunkSlab& slab) {
  const std::int64_t C = slab.vol.ndim() == 4 ? slab.vol.shape(3) : 0;
  std::vector<std::pair<EndValue, EndValue>> ends(static_cast<std::size_t>(C));
  std::vector<std::size_t> far;
  for (std::size_t b = 0; b < slab.data_range.size() && b < ends.size(); ++b) {
    const auto& span = slab.data_range[b];
    if (span && !format::within_single_precision(span->first, span->second)) far.push_back(b);
  }
  if (far.empty() || !slab.mask) return ends;
  const std::int64_t pixels = slab.mask.size();
  slab.vol.visit([&](const auto& vol) {
    for (const std::size_t b : far) {
      auto& [low, high] = ends[b];
      for (std::int64_t p = 0; p < pixels; ++p) {
        if (slab.mask[p]) continue;
        const double v = static_cast<double>(vol.data()[p * C + static_cast<std::int64_t>(b)]);
        if (low.pixel < 0 || v < low.value) low = {v, p};
        if (high.pixel < 0 || v > high.value) high = {v, p};
      }
    }
  });
  return ends;
}

// "; the value 3e+38 of band 0 lies in frame 1 (2020-01-02T10:30:00), row
// 12, column 12": the far end (the larger in magnitude) of the band whose
// range `meta_info` records beyond single precision, placed in the input;
// empty when no band's is.
std::string far_value_place(const Json& meta_info, const std::vector<std::pair<EndValue, EndValue>>& ends,
                            const core::Shape& shape, const TrainChunkArgs& a) {
  const Json ranges = encoder::chunk_value_range(meta_info);
  for (std::size_t b = 0; b < ranges.size() && b < ends.size(); ++b) {
    const double lo = core::to_float(ranges[b].at(0)), hi = core::to_float(ranges[b].at(1));
    if (format::within_single_precision(lo, hi)) continue;
    const EndValue& end = std::fabs(hi) >= std::fabs(lo) ? ends[b].second : ends[b].first;
    if (end.pixel < 0) return {};
    const std::int64_t plane = shape[1] * shape[2];
    const std::int64_t t = end.pixel / plane, row = end.pixel % plane / shape[2], col = end.pixel % shape[2];
    const auto k = static_cast<std::size_t>(t);
    const std::string date = k < a.dates_seg.size() ? " (" + a.dates_seg[k].isoformat() + ")" : "";
    return fmt::format("; the value {} of band {} lies in frame {}{}, row {}, column {}",
                       static_cast<float>(end.value), b, a.origin[0] + t, date, a.origin[1] + row, a.origin[2] + col);
  }
  return {};
}

}  // namespace

std::int64_t train_chunk(ChunkSlab slab, const TrainChunkArgs& a) {
  if (slab.vol.ndim() != 4) throw core::ValueError("vol must have four dimensions");
  // Settings no stored chunk could hold are refused before anything trains.
  encoder::check_model_to_train(a.model_params, a.quantization_bit);
  const Json topts = chunk_train_opts(a);
  if (auto problem = values_below_single_precision(slab, a.band_names)) throw core::ValueError(*problem);
  const core::Shape shape = slab.vol.shape();
  std::optional<encoder::detail::ScreenedValues> screened;
  if (a.valid_range && !slab.screened.empty()) {
    screened = encoder::detail::ScreenedValues{
        .range = *a.valid_range, .per_band = std::move(slab.screened), .pixels = slab.screened_pixels};
  }
  const auto range_ends = range_ends_beyond_single(slab);
  auto c = encoder::make_compressor({.train_dtype = opt_text(topts["train_dtype"]),
                                     .global_start_date = a.seg_start,
                                     .global_end_date = a.seg_end,
                                     .train_mode = encoder::train_mode_of(topts)});
  // A volume read in single precision stays so, also where the chunk trains
  // in half precision: it is normalised from the values as read, which
  // every figure of the chunk and its corrections are measured against, and
  // only its normalised targets train in half (values half precision would
  // clamp or round together lose nothing on the way).
  c->volume = slab.vol.is_f32() ? std::move(slab.vol) : slab.vol.astype(c->dtype_np);
  c->nodata_mask_vol = slab.mask;
  c->source_values = std::move(slab.source);
  slab = {};
  c->trans_matrix = Json(nullptr);
  if (a.transform_list) {
    c->trans_matrix = Json::array();
    for (double v : *a.transform_list) c->trans_matrix.push_back(v);
  }
  c->meta_info = encoder::MetaInfo(chunk_meta_info(a, shape));
  // What a valid range screened out goes into the chunk's quality records.
  if (screened) encoder::detail::record_screened_values(c->meta_info, *screened);
  const std::vector<double> block{static_cast<double>(a.block_size.first), static_cast<double>(a.block_size.second)};
  c->prepare_training_data_optimized({.use_log = format::log_flag(topts["use_log"]),
                                      .norm_mode = a.cords_norm_mode,
                                      .force_zero_training = core::truthy(topts["force_zero_training"]),
                                      .block_size = block});
  // The compressor refuses a range it cannot decode before it trains; the
  // run refuses it here first, naming the run's own data scale where that
  // took the values there and saying what the refusal leaves untrained.
  try {
    encoder::check_value_range_to_train(c->meta_info.json(), a.data_scale_name, a.data_scale, a.untrained);
  } catch (const core::ValueError& e) {
    throw core::ValueError(e.message() + far_value_place(c->meta_info.json(), range_ends, shape, a));
  }
  c->build_qorv_model(model_options_from(a.model_params, a.block_size));

  std::optional<double> lr_hash;
  if (!topts["lr_hash"].is_null()) lr_hash = core::to_float(topts["lr_hash"]);
  const double lr = core::to_float(a.lr);
  if (c->train_backend == "native" && lr_hash && *lr_hash != lr) {
    std::cout << "Native mode: using one Adam learning rate (lr_hash ignored).\n";
    lr_hash = lr;
  }
  encoder::FitOptions fit;
  fit.epochs = core::to_int(a.epochs);
  fit.lr = lr;
  fit.lr_hash = lr_hash;
  fit.batch_size = core::to_int(topts["batch_size"]);
  fit.loss_type = core::to_text(topts["train_loss_type"]);
  fit.force_zero_training = core::truthy(topts["force_zero_training"]);
  fit.early_stop = core::truthy(topts["early_stop"]);
  fit.early_stop_patience = core::to_int(topts["early_stop_patience"]);
  fit.early_stop_min_delta_rel = core::to_float(topts["early_stop_min_delta_rel"]);
  fit.early_stop_warmup_epochs = core::to_int(topts["early_stop_warmup_epochs"]);
  fit.early_stop_ema_alpha = core::to_float(topts["early_stop_ema_alpha"]);
  fit.importance_sampling = core::truthy(topts["importance_sampling"]);
  fit.imp_warmup_frac = core::to_float(topts["imp_warmup_frac"]);
  fit.imp_alpha = core::to_float(topts["imp_alpha"]);
  fit.imp_refresh_epochs = core::to_int(topts["imp_refresh_epochs"]);
  c->fit(fit);
  c->save_chunk_blob(a.blob_path.string(), {.quantization_bit = a.quantization_bit,
                                            .mask_mode = a.mask_mode,
                                            .save_residuals = a.save_residuals,
                                            .residual_threshold = a.residual_threshold,
                                            .residual_dtype = a.residual_dtype,
                                            .blend_shares = a.blend_shares});
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(a.blob_path));
  // Release the model and every training buffer before the next chunk.
  c->model.reset();
  c.reset();
  return size;
}

}  // namespace qorv::tiled
