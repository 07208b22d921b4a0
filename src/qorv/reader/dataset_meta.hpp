// The per-chunk `dataset_meta` record every reader query reads: the chunk's
// window (manifest bounds widened by the halos and clipped to the dataset),
// its frame dates and time segment, georeference moved to the window origin,
// value range, log flag, block size and coordinate normalisation.
#pragma once

#include <cstdint>

#include "qorv/core/json.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::reader {

struct DatasetMetaOptions {
  const format::Meta* outer_meta = nullptr;
  const format::ChunkMeta* chunk_meta = nullptr;
  const format::ChunkEntry* chunk_entry = nullptr;
  std::int64_t overlap = 0;    // pixels added on every side
  std::int64_t t_overlap = 0;  // frames added before and after
};

// The 18-key record, keys in the documented order ("t_norms" is added by
// chunk loading). TypeError when one of the three documents is missing.
core::Json build_legacy_dataset_meta(const DatasetMetaOptions& options);

}  // namespace qorv::reader
