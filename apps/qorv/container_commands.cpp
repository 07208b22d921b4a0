// The container commands of the `qorv` program. Each one checks its whole
// command line against the container (frames, bands, sample type, output
// path) before it decodes anything or creates an output.
#include "container_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_line.hpp"
#include "frame_selection.hpp"
#include "mode_options.hpp"
#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/writes/quiet_output.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"
#include "qorv/interop/element_type.hpp"
#include "qorv/interop/geotiff_export.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "qorv/overview/overview_bake.hpp"
#include "qorv/overview/overview_png.hpp"
#include "qorv/overview/overview_render.hpp"

namespace qorv::apps {

namespace fs = std::filesystem;

CLI::Validator at_least(std::int64_t n) {
  return CLI::Validator(
      [n](std::string& text) -> std::string {
        const auto v = core::parse_py_int(text);
        if (v && *v < n) return fmt::format("must be at least {} (got {})", n, *v);
        return "";  // not a whole number: the conversion reports it
      },
      fmt::format("INT>={}", n));
}

CLI::Validator at_most(std::int64_t n) {
  return CLI::Validator(
      [n](std::string& text) -> std::string {
        const auto v = core::parse_py_int(text);
        if (v && *v > n) return fmt::format("must be at most {} (got {})", n, *v);
        return "";
      },
      fmt::format("INT<={}", n));
}

namespace {

// A real option whose value `fits`, else "must be a finite number <what>";
// a text that is no number is left to the conversion, which reports it.
CLI::Validator finite_real(bool (*fits)(double), const char* what, const char* name) {
  return CLI::Validator(
      [fits, what](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0') return "";
        if (!std::isfinite(v) || !fits(v)) return fmt::format("must be a finite number {} (got {})", what, text);
        return "";
      },
      name);
}

}  // namespace

CLI::Validator finite_non_negative() {
  return finite_real([](double v) { return v >= 0; }, "of at least 0", "NUMBER>=0");
}

CLI::Validator finite_positive() {
  return finite_real([](double v) { return v > 0; }, "above 0", "NUMBER>0");
}

namespace {

std::vector<std::int64_t> all_frames(std::int64_t n) {
  std::vector<std::int64_t> frames;
  for (std::int64_t i = 0; i < n; ++i) frames.push_back(i);
  return frames;
}

std::optional<std::vector<std::int64_t>> selected_bands(const dataset::QORVDataset& ds,
                                                        const std::vector<std::string>& bands) {
  if (bands.empty()) return std::nullopt;
  std::vector<dataset::BandItem> items;
  for (const auto& b : bands) {
    if (const auto i = core::parse_py_int(b)) {
      items.emplace_back(*i);
    } else {
      items.emplace_back(b);
    }
  }
  return ds._resolve_query_bands(dataset::BandSelector(items));
}

bool has_nc_suffix(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".nc";
}

void check_output_folder(const fs::path& out) {
  std::error_code ec;
  if (fs::exists(out, ec) && !fs::is_directory(out, ec)) {
    throw UsageError(fmt::format("{} exists and is not a folder", out.string()));
  }
}

}  // namespace

ExportPlan plan_export(dataset::QORVDataset& ds, const ExportRequest& request) {
  ds.check_export_fields();
  ExportPlan plan;
  plan.netcdf = request.netcdf;
  plan.frames = request.times.empty() ? all_frames(ds.n_timestamps())
                                      : select_frames(request.times, ds.n_timestamps(), ds.timestamps());
  plan.bands = selected_bands(ds, request.bands);
  plan.dated = std::min<std::int64_t>(std::ssize(ds.timestamps()), ds.n_timestamps());
  if (plan.netcdf) {
    // A labelled array's time axis holds an instant for each of its frames.
    const auto undated =
        std::find_if(plan.frames.begin(), plan.frames.end(), [&](std::int64_t i) { return i >= plan.dated; });
    if (undated != plan.frames.end()) {
      throw core::ValueError(fmt::format(
          "frame {} has no time value (meta.json time.values holds {} for {} frames), and a NetCDF file needs one "
          "for every frame: choose dated frames with --time, or write GeoTIFF files",
          *undated, plan.dated, ds.n_timestamps()));
    }
    // A labelled file's time axis ascends, whatever order --time named the
    // frames in: frames in time order, those of one instant in frame order.
    const std::vector<core::DateTime>& stamps = ds.timestamps();
    std::stable_sort(plan.frames.begin(), plan.frames.end(), [&](std::int64_t a, std::int64_t b) {
      return stamps[static_cast<std::size_t>(a)] < stamps[static_cast<std::size_t>(b)];
    });
    return plan;
  }
  // The check and the names of the one GeoTIFF folder export.
  plan.tifs = ds.plan_tifs(
      {.frames = plan.frames, .bands = plan.bands, .out_dtype = request.out_dtype, .name_prefix = request.prefix});
  plan.file_names = plan.tifs.file_names;
  return plan;
}

namespace {

// What frames past the container's time values are decoded at, in the words
// both the report and the export use: such a frame has no date to be
// normalised, so it takes its even share of its chunk's span.
std::string inferred_times(bool one) {
  return one ? "its time is inferred by even spacing, so its values may lie off the stored bound"
             : "their times are inferred by even spacing, so their values may lie off the stored bound";
}

// "frame 12", "frames 10 to 23" or "frames 3, 4, 8 to 10" of sorted indices.
std::string frame_runs(const std::vector<std::int64_t>& frames) {
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < frames.size();) {
    std::size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (j >= i + 2) {
      runs.push_back(fmt::format("{} to {}", frames[i], frames[j]));
    } else {
      for (std::size_t k = i; k <= j; ++k) runs.push_back(fmt::format("{}", frames[k]));
    }
    i = j + 1;
  }
  return fmt::format("{} {}", frames.size() == 1 ? "frame" : "frames", fmt::join(runs, ", "));
}

// The undated frames among those written, named, with how they were read;
// empty when every frame written is dated.
std::string undated_note(const ExportPlan& plan) {
  std::vector<std::int64_t> undated;
  for (std::int64_t i : plan.frames) {
    if (i >= plan.dated) undated.push_back(i);
  }
  if (undated.empty()) return "";
  std::sort(undated.begin(), undated.end());
  undated.erase(std::unique(undated.begin(), undated.end()), undated.end());
  const bool one = undated.size() == 1;
  return fmt::format("; {} {} no time value: {}", frame_runs(undated), one ? "has" : "have", inferred_times(one));
}

void write_tifs(dataset::QORVDataset& ds, const ExportPlan& plan, const fs::path& out, HeldFolder& held) {
  const auto& frames = plan.frames;
  const interop::HeldFrameFolder folder{held.folders, *held.lock};
  ds.write_tifs(out, plan.tifs, {}, &folder);
  std::printf("%zu file%s written to %s%s\n", frames.size(), frames.size() == 1 ? "" : "s", out.c_str(),
              undated_note(plan).c_str());
}

// One stderr line when the mode's GPU device could not be served and the
// CPU engine decoded in its place.
void tell_device_fallback(const dataset::QORVDataset& ds) {
  if (const auto why = ds.device_fallback_reason()) {
    std::fprintf(stderr, "warning: mode %s decodes with the CPU engine here: %s\n", ds.mode().c_str(),
                 apps::printed_line(*why).c_str());
  }
}

void write_netcdf(dataset::QORVDataset& ds, const ExportPlan& plan, const fs::path& out, const core::WriterLock& lock) {
  const auto& frames = plan.frames;
  const auto& bands = plan.bands;
  interop::LabelledDataset labelled = ds.to_xarray(frames, bands);
  labelled.to_netcdf(out, &lock);
  for (const auto& var : labelled.variables) {
    if (var.renamed.empty()) continue;
    std::printf("%s\n", fmt::format("band {} is written as variable {}: {}", core::repr_prefix(var.band_name),
                                    core::repr_prefix(var.name), var.renamed)
                            .c_str());
  }
  std::printf("%zu frame%s written to %s\n", frames.size(), frames.size() == 1 ? "" : "s", out.c_str());
}

}  // namespace

namespace {

// What `qorv export FILE OUT` would write, in a line of the report.
std::string export_summary(const ExportPlan& plan, std::int64_t n_frames) {
  std::string line = fmt::format("{} frame{} as GeoTIFF files", plan.frames.size(), plan.frames.size() == 1 ? "" : "s");
  if (plan.dated < n_frames) {
    const std::string& first = plan.file_names[static_cast<std::size_t>(plan.dated)];
    const bool one = plan.dated + 1 == n_frames;
    line += one ? fmt::format("; frame {} has no time value and is named by its index ({})", plan.dated, first)
                : fmt::format("; frames {} to {} have no time value and are named by their index ({}, ...)",
                              plan.dated, n_frames - 1, first);
    line += "; " + inferred_times(one);
  }
  return line;
}

}  // namespace

namespace {

// The mode the chunks are checked in: the one a reader given no mode would
// use, told by the first chunk that can be read (the others get their own
// lines), and the refusal when no mode decodes the model.
struct InfoMode {
  std::string mode = "native_cpu", line, refusal;
};

InfoMode info_mode(const format::Container& container) {
  InfoMode m;
  try {
    const reader::ModeChoice choice = dataset::QORVDataset::reading_mode_of_readable(container, "native_cpu");
    m.mode = choice.mode;
    m.line = choice.mode + " (" + choice.reason + ")";
  } catch (const core::ValueError& e) {
    m.line = std::string("none (") + e.what() + ")";
    m.refusal = e.what();
  }
  return m;
}

// Loading a reader reports its steps on stdout; here only the verdict
// belongs in the report.
std::vector<std::pair<std::string, std::string>> quiet_unreadable_chunks(const dataset::QORVDataset& ds) {
  const core::QuietStdout silenced;
  return ds.unreadable_chunks();
}

// The sidecars the viewer reads are verified here by the rule a server's
// load refuses them by (Container::unreadable_sidecars), though an export
// does not read them. Prints a line per damaged one and returns the first.
std::string check_sidecars(dataset::QORVDataset& ds) {
  std::string first;
  for (const auto& failure : ds.container().unreadable_sidecars()) {
    try {
      std::rethrow_exception(failure.error);
    } catch (const std::exception& e) {
      const std::string line = fmt::format("{}: {}", failure.name, e.what());
      std::printf("  unreadable:    %s\n", apps::printed_line(line).c_str());
      if (first.empty()) first = line;
    }
  }
  return first;
}

// What `qorv export FILE OUT` will do, after the failures it would meet.
void print_export_line(dataset::QORVDataset& ds, const ExportPlan& plan, bool chunks_fail) {
  const std::string summary = export_summary(plan, ds.n_timestamps());
  if (chunks_fail) {
    std::printf("  export:        fails at the first unreadable chunk it meets (%s once every chunk reads)\n",
                summary.c_str());
  } else {
    std::printf("  export:        %s\n", summary.c_str());
  }
  try {
    plan_export(ds, {.netcdf = true});
  } catch (const std::exception& e) {
    std::printf("                 not as NetCDF: %s\n", apps::printed_line(e.what()).c_str());
  }
}

}  // namespace

int run_info(const std::string& file) {
  // What fails is what `qorv export FILE OUT` would fail on: a field the
  // export refuses ends the report with the export's own message.
  // One open serves the whole report, the mode line included: a file
  // replaced meanwhile never mixes into it.
  const std::string name = core::normal_path(file).string();
  format::Container container = format::Container::open(name, name);
  const InfoMode mode = info_mode(container);
  // The fields the open would refuse are told after the report, in the
  // export's words (plan_export runs the same check).
  dataset::QORVDataset ds(std::move(container), mode.mode, {.check_fields = false});
  std::printf("%s\n", ds.info().c_str());
  std::printf("  reading mode:  %s\n", apps::printed_line(mode.line).c_str());
  std::string refusal = mode.refusal;
  std::optional<ExportPlan> plan;
  try {
    plan = plan_export(ds, {});
  } catch (const std::exception& e) {
    std::printf("  unreadable:    %s\n", apps::printed_line(e.what()).c_str());
    if (refusal.empty()) refusal = e.what();
  }
  const auto failed = quiet_unreadable_chunks(ds);
  for (const auto& [chunk, why] : failed) {
    std::printf("  unreadable:    %s\n", apps::printed_line(chunk + ": " + why).c_str());
  }
  const std::string sidecar_error = check_sidecars(ds);
  if (plan && mode.refusal.empty()) print_export_line(ds, *plan, !failed.empty());
  std::fflush(stdout);
  if (!refusal.empty()) {
    std::fprintf(stderr, "error: %s\n", apps::printed_line(core::as_spelled(core::about_path(file, refusal), {file})).c_str());
  } else if (!failed.empty()) {
    std::fprintf(stderr, "error: %zu of %zu chunks could not be read\n", failed.size(), ds.manifest().chunks.size());
  } else if (!sidecar_error.empty()) {
    std::fprintf(stderr, "error: %s\n",
                 apps::printed_line(core::as_spelled(core::about_path(file, sidecar_error), {file})).c_str());
  } else {
    return 0;
  }
  return 1;
}

void ExportCommand::add_to(CLI::App& app) {
  cmd = app.add_subcommand("export", "Write frames of a container as GeoTIFF files, or as one NetCDF file");
  cmd->add_option("FILE", file, "Container file")->required();
  cmd->add_option("OUT", out,
                  "Folder for the GeoTIFF files (created when missing), or the NetCDF file: a name ending in .nc, or "
                  "any name with --format netcdf")
      ->required();
  cmd->add_option("--format", format,
                  "geotiff (one file per frame) or netcdf (one labelled-array file); default: netcdf for an OUT "
                  "ending in .nc, else geotiff")
      ->check(CLI::IsMember({"geotiff", "netcdf"}));
  cmd->add_option("--time", times,
                  "Frames to write: an index, a timestamp (2017-09-14T10:30:00) or a date (every frame of that day); "
                  "default: every frame");
  cmd->add_option("--bands", bands, "Bands to write, by index or name (default: every band)");
  cmd->add_option("--dtype", out_dtype, "Sample type of GeoTIFF files (float32, int16, uint8, ...)")
      ->capture_default_str();
  cmd->add_option("--prefix", prefix,
                  "GeoTIFF file name prefix: PREFIX_2017-09-14.tif, and PREFIX_2018-09-13_190000.tif (the UTC time "
                  "of day) for frames that share a date, as hourly series do")
      ->capture_default_str();
  cmd->add_option("--mode", mode,
                  "Decoder: native_cpu, native_wgpu, native_cuda or tcnn_cuda (default: native_cpu when it decodes "
                  "the container's model, else tcnn_cuda)")
      ->check(apps::reading_mode_check());
}

void ExportCommand::run() const {
  // A target named like a NetCDF file is one, unless --format says otherwise.
  const bool netcdf = format == "netcdf" || (cmd->count("--format") == 0 && has_nc_suffix(out));
  if (netcdf) {
    if (cmd->count("--dtype") > 0) {
      throw UsageError("--dtype applies to GeoTIFF export only; NetCDF variables are float32");
    }
    if (cmd->count("--prefix") > 0) {
      throw UsageError("--prefix applies to GeoTIFF export only; a NetCDF export is the one file OUT names");
    }
    if (std::error_code ec; fs::is_directory(out, ec)) {
      throw UsageError(fmt::format("{} is a folder; --format netcdf writes one file", out));
    }
    core::check_output_path(out);
    core::check_output_not_input(out, file, "the export", "the container");
  } else {
    try {
      interop::parse_element_type(out_dtype);
    } catch (const core::TypeError&) {
      throw UsageError(fmt::format("--dtype {}: not a sample type (float32, float64, int16, uint16, uint8, ...)",
                                   out_dtype));
    }
    if (const auto problem = interop::name_prefix_problem(prefix)) throw UsageError("--prefix " + *problem);
    check_output_folder(out);
    core::check_output_path(out, /*folder_target=*/true);
  }
  // The output's folders and lock are taken before the container is read,
  // and held until it is written: a second writer, or a place the system
  // will not write to, is refused before anything of the container is read.
  std::optional<HeldOutput> held;
  std::optional<HeldFolder> held_folder;
  if (netcdf) {
    held.emplace(out);
  } else {
    held_folder.emplace(out);
  }
  dataset::QORVDataset ds(file, mode.empty() ? dataset::QORVDataset::reading_mode(file, "native_cpu").mode : mode);
  // Told whether or not the export succeeds: the reason is known once the
  // first chunk has loaded.
  try {
    const ExportPlan plan =
        plan_export(ds, {.netcdf = netcdf, .times = times, .bands = bands, .out_dtype = out_dtype, .prefix = prefix});
    if (netcdf) {
      write_netcdf(ds, plan, out, *held->lock);
      held->folders.keep();
    } else {
      write_tifs(ds, plan, out, *held_folder);
      held_folder->folders.keep();
    }
  } catch (...) {
    tell_device_fallback(ds);
    throw;
  }
  tell_device_fallback(ds);
}

void OverviewCommand::add_to(CLI::App& app) {
  cmd = app.add_subcommand("overview", "Bake, strip or show the overview image stored in a container");
  cmd->add_option("FILE", file, "Container file")->required();
  auto* b = cmd->add_flag("--bake", bake, "Render one frame and store it as overview.tif in the container");
  auto* s = cmd->add_flag("--strip", strip, "Remove overview.tif from the container");
  auto* p = cmd->add_option("--png", png, "Write a quick-look PNG of the overview (rendered when none is stored)");
  b->excludes(s)->excludes(p);
  s->excludes(p);
  cmd->add_option("--max-dim", max_dim, "Longer side of a rendered overview in pixels")
      ->check(at_least(1))
      ->capture_default_str();
  cmd->add_option("--time", time, "Frame of a rendered overview: an index, a timestamp or a date")
      ->capture_default_str();
}

void OverviewCommand::run() const {
  // The frame is resolved against the container before anything is rendered.
  const auto render = [&] {
    dataset::QORVDataset ds(file, dataset::QORVDataset::reading_mode(file, "native_cpu").mode);
    const std::int64_t t = select_frame(time, ds.n_timestamps(), ds.timestamps());
    return std::pair{overview::render_overview(ds, max_dim, t), ds.crs()};
  };
  if (bake) {
    overview::bake_overview(file, {.max_dim = max_dim, .verbose = true}, [&](dataset::QORVDataset& ds) {
      return select_frame(time, ds.n_timestamps(), ds.timestamps());
    });
  } else if (strip) {
    overview::strip_overview(file, true);
  } else if (!png.empty()) {
    // The PNG's folders and lock come before the container is read, as for
    // every writer: a place the system will not write to is refused first.
    HeldOutput held(png);
    std::optional<overview::OverviewImage> image;
    {
      const format::Container c(file);
      image = overview::read_overview(c);
    }
    std::optional<core::NdArray<bool>> nodata;
    if (image) {
      // The sidecar stores no data as 0.0: the container's mask tells it apart.
      dataset::QORVDataset ds(file, "native_cpu");
      nodata = overview::overview_nodata(*image, &ds, select_frame(time, ds.n_timestamps(), ds.timestamps()));
    } else {
      image = render().first;
    }
    overview::write_overview_png(*image, png, nodata, *held.lock);
    held.folders.keep();
    std::printf("%s\n", png.c_str());
  } else {
    const format::Container c(file);
    const auto image = overview::read_overview(c);
    if (!image) {
      std::printf("no overview.tif in %s\n", fs::path(file).filename().c_str());
    } else {
      const auto& s = image->array.shape();
      std::printf("overview.tif: %lldx%lldx%lld, pixel size %s x %s\n", static_cast<long long>(s[0]),
                  static_cast<long long>(s[1]), static_cast<long long>(s[2]),
                  core::float_repr(image->transform.a()).c_str(), core::float_repr(image->transform.e()).c_str());
    }
  }
}

}  // namespace qorv::apps
