// Small chunk blobs built by hand for reader tests: a tiny model with
// deterministic weights, optional mask and residual sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::testing_support {

// A tiny "Native V1" configuration: 2 bands, small grids and decoder.
core::Json tiny_model_config(std::int64_t n_bands = 2, std::int64_t bh = 1, std::int64_t bw = 1);

// Deterministic float16-exact weights for `config`.
std::vector<float> tiny_weights(const core::Json& config, std::uint32_t seed = 7);

struct BlobParts {
  core::Json model_config;
  std::vector<float> weights;           // stored as float16 ("float16" mode)
  core::Bytes mask_section;              // empty: no mask
  core::Bytes residual_section;          // empty: no residuals
  core::Json residual_info = nullptr;    // with residual_section
  core::Json train_data_range = core::Json::array({core::Json::array({0.0, 1.0})});  // one row for all bands
  core::Json extras = core::Json::object();
};

// A complete chunk blob; extras default to {"norm_mode": 3}.
core::Bytes make_chunk_blob(const BlobParts& parts);

// A per-frame mask section of T frames (packed bits given per frame).
core::Bytes mask_section(int type, std::int32_t T, std::int32_t H, std::int32_t W,
                         const std::vector<core::Bytes>& frames);

struct TestOutlier {
  std::int64_t pos;  // frame-local (y*W + x)*C + c
  std::int16_t q;
};
// A residual section: empty main section, flag 1, "chunked_v1" track with
// one xz-coded record per frame (frame scale 1.0 unless given).
core::Bytes chunked_residual_section(std::int32_t T, std::int32_t H, std::int32_t W, std::int32_t C,
                                     const std::vector<std::vector<TestOutlier>>& frames, float scale = 1.0f);

// dataset_meta for a chunk of shape (T, H, W, C) with evenly spread t_norms.
core::Json simple_dataset_meta(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C,
                               core::Json data_range = core::Json::array({0.0, 1.0}));

// A copy of the container `src` at `dst` with `edit` applied to every
// chunk's metadata (its sections unchanged) and `edit_meta`, when given, to
// its dataset document; the manifest's chunk sizes follow, sidecars stay.
void copy_container_edited(const std::filesystem::path& src, const std::filesystem::path& dst,
                           const std::function<void(format::ChunkMeta&)>& edit,
                           const std::function<void(format::Meta&)>& edit_meta = {});

// As copy_container_edited, with `edit` applied to each chunk's metadata
// document as stored (JSON), so forms no record holds (true or "1" where a
// number belongs) reach the file.
void copy_container_json_edited(const std::filesystem::path& src, const std::filesystem::path& dst,
                                const std::function<void(core::Json&)>& edit,
                                const std::function<void(format::Meta&)>& edit_meta = {});

// As copy_container_json_edited, with `edit` given each chunk's place in
// the manifest, its metadata document as stored and its sections, so that
// one chunk's bytes can be damaged with every length kept.
void copy_container_sections_edited(
    const std::filesystem::path& src, const std::filesystem::path& dst,
    const std::function<void(std::size_t chunk, core::Json& document, format::ChunkSections& sections)>& edit);

}  // namespace qorv::testing_support
