// The container commands of the `qorv` program.
#include "container_commands.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"
#include "qorv/interop/geotiff_export.hpp"
#include "qorv/overview/overview_bake.hpp"
#include "qorv/overview/overview_png.hpp"
#include "qorv/overview/overview_render.hpp"

namespace qorv::apps {

namespace fs = std::filesystem;

namespace {

// A frame given on the command line: an index, or a timestamp text.
dataset::TimeValue time_argument(const std::string& text) {
  if (const auto i = core::parse_py_int(text)) return *i;
  return text;
}

}  // namespace

void ExportCommand::add_to(CLI::App& app) {
  cmd = app.add_subcommand("export", "Write frames of a container as GeoTIFF files");
  cmd->add_option("FILE", file, "Container file")->required();
  cmd->add_option("OUTDIR", outdir, "Folder for the GeoTIFF files (created when missing)")->required();
  cmd->add_option("--time", times, "Frames to write, by index or timestamp (default: every frame)");
  cmd->add_option("--bands", bands, "Bands to write, by index or name (default: every band)");
  cmd->add_option("--dtype", out_dtype, "Sample type of the files (float32, int16, uint8, ...)")->capture_default_str();
  cmd->add_option("--prefix", prefix, "File name prefix")->capture_default_str();
  cmd->add_option("--mode", mode, "Decoder: native_cpu, native_wgpu or native_cuda")->capture_default_str();
}

void ExportCommand::run() const {
  dataset::QORVDataset ds(file, mode);
  std::vector<std::int64_t> frames;
  if (times.empty()) {
    for (std::int64_t i = 0; i < ds.n_timestamps(); ++i) frames.push_back(i);
  } else {
    for (const auto& t : times) frames.push_back(ds._resolve_observed_time(time_argument(t)));
  }
  std::optional<std::vector<std::int64_t>> band_list;
  if (!bands.empty()) {
    std::vector<dataset::BandItem> items;
    for (const auto& b : bands) {
      if (const auto i = core::parse_py_int(b)) {
        items.emplace_back(*i);
      } else {
        items.emplace_back(b);
      }
    }
    band_list = ds._resolve_query_bands(dataset::BandSelector(items));
  }
  const std::vector<std::string> names =
      interop::frame_file_names(ds.timestamps(), ds.n_timestamps(), {.name_prefix = prefix});
  fs::create_directories(outdir);
  core::ProgressBar bar({.label = "Exporting TIFs", .total = static_cast<std::int64_t>(frames.size())});
  for (std::int64_t i : frames) {
    dataset::ReadOptions options;
    options.bands = band_list;
    const core::NdArray<float> frame = ds.read(dataset::TimeValue(i), options);
    const fs::path path = fs::path(outdir) / names.at(static_cast<std::size_t>(i));
    interop::save_frame_as_tif(frame, path, ds.crs(), ds.transform(), out_dtype);
    bar.update();
  }
  bar.close();
  std::printf("%zu file%s written to %s\n", frames.size(), frames.size() == 1 ? "" : "s", outdir.c_str());
}

void OverviewCommand::add_to(CLI::App& app) {
  cmd = app.add_subcommand("overview", "Bake, strip or show the overview image stored in a container");
  cmd->add_option("FILE", file, "Container file")->required();
  auto* b = cmd->add_flag("--bake", bake, "Render one frame and store it as overview.tif in the container");
  auto* s = cmd->add_flag("--strip", strip, "Remove overview.tif from the container");
  auto* p = cmd->add_option("--png", png, "Write a quick-look PNG of the overview (rendered when none is stored)");
  b->excludes(s)->excludes(p);
  s->excludes(p);
  cmd->add_option("--max-dim", max_dim, "Longer side of a rendered overview in pixels")->capture_default_str();
  cmd->add_option("--time", t_idx, "Frame index of a rendered overview")->capture_default_str();
}

void OverviewCommand::run() const {
  if (bake) {
    overview::bake_overview(file, {.max_dim = max_dim, .t_idx = t_idx, .verbose = true});
  } else if (strip) {
    overview::strip_overview(file, true);
  } else if (!png.empty()) {
    std::optional<overview::OverviewImage> image;
    {
      const format::Container c(file);
      image = overview::read_overview(c);
    }
    if (!image) {
      dataset::QORVDataset ds(file);
      image = overview::render_overview(ds, max_dim, t_idx);
    }
    overview::write_overview_png(*image, png);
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
