// The `qorv` program: one subcommand per public entry of the library
// (auto-encode, compress, estimate, info, export, overview, template, sizing).
// Exit status 0 on success, 1 with one "error: ..." line for a failure of the
// work (a missing file, a bad configuration), 2 for a command line it cannot
// parse or that asks for impossible work.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command_line.hpp"
#include "container_commands.hpp"
#include "mode_options.hpp"
#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/interrupts.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/config_templates.hpp"
#include "qorv/encoder/planner/config_yaml.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/tiled/staging.hpp"
#include "qorv/utils/sizing_math.hpp"
#include "torch_networks.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

// Options shared by the commands that plan an input.
struct PlanArgs {
  std::optional<std::int64_t> tile, t_tile, block;
  std::optional<double> gpu_mem;
  std::string save_config, dataset_mode, layout;

  void add_to(CLI::App* cmd) {
    cmd->add_option("--dataset-mode", dataset_mode,
                    "Input kind: standard (GeoTIFF file or folder), multiband_time (one GeoTIFF whose bands are "
                    "frames), npy (array folder; found by itself), hls, dual_var_multiband, sylvane, sylvane_lai_fpar")
        ->check(CLI::IsMember({"auto", "standard", "folder", "single", "multiband_time", "npy", "hls",
                               "dual_var_multiband", "sylvane", "sylvane_lai_fpar"},
                              CLI::ignore_case));
    // Read by the file readers' own rule (layout_document), so a missing
    // file, a loop of links and a pipe are each refused with their reason.
    cmd->add_option("--layout", layout, "JSON or YAML file with the layout of year files or HLS granules");
    cmd->add_option("--tile", tile, "Spatial tile edge in pixels (0 or less: no spatial tiling)");
    cmd->add_option("--t-tile", t_tile, "Frames per time segment (0 or less: no temporal tiling)");
    // Checked by the block rule once the train mode is known (check_block).
    cmd->add_option("--block", block, "Pixel block edge: one query decodes a block of N x N pixels");
    cmd->add_option("--gpu-mem", gpu_mem, "GPU memory in GB the plan is checked against (default 8)")
        ->check(apps::finite_non_negative());
    cmd->add_option("--save-config", save_config, "Write the planned configuration as YAML to FILE");
  }

  // The block's limits depend on the train mode's reader: a side below 1,
  // or one that reader cannot decode, is a usage error.
  void check_block(const std::string& train_mode) const {
    if (!block) return;
    try {
      encoder::check_block_size(*block, *block, train_mode.empty() ? std::nullopt : std::optional(train_mode));
    } catch (const core::ValueError& e) {
      throw apps::UsageError(std::string("--block: ") + e.what());
    }
  }

  // The --layout file, read and held to the dataset mode's layout rules; a
  // refusal is about that file, so it leads the error line.
  core::Json layout_document() const {
    if (layout.empty()) return nullptr;
    try {
      core::Json doc = encoder::load_yaml_file(layout);
      encoder::check_layout(dataset_mode.empty() ? std::nullopt : std::optional(dataset_mode), doc);
      return doc;
    } catch (const std::exception&) {
      core::rethrow_in_context(layout);
    }
  }

  encoder::EstimateConfigOptions options(const std::string& train_mode = {}) const {
    return {.gpu_mem_gb = gpu_mem,
            .dataset_mode = dataset_mode.empty() ? std::nullopt : std::optional<std::string>(dataset_mode),
            .layout = layout_document(),
            .xy_tile_size = tile,
            .t_tile_size = t_tile,
            .block_size = block ? core::Json(*block) : core::Json(nullptr),
            .train_mode = train_mode.empty() ? std::nullopt : std::optional(train_mode)};
  }
};

// Settings of the encoding that are not sizes: users pick these.
struct TrainArgs {
  std::string mode;
  std::optional<std::int64_t> epochs;
  bool residuals = false;
  std::optional<double> residual_threshold;

  void add_to(CLI::App* cmd) {
    // Refused with the other bad options, before any planning.
    cmd->add_option("--mode", mode, "Training engine: native_cpu, native_wgpu, native_cuda or tcnn_cuda")
        ->check(apps::train_mode_check());
    cmd->add_option("--epochs", epochs, "Training epochs per chunk")->check(apps::at_least(1));
    cmd->add_flag("--residuals", residuals, "Store residual corrections where the field misses the threshold");
    cmd->add_option("--residual-threshold", residual_threshold,
                    "Largest error left after the corrections, in physical units (implies --residuals; default "
                    "0.005, which the planner raises 4, 10 or 20 times above 1e8, 1e9 or 5e9 input values)")
        ->check(apps::finite_non_negative());
  }

  // Every option of this group, under the plan's key names: they replace the
  // planned values before the report is printed and before the
  // configuration is built and checked, so the report shows what will run
  // and every check reads what the command line asked for.
  core::Json plan_overrides() const {
    core::Json o = core::Json::object();
    if (!mode.empty()) o["mode"] = mode;
    if (epochs) o["epochs"] = *epochs;
    if (residuals || residual_threshold) o["save_residuals"] = true;
    if (residual_threshold) o["residual_threshold"] = *residual_threshold;
    return o;
  }
};

void save_config(const encoder::QORVConfig& cfg, const std::string& file, const core::WriterLock* held_lock) {
  cfg.save_yaml(file, held_lock);
  std::printf("Configuration saved to %s\n", file.c_str());
}

constexpr const char* kWorkloadNote =
    "Small inputs train with batches sized to their workload (PYQORV_NATIVE_WORKLOAD_CAP=1 unless set; "
    "0 keeps the planned batch size).";
// What a configuration's settings take, for the commands that encode.
constexpr const char* kConfigNote =
    "Configuration: mask_mode is no (no mask), static (one frame), dynamic (one per frame; the default) or "
    "dynamic-xor (the former name of dynamic); residual_threshold defaults to 0.005 in physical units.";

std::string command_list(const CLI::App& app) {
  std::string names;
  for (const CLI::App* c : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + c->get_name();
  return names;
}

// The usage error of a command line CLI11 refused. Without a known command
// the line names the commands there are; within one, an option it does not
// know is named before anything it lacks.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  if (app.get_subcommands().empty()) {
    if (argc > 1 && argv[1][0] == '-') {
      return fmt::format("unknown option {}; the commands are {}", argv[1], command_list(app));
    }
    if (argc > 1) return fmt::format("unknown command '{}'; the commands are {}", argv[1], command_list(app));
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      return "a command is required: " + command_list(app);
    }
  }
  if (const std::string option = apps::unknown_option(app); !option.empty()) return "unknown option " + option;
  return e.what();
}

// Whether `message` names the file `subject`, by the name given or by the
// file a writer reaches through it (core::output_target: absolute, links
// followed), which is the name writers' errors give.
// Whether `message` holds `name` as a whole path, never as a part of a
// word or of a longer name: the output "out" is not named by "band index 9
// out of range", nor "a.qorv" by "data.qorv". A name that leads the line
// may be followed by a blank ("out is spelled as a folder"); inside the
// line it is quoted, or followed by ":", ")", ",", "/" (a file in it) or
// "." (a file of its writer beside it: "x.qorv.parts", "o.nc.lock").
bool holds_path(const std::string& message, const std::string& name) {
  constexpr std::string_view kBefore = " '\"(";
  constexpr std::string_view kAfter = ":'\"),;/.";
  for (std::size_t at = message.find(name); at != std::string::npos; at = message.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool starts = at == 0 || kBefore.find(message[at - 1]) != std::string_view::npos;
    const bool ends = end == message.size() || kAfter.find(message[end]) != std::string_view::npos ||
                      (at == 0 && message[end] == ' ');
    if (starts && ends) return true;
  }
  return false;
}

bool names_subject(const std::string& message, const std::string& subject) {
  if (subject.empty()) return false;
  if (holds_path(message, subject)) return true;
  try {
    return holds_path(message, core::output_target(subject).string());
  } catch (const std::exception&) {
    return false;  // a loop of links: named only as given
  }
}

// The error line of failed work: the message itself, led by the file it
// concerns. The system's form ("[Errno 28] No space left on device:
// '<file>'") is led by the file it names (core::about_path); any other
// message that names one of the files the work touches says which one
// already (every writer's own message is led by its output); a message
// that names none is led by the first subject. A file the first subject
// names for the work (the input of a configuration file) is told by it: a
// message led by that file is led by the first subject instead, so the line
// has one lead.
std::string led_line(const std::exception& e, const std::vector<std::string>& subjects,
                     const std::vector<std::string>& named_by_first) {
  const std::string message = apps::one_line(core::error_text(e));
  for (const std::string& named : named_by_first) {
    if (subjects.empty()) break;
    if (auto rest = core::without_lead(message, named)) return core::about_path(subjects.front(), *rest);
  }
  const auto named = std::find_if(subjects.begin(), subjects.end(),
                                  [&](const std::string& s) { return names_subject(message, s); });
  if (message.starts_with("[Errno ")) {
    return core::about_path(named != subjects.end() ? *named : subjects.empty() ? std::string() : subjects.front(),
                            message);
  }
  if (named != subjects.end() || subjects.empty()) return message;
  return core::about_path(subjects.front(), message);
}

// The line names every file as the user spelled it.
std::string failure_line(const std::exception& e, const std::vector<std::string>& subjects,
                         const std::vector<std::string>& named_by_first = {}) {
  return core::as_spelled(led_line(e, subjects, named_by_first), subjects);
}

// Every file or folder a command writes is checked before its work starts;
// the errors name it.
void check_output(const std::string& output, std::vector<std::string>& subjects, bool folder_target = false) {
  subjects = {output};
  core::check_output_path(output, folder_target);
}

// A file a command names, with what it is to the command ("the
// container", "the layout").
struct RoleFile {
  std::string path;
  const char* role;
};

// The outputs a command writes are none of the files it reads and none of
// each other (core::check_output_not_input: one file by any name or link),
// checked before any work. The files its input holds are checked where they
// are found (encoder::estimate_config, the encoding).
void refuse_outputs_over_inputs(const std::vector<RoleFile>& outputs, const std::vector<RoleFile>& inputs,
                                std::vector<std::string>& subjects) {
  for (auto o = outputs.begin(); o != outputs.end(); ++o) {
    if (o->path.empty()) continue;
    subjects = {o->path};
    for (const RoleFile& in : inputs) {
      if (!in.path.empty()) core::check_output_not_input(o->path, in.path, o->role, in.role);
    }
    for (auto other = outputs.begin(); other != o; ++other) {
      if (!other->path.empty()) core::check_output_not_input(o->path, other->path, o->role, other->role);
    }
  }
}

// An encoding's lock files go when it ends and its staging record is
// replaced (tiled::Staging::run_files): none may be a file the command
// reads, checked before the container's lock is taken.
void refuse_run_files_over_inputs(const fs::path& container, const std::vector<RoleFile>& inputs,
                                  std::vector<std::string>& subjects) {
  for (const auto& [run_file, role] : tiled::Staging::run_files(container)) {
    for (const RoleFile& in : inputs) {
      if (in.path.empty()) continue;
      subjects = {in.path};
      core::check_output_not_input(run_file, in.path, role, in.role);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: an interrupt takes away what the run made
  // and ends the program as the signal would.
  const qorv::core::InterruptCleanup interrupts;
  register_torch_networks();
  CLI::App app{"Compress raster time series into neural fields and inspect the results.", "qorv"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Help for every command");

  std::string input, output, config_path, sensor, file;

  auto* auto_cmd = app.add_subcommand("auto-encode", "Plan an input from its size and encode it in one step");
  auto_cmd->footer(std::string(kWorkloadNote) + "\n" + kConfigNote);
  PlanArgs auto_plan;
  TrainArgs auto_train;
  bool dry_run = false;
  auto_cmd->add_option("INPUT", input, "A GeoTIFF file or folder, or an array folder (tif2npy)")->required();
  auto_cmd->add_option("OUTPUT", output, "Container to write (default: beside a file, inside a folder)");
  auto_cmd->add_flag("--dry-run", dry_run, "Plan and print the report only; write nothing but --save-config");
  auto_plan.add_to(auto_cmd);
  auto_train.add_to(auto_cmd);

  auto* compress_cmd = app.add_subcommand("compress", "Encode from a YAML configuration");
  compress_cmd->footer(std::string(kWorkloadNote) + "\n" + kConfigNote);
  compress_cmd->add_option("CONFIG", config_path, "Configuration file (from --save-config or `qorv template`)")
      ->required();

  auto* estimate_cmd = app.add_subcommand("estimate", "Plan an input and print the report, without encoding");
  PlanArgs est_plan;
  estimate_cmd->add_option("INPUT", input, "A GeoTIFF file or folder, or an array folder (tif2npy)")->required();
  est_plan.add_to(estimate_cmd);

  auto* info_cmd = app.add_subcommand("info", "Summarise a .qorv container");
  info_cmd->add_option("FILE", file, "Container file")->required();

  apps::ExportCommand export_cmd;
  export_cmd.add_to(app);
  apps::OverviewCommand overview_cmd;
  overview_cmd.add_to(app);

  auto* tif2npy_cmd = app.add_subcommand("tif2npy", "Convert a GeoTIFF folder into an array folder of .npy frames");
  bool overwrite = false;
  tif2npy_cmd->add_option("INPUT", input, "A GeoTIFF file or a folder of dated GeoTIFF files")->required();
  tif2npy_cmd->add_option("OUTPUT", output, "Array folder to write")->required();
  tif2npy_cmd->add_flag("--overwrite", overwrite, "Rewrite frames that are already there");

  auto* template_cmd = app.add_subcommand("template", "Write a configuration template for a sensor");
  template_cmd->add_option("SENSOR", sensor, "sentinel2, landsat, modis or sylvane")->required();
  template_cmd->add_option("FILE", file, "YAML file to write")->required();

  auto* sizing_cmd = app.add_subcommand(
      "sizing", "Hash-grid sizes for WIDTH HEIGHT FRAMES; without them, the example time-parameter calculation");
  std::optional<std::int64_t> width, height, frames;
  utils::VqcOptions vqc;
  double sizing_gpu_mem = static_cast<double>(vqc.gpu_mem_gb);
  // The calculator takes any numbers and fails half-way through its report
  // on sizes that cannot be; the command checks them before it starts.
  sizing_cmd->add_option("WIDTH", width, "Image width in pixels")->check(apps::at_least(1));
  sizing_cmd->add_option("HEIGHT", height, "Image height in pixels")->check(apps::at_least(1));
  sizing_cmd->add_option("FRAMES", frames, "Number of frames")->check(apps::at_least(1));
  sizing_cmd->add_option("--base", vqc.base_resolution, "Coarsest grid resolution")
      ->check(apps::at_least(1))
      ->capture_default_str();
  sizing_cmd->add_option("--levels", vqc.n_levels, "Number of levels")->capture_default_str();
  sizing_cmd->add_option("--valid-ratio", vqc.valid_pixel_ratio, "Share of pixels holding data")
      ->check(apps::finite_positive())
      ->capture_default_str();
  sizing_cmd->add_option("--gpu-mem", sizing_gpu_mem, "GPU memory in GB (whole GB count: 23.9 counts as 23)")
      ->capture_default_str();

  if (const auto status = apps::parse_command_line(
          app, argc, argv, [&](const CLI::ParseError& e) { return usage_error(app, e, argc, argv); })) {
    return *status;
  }
  if (sizing_cmd->parsed() && width && !frames) {
    return apps::usage_exit("qorv sizing", "sizing needs WIDTH, HEIGHT and FRAMES together");
  }

  // Small inputs train at a fixed minimum number of steps: without the
  // workload rule every step would take the full GPU-sized batch, which on a
  // CPU turns minutes into hours. PYQORV_NATIVE_WORKLOAD_CAP=0 turns it off.
  ::setenv("PYQORV_NATIVE_WORKLOAD_CAP", "1", 0);
  // Progress is a bar only where someone watches it; a log gets plain lines
  // at a steady interval (core::ProgressBar's automatic style).
  core::ProgressBar::set_global_style(core::ProgressStyle::automatic);
  // The files a failure concerns; the first leads its error line unless the
  // message names one of them.
  std::vector<std::string> subject;
  std::vector<std::string> named_by_subject;
  try {
    // Usage errors before any file is looked at.
    if (auto_cmd->parsed()) auto_plan.check_block(auto_train.mode);
    if (estimate_cmd->parsed()) est_plan.check_block({});
    if (auto_cmd->parsed()) {
      const auto out = output.empty() ? std::nullopt : std::optional<fs::path>(output);
      if (out) check_output(output, subject);
      if (!auto_plan.save_config.empty()) check_output(auto_plan.save_config, subject);
      refuse_outputs_over_inputs({{output, "the container"}, {auto_plan.save_config, "the configuration"}},
                                 {{auto_plan.layout, "the layout"}}, subject);
      const fs::path container_path = out ? *out : encoder::default_output_path(input);
      if (!auto_plan.save_config.empty()) encoder::check_config_beside_run(auto_plan.save_config, container_path);
      if (!dry_run) {
        refuse_run_files_over_inputs(container_path, {{input, "a file of the input"}, {auto_plan.layout, "the layout"}},
                                     subject);
      }
      std::optional<apps::HeldOutput> config_file, container;
      if (!auto_plan.save_config.empty()) config_file.emplace(auto_plan.save_config);
      if (out && !dry_run) {
        subject = {output};
        container.emplace(*out);
      }
      subject = {input, auto_plan.layout};
      encoder::EstimateConfigOptions options = auto_plan.options(auto_train.mode);
      options.params_override = auto_train.plan_overrides();
      if (!auto_plan.save_config.empty()) options.save_config = auto_plan.save_config;
      const encoder::QORVConfig cfg = encoder::estimate_config(input, out, options);
      if (config_file) {
        subject = {auto_plan.save_config};
        save_config(cfg, auto_plan.save_config, config_file->lock.get());
        config_file->folders.keep();
        config_file.reset();
      }
      if (dry_run) {
        std::printf("\n(dry-run: not training)\n");
        return 0;
      }
      check_output(cfg.output_model, subject);
      subject = {input, cfg.output_model, core::resolve_path(cfg.output_model).string()};
      // The encoding takes the container's lock again as it starts, and lets
      // it go for the bake that follows, which takes its own.
      if (container) container->lock.reset();
      std::printf("%s\n", encoder::compress(cfg).c_str());
      if (container) container->folders.keep();
    } else if (compress_cmd->parsed()) {
      subject = {config_path};
      const encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(config_path);
      check_output(cfg.output_model, subject);
      refuse_outputs_over_inputs({{cfg.output_model, "the container"}}, {{config_path, "the configuration file"}},
                                 subject);
      refuse_run_files_over_inputs(cfg.output_model, {{config_path, "the configuration file"}}, subject);
      subject = {config_path, cfg.output_model, core::resolve_path(cfg.output_model).string()};
      named_by_subject = {cfg.input_folder};
      std::printf("%s\n", encoder::compress(cfg).c_str());
    } else if (estimate_cmd->parsed()) {
      std::optional<apps::HeldOutput> config_file;
      if (!est_plan.save_config.empty()) {
        check_output(est_plan.save_config, subject);
        refuse_outputs_over_inputs({{est_plan.save_config, "the configuration"}}, {{est_plan.layout, "the layout"}},
                                   subject);
        encoder::check_config_beside_run(est_plan.save_config, encoder::default_output_path(input));
        config_file.emplace(est_plan.save_config);
      }
      subject = {input, est_plan.layout};
      encoder::EstimateConfigOptions o = est_plan.options();
      if (!est_plan.save_config.empty()) o.save_config = est_plan.save_config;
      const encoder::QORVConfig cfg = encoder::estimate_config(input, std::nullopt, o);
      if (config_file) {
        subject = {est_plan.save_config};
        save_config(cfg, est_plan.save_config, config_file->lock.get());
        config_file->folders.keep();
      }
    } else if (info_cmd->parsed()) {
      subject = {file};
      return apps::run_info(file);
    } else if (export_cmd.cmd->parsed()) {
      subject = {export_cmd.file, export_cmd.out};
      export_cmd.run();
    } else if (overview_cmd.cmd->parsed()) {
      if (!overview_cmd.png.empty()) {
        check_output(overview_cmd.png, subject);
        core::check_output_not_input(overview_cmd.png, overview_cmd.file, "the PNG", "the container");
      }
      subject = {overview_cmd.file, overview_cmd.png};
      overview_cmd.run();
    } else if (tif2npy_cmd->parsed()) {
      check_output(output, subject, /*folder_target=*/true);
      subject = {input, output};
      encoder::convert_tif_folder_to_npy(input, output, {.overwrite = overwrite});
    } else if (template_cmd->parsed()) {
      check_output(file, subject);
      encoder::generate_config_template(sensor, file);
    } else if (sizing_cmd->parsed()) {
      vqc.gpu_mem_gb = static_cast<std::int64_t>(sizing_gpu_mem);
      if (width) {
        utils::suggest_vqc_config(*width, *height, *frames, vqc);
      } else {
        utils::sizing_math_main();
      }
    }
  } catch (const apps::UsageError& e) {
    return apps::usage_exit(apps::command_name(app), e.what());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", apps::printed_line(failure_line(e, subject, named_by_subject)).c_str());
    return 1;
  }
  return 0;
}
