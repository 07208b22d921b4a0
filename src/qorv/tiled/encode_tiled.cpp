// encode_tiled: set-up, grid and staging, the chunk loop, assembly.
#include "qorv/tiled/encode_tiled.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/encoder/planner/plan.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/affine.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/tiled/chunk_grid.hpp"
#include "qorv/tiled/chunk_prefetch.hpp"
#include "qorv/tiled/chunk_training.hpp"
#include "qorv/tiled/metrics_sidecar.hpp"
#include "qorv/tiled/source_records.hpp"
#include "qorv/tiled/staging.hpp"
#include "qorv/tiled/train_options.hpp"

namespace qorv::tiled {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::mutex baker_mutex;
// The overview module's bake unless a caller installed another baker.
OverviewBaker& baker_slot() {
  static OverviewBaker b = [](const fs::path& path, std::int64_t max_dim) {
    overview::bake_overview(path, {.max_dim = max_dim});
  };
  return b;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string mb(std::int64_t bytes) { return core::fixed(static_cast<double>(bytes) / 1048576.0, 1); }

// A band's PSNR in the quality report. The sidecar has none for a band
// reconstructed exactly (RMSE 0 over valid values): that band's PSNR is
// infinite, not unknown.
std::string psnr_text(const Json* psnr, const Json* rmse, const Json* n_valid) {
  const auto finite = [](const Json* v) { return v && v->is_number() && std::isfinite(v->get<double>()); };
  if (finite(psnr)) return core::fixed(psnr->get<double>(), 2) + "dB";
  const bool exact = finite(rmse) && rmse->get<double>() == 0.0 && n_valid && n_valid->is_number() &&
                     n_valid->get<double>() > 0.0;
  return exact ? "inf" : "nan";
}

std::string sizes_text(const std::vector<Range>& bounds) {
  std::string s = "[";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(bounds[i].second - bounds[i].first);
  }
  return s + "]";
}

core::DateTime plus_day(core::DateTime d) {
  d.local += std::chrono::days(1);
  return d;
}

// Reads on "native_cpu" (float32 training by default) stay float32; half
// precision is used where the chunks train in half precision, unless they
// store corrections: those are measured against the values as read.
encoder::ValueType read_dtype_for(const Json& train_opts, bool save_residuals) {
  if (save_residuals) return encoder::ValueType::float32;
  const Json& dt = train_opts["train_dtype"];
  const std::string dtype = dt.is_null() ? std::string("auto") : core::to_text(dt);
  if (dtype == "float32") return encoder::ValueType::float32;
  if (dtype == "auto") {
    const Json& tm = train_opts["train_mode"];
    try {
      const std::string mode = encoder::resolve_train_mode(tm.is_null() ? std::optional<std::string>()
                                                                        : std::optional<std::string>(core::to_text(tm)));
      if (mode != "native_wgpu" && mode != "tcnn_cuda") return encoder::ValueType::float32;
    } catch (const std::exception&) {
      // An unknown train mode fails in the compressor with its own message.
    }
  }
  return encoder::ValueType::float16;
}

std::vector<double> json_numbers(const Json& v) {
  std::vector<double> out;
  if (v.is_array()) {
    for (const auto& x : v) out.push_back(core::to_float(x));
  } else {
    out.push_back(core::to_float(v));
  }
  return out;
}

std::string run_fingerprint(const encoder::DataSource& src, const ChunkGrid& g, const EncodeTiledOptions& o,
                            const fs::path& input, const Json& data_scale, const std::vector<std::string>& band_names) {
  Json fp = Json::object();
  fp["input"] = input.string();
  fp["dataset_mode"] = o.dataset_mode ? Json(*o.dataset_mode) : Json(nullptr);
  fp["shape"] = Json::array({src.T, src.H, src.W, src.C});
  Json grid = Json::object();
  for (const auto& [name, bounds] : {std::pair{"time", &g.t_bounds}, {"y", &g.row_bounds}, {"x", &g.col_bounds}}) {
    Json a = Json::array();
    for (const auto& [s, e] : *bounds) a.push_back(Json::array({s, e}));
    grid[name] = a;
  }
  fp["grid"] = grid;
  fp["overlap"] = o.overlap;
  fp["t_overlap"] = o.t_overlap;
  fp["block_size"] = Json::array({o.block_size.first, o.block_size.second});
  fp["params_override"] = o.params_override ? *o.params_override : Json(nullptr);
  fp["quantization_bit"] = o.quantization_bit;
  fp["mask_mode"] = o.mask_mode;
  fp["save_residuals"] = o.save_residuals;
  fp["residual_threshold"] = o.residual_threshold;
  fp["residual_dtype"] = o.residual_dtype;
  fp["cords_norm_mode"] = o.cords_norm_mode;
  fp["data_scale"] = data_scale;
  fp["valid_range"] = o.valid_range ? Json::array({o.valid_range->first, o.valid_range->second}) : Json(nullptr);
  fp["band_names"] = band_names;
  return core::dumps(fp, 2);
}

std::string range_text(const std::pair<double, double>& range) {
  return fmt::format("[{}, {}]", core::float_repr(range.first), core::float_repr(range.second));
}

// What the valid range kept out of training (read windows, halos
// included): the pixels it made missing, and per band the values out of
// range. A pixel screened out decodes as no data in every band.
struct Screening {
  std::int64_t pixels = 0;
  std::vector<std::int64_t> per_band;
  std::vector<std::int64_t> infinite;  // per band
  std::vector<std::optional<BandSpan>> data_range;  // per band, before screening

  void add(const ChunkSlab& slab) {
    pixels += slab.screened_pixels;
    per_band.resize(std::max(per_band.size(), slab.screened.size()), 0);
    for (std::size_t b = 0; b < slab.screened.size(); ++b) per_band[b] += slab.screened[b];
    infinite.resize(std::max(infinite.size(), slab.infinite.size()), 0);
    for (std::size_t b = 0; b < slab.infinite.size(); ++b) infinite[b] += slab.infinite[b];
    data_range.resize(std::max(data_range.size(), slab.data_range.size()));
    for (std::size_t b = 0; b < slab.data_range.size(); ++b) {
      const auto& s = slab.data_range[b];
      auto& d = data_range[b];
      if (s) d = d ? BandSpan{std::min(d->first, s->first), std::max(d->second, s->second)} : *s;
    }
  }

  void print(const std::optional<std::pair<double, double>>& range, const std::vector<std::string>& band_names) const {
    if (!range) return;
    std::vector<std::string> bands;
    for (std::size_t b = 0; b < per_band.size(); ++b) {
      if (per_band[b] > 0) bands.push_back(fmt::format("{} {}", band_name(band_names, b), per_band[b]));
    }
    std::cout << fmt::format("[encode_tiled]   valid range {} screened out {} pixels{}\n", range_text(*range), pixels,
                             bands.empty() ? std::string()
                                           : fmt::format(" (values out of range: {})", fmt::join(bands, ", ")))
              << std::flush;
  }

  // Values dropped because single precision cannot hold them: one line per
  // band, whatever the valid range.
  void print_infinite(const std::vector<std::string>& band_names) const {
    for (std::size_t b = 0; b < infinite.size(); ++b) {
      if (infinite[b] == 0) continue;
      std::cout << fmt::format("[encode_tiled]   band {}: {} value{} infinite or beyond single precision "
                               "(+-3.4e38) once scaled, kept as missing values\n",
                               band_name(band_names, b), infinite[b], infinite[b] == 1 ? "" : "s");
    }
    std::cout << std::flush;
  }

  // Why a run kept no chunk: the valid range against the data's range, or
  // no data at all.
  std::string nothing_left(const std::optional<std::pair<double, double>>& range) const {
    std::optional<BandSpan> all;
    for (const auto& d : data_range) {
      if (d) all = all ? BandSpan{std::min(all->first, d->first), std::max(all->second, d->second)} : *d;
    }
    if (range && all) {
      return fmt::format("the valid range {} screened out every pixel: the data span [{}, {}]", range_text(*range),
                         all->first, all->second);
    }
    return "the input holds no valid value (every pixel is no data)";
  }

  static std::string band_name(const std::vector<std::string>& names, std::size_t b) {
    return b < names.size() ? names[b] : fmt::format("B{}", b + 1);
  }
};

bool is_finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Settings that would fail a run only after its first chunk has trained,
// or write a container nothing can read, refused before anything is read.
void check_settings(const EncodeTiledOptions& o, std::int64_t C) {
  encoder::check_gpu_mem_gb(o.gpu_mem_gb);
  if (o.n_bands && *o.n_bands != C) {
    throw core::ValueError(fmt::format("n_bands is {} but the input has {} bands", *o.n_bands, C));
  }
  if (o.data_scale) encoder::check_data_scale(*o.data_scale, C);
  if (o.valid_range) encoder::check_valid_range(o.valid_range->first, o.valid_range->second);
  const Json mode = resolve_train_opts(o.params_override ? *o.params_override : Json::object())["train_mode"];
  encoder::check_block_size(o.block_size.first, o.block_size.second,
                            mode.is_null() ? std::nullopt : std::optional<std::string>(core::to_text(mode)), C);
  if (const auto note = encoder::check_mask_mode(o.mask_mode)) std::cout << "[encode_tiled] " << *note << "\n" << std::flush;
  if (!o.save_residuals) return;
  const std::vector<double> thresholds = json_numbers(o.residual_threshold);
  for (double t : thresholds) {
    if (!is_finite_non_negative(t)) {
      throw core::ValueError(
          fmt::format("residual_threshold must be a finite number of at least 0, not {}", core::float_repr(t)));
    }
  }
  if (o.residual_threshold.is_array() && thresholds.size() != 1 && static_cast<std::int64_t>(thresholds.size()) != C) {
    throw core::ValueError(fmt::format("residual_threshold has {} values for {} bands", thresholds.size(), C));
  }
}

// The georeference a container can carry: a transform without pixel area
// (all zeros, say) or with a value that is not finite is replaced by the
// pixel grid (x = column, y = row), and the run says so.
std::optional<format::Affine> usable_transform(const encoder::DataSource& src) {
  if (!src.transform) return std::nullopt;
  const auto& t = *src.transform;
  const double det = t[0] * t[4] - t[1] * t[3];
  const bool finite = std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); });
  if (finite && std::isfinite(det) && det != 0.0) return format::Affine::from_iterable(t);
  std::vector<std::string> parts;
  for (double v : t) parts.push_back(core::float_repr(v));
  std::cout << fmt::format("[encode_tiled] the input's transform [{}] maps no pixel to an area; the container "
                           "uses the pixel grid (x = column, y = row)\n",
                           fmt::join(parts, ", "))
            << std::flush;
  return format::Affine::from_iterable(std::array<double, 6>{1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
}

}  // namespace

void set_overview_baker(OverviewBaker baker) {
  std::lock_guard lock(baker_mutex);
  baker_slot() = std::move(baker);
}

std::vector<core::DateTime> synthetic_dates(std::int64_t T, const std::optional<core::DateTime>& start_given,
                                            const std::optional<core::DateTime>& end_given) {
  const core::DateTime start = start_given.value_or(core::DateTime::from_ymd(2025, 1, 1));
  if (T <= 0) return {};
  if (T == 1) return {start};
  core::DateTime end = start;
  end.local += std::chrono::days(T - 1);
  if (end_given && *end_given > start) end = *end_given;
  const double span_us = static_cast<double>((end.utc() - start.utc()).count());
  std::vector<core::DateTime> out;
  for (std::int64_t i = 0; i < T; ++i) {
    core::DateTime d = start;
    d.local += core::Micros(static_cast<std::int64_t>(std::llround(span_us * static_cast<double>(i) /
                                                                   static_cast<double>(std::max<std::int64_t>(T - 1, 1)))));
    out.push_back(d);
  }
  return out;
}

fs::path encode_tiled(const fs::path& input_arg, const fs::path& output_arg, const EncodeTiledOptions& o) {
  // --- set-up -------------------------------------------------------------
  const fs::path input_path = core::resolve_path(input_arg);
  const fs::path output_path = core::resolve_path(output_arg);
  core::check_output_path(output_path);
  if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path());
  const std::int64_t xy_tile_size = o.tile_size.value_or(o.xy_tile_size);
  encoder::check_overlap(o.overlap);
  if (o.params_override && !o.params_override->is_object()) throw core::TypeError("params_override must be a dict");
  encoder::check_date_window(o.global_start_date, o.global_end_date);

  std::unique_ptr<encoder::DataSource> src_owner =
      encoder::open_source(input_path, {.dataset_mode = o.dataset_mode,
                                        .bands_as_time = o.bands_as_time,
                                        .layout = o.layout,
                                        .global_start_date = o.global_start_date,
                                        .global_end_date = o.global_end_date});
  encoder::DataSource& src = *src_owner;
  const std::int64_t H = src.H, W = src.W, T = src.T, C = src.C;
  if (C > engine::ConfigLimits::kMaxBands) {
    throw core::ValueError(fmt::format("{}: {} bands; the encoder takes at most {} bands", input_path.string(), C,
                                       engine::ConfigLimits::kMaxBands));
  }
  check_settings(o, C);
  const std::optional<format::Affine> affine = usable_transform(src);

  std::optional<std::set<std::vector<std::int64_t>>> only_set;
  if (o.only_tiles) only_set.emplace(o.only_tiles->begin(), o.only_tiles->end());
  const auto selected = [&](std::int64_t ri, std::int64_t ci) {
    return !only_set || only_set->count({ri, ci}) > 0;
  };

  const std::vector<core::DateTime> dates =
      (src.dates && !src.dates->empty()) ? *src.dates : synthetic_dates(T, o.global_start_date, o.global_end_date);
  if (dates.empty()) throw core::IndexError("the input has no frames");
  // Frames may share a date; a date before the one of the frame ahead of it
  // would give the container a time axis that runs backwards.
  for (std::size_t i = 1; i < dates.size(); ++i) {
    if (dates[i] < dates[i - 1]) {
      throw core::ValueError(fmt::format("{}: frame {} is dated {}, before frame {} ({}); the frames must be in date "
                                         "order",
                                         input_path.string(), i, dates[i].isoformat(), i - 1, dates[i - 1].isoformat()));
    }
  }
  const auto [g_start, g_end] = encoder::resolve_date_window(o.global_start_date, o.global_end_date, dates);

  Json data_scale = o.data_scale ? *o.data_scale : Json(src.scales ? 1.0 : encoder::dtype_scale(src.dtype).value_or(1.0));
  // A source that carries its own scales (HLS tiles, year files) has applied
  // them: a multiplier meant for stored numbers would scale its physical
  // values a second time.
  if (src.scales && o.data_scale) {
    const auto given = json_numbers(*o.data_scale);
    if (std::any_of(given.begin(), given.end(), [](double s) { return s != 1.0; })) {
      std::cout << fmt::format("[encode_tiled] data_scale {} is not applied: the {} source gives its values in "
                               "physical units, scaled by its own scales\n",
                               core::dumps(*o.data_scale), src.name());
    }
    data_scale = 1.0;
  }

  std::vector<std::string> band_names;
  if (o.params_override) {
    if (const Json* bn = core::find(*o.params_override, "band_names"); bn && bn->is_array() && !bn->empty()) {
      for (const auto& b : *bn) band_names.push_back(core::to_text(b));
    }
  }
  // Names past the last band name nothing and are left out; a band without
  // a name would leave the container's band list short, so too few names
  // are refused before anything is trained.
  const auto fit_names = [&](const std::string& whose) {
    const auto n = static_cast<std::int64_t>(band_names.size());
    encoder::check_band_names(n, C, whose);
    if (n > C) {
      std::cout << fmt::format("[encode_tiled] {}band_names has {} names for {} bands: the first {} are used\n", whose,
                               n, C, C);
      band_names.resize(static_cast<std::size_t>(C));
    }
  };
  if (!band_names.empty()) fit_names("params_override ");
  if (band_names.empty() && src.band_names && !src.band_names->empty()) {
    band_names = *src.band_names;
    fit_names(input_path.string() + ": ");
  }
  if (band_names.empty()) {
    for (std::int64_t i = 0; i < C; ++i) band_names.push_back(fmt::format("B{}", i + 1));
  }

  std::vector<double> band_scales = src.scales ? *src.scales : json_numbers(data_scale);
  if (band_scales.size() == 1 && C > 1) band_scales.assign(static_cast<std::size_t>(C), band_scales[0]);
  const std::string src_dtype_str = src.dtype;

  // --- grid and staging ---------------------------------------------------
  const ChunkGrid grid = make_grid(T, H, W, xy_tile_size, o.t_tile_size, o.overlap, o.t_overlap);
  std::cout << fmt::format("[encode_tiled] {} input {}x{}x{}x{} ({}) -> {} t-seg x {} row x {} col = {} chunks\n",
                           src.name(), T, H, W, C, src.dtype, grid.n_t(), grid.n_r(), grid.n_c(), grid.n_chunks());
  std::cout << "[encode_tiled]   row sizes: " << sizes_text(grid.row_bounds) << "\n";
  std::cout << "[encode_tiled]   col sizes: " << sizes_text(grid.col_bounds) << "\n";
  if (grid.n_t() > 1) std::cout << "[encode_tiled]   t  sizes: " << sizes_text(grid.t_bounds) << "\n";
  std::cout << std::flush;

  const Json run_opts = resolve_train_opts(o.params_override ? *o.params_override : Json::object());
  ChunkReadOptions read_options;
  for (double s : json_numbers(data_scale)) read_options.data_scale.push_back(static_cast<float>(s));
  read_options.valid_range = o.valid_range;
  read_options.dtype = read_dtype_for(run_opts, o.save_residuals);
  if (o.only_tiles) encoder::check_only_tiles(*o.only_tiles, encoder::TileGrid{grid.n_r(), grid.n_c()});
  const Staging staging(output_path, run_fingerprint(src, grid, o, input_path, data_scale, band_names), grid,
                        o.skip_existing);

  const double t0_all = now_seconds();
  std::vector<ChunkId> reuse;
  std::vector<ReadJob> read_jobs;
  for (const ChunkId& cid : grid.ids()) {
    if (!selected(cid[1], cid[2])) continue;
    if (o.skip_existing && staging.has_complete_blob(cid)) {
      reuse.push_back(cid);
    } else {
      read_jobs.push_back({cid, grid.extent(cid)});
    }
  }

  // --- chunk loop ---------------------------------------------------------
  struct Record {
    ChunkId id;
    Range t, y, x;
    std::string file;
    std::int64_t size_bytes;
    fs::path blob_path;
  };
  std::vector<Record> records;
  // Progress lines count the selected chunks: "chunk 3 of 8 [0, 1, 0] ...".
  const std::size_t n_selected = reuse.size() + read_jobs.size();
  std::size_t k = 0;
  Screening screening;
  try {
    ChunkPrefetcher volumes(read_jobs, src, read_options, o.prefetch_chunks);
    for (const ChunkId& cid : grid.ids()) {
      if (!selected(cid[1], cid[2])) continue;
      const std::string label = fmt::format("{} of {} {}", ++k, n_selected, chunk_label(cid));
      const Extent e = grid.extent(cid);
      const auto [tsh, teh, rs_h, re_h, cs_h, ce_h] = e;
      const Range tb = grid.t_bounds[static_cast<std::size_t>(cid[0])];
      const Range rb = grid.row_bounds[static_cast<std::size_t>(cid[1])];
      const Range cb = grid.col_bounds[static_cast<std::size_t>(cid[2])];
      const fs::path blob_path = staging.blob_path(cid);
      if (std::find(reuse.begin(), reuse.end(), cid) != reuse.end()) {
        const auto sz = static_cast<std::int64_t>(fs::file_size(blob_path));
        std::cout << "[encode_tiled] chunk " << label << " skip existing (" << mb(sz) << " MB)\n"
                  << std::flush;
        records.push_back({cid, tb, rb, cb, chunk_entry_name(cid), sz, blob_path});
        continue;
      }
      const double t0 = now_seconds();
      std::optional<PrefetchItem> item = volumes.next();
      if (!item) throw core::RuntimeError("chunk prefetch ended early");
      if (item->cid != cid) throw core::RuntimeError("chunk prefetch order mismatch");
      const std::string sizes = fmt::format("{}x{}x{}", teh - tsh, re_h - rs_h, ce_h - cs_h);
      screening.add(item->slab);
      const core::NdArray<bool>& mask = item->slab.mask;
      if (std::all_of(mask.begin(), mask.end(), [](bool m) { return m; })) {
        std::cout << "[encode_tiled] chunk " << label << " " << sizes << " -> all nodata, skipped\n"
                  << std::flush;
        continue;
      }
      ChunkModelParams mp =
          resolve_chunk_model_params(teh - tsh, re_h - rs_h, ce_h - cs_h, C, o.params_override, o.gpu_mem_gb,
                                     o.block_size);
      if (teh - tsh <= 1) mp.model_params["disable_temporal"] = true;

      TrainChunkArgs args;
      args.dates_seg.assign(dates.begin() + tsh, dates.begin() + teh);
      args.seg_start = args.dates_seg.front();
      args.seg_end = args.dates_seg.back();
      if (!(args.seg_end > args.seg_start)) args.seg_end = plus_day(args.seg_start);
      args.model_params = std::move(mp.model_params);
      args.epochs = mp.epochs;
      args.lr = mp.lr;
      args.quantization_bit = o.quantization_bit;
      args.mask_mode = o.mask_mode;
      args.save_residuals = o.save_residuals;
      args.residual_threshold = o.residual_threshold;
      args.residual_dtype = o.residual_dtype;
      args.block_size = o.block_size;
      if (affine) args.transform_list = affine->translate_pixel(static_cast<double>(cs_h), static_cast<double>(rs_h)).to_list();
      args.crs = src.crs;
      args.band_names = band_names;
      args.blob_path = blob_path;
      args.cords_norm_mode = o.cords_norm_mode;
      args.train_opts = mp.train_opts;
      args.band_scales = band_scales;
      args.src_dtype = src_dtype_str;
      if (src.sensor_ids) {
        args.sensor_ids = std::vector<std::int64_t>(src.sensor_ids->begin() + tsh, src.sensor_ids->begin() + teh);
      }
      args.sensors = src.sensors;
      const std::int64_t sz = train_chunk(std::move(item->slab), args);
      item.reset();
      const double dt = (now_seconds() - t0) / 60.0;
      std::string halo;
      if (o.overlap != 0) halo += fmt::format("+{}px", o.overlap);
      if (o.t_overlap != 0 && grid.n_t() > 1) halo += fmt::format("+{}f", o.t_overlap);
      if (!halo.empty()) halo += " halo ";
      std::cout << "[encode_tiled] chunk " << label << " " << sizes << " " << halo << "-> " << mb(sz)
                << " MB / " << core::fixed(dt, 1) << " min\n"
                << std::flush;
      records.push_back({cid, tb, rb, cb, chunk_entry_name(cid), sz, blob_path});
    }
    volumes.close();
    // A container without chunks would hold no value: the run fails and
    // writes nothing.
    if (records.empty() && n_selected > 0) {
      throw core::ValueError(fmt::format("{}: nothing to encode: {}", input_path.string(),
                                         screening.nothing_left(read_options.valid_range)));
    }
  } catch (...) {
    // A run that fails before any chunk is finished leaves nothing to
    // resume from: its staging folder and run file go with it.
    if (records.empty() && reuse.empty()) staging.remove();
    throw;
  }
  src.close();
  screening.print(read_options.valid_range, band_names);
  screening.print_infinite(band_names);
  std::int64_t total = 0;
  for (const auto& r : records) total += r.size_bytes;
  std::cout << "\n[encode_tiled] " << records.size() << " chunks trained, " << mb(total) << " MB, "
            << core::fixed((now_seconds() - t0_all) / 60.0, 1) << " min\n";
  std::cout << "[encode_tiled] assembling -> " << output_path.string() << "\n" << std::flush;

  // --- assembly -----------------------------------------------------------
  format::Meta meta;
  meta.shape = {T, H, W, C};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = src.dtype;
  meta.bands = band_info_from_source(src, band_names, C);
  // What undoes the data scale: exports to the source's own integer type
  // put values back into stored units with it.
  for (std::size_t b = 0; b < meta.bands.size() && b < band_scales.size(); ++b) {
    meta.bands[b].scale_factor = band_scales[b];
    if (src.nodata) meta.bands[b].fill_value = Json(*src.nodata);
  }
  if (src.crs) meta.crs = Json(*src.crs);
  meta.transform = affine;
  format::TimeInfo time;
  std::vector<Json> values;
  for (const auto& d : dates) values.emplace_back(d.strftime("%Y-%m-%dT%H:%M:%SZ"));
  time.values = values;
  time.calendar = "gregorian";
  time.global_start = Json(g_start.strftime("%Y-%m-%dT%H:%M:%SZ"));
  time.global_end = Json(g_end.strftime("%Y-%m-%dT%H:%M:%SZ"));
  if (src.sensor_ids) time.sensor_id = *src.sensor_ids;
  meta.time = time;
  meta.sensors = sensors_from_source(src);

  format::Manifest manifest;
  manifest.chunk_grid.set("time", {grid.n_t(), true, grid.t_bounds.front().second - grid.t_bounds.front().first});
  manifest.chunk_grid.set("y", {grid.n_r(), true, grid.row_bounds.front().second - grid.row_bounds.front().first});
  manifest.chunk_grid.set("x", {grid.n_c(), true, grid.col_bounds.front().second - grid.col_bounds.front().first});
  format::NamedEntries payload;
  for (const auto& r : records) {
    format::ChunkEntry entry;
    entry.id = {r.id[0], r.id[1], r.id[2]};
    entry.bounds.set("time", {r.t.first, r.t.second});
    entry.bounds.set("y", {r.y.first, r.y.second});
    entry.bounds.set("x", {r.x.first, r.x.second});
    entry.file = r.file;
    entry.size_bytes = r.size_bytes;
    manifest.chunks.push_back(std::move(entry));
    payload.emplace_back(r.file, core::read_file(r.blob_path));
  }
  manifest.overlap = o.overlap;
  manifest.t_overlap = grid.n_t() > 1 ? o.t_overlap : 0;

  format::NamedEntries sidecars = aggregate_metrics_sidecar(payload, band_names);
  std::optional<Json> aggregate;
  if (!sidecars.empty()) {
    const auto& bytes = sidecars.front().second;
    aggregate = core::loads(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  format::write_container(output_path, meta, manifest, std::move(payload), {.sidecars = std::move(sidecars)});

  if (aggregate) {
    const Json* bands = core::find(*aggregate, "bands");
    const Json& source = (*aggregate)["source"];
    for (const auto& b : bands ? *bands : Json::array()) {
      const Json* rmse = core::find(b, "rmse");
      const Json* psnr = core::find(b, "psnr");
      const Json* n = core::find(b, "n_valid");
      const auto finite = [](const Json* v) { return v && v->is_number() && std::isfinite(v->get<double>()); };
      std::cout << "[encode_tiled]   quality " << core::to_text(core::require(b, "band"))
                << ": RMSE=" << (finite(rmse) ? core::fixed(rmse->get<double>(), 4) : "nan")
                << " PSNR=" << psnr_text(psnr, rmse, n)
                << (n && !n->is_null() ? fmt::format(" n={}", core::to_int(*n)) : "") << " ("
                << (source.is_null() ? std::string("None") : core::to_text(source)) << ")\n";
    }
  }
  staging.remove();
  std::cout << "[encode_tiled] done. " << output_path.string() << "  ("
            << core::fixed(static_cast<double>(fs::file_size(output_path)) / 1048576.0, 1) << " MB)\n"
            << std::flush;

  if (o.bake_preview && records.size() > 1) {
    try {
      OverviewBaker baker;
      {
        std::lock_guard lock(baker_mutex);
        baker = baker_slot();
      }
      if (!baker) throw core::ImportError("overview baking is not available");
      baker(output_path, o.preview_max_dim);
    } catch (const std::exception& e) {
      std::cout << "[encode_tiled] overview bake skipped (" << core::error_line(e) << ")\n" << std::flush;
    }
  }
  return output_path;
}

}  // namespace qorv::tiled
