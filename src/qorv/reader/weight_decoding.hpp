// Host-side decoding of a chunk's weight payload (the decompressed weights
// section) into the flat float32 weight vector, by the quantisation
// description stored with the chunk. The one decoder of weight payloads: the
// reader, the packed-weight fallback, chunk preparation and the saving step's
// check of its stored weights all use it.
#pragma once

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::reader {

// Decodes `weights_raw` by `q_info` (the chunk's quantization info as a
// dictionary; "mode" absent counts as "float16"). Returns a new
// one-dimensional float32 array in payload order. Integer runs are multiplied
// by float32(1 / scale) in single precision. Errors: ValueError for an
// unknown mode, a payload that does not fit the sizes, an odd payload read as
// 2-byte values, a zero scale, or scales/sizes that cannot be paired;
// KeyError for a missing key the mode needs. Stateless and reentrant.
core::NdArray<float> decode_weights_from_raw(core::ByteView weights_raw, const core::Json& q_info);

// The member `key` of a chunk's quantization info; a missing one is a
// KeyError saying where it is missing ("chunk metadata: missing key
// 'decoder_size' in quantization_info").
const core::Json& quantization_member(const core::Json& q_info, const char* key);

}  // namespace qorv::reader
