// encode_tiled: set-up, grid and staging, the chunk loop, assembly.
#include "qorv/tiled/encode_tiled.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/affine.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/tiled/chunk_grid.hpp"
#include "qorv/tiled/chunk_prefetch.hpp"
#include "qorv/tiled/chunk_reuse.hpp"
#include "qorv/tiled/chunk_training.hpp"
#include "qorv/tiled/metrics_sidecar.hpp"
#include "qorv/tiled/run_report.hpp"
#include "qorv/tiled/run_settings.hpp"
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
  static OverviewBaker b = [](const fs::path& assembled, const fs::path& target, std::int64_t max_dim) {
    overview::bake_overview_onto(assembled, target, {.max_dim = max_dim});
  };
  return b;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// --- the run's values, one struct per step ---------------------------------

// The opened input: paths, the source, its georeference and its dates.
struct Input {
  fs::path input_path, output_path;
  std::int64_t xy_tile_size = 0;
  std::unique_ptr<encoder::DataSource> owner;
  encoder::DataSource& src() const { return *owner; }
  std::vector<core::DateTime> dates;
};

struct Values {
  std::optional<format::Affine> affine;
  encoder::DateWindow window;
  // The dates as the container stores them, written before any chunk
  // trains: a date no reader could read back stops the run here.
  std::vector<Json> time_values;
  Json window_start, window_end;
  Json data_scale;
  std::vector<double> band_scales;
  std::vector<std::string> band_names;
};

// The grid, the staging folder and what the chunk loop reads or reuses.
struct Layout {
  ChunkGrid grid;
  std::int64_t blend_shares = 1;  // the grid's, counted once
  std::unique_ptr<Staging> staging;
  ChunkReadOptions read_options;
  std::vector<ReadJob> read_jobs;
  std::optional<std::set<std::vector<std::int64_t>>> only_set;
  double t0_all = 0;
  bool selected(const ChunkId& cid) const { return !only_set || only_set->count({cid[1], cid[2]}) > 0; }
};

// The selected chunks of the grid; with more than one, a failure of one is
// not the run's whole story.
std::size_t selected_count(const Layout& l) { return l.read_jobs.size(); }

struct Record {
  ChunkId id;
  Range t, y, x;
  std::string file;
  std::int64_t size_bytes;
  fs::path blob_path;
};

// The settings a staging folder's chunks were made under, beside what each
// chunk reads (chunk_reuse.hpp): a resume under others is refused, naming
// the ones that changed.
Json run_settings_record(const Input& in, const ChunkGrid& g, const EncodeTiledOptions& o, const Values& v) {
  const encoder::DataSource& src = in.src();
  Json fp = Json::object();
  fp["input"] = in.input_path.string();
  fp["dataset_mode"] = o.dataset_mode ? Json(*o.dataset_mode) : Json(nullptr);
  // What the input's reader makes of the files: a layout's variables and
  // their scales, an HLS window, dates that frames are chosen or dated by.
  fp["layout"] = o.layout ? *o.layout : Json(nullptr);
  fp["bands_as_time"] = o.bands_as_time;
  fp["global_start_date"] = o.global_start_date ? Json(o.global_start_date->isoformat()) : Json(nullptr);
  fp["global_end_date"] = o.global_end_date ? Json(o.global_end_date->isoformat()) : Json(nullptr);
  fp["gpu_mem_gb"] = o.gpu_mem_gb ? Json(*o.gpu_mem_gb) : Json(nullptr);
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
  fp["data_scale"] = v.data_scale;
  fp["valid_range"] = o.valid_range ? Json::array({o.valid_range->first, o.valid_range->second}) : Json(nullptr);
  fp["band_names"] = v.band_names;
  return fp;
}

// --- the steps -------------------------------------------------------------

// The frames' dates: the source's, or made from the window's ends; they
// must not run backwards.
std::vector<core::DateTime> frame_dates(const encoder::DataSource& src, const EncodeTiledOptions& o,
                                        const fs::path& input_path) {
  std::vector<core::DateTime> dates =
      (src.dates && !src.dates->empty()) ? *src.dates : synthetic_dates(src.T, o.global_start_date, o.global_end_date);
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
  return dates;
}

// The container replaces its output only once every chunk has trained; an
// output that is one of the files the run reads (the input file itself, a
// frame of a dated or array folder, an array folder's "metadata.json",
// however it is spelled) would lose that
// input, so it is refused before anything trains.
// The files read beside a raster count as read: the container written
// over one would be read back with its frame.
core::RunInputs inputs_of(const fs::path& input, const encoder::DataSource& src) {
  core::RunInputs inputs;
  inputs.add_read_file(input, "a file of the input");
  for (const fs::path& f : src.read_files()) inputs.add_read_file(f, "a file of the input");
  return inputs;
}

// The files whose state a staging record keeps: the input named, when it
// is a file, and every file its source reads.
std::vector<fs::path> read_files_of(const fs::path& input, const encoder::DataSource& src) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(input, ec)) files.push_back(input);
  for (const fs::path& f : src.read_files()) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  }
  return files;
}

void refuse_output_over_input(const fs::path& output, const fs::path& input, const encoder::DataSource& src) {
  const core::RunInputs inputs = inputs_of(input, src);
  inputs.check(output, "the container");
  // The run's lock files go when it ends, and its record is replaced.
  for (const auto& [file, role] : Staging::run_files(output)) inputs.check(file, role);
}

// Resolves the paths, checks the options, opens the source and checks the
// options against it.
Input open_the_source(const fs::path& input_arg, const fs::path& output_path, const EncodeTiledOptions& o) {
  Input in;
  in.input_path = core::resolve_path(input_arg);
  in.output_path = output_path;
  in.xy_tile_size = o.tile_size.value_or(o.xy_tile_size);
  check_options(o);
  in.owner = encoder::open_source(in.input_path, {.dataset_mode = o.dataset_mode,
                                                  .bands_as_time = o.bands_as_time,
                                                  .layout = o.layout,
                                                  .global_start_date = o.global_start_date,
                                                  .global_end_date = o.global_end_date});
  const encoder::DataSource& src = in.src();
  refuse_output_over_input(in.output_path, in.input_path, src);
  in.dates = frame_dates(src, o, in.input_path);
  const ChunkGrid grid = make_grid(src.T, src.H, src.W, in.xy_tile_size, o.t_tile_size, o.overlap, o.t_overlap);
  check_options_for_input(o, src, in.input_path, {.C = src.C, .dates = in.dates, .n_r = grid.n_r(), .n_c = grid.n_c()});
  return in;
}

// The georeference and the global time range.
Values resolve_dates_and_window(const Input& in, const EncodeTiledOptions& o) {
  Values v;
  v.affine = usable_transform(in.src());
  const auto [start, end] = run_window_ends(o, in.src());
  v.window = encoder::resolve_date_window(start, end, in.dates);
  for (std::size_t i = 0; i < in.dates.size(); ++i) {
    try {
      v.time_values.emplace_back(core::stored_date_text(in.dates[i]));
    } catch (const core::ValueError& e) {
      throw core::ValueError(fmt::format("{}: frame {}: {}", in.input_path.string(), i, e.what()));
    }
  }
  v.window_start = core::stored_date_text(v.window.start);
  v.window_end = core::stored_date_text(v.window.end);
  return v;
}

// The data multiplier, the band scales and the band names.
void resolve_scales_and_names(const Input& in, const EncodeTiledOptions& o, Values& v) {
  const encoder::DataSource& src = in.src();
  v.data_scale = o.data_scale ? *o.data_scale : Json(src.scales ? 1.0 : encoder::dtype_scale(src.dtype).value_or(1.0));
  // A source that carries its own scales (HLS tiles, year files) has applied
  // them: a multiplier meant for stored numbers would scale its physical
  // values a second time.
  if (src.scales && o.data_scale) {
    const auto given = json_numbers(*o.data_scale);
    if (std::any_of(given.begin(), given.end(), [](double s) { return s != 1.0; })) {
      std::cout << fmt::format("[encode_tiled] {} {} is not applied: the {} source gives its values in "
                               "physical units, scaled by its own scales\n",
                               o.data_scale_name, core::dumps(*o.data_scale), src.name());
    }
    v.data_scale = 1.0;
  }
  // Names past the last band name nothing and are left out (too few were
  // refused with the options).
  GivenBandNames given = given_band_names(o, src, in.input_path);
  v.band_names = std::move(given.names);
  if (static_cast<std::int64_t>(v.band_names.size()) > src.C) {
    std::cout << fmt::format("[encode_tiled] {}band_names has {} names for {} bands: the first {} are used\n",
                             given.whose, v.band_names.size(), src.C, src.C);
    v.band_names.resize(static_cast<std::size_t>(src.C));
  }
  for (std::int64_t i = static_cast<std::int64_t>(v.band_names.size()); i < src.C; ++i) {
    v.band_names.push_back(fmt::format("B{}", i + 1));
  }
  v.band_scales = src.scales ? *src.scales : json_numbers(v.data_scale);
  if (v.band_scales.size() == 1 && src.C > 1) v.band_scales.assign(static_cast<std::size_t>(src.C), v.band_scales[0]);
  // They become the container's scale factors: refused now, by the rule the
  // readers run, rather than after every chunk has trained.
  if (auto problem = format::data_scales_problem(v.band_scales)) throw core::ValueError(*problem);
}

// The training window of frames [t0, t1) (in date order): their first and
// last dates, a day long when they share one.
encoder::DateWindow segment_window(const std::vector<core::DateTime>& dates, std::int64_t t0, std::int64_t t1) {
  encoder::DateWindow w{dates[static_cast<std::size_t>(t0)], dates[static_cast<std::size_t>(t1 - 1)]};
  if (!(w.end > w.start)) w.end = encoder::plus_day(w.start);
  return w;
}

// Every chunk's training window is stored with its chunk: one that no
// reader could read back is refused before the first chunk trains.
void check_segment_windows(const Input& in, const ChunkGrid& grid) {
  for (std::int64_t ti = 0; ti < grid.n_t(); ++ti) {
    const Extent extent = grid.extent({ti, 0, 0});
    try {
      const encoder::DateWindow w = segment_window(in.dates, extent[0], extent[1]);
      core::stored_date_text(w.start);
      core::stored_date_text(w.end);
    } catch (const core::ValueError& e) {
      throw core::ValueError(fmt::format("{}: the time segment of frames {} to {}: {}", in.input_path.string(),
                                         extent[0], extent[1] - 1, e.what()));
    }
  }
}

// The chunk grid (printed), the read options, the staging folder and the
// chunks to read or to take from an earlier run.
Layout lay_out_grid_and_staging(const Input& in, const Values& v, const EncodeTiledOptions& o) {
  const encoder::DataSource& src = in.src();
  Layout l;
  l.grid = make_grid(src.T, src.H, src.W, in.xy_tile_size, o.t_tile_size, o.overlap, o.t_overlap);
  l.blend_shares = l.grid.blend_shares();
  check_segment_windows(in, l.grid);
  print_grid(src, l.grid);
  const Json run_opts = run_train_opts(o.params_override);
  l.read_options.data_scale = json_numbers(v.data_scale);
  l.read_options.valid_range = o.valid_range;
  // Single precision, whatever precision the chunks train in: use_log
  // judges the values as read, and every figure of a chunk is measured
  // against them; half precision holds only the normalised targets.
  l.read_options.dtype = encoder::ValueType::float32;
  l.read_options.use_log = format::log_flag(run_opts["use_log"]);
  // The residual pass measures the decoded values against the source's own.
  // The source's own values are what the residual pass corrects towards,
  // and what every figure of the run is measured against where float32
  // would round them.
  l.read_options.keep_source = o.save_residuals || wider_than_float32(in.src().dtype);
  if (o.only_tiles) l.only_set.emplace(o.only_tiles->begin(), o.only_tiles->end());
  l.staging = std::make_unique<Staging>(in.output_path, run_settings_record(in, l.grid, o, v), l.grid,
                                        o.skip_existing, inputs_of(in.input_path, in.src()),
                                        read_files_of(in.input_path, in.src()));
  if (o.skip_existing) print_changed_inputs(l.staging->changed_inputs());
  l.t0_all = now_seconds();
  // Every chunk is read, a staged one too: it is reused only when it reads
  // what it was trained on.
  for (const ChunkId& cid : l.grid.ids()) {
    if (l.selected(cid)) l.read_jobs.push_back({cid, l.grid.extent(cid), l.grid.cells(cid)});
  }
  return l;
}

// What training one chunk takes besides its slab.
TrainChunkArgs chunk_args(const Input& in, const Values& v, const Layout& l, const ChunkId& cid,
                          const EncodeTiledOptions& o) {
  const encoder::DataSource& src = in.src();
  const auto [tsh, teh, rs_h, re_h, cs_h, ce_h] = l.grid.extent(cid);
  ChunkModelParams mp = resolve_chunk_model_params(teh - tsh, re_h - rs_h, ce_h - cs_h, src.C, o.params_override,
                                                   o.gpu_mem_gb, o.block_size);
  if (teh - tsh <= 1) mp.model_params["disable_temporal"] = true;
  TrainChunkArgs args;
  args.dates_seg.assign(in.dates.begin() + tsh, in.dates.begin() + teh);
  args.origin = {tsh, rs_h, cs_h};
  const encoder::DateWindow window = segment_window(in.dates, tsh, teh);
  args.seg_start = window.start;
  args.seg_end = window.end;
  args.model_params = std::move(mp.model_params);
  args.epochs = mp.epochs;
  args.lr = mp.lr;
  args.quantization_bit = o.quantization_bit;
  args.mask_mode = o.mask_mode;
  args.save_residuals = o.save_residuals;
  args.residual_threshold = o.residual_threshold;
  args.residual_dtype = o.residual_dtype;
  args.blend_shares = l.blend_shares;
  args.block_size = o.block_size;
  if (v.affine) {
    args.transform_list = v.affine->translate_pixel(static_cast<double>(cs_h), static_cast<double>(rs_h)).to_list();
  }
  args.crs = src.crs;
  args.band_names = v.band_names;
  args.blob_path = l.staging->blob_path(cid);
  args.cords_norm_mode = o.cords_norm_mode;
  args.train_opts = mp.train_opts;
  args.band_scales = v.band_scales;
  args.data_scale = v.data_scale;
  args.data_scale_name = o.data_scale_name;
  args.valid_range = o.valid_range;
  if (selected_count(l) > 1) args.untrained = "the chunk is not trained";
  args.src_dtype = src.dtype;
  if (src.sensor_ids) {
    args.sensor_ids = std::vector<std::int64_t>(src.sensor_ids->begin() + tsh, src.sensor_ids->begin() + teh);
  }
  args.sensors = src.sensors;
  return args;
}

Record record_of(const Layout& l, const ChunkId& cid, std::int64_t size_bytes) {
  return {cid,
          l.grid.t_bounds[static_cast<std::size_t>(cid[0])],
          l.grid.row_bounds[static_cast<std::size_t>(cid[1])],
          l.grid.col_bounds[static_cast<std::size_t>(cid[2])],
          chunk_entry_name(cid),
          size_bytes,
          l.staging->blob_path(cid)};
}

// Trains one read chunk, or says it holds no data; its record, if any.
std::optional<Record> train_read_chunk(const Layout& l, PrefetchItem item, TrainChunkArgs args,
                                       const std::string& label, const EncodeTiledOptions& o) {
  const auto [tsh, teh, rs_h, re_h, cs_h, ce_h] = l.grid.extent(item.cid);
  const std::string sizes = fmt::format("{}x{}x{}", teh - tsh, re_h - rs_h, ce_h - cs_h);
  const core::NdArray<bool>& mask = item.slab.mask;
  if (std::all_of(mask.begin(), mask.end(), [](bool m) { return m; })) {
    std::cout << "[encode_tiled] chunk " << label << " " << sizes << " -> all nodata, skipped\n" << std::flush;
    return std::nullopt;
  }
  const double t0 = now_seconds();
  core::UndoOnInterrupt blob = l.staging->undo_until_resumable(item.cid);
  const std::int64_t sz = train_chunk(std::move(item.slab), args);
  l.staging->landed(blob);
  std::string halo;
  if (o.overlap != 0) halo += fmt::format("+{}px", o.overlap);
  if (o.t_overlap != 0 && l.grid.n_t() > 1) halo += fmt::format("+{}f", o.t_overlap);
  if (!halo.empty()) halo += " halo ";
  std::cout << "[encode_tiled] chunk " << label << " " << sizes << " " << halo << "-> " << mb(sz) << " MB / "
            << core::fixed((now_seconds() - t0) / 60.0, 1) << " min\n"
            << std::flush;
  return record_of(l, item.cid, sz);
}

// "frame 3, dated 2015-08-20T10:07:28", "frames 2 to 3, dated ... to ...":
// a chunk's own frames, without its halo.
std::string frames_text(const Input& in, Range t) {
  const auto date = [&](std::int64_t i) { return in.dates[static_cast<std::size_t>(i)].isoformat(); };
  if (t.second - t.first == 1) return fmt::format("frame {}, dated {}", t.first, date(t.first));
  return fmt::format("frames {} to {}, dated {} to {}", t.first, t.second - 1, date(t.first), date(t.second - 1));
}

// Inside a catch block, for the chunk `cid` that stopped a run of several:
// the error again, of its kind, its line naming the chunk (its frames,
// rows and columns) and what the run keeps, the `kept` chunks staged for a
// run again with the same settings (Staging), or nothing. An OSError keeps
// its line, which is about its file.
[[noreturn]] void rethrow_stopped_at(const Input& in, const Layout& l, const ChunkId& cid, const std::string& label,
                                     std::size_t kept, const EncodeTiledOptions& o) {
  try {
    throw;
  } catch (const core::OSError&) {
    throw;
  } catch (const core::Error& e) {
    const Record r = record_of(l, cid, 0);
    const std::string chunk = fmt::format("chunk {} ({}, rows {} to {}, columns {} to {})", label, frames_text(in, r.t),
                                          r.y.first, r.y.second - 1, r.x.first, r.x.second - 1);
    // The staging folder goes unnamed: a line that names the output is
    // taken for the output's own, and this one is about the chunk's values.
    std::string kept_text = "nothing is trained";
    if (kept > 0) {
      kept_text = fmt::format("it keeps the {} trained chunk{} in the output's staging folder{}", kept,
                              kept == 1 ? "" : "s",
                              o.skip_existing ? ", which a run again with the same settings takes up" : "");
    }
    e.raise_with(fmt::format("{}; the run stopped at {}: {}", e.message(), chunk, kept_text));
  }
}

format::Meta container_meta(const Input& in, const Values& v, bool use_log);
format::ChunkEntry manifest_entry(const Record& r);

// The staged blob of a chunk that reads what it was trained on, when it
// passes the checks of a freshly trained one; otherwise the line says why
// it trains again.
std::optional<Record> reused_chunk(const Input& in, const Values& v, const Layout& l, const PrefetchItem& item,
                                   const TrainChunkArgs& args, const std::string& label, const EncodeTiledOptions& o) {
  const fs::path path = l.staging->blob_path(item.cid);
  const core::Bytes blob = core::read_file(path);
  const Record record = record_of(l, item.cid, static_cast<std::int64_t>(blob.size()));
  const format::Meta meta = container_meta(in, v, format::log_flag(chunk_train_opts(args)["use_log"]));
  const std::optional<std::string> problem =
      staged_chunk_problem(blob, item.slab, meta, manifest_entry(record), o.overlap,
                           l.grid.n_t() > 1 ? o.t_overlap : 0, v.band_names);
  if (problem) {
    std::cout << "[encode_tiled] chunk " << label << ": the staged chunk is not reused (" << *problem
              << "); it trains again\n"
              << std::flush;
    return std::nullopt;
  }
  std::cout << "[encode_tiled] chunk " << label << " skip existing (" << mb(record.size_bytes) << " MB)\n"
            << std::flush;
  return record;
}

// The chunk loop over the selected chunks in grid order, each read as it
// comes: a staged blob of an earlier run is taken where the chunk reads
// what it was trained on, every other chunk is trained.
void run_chunk_loop(const Input& in, const Values& v, const Layout& l, Screening& screening,
                  const EncodeTiledOptions& o, std::vector<Record>& records) {
  // Progress lines count the selected chunks: "chunk 3 of 8 [0, 1, 0] ...".
  const std::size_t n_selected = selected_count(l);
  std::size_t k = 0;
  ChunkPrefetcher volumes(l.read_jobs, in.src(), l.read_options, o.prefetch_chunks);
  for (const ChunkId& cid : l.grid.ids()) {
    if (!l.selected(cid)) continue;
    const std::string label = fmt::format("{} of {} {}", ++k, n_selected, chunk_label(cid));
    try {
      std::optional<PrefetchItem> item = volumes.next();
      if (!item) throw core::RuntimeError("chunk prefetch ended early");
      if (item->cid != cid) throw core::RuntimeError("chunk prefetch order mismatch");
      screening.add(item->slab);
      TrainChunkArgs args = chunk_args(in, v, l, cid, o);
      const std::string identity = chunk_identity(item->slab, chunk_description(args, item->slab.vol.shape()));
      if (o.skip_existing && l.staging->holds(cid, identity)) {
        if (auto r = reused_chunk(in, v, l, *item, args, label, o)) {
          records.push_back(std::move(*r));
          continue;
        }
      } else if (o.skip_existing && l.staging->has_blob(cid)) {
        std::cout << "[encode_tiled] chunk " << label
                  << ": what it reads is not what its staged chunk was trained on; it trains again\n"
                  << std::flush;
      }
      l.staging->will_stage(cid, identity);
      if (auto r = train_read_chunk(l, std::move(*item), std::move(args), label, o)) records.push_back(std::move(*r));
    } catch (const core::Error&) {
      if (n_selected <= 1) throw;
      // Every chunk in the records is staged: reused or trained by this run.
      rethrow_stopped_at(in, l, cid, label, records.size(), o);
    }
  }
  volumes.close();
  // A container without chunks would hold no value: the run fails and
  // writes nothing.
  if (records.empty() && n_selected > 0) {
    throw core::ValueError(fmt::format("{}: nothing to encode: {}", in.input_path.string(),
                                       screening.nothing_left(l.read_options.valid_range, v.data_scale, o.data_scale_name)));
  }
}

// The chunk loop, and what it leaves: a run that fails before any chunk is
// finished leaves nothing to resume from, so its staging folder goes.
std::vector<Record> train_chunks(const Input& in, const Values& v, const Layout& l, const EncodeTiledOptions& o) {
  Screening screening;
  std::vector<Record> records;
  try {
    run_chunk_loop(in, v, l, screening, o, records);
  } catch (...) {
    if (records.empty() && !l.staging->holds_any_blob()) l.staging->remove();
    throw;
  }
  in.src().close();
  screening.print(l.read_options.valid_range, v.band_names);
  screening.print_infinite(v.band_names, v.data_scale, o.data_scale_name);
  screening.print_masked();
  std::int64_t total = 0;
  for (const auto& r : records) total += r.size_bytes;
  std::cout << "\n[encode_tiled] " << records.size() << " chunks trained, " << mb(total) << " MB, "
            << core::fixed((now_seconds() - l.t0_all) / 60.0, 1) << " min\n";
  std::cout << "[encode_tiled] assembling -> " << core::escaped_text(in.output_path.string()) << "\n" << std::flush;
  return records;
}

// The container's log flag is its chunks': a reader decodes every chunk in
// the one value space meta.json names, so a staged chunk of a run that took
// the other one cannot join them.
bool container_log_flag(const format::NamedEntries& payload) {
  std::optional<std::pair<std::string, bool>> first;
  for (const auto& [name, blob] : payload) {
    const format::ChunkMeta cm = format::read_chunk_bytes(core::ByteView(blob.data(), blob.size())).chunk_meta;
    const bool log = format::chunk_log_flag(cm).value_or(false);
    if (!first) {
      first.emplace(name, log);
    } else if (first->second != log) {
      const auto& [with_log, without] = log ? std::pair{name, first->first} : std::pair{first->first, name};
      throw core::ValueError(fmt::format("{}: trained on log(1 + x) values where {} was not; one container holds "
                                         "one value space (train.use_log)",
                                         with_log, without));
    }
  }
  return first && first->second;
}

format::Meta container_meta(const Input& in, const Values& v, bool use_log) {
  const encoder::DataSource& src = in.src();
  format::Meta meta;
  meta.use_log = use_log;
  meta.shape = {src.T, src.H, src.W, src.C};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = src.dtype;
  meta.bands = band_info_from_source(src, v.band_names, src.C);
  // What undoes the data scale: exports to the source's own integer type
  // put values back into stored units with it.
  for (std::size_t b = 0; b < meta.bands.size() && b < v.band_scales.size(); ++b) {
    meta.bands[b].scale_factor = v.band_scales[b];
    if (src.nodata) meta.bands[b].fill_value = Json(*src.nodata);
  }
  if (src.crs) meta.crs = Json(*src.crs);
  meta.transform = v.affine;
  format::TimeInfo time;
  time.values = v.time_values;
  time.calendar = "gregorian";
  time.global_start = v.window_start;
  time.global_end = v.window_end;
  if (src.sensor_ids) time.sensor_id = *src.sensor_ids;
  meta.time = time;
  meta.sensors = sensors_from_source(src);
  return meta;
}

format::ChunkEntry manifest_entry(const Record& r) {
  format::ChunkEntry entry;
  entry.id = {r.id[0], r.id[1], r.id[2]};
  entry.bounds.set("time", {r.t.first, r.t.second});
  entry.bounds.set("y", {r.y.first, r.y.second});
  entry.bounds.set("x", {r.x.first, r.x.second});
  entry.file = r.file;
  entry.size_bytes = r.size_bytes;
  return entry;
}

format::Manifest container_manifest(const Layout& l, const std::vector<Record>& records, const EncodeTiledOptions& o) {
  const ChunkGrid& g = l.grid;
  format::Manifest manifest;
  manifest.chunk_grid.set("time", {g.n_t(), true, g.t_bounds.front().second - g.t_bounds.front().first});
  manifest.chunk_grid.set("y", {g.n_r(), true, g.row_bounds.front().second - g.row_bounds.front().first});
  manifest.chunk_grid.set("x", {g.n_c(), true, g.col_bounds.front().second - g.col_bounds.front().first});
  for (const auto& r : records) manifest.chunks.push_back(manifest_entry(r));
  manifest.overlap = o.overlap;
  manifest.t_overlap = g.n_t() > 1 ? o.t_overlap : 0;
  return manifest;
}

// Bakes the overview of the archive assembled at `assembled` into the
// container written at `target`, for two or more chunks; false when there
// is none to bake or the bake failed (it says why): the caller then puts the
// archive in place as it is.
bool bake_overview_onto(const fs::path& assembled, const fs::path& target, const std::vector<Record>& records,
                        const EncodeTiledOptions& o) {
  if (!o.bake_preview || records.size() <= 1) return false;
  try {
    OverviewBaker baker;
    {
      std::lock_guard lock(baker_mutex);
      baker = baker_slot();
    }
    if (!baker) throw core::ImportError("overview baking is not available");
    baker(assembled, target, o.preview_max_dim);
    return true;
  } catch (const std::exception& e) {
    std::cout << "[encode_tiled] overview bake skipped (" << core::error_line(e) << ")\n" << std::flush;
    return false;
  }
}

// Writes the container in one step, with the metrics sidecar and, for two
// or more chunks, its overview, reports the quality per band, and only then
// removes the staging folder: an interrupt before the rename leaves the old
// name as it was and every chunk staged for the rerun.
void assemble_container(const Input& in, const Values& v, const Layout& l, const std::vector<Record>& records,
                        const EncodeTiledOptions& o) {
  format::NamedEntries payload;
  for (const auto& r : records) payload.emplace_back(r.file, core::read_file(r.blob_path));
  format::NamedEntries sidecars = aggregate_metrics_sidecar(payload, v.band_names);
  std::optional<Json> aggregate;
  if (!sidecars.empty()) {
    const auto& bytes = sidecars.front().second;
    aggregate = core::loads(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const fs::path target = format::container_target(in.output_path);
  const bool use_log = container_log_flag(payload);
  const format::Meta meta = container_meta(in, v, use_log);
  // The scale factors against the source's integer type, by the readers'
  // rule: values a data scale took past single precision have already
  // stopped the run with their own line, so this names only what remains.
  if (auto problem = format::data_scales_problem(meta)) throw core::ValueError(*problem);
  core::PartFile assembled(target);
  format::fill_container(assembled, meta, container_manifest(l, records, o), payload, sidecars);
  payload.clear();
  if (!bake_overview_onto(assembled.path(), target, records, o)) assembled.commit();
  if (aggregate) print_quality(*aggregate);
  l.staging->remove();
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
  // An end on the start's own day, at midnight, takes in that day as the
  // window does, so the frames stay inside the window.
  const std::optional<core::DateTime> applied = encoder::inclusive_end(end_given);
  if (end_given && *end_given > start) {
    end = *end_given;
  } else if (applied && *applied > start) {
    end = *applied;
  }
  const double span_s = static_cast<double>((end.utc() - start.utc()).count()) / 1e6;
  // To the microsecond, the precision the container stores time values in.
  std::vector<core::DateTime> out;
  for (std::int64_t i = 0; i < T; ++i) {
    core::DateTime d = start;
    const double offset_s = span_s * static_cast<double>(i) / static_cast<double>(std::max<std::int64_t>(T - 1, 1));
    d.local += core::Micros(std::llround(offset_s * 1e6));
    out.push_back(d);
  }
  return out;
}

namespace {

// The run up to the written container, under the container's lock.
void train_and_assemble(const Input& in, const EncodeTiledOptions& o) {
  Values values = resolve_dates_and_window(in, o);
  resolve_scales_and_names(in, o, values);
  const Layout layout = lay_out_grid_and_staging(in, values, o);
  std::vector<Record> records = train_chunks(in, values, layout, o);
  assemble_container(in, values, layout, records, o);
  print_done(in.output_path);
}

}  // namespace

fs::path encode_tiled(const fs::path& input_path, const fs::path& output_path, const EncodeTiledOptions& o) {
  // The output is checked, its folders made and its lock taken before the
  // input is opened: a second writer, or a place the system will not write
  // to, is refused before anything is read. A failed run takes away the
  // folders it made.
  const fs::path target = format::container_target(output_path);
  core::check_output_path(output_path);
  core::CreatedFolders folders(target.parent_path(), target);
  {
    const core::WriterLock lock = format::lock_container(output_path, target);
    const Input in = open_the_source(input_path, target, o);
    train_and_assemble(in, o);
  }
  folders.keep();
  return target;
}

}  // namespace qorv::tiled
