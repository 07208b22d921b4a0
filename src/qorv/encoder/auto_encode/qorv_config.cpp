// Reading, checking and writing QORVConfig.
#include "qorv/encoder/auto_encode/qorv_config.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/config_yaml.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"

namespace qorv::encoder {

using core::Json;

namespace {

// The JSON type a setting must have. set_param picks the matching as_... check from it.
enum class Kind { Int, Real, Bool, Text };

// The kind of each model and training setting.
const std::map<std::string, Kind, std::less<>>& param_kinds() {
  // Built once, on first use. Both train_section and set_param work from this table, so a setting
  // added here gets a type check and a "train" key without further code, and to_dict writes it
  // through its loop over the remaining params. A range check still needs a handler of its own in
  // train_section.
  static const std::map<std::string, Kind, std::less<>> kinds = [] {
    std::map<std::string, Kind, std::less<>> k;
    for (const char* n : {"xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_features_per_level", "t_hash_size",
                          "t_base_resolution", "t_n_levels", "t_features_per_level", "decoder_hidden", "n_hidden_layers",
                          "epochs", "early_stop_patience", "early_stop_warmup_epochs", "imp_refresh_epochs",
                          "code_hash_size", "code_base_resolution", "code_n_levels", "code_features_per_level",
                          "t1d_hash_size", "t1d_base_resolution", "t1d_n_levels", "t1d_features_per_level"}) {
      k[n] = Kind::Int;
    }
    for (const char* n : {"xy_per_level_scale", "t_per_level_scale", "spatial_scale", "lr", "early_stop_min_delta_rel",
                          "early_stop_ema_alpha", "imp_alpha", "imp_warmup_frac", "code_per_level_scale",
                          "t1d_per_level_scale"}) {
      k[n] = Kind::Real;
    }
    for (const char* n : {"enable_deformation", "disable_temporal", "use_log", "force_zero_training", "early_stop",
                          "importance_sampling"}) {
      k[n] = Kind::Bool;
    }
    // "train_mode" is listed so that set_param can store it, although train_section skips it in
    // its loop and gives it a handler that also checks the name.
    for (const char* n : {"train_loss_type", "train_dtype", "train_mode", "temporal_mode"}) k[n] = Kind::Text;
    return k;
  }();
  return kinds;
}

// Never returns, which is what lets as_numbers end without a return and as_block leave its sides
// unset on the refusing branch. For `where` "train.epochs" the message starts "train.epochs must
// be an integer, got".
[[noreturn]] void bad(const std::string& where, const char* what, const Json& v) {
  throw core::ValueError(fmt::format("{} must be {}, got {}", where, what, core::repr_prefix(v)));
}

std::int64_t as_int(const Json& v, const std::string& where) {
  // Goes by the stored type, not the value: 3 passes, while 3.0 and true are refused.
  if (!v.is_number_integer()) bad(where, "an integer", v);
  return v.get<std::int64_t>();
}
double as_real(const Json& v, const std::string& where) {
  // Integers are accepted and widened, so a learning rate written as 1 is stored as 1.0.
  if (!v.is_number()) bad(where, "a number", v);
  return v.get<double>();
}
bool as_bool(const Json& v, const std::string& where) {
  if (!v.is_boolean()) bad(where, "true or false", v);
  return v.get<bool>();
}
std::string as_text(const Json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "a text", v);
  return v.get<std::string>();
}
// A path setting: never cut at a NUL.
std::string as_path(const Json& v, const std::string& where) { return core::path_text(as_text(v, where), where); }
// Null becomes nullopt, so an explicit null clears an optional field; other values go through `f`,
// which throws on a wrong type.
template <typename T, typename F>
std::optional<T> opt(const Json& v, const std::string& where, F f) {
  if (v.is_null()) return std::nullopt;
  return f(v, where);
}
std::optional<std::string> as_date_text(const Json& v, const std::string& where) {
  if (v.is_null()) return std::nullopt;
  const std::string s = as_text(v, where);
  // The parse result is dropped: it serves to refuse text that is no date with an example of the
  // expected form, before writable_date applies its own check. The text itself is kept as written,
  // and compress turns it into a date later.
  if (!core::parse_isoformat(s)) bad(where, "an ISO date such as 2024-01-01", v);
  core::writable_date(s, where);
  return s;
}
// A number, or a non-empty list of numbers (one per band).
Json as_numbers(const Json& v, const std::string& where) {
  if (v.is_number() && !v.is_boolean()) return v;
  if (v.is_array() && !v.empty()) {
    // One element of another type refuses the whole list, and the message shows the list rather
    // than the element. An empty list never gets here and is refused at the end.
    for (const auto& x : v) {
      if (!x.is_number()) bad(where, "a number or a list of numbers", v);
    }
    return v;
  }
  bad(where, "a number or a list of numbers", v);
}

// Brings the accepted spellings to one pair: 4 gives (4, 4), [4] gives (4, 4) because its first
// element is also its last, and [4, 8] gives (4, 8). Null is refused, so a block size cannot be
// cleared this way.
std::pair<std::int64_t, std::int64_t> as_block(const Json& v, const std::string& where) {
  std::int64_t bh, bw;
  if (v.is_number_integer()) {
    bh = bw = v.get<std::int64_t>();
  } else if (v.is_array() && (v.size() == 1 || v.size() == 2) && v[0].is_number_integer() &&
             v.back().is_number_integer()) {
    bh = v[0].get<std::int64_t>();
    bw = v.back().get<std::int64_t>();
  } else {
    bad(where, "an integer or a list of one or two integers", v);
  }
  // The sides are checked once every key is read: their limit depends on
  // the train mode.
  return {bh, bw};
}

using Handler = std::function<void(QORVConfig&, const Json&, const std::string&)>;
using Section = std::map<std::string, Handler, std::less<>>;

void set_param(QORVConfig& c, const std::string& name, const Json& v, const std::string& where) {
  // Null removes the entry instead of storing a null, so later lookups find the setting absent,
  // and to_dict leaves it out.
  if (v.is_null()) {
    c.params.erase(name);
    return;
  }
  // `at` throws for a name missing from param_kinds, so callers must pass names listed there. The
  // stored value has the C++ type of its kind, which is why the range checks that follow a
  // set_param call can read it without testing the type again.
  switch (param_kinds().at(name)) {
    case Kind::Int: c.params[name] = as_int(v, where); break;
    case Kind::Real: c.params[name] = as_real(v, where); break;
    case Kind::Bool: c.params[name] = as_bool(v, where); break;
    case Kind::Text: c.params[name] = as_text(v, where); break;
  }
}

Section train_section() {
  Section s;
  // Gives the listed settings a handler that checks the type alone. This loop must run before the
  // assignments below, since those for "epochs", "imp_refresh_epochs" and "lr" replace the
  // handlers made here with ones that also check the value.
  for (const auto& [name, kind] : param_kinds()) {
    if (name == "train_mode") continue;
    // The name is copied into the handler, which therefore does not depend on the loop's binding.
    s[name] = [name = name](QORVConfig& c, const Json& v, const std::string& w) { set_param(c, name, v, w); };
  }
  s["mode"] = [](QORVConfig& c, const Json& v, const std::string& w) {
    set_param(c, "train_mode", v, w);
    if (v.is_null()) return;
    try {
      // Called for its refusal of an unknown mode; the result is dropped and the text is stored as
      // given. The error is thrown again with the key in front, so the user sees which setting is
      // wrong.
      resolve_train_mode(v.get<std::string>());
    } catch (const core::ValueError& e) {
      throw core::ValueError(fmt::format("{}: {}", w, e.what()));
    }
  };
  // Copied after "mode" is assigned, as copying earlier would store an empty handler. Both
  // spellings write the params entry "train_mode"; when a section has both, the one visited later
  // wins.
  s["train_mode"] = s["mode"];
  for (const char* count : {"epochs", "imp_refresh_epochs"}) {
    s[count] = [count](QORVConfig& c, const Json& v, const std::string& w) {
      set_param(c, count, v, w);
      // set_param has already refused anything but an integer, so the conversion here cannot meet
      // another type.
      if (!v.is_null()) check_count(v.get<std::int64_t>(), w);
    };
  }
  s["lr"] = [](QORVConfig& c, const Json& v, const std::string& w) {
    set_param(c, "lr", v, w);
    // Reads `v` again rather than the stored entry; an integer converts to the same real that
    // set_param stored.
    if (!v.is_null()) check_learning_rate(v.get<double>(), w);
  };
  s["lr_hash"] = [](QORVConfig& c, const Json& v, const std::string& w) {
    // Only the network trainer uses it (and refuses a rate it cannot
    // train at); the native one ignores it with a notice.
    c.lr_hash = opt<double>(v, w, as_real);
  };
  s["batch_size"] = [](QORVConfig& c, const Json& v, const std::string& w) {
    // Null leaves the batch size absent, and compress_arguments then uses 524288. A given value
    // must be positive: 0 is refused, 1 passes.
    c.batch_size = opt<std::int64_t>(v, w, as_int);
    if (c.batch_size && *c.batch_size < 1) bad(w, "at least 1", v);
  };
  s["block_size"] = [](QORVConfig& c, const Json& v, const std::string& w) { c.block_size = as_block(v, w); };
  s["cords_norm_mode"] = [](QORVConfig& c, const Json& v, const std::string& w) { c.cords_norm_mode = as_int(v, w); };
  // The "output" section has this key too and writes the same field, so with both present the
  // section visited later decides.
  s["quantization_bit"] = [](QORVConfig& c, const Json& v, const std::string& w) { c.quantization_bit = as_int(v, w); };
  // Kept as given, without a type check, and written back by to_dict. It goes to extras, not
  // params, so compress_arguments does not pass it to the encoder.
  s["ref_t_for_deformation"] = [](QORVConfig& c, const Json& v, const std::string&) { c.extras["ref_t_for_deformation"] = v; };
  return s;
}

// Section name to key to handler, built once on first use. from_dict refuses whatever it does not
// find here, so a new configuration key needs an entry in this table, and one in to_dict if it is
// to survive saving. A handler checks its own value alone; rules that join several keys belong at
// the end of from_dict, because the keys may arrive in any order.
const std::map<std::string, Section, std::less<>>& sections() {
  static const std::map<std::string, Section, std::less<>> table = [] {
    std::map<std::string, Section, std::less<>> t;
    // Values that are not text are converted instead of refused, so a project named 2024 is
    // accepted. Null gives "auto" for the name and an empty description.
    t["project"] = {
        {"name", [](QORVConfig& c, const Json& v, const std::string&) { c.project_name = v.is_null() ? "auto" : core::to_text(v); }},
        {"description", [](QORVConfig& c, const Json& v, const std::string&) { c.description = v.is_null() ? "" : core::to_text(v); }}};
    // Shared by two key spellings each, so that "input_path" and "input_folder" set one field, as
    // do "output_model" and "output_path".
    const Handler input = [](QORVConfig& c, const Json& v, const std::string& w) { c.input_folder = as_path(v, w); };
    const Handler output = [](QORVConfig& c, const Json& v, const std::string& w) { c.output_model = as_path(v, w); };
    t["paths"] = {{"input_path", input}, {"input_folder", input}, {"output_model", output}, {"output_path", output}};
    t["data"] = {
        {"dataset_mode", [](QORVConfig& c, const Json& v, const std::string& w) { c.dataset_mode = opt<std::string>(v, w, as_text); }},
        {"n_bands", [](QORVConfig& c, const Json& v, const std::string& w) {
           c.n_bands = opt<std::int64_t>(v, w, as_int);
           if (c.n_bands && *c.n_bands < 1) bad(w, "at least 1", v);
         }},
        {"global_start_date", [](QORVConfig& c, const Json& v, const std::string& w) { c.global_start_date = as_date_text(v, w); }},
        {"global_end_date", [](QORVConfig& c, const Json& v, const std::string& w) { c.global_end_date = as_date_text(v, w); }},
        {"data_scale", [](QORVConfig& c, const Json& v, const std::string& w) {
           // Null is stored as it is and means that no scale is configured. as_numbers runs first,
           // so check_data_scale receives a number or a non-empty list of numbers.
           c.data_scale = v.is_null() ? v : as_numbers(v, w);
           if (!v.is_null()) check_data_scale(v, std::nullopt, w);
         }},
        {"input_valid_range", [](QORVConfig& c, const Json& v, const std::string& w) {
           // This shape test is what compress relies on when it reads elements 0 and 1 of the
           // range. It must also come before check_valid_range, which is given both elements as
           // reals.
           if (!v.is_null() && !(v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number())) {
             bad(w, "a [low, high] pair of numbers", v);
           }
           if (!v.is_null()) check_valid_range(v[0].get<double>(), v[1].get<double>(), w);
           c.input_valid_range = v;
         }},
        {"input_p99_removal", [](QORVConfig& c, const Json& v, const std::string& w) { c.input_p99_removal = as_bool(v, w); }},
        {"layout", [](QORVConfig& c, const Json& v, const std::string& w) {
           // Tests for a mapping and nothing more; the keys inside the layout are not looked at
           // here.
           if (!v.is_null() && !v.is_object()) bad(w, "a mapping", v);
           c.layout = v;
         }},
        {"tile_name", [](QORVConfig& c, const Json& v, const std::string& w) {
           // Names the tile's folders.
           c.tile_name = v.is_null() ? std::nullopt : std::optional<std::string>(core::path_text(core::to_text(v), w));
         }}};
    t["train"] = train_section();
    // A second name for the same section. A file holding both has both applied, and a key present
    // in both keeps the value visited later.
    t["training"] = t["train"];
    t["output"] = {
        {"quantization_bit", [](QORVConfig& c, const Json& v, const std::string& w) { c.quantization_bit = as_int(v, w); }},
        {"mask_mode", [](QORVConfig& c, const Json& v, const std::string& w) {
           // Any word has a meaning (check_mask_mode); the run says how it
           // stores one of its own.
           c.mask_mode = as_text(v, w);
         }},
        {"out_dtype", [](QORVConfig& c, const Json& v, const std::string& w) { c.out_dtype = as_text(v, w); }},
        {"bake_preview", [](QORVConfig& c, const Json& v, const std::string& w) { c.bake_preview = as_bool(v, w); }},
        {"save_residuals", [](QORVConfig& c, const Json& v, const std::string& w) { c.save_residuals = as_bool(v, w); }},
        {"residual_threshold", [](QORVConfig& c, const Json& v, const std::string& w) { c.residual_threshold = as_numbers(v, w); }}};
    // "enabled" goes by truthiness and so takes values other than true and false, unlike
    // "prefetch_chunks" below.
    t["tiled"] = {
        {"enabled", [](QORVConfig& c, const Json& v, const std::string&) { c.tiled_enabled = core::truthy(v); }},
        {"xy_tile_size", [](QORVConfig& c, const Json& v, const std::string& w) { c.xy_tile_size = as_int(v, w); }},
        {"t_tile_size", [](QORVConfig& c, const Json& v, const std::string& w) { c.t_tile_size = as_int(v, w); }},
        {"overlap", [](QORVConfig& c, const Json& v, const std::string& w) {
           c.tile_overlap = as_int(v, w);
           check_overlap(c.tile_overlap, w);
         }},
        {"t_overlap", [](QORVConfig& c, const Json& v, const std::string& w) {
           c.t_tile_overlap = as_int(v, w);
           check_overlap(c.t_tile_overlap, w);
         }},
        {"only_tiles", [](QORVConfig& c, const Json& v, const std::string& w) {
           // Null means no selection of tiles, which is distinct from a list and makes to_dict
           // leave the key out.
           if (v.is_null()) {
             c.only_tiles.reset();
             return;
           }
           if (!v.is_array()) bad(w, "a list of [row, column] tile pairs", v);
           // Collected in a local list and moved into the configuration once the pairs have passed
           // their checks.
           std::vector<std::vector<std::int64_t>> tiles;
           for (const auto& t : v) {
             if (!t.is_array() || t.size() != 2 || !t[0].is_number_integer() || !t[1].is_number_integer()) {
               bad(w, "a list of [row, column] tile pairs", v);
             }
             tiles.push_back({t[0].get<std::int64_t>(), t[1].get<std::int64_t>()});
           }
           // Checks the pairs alone. Whether tiling is enabled may not be known yet, so from_dict
           // tests that once all sections are read.
           check_only_tiles(tiles, std::nullopt, w);
           c.only_tiles = std::move(tiles);
         }},
        {"prefetch_chunks", [](QORVConfig& c, const Json& v, const std::string& w) { c.prefetch_chunks = as_bool(v, w); }}};
    return t;
  }();
  return table;
}

}  // namespace

// Works in two passes: the handlers of sections() fill the record key by key, then the rules that
// join several keys, or need a final value, are checked on the finished record. The first failure
// throws, so a caller never receives a partly checked configuration.
QORVConfig QORVConfig::from_dict(const Json& d) {
  if (!d.is_object()) throw core::ValueError(fmt::format("a configuration must be a mapping, got {}", core::py_type_name(d)));
  QORVConfig c;
  const auto& table = sections();
  for (auto it = d.begin(); it != d.end(); ++it) {
    const auto sec = table.find(it.key());
    if (sec == table.end()) throw core::ValueError(fmt::format("unknown configuration section {}", core::repr_prefix(it.key())));
    // A section heading with nothing under it reads as null in YAML; it is skipped and its fields
    // keep their defaults. An unknown section is refused above even when it is null.
    if (it.value().is_null()) continue;
    if (!it.value().is_object()) bad(it.key(), "a mapping", it.value());
    for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) {
      // The full key, such as "train.epochs", which the handlers put in their messages.
      const std::string where = it.key() + "." + kv.key();
      const auto h = sec->second.find(kv.key());
      if (h == sec->second.end()) throw core::ValueError(fmt::format("unknown configuration key {}", core::repr_prefix(where)));
      // Null values are passed on too, and the handler decides: some clear the field, while
      // others, such as that of "block_size", refuse null.
      h->second(c, kv.value(), where);
    }
  }
  const auto date = [](const std::optional<std::string>& text) {
    // Texts set by the handlers have passed the ISO check in as_date_text, so they are known to
    // parse here.
    return text ? std::optional<core::DateTime>(core::from_isoformat(*text)) : std::nullopt;
  };
  check_date_window(date(c.global_start_date), date(c.global_end_date), "data.global_start_date",
                    "data.global_end_date");
  // Must wait until the sections are read, because the limit on the sides depends on the train
  // mode, and "block_size" may come before "mode".
  check_block_size(c.block_size.first, c.block_size.second, train_mode_of(c.params), std::nullopt,
                   "train.block_size");
  // Needs two keys of the "tiled" section, in whichever order they were given.
  check_only_tiles_tiling(c.only_tiles.has_value(), c.tiled_enabled, "tiled.only_tiles", "tiled.enabled");
  check_out_dtype(c.out_dtype, "output.out_dtype");
  // Tested last, so a wrong key or value is reported before a missing path. A path given as empty
  // text counts as missing.
  if (c.input_folder.empty()) throw core::ValueError("paths.input_path is missing");
  if (c.output_model.empty()) throw core::ValueError("paths.output_model is missing");
  return c;
}

QORVConfig QORVConfig::from_yaml(const std::filesystem::path& path) {
  // Kept outside the try block: failures to load the file leave as they are, while a ValueError
  // from the checks below gets the file's path in front. Other exception types pass unchanged.
  const Json d = load_yaml_file(path);
  try {
    return from_dict(d);
  } catch (const core::ValueError& e) {
    throw core::ValueError(fmt::format("{}: {}", path.string(), e.what()));
  }
}

// Writes one spelling per setting, whichever alias was read: "input_path", "output_model", "train"
// and "mode". Key names here must exist in sections(), or from_dict will refuse the saved file.
Json QORVConfig::to_dict() const {
  Json d = Json::object();
  d["project"] = {{"name", project_name}, {"description", description}};
  d["paths"] = {{"input_path", input_folder}, {"output_model", output_model}};
  Json data = Json::object();
  // The mode and the dates are written as null when absent, while the band count, layout and tile
  // name are left out. from_dict reads a null for these as absent, so both forms mean the same.
  data["dataset_mode"] = dataset_mode ? Json(*dataset_mode) : Json(nullptr);
  if (n_bands) data["n_bands"] = *n_bands;
  data["global_start_date"] = global_start_date ? Json(*global_start_date) : Json(nullptr);
  data["global_end_date"] = global_end_date ? Json(*global_end_date) : Json(nullptr);
  data["data_scale"] = data_scale;
  data["input_valid_range"] = input_valid_range;
  data["input_p99_removal"] = input_p99_removal;
  if (!layout.is_null()) data["layout"] = layout;
  if (tile_name) data["tile_name"] = *tile_name;
  d["data"] = std::move(data);

  // The exported order first, then the settings the planner never writes.
  Json train = Json::object();
  for (const char* key :
       {"epochs", "lr", "lr_hash", "batch_size", "use_log", "cords_norm_mode", "force_zero_training", "mode",
        "train_dtype", "train_loss_type", "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
        "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale",
        "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers", "disable_temporal",
        "block_size", "enable_deformation", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
        "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_alpha", "imp_warmup_frac",
        "imp_refresh_epochs"}) {
    const std::string k = key;
    if (k == "lr_hash") {
      // Left out when absent, so that the choice stays with compress_arguments. With a "native_"
      // mode and lr 0.01 it then uses 0.01; writing the general default of 0.005 here would turn
      // it into a fixed setting on the next read.
      if (lr_hash) train[k] = *lr_hash;
    } else if (k == "batch_size") {
      if (batch_size) train[k] = *batch_size;
    } else if (k == "cords_norm_mode") {
      train[k] = cords_norm_mode;
    } else if (k == "block_size") {
      // Written as a pair even if it was read as a single number: 4 comes back as [4, 4], which
      // as_block reads to the same sides.
      train[k] = Json::array({block_size.first, block_size.second});
    } else {
      // The mode is held in params as "train_mode" but saved as "mode"; the other names are the
      // same on both sides. Settings absent from params are skipped.
      const std::string name = k == "mode" ? "train_mode" : k;
      if (params.contains(name)) train[k] = params[name];
    }
  }
  // Adds the params the list above does not name, such as "temporal_mode" or "code_n_levels".
  // "train_mode" is excluded because it is already saved as "mode" and would otherwise appear
  // twice.
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it.key() != "train_mode" && !train.contains(it.key())) train[it.key()] = it.value();
  }
  for (auto it = extras.begin(); it != extras.end(); ++it) train[it.key()] = it.value();
  d["train"] = std::move(train);
  d["output"] = {{"quantization_bit", quantization_bit}, {"mask_mode", mask_mode},       {"out_dtype", out_dtype},
                 {"bake_preview", bake_preview},         {"save_residuals", save_residuals},
                 {"residual_threshold", residual_threshold}};
  Json tiled = {{"enabled", tiled_enabled}, {"xy_tile_size", xy_tile_size}, {"t_tile_size", t_tile_size},
                {"overlap", tile_overlap},  {"t_overlap", t_tile_overlap}};
  if (only_tiles) tiled["only_tiles"] = *only_tiles;
  // Written when switched off; otherwise the key is absent and a reader keeps the field's default.
  if (!prefetch_chunks) tiled["prefetch_chunks"] = false;
  d["tiled"] = std::move(tiled);
  return d;
}

void QORVConfig::save_yaml(const std::filesystem::path& path, const core::WriterLock* held_lock) const {
  // The record is written as it stands, without repeating from_dict's checks, so fields changed
  // after reading are not validated at this point. `held_lock` is handed on unchanged.
  save_yaml_file(to_dict(), path, held_lock);
}

}  // namespace qorv::encoder
