// Rendering and baking an overview through the multi-chunk reader bridge: a
// decimated, full-extent picture of one frame whose longer side is at most
// `max_dim` pixels, decoded chunk by chunk with masks, residuals and seams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "qorv/dataset/dataset.hpp"
#include "qorv/overview/overview_bake.hpp"
#include "qorv/overview/overview_image.hpp"

namespace qorv::overview {

// The overview of frame `t_idx` of an open dataset (which stays open and
// owned by the caller): float32 (oh, ow, C), NaN where masked or uncovered,
// and the transform of its grid. ValueError "max_dim must be positive".
OverviewImage render_overview(dataset::QORVDataset& ds, std::int64_t max_dim = 2048, std::int64_t t_idx = 0);

// The cells of a stored overview that hold no data. The sidecar keeps no
// NaN (a masked or uncovered cell is 0.0 in every band), so a cell whose
// bands are all exactly 0.0 is no data when the container's mask marks it
// at frame `t_idx`; without a dataset, or when no chunk carries a mask,
// every such cell is no data. (oh, ow), true = no data.
core::NdArray<bool> overview_nodata(const OverviewImage& image, dataset::QORVDataset* ds, std::int64_t t_idx = 0);

// Under the container's writer lock, opens the container at `path`, renders
// its overview, stores it as the container's "overview.tif" from the same
// open (see store_overview), and closes it. Every failure is raised; the
// container is then unchanged. Returns true.
bool bake_overview(const std::filesystem::path& path, const BakeOptions& options = {});
// The same for the frame `frame` picks from the open dataset (in place of
// the options' t_idx).
using FrameChoice = std::function<std::int64_t(dataset::QORVDataset&)>;
bool bake_overview(const std::filesystem::path& path, const BakeOptions& options, const FrameChoice& frame);

// Renders the overview of the container archive at `assembled` (a
// temporary file not yet in place) and writes the container at `target`
// (a format::container_target whose lock the caller holds): the archive's
// entries with the overview after them, put in place in one step, so the
// container reaches its name with its overview. Every failure is raised;
// `target` is then untouched. Messages name `target`.
void bake_overview_onto(const std::filesystem::path& assembled, const std::filesystem::path& target,
                        const BakeOptions& options = {});

}  // namespace qorv::overview
