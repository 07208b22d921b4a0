// The mask section of a chunk blob: which pixels hold no data, one bit per
// pixel (1 = no data, most significant bit first), one zstd frame per stored
// frame behind a small header. Static sections store one frame for all time
// steps, dynamic ones a frame per time step; no mask is an empty section.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qorv/core/bytes.hpp"

namespace qorv::encoder {

// Encodes a no-data volume of N x H x W flags (true = no data, row-major by
// frame, row, column). `static_mask` stores one frame that is set only where
// every frame is set. ValueError when the sizes do not fit the header or the
// flag count is not N*H*W.
core::Bytes encode_mask_section(std::span<const bool> nodata, std::int64_t N, std::int64_t H, std::int64_t W,
                                bool static_mask);

struct MaskSectionInput {
  // Validity flags (true = valid) of the prepared training data, one per
  // block of pixels in block layout; nullopt when there is no mask.
  std::optional<std::span<const bool>> cpu_mask;
  // Validity flags per pixel taken before the block layout, when kept.
  std::optional<std::span<const bool>> native_pixel_mask;
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
};

// The whole section for a save: "no" (or no cpu_mask) gives the empty
// section, "static" one frame, anything else one frame per time step. Block
// flags are spread over their pixels and cropped to H x W. Prints the mask
// kind and the packed size.
core::Bytes build_mask_section(const std::string& mask_mode, const MaskSectionInput& input, std::int64_t N,
                               std::int64_t H, std::int64_t W);

}  // namespace qorv::encoder
