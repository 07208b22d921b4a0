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
#include <string_view>

#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::format {

// The checks of the chunk's own records, which need of its container only
// its band count `n_bands`: value range, quantisation scales, model
// settings, residual layout, value mode and band scales, and the ends of
// its training window. `label` names the chunk at the head of each message;
// empty, a message starts at "chunk metadata". Every entry that loads a
// chunk runs them, a reader handed a chunk blob by the caller too.
void check_chunk_records(const ChunkMeta& chunk, const Json& stored, std::int64_t n_bands, std::string_view label);

// Whether the chunk's values were trained as log(1 + x): its own record's
// "use_log" entry, a boolean (`log_flag`; any other value is a ValueError
// naming it); nullopt when the record makes no claim (the writers store it
// in every chunk; chunks of earlier writers carry it only when true).
std::optional<bool> chunk_log_flag(const ChunkMeta& chunk);

// All of the chunk's checks: its records (`check_chunk_records`), and what
// relates them to its container, the dataset's data scales and the frames
// its training window must hold.
// `stored` is the metadata document as stored (`ChunkSections::chunk_meta_json`
// when read, `chunk.to_dict()` before writing), `meta` the container's dataset
// metadata, `entry` the chunk's manifest entry and `t_overlap` the manifest's
// time halo: the chunk's frames are its time bounds widened by it, which its
// training window must hold. With `values_in_units`, the chunk's value range
// is held to the bands' scales and offsets too (`band_values_problem`), as
// every reader holds it; a writer checking one chunk against a record whose
// scales are not yet the container's (the tiled encoder sets them when it
// packs the container) leaves that out.
// A chunk whose log flag is not the container's would be decoded in the
// wrong value space and is refused.
void check_chunk_meta(const ChunkMeta& chunk, const Json& stored, const Meta& meta, const ChunkEntry& entry,
                      std::int64_t t_overlap, bool values_in_units = true);

}  // namespace qorv::format
