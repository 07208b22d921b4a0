// Checks of one chunk's metadata, made wherever a chunk is loaded and by the
// compressors on every chunk they store (the chunk contract,
// chunk_contract.hpp). The
// chunk metadata holds what a reader multiplies and divides by (value
// range, weight scales, the spatial scale of its coordinates, residual
// scales) and what picks its code paths (residual layout and value mode),
// and the time window its frames are placed in. A value no writer produces
// there would decode to wrong values without a word, so such a chunk is
// refused with a ValueError naming the chunk, the document and the field:
// "chunks/t0000_y0000_x0000.qorvc: chunk metadata residual_info.value_mode ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::format {

// `stored` is the metadata document as stored (`ChunkSections::chunk_meta_json`
// when read, `chunk.to_dict()` before writing), `meta` the container's dataset
// metadata, `entry` the chunk's manifest entry and `t_overlap` the manifest's
// time halo: the chunk's frames are its time bounds widened by it, which its
// training window must hold.
void check_chunk_meta(const ChunkMeta& chunk, const Json& stored, const Meta& meta, const ChunkEntry& entry,
                      std::int64_t t_overlap);

}  // namespace qorv::format
