// The plain-text planning report: input, tiling, grids, decoder, estimates
// and feasibility, reproducible character for character.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/planner/cost_models.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {

using core::Json;

namespace {

// Builds the report by appending finished lines to one list and joining them at the end. The
// values come from the probe and from the plan's two JSON objects, params and estimated, none of
// which is changed. Keys fetched through req must exist: a missing one throws KeyError and no
// partial text is returned, while keys fetched through find may be absent and have a fallback. The
// tile counts worked out for the tiling section are used again later, to scale one chunk model's
// parameters for the oversize warning.
const Json& req(const Json& obj, const char* key) {
  const Json* v = core::find(obj, key);
  if (v == nullptr) throw core::KeyError(key);
  return *v;
}

// A value in its plain printed form: integers in decimal, reals in their
// shortest form at double precision, True/False, None, texts verbatim.
std::string plain(const Json& v) {
  if (v.is_string()) return core::escaped_text(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_integer()) return core::to_text(v);
  if (v.is_number_float()) return core::float_text(v.get<double>());
  // Strings, booleans, null and numbers have returned by now, so this is reached by lists and
  // objects.
  return core::repr(v);
}

// Converts to a real first, so an integer 3 prints as 3.0, where plain would print 3.
std::string f1(const Json& v) { return core::fixed(core::to_float(v), 1); }

// The null pointer that find gives for a missing key counts as not set; otherwise truthiness
// decides, so a flag need not be a strict boolean.
bool counts_as_set(const Json* v) { return v != nullptr && core::truthy(*v); }

// round(scale ** (levels - 1) * base), exact for integer factors.
std::int64_t finest_resolution(const Json& scale, const Json& levels, const Json& base) {
  // The first level has the base resolution itself, so the exponent is one less than the level
  // count: base 16, scale 2 and 5 levels give 2^4 * 16 = 256.
  const std::int64_t e = core::to_int(levels) - 1;
  // A negative exponent (no levels) must take the real-valued path, since the loop would not run
  // and would return the base unscaled.
  if (scale.is_number_integer() && base.is_number_integer() && e >= 0) {
    std::int64_t r = 1;
    for (std::int64_t i = 0; i < e; ++i) r *= scale.get<std::int64_t>();
    return r * base.get<std::int64_t>();
  }
  // With scale 1.5, base 10 and 3 levels this is 22.5, which rounds half to even and gives 22.
  const double v = std::pow(core::to_float(scale), static_cast<double>(e)) * core::to_float(base);
  return static_cast<std::int64_t>(core::round_half_even(v));
}

// C++ division truncates toward zero, so the quotient steps down when the signs differ and a
// remainder is left: -7 by 2 gives -3, then -4. The divisor must not be zero. Callers pass a + b -
// 1 to round up instead.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The first `n` code points of a UTF-8 text, and whether it was longer.
std::pair<std::string, bool> utf8_prefix(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size()) {
    // Tested before the next character is read, so a text of exactly n code points leaves the loop
    // and reports false. The cut falls between characters, never inside one.
    if (count == n) return {s.substr(0, i), true};
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length of the sequence; the continuation bytes are not looked
    // at, so the text is expected to be valid UTF-8.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return {s, false};
}

// Parameters of one chunk model: its hash grids (as estimated) and its
// decoder. Nullopt for a plan without the grid estimate.
std::optional<std::int64_t> model_params(const Json& p, const Json& est, std::int64_t block_pixels,
                                         std::int64_t n_bands) {
  const Json* grids = core::find(est, "total_params");
  if (grids == nullptr) return std::nullopt;
  const auto count = [&](const char* key) { return core::to_int(req(p, key)); };
  // The decoder's input is every level's features side by side: 2 features on 16 levels make 32
  // inputs, and a temporal grid of 2 on 8 adds 16 for 48.
  std::int64_t input_dim = count("xy_features_per_level") * count("xy_n_levels");
  if (!counts_as_set(&req(p, "disable_temporal"))) input_dim += count("t_features_per_level") * count("t_n_levels");
  // A band count in the plan takes precedence over the one the caller passed.
  if (const Json* b = core::find(p, "n_bands")) n_bands = core::to_int(*b);
  return core::to_int(*grids) +
         _decoder_params(count("decoder_hidden"), count("n_hidden_layers"), input_dim, n_bands * block_pixels);
}

// A model with more parameters than the input has values cannot compress
// it: say so, with both counts, over every chunk model of the plan.
std::optional<std::string> oversize_warning(const ProbeResult& probe, const Json& p, const Json& est,
                                            std::int64_t block_pixels, std::int64_t n_models) {
  const auto per_model = model_params(p, est, block_pixels, probe.n_bands);
  if (!per_model) return std::nullopt;
  // Each chunk has its own grids and decoder, so one model's count is multiplied by the number of
  // chunks.
  const std::int64_t params = *per_model * n_models;
  const std::int64_t values = probe.H * probe.W * probe.T * probe.n_bands;
  // Equal counts give no warning.
  if (params <= values) return std::nullopt;
  return fmt::format("  Warning: {} model parameters for {} input values; the container can be larger than the input.",
                     core::group_thousands(params), core::group_thousands(values));
}

}  // namespace

// Works out the sizes first, because several sections share them, then writes the sections in
// their printed order. Throws on a malformed block_size, on an empty date list and on a missing
// required key.
std::string build_report(const ProbeResult& probe, const Plan& plan) {
  const Json& p = plan.params;
  const Json& est = plan.estimated;
  const Json& xy_base = req(p, "xy_base_resolution");
  const Json& xy_scale = req(p, "xy_per_level_scale");
  const Json& xy_levels = req(p, "xy_n_levels");
  const std::int64_t xy_hash = core::to_int(req(p, "xy_hash_size"));

  std::int64_t bh = 1, bw = 1;
  if (const Json* bs = core::find(p, "block_size")) {
    if (!bs->is_array()) throw core::TypeError("block_size must be a sequence");
    // Entries past the second are ignored here.
    if (bs->size() < 2) throw core::IndexError("list index out of range");
    bh = core::to_int((*bs)[0]);
    bw = core::to_int((*bs)[1]);
  }
  const auto tile_of = [&](const char* key) -> std::int64_t {
    const Json* v = core::find(p, key);
    // Missing and null both become -1, and the tests below ask for a size above 0, so 0 switches
    // tiling off as well.
    if (v == nullptr || v->is_null()) return -1;
    return core::to_int(*v);
  };
  const std::int64_t xy_tile = tile_of("xy_tile_size");
  const std::int64_t t_tile = tile_of("t_tile_size");
  const bool xy_on = xy_tile > 0, t_on = t_tile > 0;
  // The longer block side divides the extent for both axes: a 2 x 4 block uses 4.
  const std::int64_t bmul = std::max<std::int64_t>(1, std::max(bh, bw));
  // With tiling the grids serve one tile, so its side is the extent; otherwise it is the longer
  // image side.
  const std::int64_t extent = xy_on ? xy_tile : std::max(probe.H, probe.W);
  const std::int64_t finest_xy = finest_resolution(xy_scale, xy_levels, xy_base);
  // Rounds up so that a partly filled block still counts: extent 1001 with blocks of 4 gives 251
  // cells.
  const std::int64_t block_side = floor_div(extent + bmul - 1, bmul);
  // Finest grid resolution per cell along one axis, 2.00 for 2048 over 1024 cells. The floor of 1
  // keeps an empty extent from dividing by zero.
  const double cov = static_cast<double>(finest_xy) / static_cast<double>(std::max<std::int64_t>(block_side, 1));
  // The hash size is an exponent of two: 19 means 524288 slots, shown as 0.5M because M is 1048576
  // here. Over 256 x 256 cells that is a ratio of 8.00.
  const double slots = std::ldexp(1.0, static_cast<int>(xy_hash));
  const double hash_slots_m = slots / 1048576.0;
  const double hash_ratio = slots / static_cast<double>(std::max<std::int64_t>(block_side * block_side, 1));

  // For an empty list minmax_element returns end iterators, which must not be dereferenced below.
  if (probe.dates.empty()) throw core::ValueError("min() arg is an empty sequence");
  const auto [first, last] = std::minmax_element(probe.dates.begin(), probe.dates.end());

  std::vector<std::string> L;
  L.push_back("--- Auto-estimated params -------------------------");
  L.push_back("Input: " + core::escaped_text(probe.input_folder.string()));
  L.push_back(fmt::format("  Files:   {}  ({} on disk)", probe.input_files.size(),
                          core::megabytes_or_smaller(static_cast<double>(probe.file_size_total), 1)));
  L.push_back(fmt::format("  Frames:  {}  ({})", probe.T,
                          probe.T == 1 ? "single frame, disable_temporal=ON" : "time-series"));
  L.push_back(fmt::format("  Shape:   {} x {} x {} bands  ({})", probe.H, probe.W, probe.n_bands, probe.dtype));
  L.push_back(fmt::format("  Dates:   {} -> {}", utils::frame_day(*first), utils::frame_day(*last)));
  if (probe.crs && !probe.crs->empty()) {
    // Cut before escaping, so the limit counts characters of the original text and no escape
    // sequence is split.
    const auto [head, longer] = utf8_prefix(*probe.crs, 60);
    L.push_back("  CRS:     " + core::escaped_text(head) + (longer ? "..." : ""));
  }
  for (const auto& note : probe.notes) L.push_back("  Note:    " + core::escaped_text(note));
  const Json* range = core::find(p, "input_valid_range");
  if (range == nullptr || range->is_null()) {
    L.push_back("  Valid range: none (no value is screened out; set input_valid_range to screen)");
  } else {
    L.push_back("  Valid range: " + core::repr(*range) + " (values outside are screened out as no data)");
  }

  L.push_back("");
  L.push_back("Tiling:");
  // These stay 0 for an axis that is not tiled; the warning further down puts 1 in their place.
  std::int64_t n_r = 0, n_c = 0, n_t = 0;
  if (xy_on) {
    // Rounds up to count the partial tile at the edge: 2500 rows with tiles of 1000 make 3.
    n_r = floor_div(probe.H + xy_tile - 1, xy_tile);
    n_c = floor_div(probe.W + xy_tile - 1, xy_tile);
    L.push_back(fmt::format("  XY: xy_tile_size={}  ->  {}x{} spatial tiles (hyperparams sized per tile, extent={})",
                            xy_tile, n_r, n_c, extent));
  } else {
    // The pixel limit is literal text; the branch follows the tile size alone.
    L.push_back(fmt::format("  XY: off (image <= 3000 px) \u2014 full image, extent={}", extent));
  }
  if (t_on) {
    n_t = floor_div(probe.T + t_tile - 1, t_tile);
    L.push_back(fmt::format("  T:  t_tile_size={}  ->  {} temporal segments (t-hyperparams sized per segment)", t_tile,
                            n_t));
  } else if (probe.T > 1) {
    L.push_back(fmt::format("  T:  off (<= 200 frames) \u2014 single time chunk over {} frames", probe.T));
  }
  // With a single tiled axis, the line above already gives the chunk count.
  if (xy_on && t_on) {
    L.push_back(fmt::format("  => {} x {} = {} total chunks", n_r * n_c, n_t, n_r * n_c * n_t));
  }

  L.push_back("");
  L.push_back("Spatial:");
  const std::string xy_feat = plain(req(p, "xy_features_per_level"));
  // Single-pixel blocks make cells and pixels the same, so the figures are worded against the
  // extent instead of the block grid.
  if (bh == 1 && bw == 1) {
    L.push_back(fmt::format("  finest {} px = {}x extent  (n_levels={}, base={}, scale={})", finest_xy,
                            core::fixed(cov, 2), plain(xy_levels), plain(xy_base), plain(xy_scale)));
    L.push_back(fmt::format("  hash_size={} ({}M slots, {}x extent\u00b2),  features_per_level={}", xy_hash,
                            core::fixed(hash_slots_m, 1), core::fixed(hash_ratio, 2), xy_feat));
  } else {
    // The decoder returns a whole block per query: 4 bands with a 2 x 2 block make 16 channels.
    // The plan's n_bands is required only on this path.
    const std::int64_t n_bands = core::to_int(req(p, "n_bands"));
    L.push_back(fmt::format("  block_size=({}, {}) (decoder outputs {} channels per query)", bh, bw, n_bands * bh * bw));
    L.push_back(fmt::format(
        "  finest {} cells = {}x block grid ({} cells/axis = extent / {})  (n_levels={}, base={}, scale={})", finest_xy,
        core::fixed(cov, 2), block_side, bmul, plain(xy_levels), plain(xy_base), plain(xy_scale)));
    L.push_back(fmt::format("  hash_size={} ({}M slots, {}x block grid\u00b2),  features_per_level={}", xy_hash,
                            core::fixed(hash_slots_m, 1), core::fixed(hash_ratio, 2), xy_feat));
  }

  // The t_ keys and spatial_scale are read only inside this branch, so a plan with temporal grids
  // disabled may omit them.
  if (!counts_as_set(&req(p, "disable_temporal"))) {
    const Json& t_base = req(p, "t_base_resolution");
    const Json& t_scale = req(p, "t_per_level_scale");
    const Json& t_levels = req(p, "t_n_levels");
    L.push_back("");
    L.push_back("Temporal:");
    L.push_back(fmt::format("  finest {} steps  (n_levels={}, base={}, scale={})",
                            finest_resolution(t_scale, t_levels, t_base), plain(t_levels), plain(t_base),
                            plain(t_scale)));
    L.push_back(fmt::format("  hash_size={}, features_per_level={}, spatial_scale={}", plain(req(p, "t_hash_size")),
                            plain(req(p, "t_features_per_level")), plain(req(p, "spatial_scale"))));
  }

  L.push_back("");
  L.push_back(fmt::format("Decoder: {} x {}  |  quant: int{}  |  mask: {}  |  residuals: {}",
                          plain(req(p, "decoder_hidden")), plain(req(p, "n_hidden_layers")),
                          plain(req(p, "quantization_bit")), plain(req(p, "mask_mode")),
                          plain(req(p, "save_residuals"))));
  L.push_back("");
  L.push_back("Estimated:");
  L.push_back(fmt::format("  total params:    {} M", f1(req(est, "total_params_M"))));
  // An untiled axis counts as one chunk: 9 tiles over 2 segments make 18 models, and 9 tiles
  // without segments make 9.
  if (const auto warning = oversize_warning(probe, p, est, bh * bw, (xy_on ? n_r * n_c : 1) * (t_on ? n_t : 1))) {
    L.push_back(*warning);
  }
  const double need = core::to_float(req(est, "gpu_mem_gb"));
  const double budget = core::to_float(req(est, "gpu_mem_budget_gb"));
  // The verdict compares unrounded figures, so a need of 8.04 against a budget of 8.01 prints 8.0
  // for both and still says OVER.
  L.push_back(fmt::format("  GPU memory:      {} GB  (budget {} GB, free {} GB){}", core::fixed(need, 1),
                          core::fixed(budget, 1), f1(req(est, "gpu_mem_total_gb")),
                          need <= budget ? "  [OK]" : "  [OVER]"));
  // The estimate is in units of 1048576 bytes and the formatter takes bytes.
  L.push_back("  file size:       ~" + core::megabytes_or_smaller(core::to_float(req(est, "file_mb")) * 1048576.0, 0));
  L.push_back(fmt::format("  wall time:       ~{} min (epochs={}, with early stop)",
                          core::fixed(core::to_float(req(est, "wall_min")), 0), plain(req(p, "epochs"))));
  L.push_back("");
  L.push_back("--- Phase 2 feasibility ---------------------------------");
  if (plan.downgrades.empty()) {
    L.push_back("  no downgrades needed.");
  } else {
    for (const auto& d : plan.downgrades) L.push_back("  [" + d.rule + "] " + d.msg);
  }
  // Independent of the downgrade list, so both can appear in one report.
  if (!plan.feasible) {
    L.push_back("");
    L.push_back("!! NOT FEASIBLE on this GPU with these inputs.");
  }

  std::string out;
  for (std::size_t i = 0; i < L.size(); ++i) {
    // The separator goes before each line but the first, so the text ends without a newline.
    if (i) out += '\n';
    out += L[i];
  }
  return out;
}

}  // namespace qorv::encoder
