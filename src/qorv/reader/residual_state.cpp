/*
 * Decodes a residual section into float corrections per cell and hands them out one frame at a
 * time. decode splits the section into a dense main part and an outlier tail, and the info JSON
 * picks the codecs, value types and tail layout. Outliers stored as a bitmap or a raw list are
 * written straight into the dense volume, while a chunked tail goes to decode_chunked_v1, which
 * checks the frame records and installs a backend to be asked for single frames. Both paths leave
 * their result in the object, as residuals or backend, and get_residual turns to the backend first
 * when one is set.
 */
#include "qorv/reader/residual_state.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/reader/xz_codec.hpp"
#include "qorv/reader/zstd_frames.hpp"

namespace qorv::reader {

namespace {

// The fallback applies only to a missing key; a key that is present with a null value still goes
// through to_text. Use info_value where null has to count as missing.
std::string info_text(const core::Json& info, const char* key, const char* fallback) {
  const core::Json* v = core::find(info, key);
  return v ? core::to_text(*v) : std::string(fallback);
}

// The value of a key, or null when missing or null.
const core::Json* info_value(const core::Json& info, const char* key) {
  const core::Json* v = core::find(info, key);
  return v && !v->is_null() ? v : nullptr;
}

// Returns a reference into the caller's optional, so it is valid only as long as that optional
// lives and keeps its value. A size of zero is accepted and gives an empty volume.
const ChunkShape& require_shape(const std::optional<ChunkShape>& shape) {
  if (!shape) throw core::TypeError("dataset_meta has no chunk shape");
  for (auto d : *shape) {
    if (d < 0) throw core::ValueError("chunk shape must not be negative");
  }
  return *shape;
}

// The number of cells T * H * W * C, for example 8 * 4 * 4 * 3 = 384. Callers size their buffers
// and decompression limits from it, so a product beyond kMaxTrackCells is refused before anything
// is allocated.
std::int64_t volume_size(const ChunkShape& s) {
  const auto n = core::product_within({s[0], s[1], s[2], s[3]}, kMaxTrackCells);
  if (!n) throw core::ValueError("chunk shape is too large");
  return *n;
}

// Walks the frame records of a "chunked_v1" track without decoding them:
// each fills its slot of the offset table exactly (scale, position run,
// count, value run), and a per-frame scale times the largest stored value
// stays within single precision. Returns the outliers the frames hold.
std::int64_t check_frame_records(core::ByteView data, const std::vector<std::uint64_t>& offsets,
                                 const std::string& value_mode) {
  std::int64_t total = 0;
  for (std::size_t f = 0; f + 1 < offsets.size(); ++f) {
    const std::uint64_t start = offsets[f], end = offsets[f + 1];
    // Neighbouring frames share an offset, the end of one being the start of the next, so a table
    // that passes for each frame never decreases and stays inside the data. The subspan below
    // relies on this.
    if (start > end || end > data.size()) {
      throw core::ValueError(fmt::format("residual frame {} has the offsets [{}, {}) outside the section's {} "
                                         "bytes of frame records",
                                         f, start, end, data.size()));
    }
    const core::ByteView rec = data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const auto bad = [&](const std::string& why) {
      return core::ValueError(fmt::format("residual section frame {}: {}", f, why));
    };
    if (rec.size() < 16) throw bad(fmt::format("its record of {} bytes is shorter than a 16-byte header", rec.size()));
    const float scale = core::load_le<float>(rec, 0);
    const std::uint64_t pos_len = core::load_le<std::uint32_t>(rec, 4);
    // The position run's length comes from the record itself, so it is checked before the count
    // and value length behind it are read. The sum is done in 64 bits and cannot wrap for a 32-bit
    // length.
    if (8 + pos_len + 8 > rec.size()) {
      throw bad(fmt::format("its record of {} bytes cannot hold a position run of {} bytes", rec.size(), pos_len));
    }
    const std::uint32_t n = core::load_le<std::uint32_t>(rec, static_cast<std::size_t>(8 + pos_len));
    const std::uint64_t vals_len = core::load_le<std::uint32_t>(rec, static_cast<std::size_t>(12 + pos_len));
    // With a position run of 10 bytes, the count sits at byte 18, the value length at 22 and the
    // values at 26. A value run of 6 bytes then requires a record of exactly 16 + 10 + 6 = 32
    // bytes.
    if (16 + pos_len + vals_len != rec.size()) {
      throw bad(fmt::format("its record of {} bytes is not its position run of {} and value run of {} bytes with "
                            "their 16 header bytes",
                            rec.size(), pos_len, vals_len));
    }
    // 32768 is the largest magnitude an int16 can hold. The product is taken in double, so the
    // test itself cannot overflow: a scale of 1e34 gives 3.2768e38 and passes, 2e34 gives
    // 6.5536e38 and is refused. Frames without outliers and "native" values are exempt.
    if (n != 0 && value_mode != "native" &&
        !(std::isfinite(scale) && scale > 0.0f && double{scale} * 32768.0 <= std::numeric_limits<float>::max())) {
      throw bad(fmt::format("the value scale {} is not a finite positive number whose product with a stored value "
                            "stays within single precision",
                            scale));
    }
    total += n;
  }
  return total;
}

// The line is passed as an argument and not as the format string, because it can contain text from
// the info JSON with percent signs in it. The flush makes progress visible at once when stdout is
// buffered.
void say_residual(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// Returns nullopt when neither a backend nor a volume is present. The backend receives the index
// as given, while for the volume a negative index counts from the end: with 8 frames, -1 becomes 7
// and -9 becomes -1, which throws with the caller's original number.
std::optional<core::NdArray<float>> ResidualState::get_residual(std::int64_t t_idx) const {
  if (backend) return core::NdArray<float>(*backend->get_frame(t_idx));
  if (!residuals) return std::nullopt;
  const std::int64_t T = residuals->shape(0);
  const std::int64_t t = t_idx < 0 ? t_idx + T : t_idx;
  if (t < 0 || t >= T) {
    throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", t_idx, T));
  }
  return residuals->view(t);
}

// An empty section returns early and leaves the object's state untouched. Otherwise the dense part
// is decoded first, because the bitmap and raw-list outliers overwrite single cells of it.
void ResidualState::decode(core::ByteView section, const core::Json& info, const std::string& version,
                           const std::optional<ChunkShape>& shape) {
  if (section.empty()) return;
  say_residual("  -> Initializing residuals...");
  if (info.is_null()) {
    throw core::RuntimeError("Missing 'residual_info' in QORV Header. Cannot decode residuals.");
  }
  const bool prefixed = version >= std::string("0.6");
  core::ByteView main = section;
  core::ByteView tail;
  // Without the length prefix the whole section is the main part and the tail stays empty, so no
  // outliers are looked for.
  std::uint64_t main_len = section.size();
  if (prefixed) {
    main_len = core::load_le<std::uint32_t>(section, 0);
    // A length that runs past the section is cut to what is there, and the tail is then empty. In
    // a section of 100 bytes with a main length of 60, the main part is bytes 4 to 63 and the tail
    // the 36 bytes from 64 on.
    const std::size_t main_end = static_cast<std::size_t>(std::min<std::uint64_t>(4 + main_len, section.size()));
    main = section.subspan(4, main_end - 4);
    if (4 + main_len < section.size()) tail = section.subspan(static_cast<std::size_t>(4 + main_len));
  }
  const std::string main_codec = info_text(info, "main_codec", "zstd");
  // A null outlier_layout counts as absent, which selects the raw outlier list further down. The
  // layout is needed this early because an empty main part is handled differently for a chunked
  // track.
  const core::Json* layout_v = info_value(info, "outlier_layout");
  const std::string layout = layout_v ? core::to_text(*layout_v) : std::string();
  const bool chunked = layout_v && layout == "chunked_v1";

  std::optional<core::NdArray<float>> volume = residuals;  // kept unless replaced
  if (main_len == 0) {
    // An empty main part means zero everywhere, and the outliers need a volume to be written into.
    // A chunked track keeps its values in its own frames, so no zero volume is allocated for it.
    if (!chunked) {
      const auto& s = require_shape(shape);
      volume = core::NdArray<float>({volume_size(s)}, 0.0f);
    }
  } else {
    const auto& s = require_shape(shape);
    const std::int64_t n = volume_size(s);
    const std::string dtype = info_text(info, "dtype", "float16");
    const double scale = core::find(info, "scale") ? core::to_float(info["scale"]) : 1.0;
    const std::size_t elem = dtype == "int8" ? 1 : 2;
    // Only the integer types are multiplied by the scale. Any other dtype is read as float16 and
    // ignores it, so the scale is not checked there.
    if ((dtype == "int8" || dtype == "int16") && !(std::isfinite(scale) && scale > 0.0)) {
      throw core::ValueError("residual_info.scale " + core::float_repr(scale) +
                             " is not a finite positive number, and the dense residual values are multiplied by it");
    }
    // The exact size the main part should unpack to, handed to the decompressor as its limit. For
    // 384 cells of int16 that is 16 + 384 * 2 = 784 bytes.
    const std::size_t bound = 16 + static_cast<std::size_t>(n) * elem;
    const core::Bytes raw = main_codec == "lzma" ? xz_decompress(main, bound) : decompress_frame(main, bound);
    if (raw.size() < 16) throw core::ValueError("residual main section is shorter than its 16-byte header");
    const std::size_t body = raw.size() - 16;
    say_residual("  -> Residual Format: " + dtype + " (Scale=" + core::float_repr(scale) + ")");
    if (body % elem != 0) throw core::ValueError("residual values are not a whole number of elements");
    const auto count = static_cast<std::int64_t>(body / elem);
    if (count != n) {
      // A volume from an earlier call is dropped too, so it does not remain in place after this
      // failure.
      residuals.reset();
      throw core::ValueError(fmt::format("Residual size mismatch! Expected {}, got {}.", n, count));
    }
    core::NdArray<float> flat({n});
    const auto fscale = static_cast<float>(scale);
    for (std::int64_t i = 0; i < n; ++i) {
      // The values start behind the 16 header bytes, which are skipped without being interpreted.
      const auto k = static_cast<std::size_t>(i);
      if (dtype == "int8") flat[i] = static_cast<float>(static_cast<std::int8_t>(raw[16 + k])) * fscale;
      else if (dtype == "int16") flat[i] = static_cast<float>(core::load_le<std::int16_t>(raw, 16 + 2 * k)) * fscale;
      else flat[i] = core::f16_value(core::load_le<std::uint16_t>(raw, 16 + 2 * k));
    }
    volume = std::move(flat);
  }

  std::int64_t applied = 0;
  if (prefixed && !tail.empty() && chunked) {
    // The first tail byte is a flag, and zero means that no outlier track follows. The chunked
    // decoder gets the tail without this byte, so its own offsets count from zero.
    if (tail[0] != 0) {
      applied = decode_chunked_v1(tail.subspan(1), info, shape);
      // decode_chunked_v1 has already cleared residuals. The local copy must go as well, or the
      // assignment at the end would put a volume back beside the new backend.
      volume.reset();
    }
  } else if (prefixed && !tail.empty() && layout_v && layout == "bitmap_v1") {
    if (tail[0] != 0) {
      const auto& s = require_shape(shape);
      const std::int64_t n = volume_size(s);
      std::int64_t dims[4];
      for (int k = 0; k < 4; ++k) {
        dims[k] = core::load_le<std::int32_t>(tail, 1 + 4 * static_cast<std::size_t>(k));
        if (dims[k] < 0) throw core::ValueError("bitmap_v1 header has a negative size");
      }
      const auto declared = core::product_within({dims[0], dims[1], dims[2], dims[3]}, kMaxTrackCells);
      if (!declared) throw core::ValueError("bitmap_v1 header is too large");
      const std::int64_t N = *declared;
      // A set flag at or past the volume's end is refused below, so the
      // bitmap and its values hold no more than the volume has cells.
      const std::int64_t cells = std::min(N, n);
      // Behind the flag byte and four 32-bit sizes come the bitmap's length at 17 and the bitmap
      // at 21, then the value scale, the length of the value run and the run itself, all shifted
      // by the bitmap's length.
      const std::uint32_t bitmap_len = core::load_le<std::uint32_t>(tail, 17);
      const core::Bytes bitmap =
          decompress_frame(core::slice(tail, 21, bitmap_len), static_cast<std::size_t>((cells + 7) / 8));
      const float vscale = core::load_le<float>(tail, 21 + std::size_t{bitmap_len});
      const std::uint32_t vals_len = core::load_le<std::uint32_t>(tail, 25 + std::size_t{bitmap_len});
      const core::ByteView vals_run = core::slice(tail, 29 + std::size_t{bitmap_len}, vals_len);
      const std::size_t vbound = static_cast<std::size_t>(cells) * 2;
      const core::Bytes vals = info_text(info, "outlier_vals_codec", "zstd") == "lzma" ? xz_decompress(vals_run, vbound)
                                                                                       : decompress_frame(vals_run, vbound);
      const std::size_t nvals = vals.size() / 2;
      std::vector<std::int64_t> positions;
      for (std::int64_t k = 0; k < N && static_cast<std::size_t>(k >> 3) < bitmap.size(); ++k) {
        // Flags run from the high bit of each byte downwards: cell 10 is in byte 1 and is reached
        // by a right shift of 7 - 2 = 5. Cells the bitmap does not reach count as unset.
        if ((bitmap[static_cast<std::size_t>(k >> 3)] >> (7 - (k & 7))) & 1) positions.push_back(k);
      }
      // Values carry no position of their own; the k-th value belongs to the k-th set flag. With
      // unequal counts that pairing would be lost.
      if (positions.size() != nvals) {
        throw core::ValueError(fmt::format("Outlier bitmap / value count mismatch: {} vs {}", positions.size(), nvals));
      }
      if (!volume) volume = core::NdArray<float>({n}, 0.0f);
      for (std::size_t k = 0; k < positions.size(); ++k) {
        // The value replaces the dense one and is not added to it. When the header declares more
        // cells than the volume has, the last bitmap byte can still flag a cell past the end, and
        // this stops it.
        if (positions[k] >= volume->size()) throw core::IndexError("outlier position outside the residual volume");
        (*volume)[positions[k]] = static_cast<float>(core::load_le<std::int16_t>(vals, 2 * k)) * vscale;
      }
      applied = static_cast<std::int64_t>(positions.size());
    }
  } else if (prefixed && tail.size() >= 4 && !layout_v) {
    const std::uint32_t count = core::load_le<std::uint32_t>(tail, 0);
    if (count > 0) {
      const std::size_t s = info_text(info, "outlier_dtype", "float32") == "float16" ? 2 : 4;
      // The list is a count, then all the 64-bit indices, then all the values. Three float32
      // outliers have indices from byte 4 and values from byte 28, and need 4 + 3 * 12 = 40 bytes.
      // The 64-bit product cannot wrap for a 32-bit count.
      const std::uint64_t need = 4 + std::uint64_t{count} * (8 + s);
      if (need > tail.size()) throw core::ValueError("raw outlier list is shorter than its count");
      if (!volume) volume = core::NdArray<float>({volume_size(require_shape(shape))}, 0.0f);
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t idx = core::load_le<std::int64_t>(tail, 4 + 8 * i);
        const float v = s == 2 ? core::f16_value(core::load_le<std::uint16_t>(tail, 4 + 8 * std::size_t{count} + 2 * i))
                               : core::load_le<float>(tail, 4 + 8 * std::size_t{count} + 4 * i);
        // Both ends are tested because the stored index is signed. If an index occurs twice, the
        // later value wins.
        if (idx < 0 || idx >= volume->size()) throw core::IndexError("outlier index outside the residual volume");
        (*volume)[idx] = v;
      }
      applied = count;
    }
  }

  // The flat volume gets its (T, H, W, C) shape, also when dense values stand
  // beside a chunked track that installed no backend.
  if (volume && volume->ndim() == 1) {
    const auto& s = require_shape(shape);
    volume = volume->reshape({s[0], s[1], s[2], s[3]});
  }
  // The member is replaced only here, so an exception from the outlier tail or the reshape leaves
  // the earlier volume in place.
  residuals = std::move(volume);
  if (backend) {
    say_residual("  -> Residuals lazy backend ready: shape " + core::shape_str(backend->shape()) + " + " + std::to_string(applied) +
        " outlier overrides");
  } else if (residuals && applied != 0) {
    say_residual("  -> Residuals loaded successfully: " + core::shape_str(residuals->shape()) + " + " + std::to_string(applied) +
        " outlier overrides");
  } else if (residuals) {
    say_residual("  -> Residuals loaded successfully: " + core::shape_str(residuals->shape()));
  }
}

// Reads the header and offset table, checks the frames against the dataset shape and the info
// JSON, and then hands the still encoded records to a new backend. Returns the number of outliers
// for the caller's message.
std::int64_t ResidualState::decode_chunked_v1(core::ByteView tail, const core::Json& info,
                                              const std::optional<ChunkShape>& shape) {
  if (tail.size() < 16) throw core::ValueError("chunked_v1 header needs 16 bytes");
  const std::int64_t T = core::load_le<std::int32_t>(tail, 0);
  const std::int64_t H = core::load_le<std::int32_t>(tail, 4);
  const std::int64_t W = core::load_le<std::int32_t>(tail, 8);
  const std::int64_t C = core::load_le<std::int32_t>(tail, 12);
  const std::uint32_t n_offsets = core::load_le<std::uint32_t>(tail, 16);
  // Each frame needs a start and an end, so 8 frames have 9 offsets. The comparison is made in 64
  // bits, so T + 1 cannot overflow.
  if (static_cast<std::int64_t>(n_offsets) != T + 1) {
    throw core::ValueError(fmt::format("chunked_v1 offset count mismatch: expected {}, got {}", T + 1, n_offsets));
  }
  // A stored T of -1 matches a count of zero and would pass the test above. Stopping here keeps
  // offsets.back() valid.
  if (n_offsets == 0) throw core::IndexError("chunked_v1 offset table is empty");
  // For 9 offsets the table ends at 20 + 72 = 92. Checking this before the vector is created keeps
  // its size within what the section really holds.
  const std::uint64_t table_end = 20 + std::uint64_t{n_offsets} * 8;
  if (table_end > tail.size()) throw core::ValueError("chunked_v1 offset table runs past the end of the section");
  std::vector<std::uint64_t> offsets(n_offsets);
  for (std::size_t i = 0; i < n_offsets; ++i) offsets[i] = core::load_le<std::uint64_t>(tail, 20 + 8 * i);
  const std::uint64_t data_len = offsets.back();
  // Written as a subtraction because the last offset is a full 64-bit value and adding table_end
  // to it could wrap. The check above ensures that the difference is not negative.
  if (data_len > tail.size() - table_end) throw core::ValueError("chunked_v1 data runs past the end of the section");
  const core::ByteView data = tail.subspan(static_cast<std::size_t>(table_end), static_cast<std::size_t>(data_len));
  const auto& s = require_shape(shape);
  (void)volume_size(s);
  if (T != s[0] || H != s[1] || W != s[2] || C != s[3]) {
    // A track of another shape would put corrections on the wrong cells.
    throw core::ValueError("outlier shape " + core::shape_str({T, H, W, C}) + " != dataset shape " +
                           core::shape_str({s[0], s[1], s[2], s[3]}));
  }
  const std::string value_mode = info_text(info, "value_mode", "perframe_int16");
  const std::int64_t stored = check_frame_records(data, offsets, value_mode);
  // outlier_count is optional; when given it must equal the sum over the frame records, so the
  // returned count matches the stored data in both cases.
  const std::int64_t count = core::find(info, "outlier_count") ? core::to_int(info["outlier_count"]) : stored;
  if (count != stored) {
    throw core::ValueError(fmt::format("residual_info.outlier_count is {}, but the residual section's frames hold {} "
                                       "outliers",
                                       count, stored));
  }
  OutlierBackendOptions options;
  // The defaults here differ from the other paths: a bitmap track falls back to zstd for its
  // values, and the dense part falls back to float16 for the same dtype key.
  options.vals_codec = info_text(info, "outlier_vals_codec", "lzma");
  options.value_mode = value_mode;
  // A single number is accepted as a list of one. When the key is missing or null, the option
  // keeps its own default.
  if (const core::Json* bs = info_value(info, "band_scales")) {
    std::vector<double> scales;
    if (bs->is_array()) {
      for (const auto& v : *bs) scales.push_back(core::to_float(v));
    } else {
      scales.push_back(core::to_float(*bs));
    }
    options.band_scales = std::move(scales);
  }
  options.vals_dtype = info_text(info, "dtype", "int16");
  // The backend gets its own copy of the records, since data is only a view into the caller's
  // section and frames are read after decode has returned.
  auto made = std::make_shared<ChunkedResidualBackend>(core::Bytes(data.begin(), data.end()), std::move(offsets), T, H,
                                                       W, C, options);
  say_residual(fmt::format("  -> Outlier mode: lazy (chunked={} MB, cache_size={} frames)",
                  core::megabytes(static_cast<double>(data_len), 1), made->cache_size()));
  // The state changes only after the checks have passed and the backend exists, so an exception
  // before this point leaves the earlier residuals and backend as they were.
  residuals.reset();
  backend = std::move(made);
  return count;
}

}  // namespace qorv::reader
