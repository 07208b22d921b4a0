// Whether a chunk staged by an earlier run may stand for the chunk this run
// would train. What a chunk holds follows from what it was trained on: the
// values its window reads (its volume, mask and the source's own values),
// and its description (frame dates, georeference, bands and their scales,
// model and training settings). Their checksum (core/checksums.hpp, the
// rule an array folder's frames are reused by) is recorded with the staged
// blob; a resume reuses the blob only when the chunk reads to the same
// checksum now, and only once it passes what a freshly trained chunk
// passes: the readers' load checks, and every valid value decoding within
// the bound the chunk records, measured against the source as read now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/tiled/chunk_training.hpp"
#include "qorv/tiled/chunk_volume.hpp"

namespace qorv::tiled {

// Everything train_chunk takes from `args` that the stored chunk reflects
// (all but where the blob goes and the names messages use), for a volume
// of `vol_shape`.
core::Json chunk_description(const TrainChunkArgs& args, const core::Shape& vol_shape);

// The checksum of what a chunk is trained on: `description` and the slab's
// values, mask, the source's own values and its screening counts.
std::string chunk_identity(const ChunkSlab& slab, const core::Json& description);

// Why the staged `blob` cannot join the container described by `meta` as
// the chunk of `entry` (the manifest's halos `overlap` and `t_overlap`),
// or nullopt when it can: a record or section the readers refuse at load,
// a decode of another shape than `slab`, or a valid value of `slab` that
// decodes to no number or, where the chunk stores corrections, further from
// the source's value than the bound it records.
std::optional<std::string> staged_chunk_problem(const core::Bytes& blob, const ChunkSlab& slab,
                                                const format::Meta& meta, const format::ChunkEntry& entry,
                                                std::int64_t overlap, std::int64_t t_overlap,
                                                const std::vector<std::string>& band_names);

}  // namespace qorv::tiled
