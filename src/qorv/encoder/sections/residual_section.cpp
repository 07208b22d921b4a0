// Encoding of the residual section and the residual builder that feeds it.
// Positions and values are split by frame so the reader decodes frames on
// demand; quantisation is done in double precision with ties to even, the
// way the reader's decoding multiplies the stored integers back.
#include "qorv/encoder/sections/residual_section.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/quality/decoded_error.hpp"
#include "qorv/encoder/sections/section_codecs.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/reader/decoded_values.hpp"

namespace qorv::encoder {

namespace {

// Positions inside a frame run from 0 to F - 1, so a frame of exactly 2^31 cells still ends at the
// largest int32 value.
constexpr std::int64_t kMaxFrameCells = std::int64_t{1} << 31;
// A frame's values go into xz blocks of this much input, so a pixel series
// decodes only the block holding the pixel's value; smaller frames stay one
// block. On a densely corrected Landsat series 8 KiB blocks cost 1.2% of the
// values' size, 4 KiB blocks 2.6%.
constexpr std::size_t kValueBlockBytes = 8192;

void check_residual_header_size(std::int64_t v, const char* what) {
  if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) {
    throw core::ValueError(fmt::format("residual section {} {} does not fit the section header", what, v));
  }
}

// The values must already be whole and clamped to the range of Int, as encode_residual_section
// leaves them; the cast here neither rounds nor checks.
template <typename Int>
core::Bytes pack_values(const std::vector<double>& q) {
  core::Bytes raw;
  raw.reserve(q.size() * sizeof(Int));
  for (double v : q) core::store_le<Int>(raw, static_cast<Int>(v));
  return raw;
}

}  // namespace

namespace {

// A band whose values decode further from the source than its threshold.
bool unheld(double err, double threshold) { return err > threshold; }
// The recorded bound a little above the largest error, so that a reader
// comparing in float32 or from the bound's decimal text still finds it met.
double raised_bound(double err) { return err * (1.0 + 1e-6); }

// Per band, the largest magnitude of a physical value: the larger end of
// its "data_range" pair (e^x - 1 of it in log mode); +inf when unknown.
std::vector<double> band_magnitudes(const core::Json& meta_info, std::int64_t C) {
  // Bands start at infinity and keep it when their range is missing or is not a pair, so an
  // unknown magnitude is never mistaken for a small one.
  std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(C, 0)),
                          std::numeric_limits<double>::infinity());
  const core::Json* range = core::find(meta_info, "data_range");
  if (!range || !range->is_array() || range->empty()) return out;
  const bool use_log = format::log_flag_of(meta_info);
  const auto physical = [&](const core::Json& v) {
    const double x = core::to_float(v);
    return std::fabs(use_log ? std::expm1(x) : x);
  };
  for (std::size_t b = 0; b < out.size(); ++b) {
    // A single pair serves every band. In a list of pairs, bands past its end take the last one:
    // with two pairs, band 3 reads the pair of band 1.
    const core::Json& pair = (*range)[0].is_array() ? (b < range->size() ? (*range)[b] : range->back()) : *range;
    if (!pair.is_array() || pair.size() < 2) continue;
    out[b] = std::max(physical(pair[0]), physical(pair[1]));
  }
  return out;
}

// A value the dataset blends from several chunks moves by the blend's own
// rounding, at most at the band's largest magnitude plus its error.
void widen_for_blending(ResidualEncoding& enc, const core::Json& meta_info, std::int64_t C, std::int64_t shares) {
  // With one share nothing is blended, so the bound stays as measured. Otherwise each bound grows
  // by the rounding at its largest possible decoded value, which is why its own error is added to
  // the magnitude first.
  if (shares <= 1) return;
  const std::vector<double> magnitude = band_magnitudes(meta_info, C);
  for (std::size_t b = 0; b < enc.err_max.size() && b < magnitude.size(); ++b) {
    enc.err_max[b] += reader::blend_rounding(magnitude[b] + enc.err_max[b], shares);
  }
}

}  // namespace

// Prints one line for each band with values past its threshold and changes nothing. It reads
// `err_max` for the bound it announces, so it has to run after widen_for_blending to name the
// figure that held_threshold records.
void warn_unheld_threshold(const ResidualEncoding& encoding, const core::Json& threshold, std::int64_t C,
                           const std::vector<std::string>& band_names) {
  std::vector<double> t = flatten_threshold(threshold);
  if (t.size() == 1) t.assign(static_cast<std::size_t>(std::max<std::int64_t>(C, 0)), t.front());
  for (std::size_t b = 0; b < encoding.past.size() && b < t.size(); ++b) {
    const std::int64_t past = encoding.past[b];
    if (past == 0) continue;
    const std::int64_t corrections = b < encoding.over.size() ? encoding.over[b] : 0;
    const std::int64_t single = b < encoding.single.size() ? encoding.single[b] : 0;
    // `off` is the error the counted values surely have, `bound` the wider limit that also holds
    // slack and blending. The message gives both, as the size of the miss and the raised
    // threshold.
    const double off = b < encoding.worst.size() ? encoding.worst[b] : encoding.err_max[b];
    const double bound = b < encoding.err_max.size() ? encoding.err_max[b] : off;
    const std::string name = b < band_names.size() ? core::escaped_text(band_names[b]) : std::to_string(b);
    const std::string steps =
        b < encoding.unit_max.size()
            ? fmt::format("corrections of up to {} stored in int16 steps of up to {}",
                          core::float_text(encoding.value_max[b]), core::float_text(encoding.unit_max[b]))
            : std::string("the corrections' quantisation");
    std::string cause;
    const auto add = [&cause](const std::string& part) { cause += (cause.empty() ? "" : " and ") + part; };
    // A non-finite error hides any finer cause, so it is named alone. Otherwise every cause that
    // applies is joined with "and".
    if (!std::isfinite(off)) {
      add("non-finite corrections");
    } else {
      if (single > 0) {
        const double at = encoding.single_at[b];
        add(fmt::format("single precision, which resolves only {:g} at {:.3g}", 2.0 * half_step(at, 24), at));
      }
      if (corrections > 0) add(steps);
      // What is left after the single-precision and correction counts came in with the track's
      // kept values, which have no correction. With 10 past, 3 single and 5 corrections, 2 remain
      // and this cause is added.
      if (past - single - corrections > 0) add("the float32 rounding of values left uncorrected");
    }
    std::cout << fmt::format("Warning: the stored corrections cannot hold the residual threshold: band {}: {} value{} "
                             "off by up to {:.7g} (threshold {}), from {}; the asked residual threshold {} is raised "
                             "to {}, the bound they meet.\n",
                             name, past, past == 1 ? "" : "s", off, core::float_text(t[b]), cause,
                             core::float_text(t[b]),
                             std::isfinite(bound) ? core::float_text(raised_bound(bound)) : std::string("inf"))
              << std::flush;
  }
}

std::string bracketed_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += core::float_text(values[i]);
  }
  return out + "]";
}

// Works in passes: check the sizes and mode, take over the errors of values the track left alone,
// drop non-finite corrections, sort the rest by flat index, settle the integer type for the whole
// chunk, then write one record per frame. The error figures are gathered while quantising, from
// the very integers that get stored.
ResidualEncoding encode_residual_section(const OutlierTrack& track, const CubeSize& size,
                                         const std::string& value_mode, const std::vector<double>& band_scales,
                                         const ResidualBounds& bounds) {
  const auto [T, H, W, C] = size;
  check_residual_header_size(T, "frame count");
  check_residual_header_size(H, "height");
  check_residual_header_size(W, "width");
  check_residual_header_size(C, "band count");
  if (track.indices.size() != track.values.size()) {
    throw core::ValueError(fmt::format("outlier track holds {} indices but {} values", track.indices.size(),
                                       track.values.size()));
  }
  bool native = value_mode == kNativeDn;
  if (!native && value_mode != kPerFrameInt16) {
    throw core::ValueError(fmt::format("unknown residual value mode '{}'", value_mode));
  }
  if (native) {
    // Every scale later divides a correction, so zero, negative or non-finite ones must be refused
    // before the quantising starts.
    const bool ok = static_cast<std::int64_t>(band_scales.size()) == C &&
                    std::all_of(band_scales.begin(), band_scales.end(),
                                [](double s) { return format::band_scale_storable(s, false); });
    if (!ok) throw core::ValueError("native residual values need one finite positive scale per band");
  }

  ResidualEncoding enc;
  enc.value_mode = value_mode;
  if (native) enc.band_scales = band_scales;
  enc.err_sq.assign(static_cast<std::size_t>(C), 0.0);
  enc.err_abs.assign(static_cast<std::size_t>(C), 0.0);
  enc.err_max.assign(static_cast<std::size_t>(C), 0.0);
  enc.corrected_max.assign(static_cast<std::size_t>(C), 0.0);
  enc.over.assign(static_cast<std::size_t>(C), 0);
  enc.past.assign(static_cast<std::size_t>(C), 0);
  enc.worst.assign(static_cast<std::size_t>(C), 0.0);
  enc.single.assign(static_cast<std::size_t>(C), 0);
  enc.single_at.assign(static_cast<std::size_t>(C), 0.0);
  enc.value_max.assign(static_cast<std::size_t>(C), 0.0);
  enc.unit_max.assign(static_cast<std::size_t>(C), 0.0);
  // Values the track leaves to the field are decoded as the field gives
  // them; their error bounds the band as much as the corrections' does.
  if (static_cast<std::int64_t>(track.kept_error.size()) == C) {
    enc.err_max = track.kept_error;
  }
  if (static_cast<std::int64_t>(track.kept_past.size()) == C) enc.past = track.kept_past;
  if (static_cast<std::int64_t>(track.kept_worst.size()) == C) enc.worst = track.kept_worst;
  if (static_cast<std::int64_t>(track.kept_single.size()) == C) enc.single = track.kept_single;
  if (static_cast<std::int64_t>(track.kept_single_at.size()) == C) enc.single_at = track.kept_single_at;
  // The true decoded error can only be computed when field value, reference and slack exist for
  // every correction. If one list is missing or has another length, the loop below measures just
  // how well the correction itself is restored.
  const bool decoding_known = track.field.size() == track.values.size() &&
                              track.reference.size() == track.values.size() &&
                              track.slack.size() == track.values.size();

  // A correction that is not a number cannot be stored or scaled; leave the
  // value to the field rather than poison the frame's scale.
  std::vector<std::size_t> kept;
  kept.reserve(track.values.size());
  for (std::size_t i = 0; i < track.values.size(); ++i) {
    if (std::isfinite(track.values[i])) kept.push_back(i);
  }
  if (kept.size() != track.values.size()) {
    std::cout << fmt::format("Warning: dropped {} non-finite residual values before packing\n",
                             track.values.size() - kept.size());
    // Their error stays as it was: not finite.
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < track.values.size(); ++i) {
      // Dropped entries never reach the range check below, which looks at kept ones only. A
      // negative index is skipped here because its remainder would be negative and turn into a
      // huge band number.
      if (std::isfinite(track.values[i]) || track.indices[i] < 0) continue;
      // Band is the last axis of the flat index, so the remainder by C names it: with C = 4, index
      // 10 belongs to band 2.
      const auto band = static_cast<std::size_t>(track.indices[i] % std::max<std::int64_t>(C, 1));
      if (band >= enc.err_max.size()) continue;
      enc.err_sq[band] = enc.err_abs[band] = enc.err_max[band] = enc.corrected_max[band] = enc.worst[band] = inf;
      ++enc.past[band];
      ++enc.over[band];
    }
  }

  core::Bytes& out = enc.section;
  core::store_le<std::uint32_t>(out, 0);  // main stream length; no main stream
  const std::size_t n_total = kept.size();
  // An empty track ends the section after five bytes: the zero main length and a 0 flag where the
  // full layout has a 1. No sizes or offsets follow.
  if (n_total == 0) {
    core::store_le<std::uint8_t>(out, 0);
    std::cout << fmt::format(" -> Residuals Packed: {} MB (0 outliers)\n",
                             core::megabytes(static_cast<double>(out.size()), 2))
              << std::flush;
    return enc;
  }

  const std::int64_t F = H * W * C;  // below 2^62: every factor is below 2^31
  if (F > kMaxFrameCells) {
    throw core::ValueError(fmt::format(
        "residual frames of {} cells (H*W*C) exceed the 2^31 cells that int32 position deltas can address", F));
  }
  const std::int64_t total = T * F;
  // Every kept index must lie inside the cube before the frame loop runs; it splits the sorted
  // list at frame boundaries and would otherwise leave entries in no frame.
  for (std::size_t i : kept) {
    const std::int64_t idx = track.indices[i];
    if (idx < 0 || idx >= total) {
      throw core::ValueError(fmt::format("outlier index {} lies outside the cube of {} values", idx, total));
    }
  }

  // Ascending flat index; equal indices keep their track order.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return track.indices[a] < track.indices[b]; });
  std::vector<std::int64_t> idx(n_total);
  std::vector<double> val(n_total);
  double max_abs = 0.0;
  for (std::size_t k = 0; k < n_total; ++k) {
    idx[k] = track.indices[kept[k]];
    val[k] = static_cast<double>(track.values[kept[k]]);
    max_abs = std::max(max_abs, std::fabs(val[k]));
  }
  enc.outlier_count = static_cast<std::int64_t>(n_total);
  // A chunk-wide figure for the description only; the frames below are quantised with their own
  // step or the band scales. The floor keeps it above zero when all corrections are zero.
  enc.outlier_value_scale = std::max(max_abs / 32767.0, 1e-6);

  double lo = -32768.0, hi = 32767.0;
  bool int8 = false;
  if (native) {
    // A trial quantisation of the whole chunk, needed because all frames share one integer type.
    // With a band scale of 0.01, a correction of 0.37 becomes 37; if no correction exceeds 127 in
    // size, int8 is enough.
    double q_min = 0.0, q_max = 0.0;
    for (std::size_t k = 0; k < n_total; ++k) {
      const double q = std::nearbyint(val[k] / band_scales[static_cast<std::size_t>(idx[k] % C)]);
      q_min = std::min(q_min, q);
      q_max = std::max(q_max, q);
    }
    if (q_min < -32768.0 || q_max > 32767.0) {
      // Whole data numbers beyond int16 would be clipped; scaled per frame
      // they stay within half a step of the frame's largest value.
      std::cout << fmt::format(
          "Warning: a residual of {} data numbers exceeds the int16 range of native mode; storing this "
          "chunk's residuals as perframe_int16\n",
          core::fixed(q_max > 32767.0 ? q_max : q_min, 0));
      // The fallback must reset all three together: `native` steers the quantising below, while
      // the value mode and scales go into the description a reader decodes by. The int16 limits
      // set above stay in force.
      native = false;
      enc.value_mode = kPerFrameInt16;
      enc.band_scales.reset();
    } else if (std::max(-q_min, q_max) <= 127.0) {
      int8 = true;
      lo = -128.0;
      hi = 127.0;
    }
  }
  enc.dtype = int8 ? "int8" : "int16";

  core::Bytes area;
  // Offsets count from the start of `area`, not of the section. There are T + 1 of them, so frame
  // f occupies the bytes from offsets[f] up to offsets[f + 1], and the last entry is the area's
  // length.
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(T) + 1);
  std::size_t pos_bytes = 0, val_bytes = 0;
  ZstdFrameWriter zstd(3);
  std::size_t s = 0;
  for (std::int64_t f = 0; f < T; ++f) {
    offsets.push_back(area.size());
    const std::int64_t base = f * F;
    // Since the indices are sorted, the search starts at `s`, the end of the previous frame. The
    // entries [s, e) are exactly those of frame f.
    const std::size_t e =
        static_cast<std::size_t>(std::lower_bound(idx.begin() + static_cast<std::ptrdiff_t>(s), idx.end(), base + F) -
                                 idx.begin());
    if (s == e) {
      // A frame without corrections still gets a record with the usual field order: step 1.0, then
      // zero for position bytes, value count and value bytes. These 16 bytes keep the offset table
      // regular, and no compressed block is written.
      core::store_le<float>(area, 1.0f);
      core::store_le<std::uint32_t>(area, 0);
      core::store_le<std::uint32_t>(area, 0);
      core::store_le<std::uint32_t>(area, 0);
      continue;
    }
    const std::size_t n = e - s;

    core::Bytes deltas;
    deltas.reserve(n * 4);
    std::int64_t prev = 0;
    // Each position is stored as its distance from the one before, starting from 0 in every frame,
    // so frames decode independently. Positions 5, 9, 20 are written as 5, 4, 11 and a running sum
    // restores them.
    for (std::size_t k = s; k < e; ++k) {
      const std::int64_t local = idx[k] - base;
      core::store_le<std::int32_t>(deltas, static_cast<std::int32_t>(local - prev));
      prev = local;
    }
    const core::Bytes pos_block = zstd.compress(deltas);

    // In native mode the unit is the band's scale, so the step field just holds 1.0. Otherwise the
    // frame's largest correction maps to about 32767: a maximum of 65.534 gives a step near 0.002,
    // and 0.0071 is stored as 4. The floor avoids dividing by zero.
    double step = 1.0;
    if (!native) {
      double m = 0.0;
      for (std::size_t k = s; k < e; ++k) m = std::max(m, std::fabs(val[k]));
      step = std::max(m / 32767.0, 0.000001);
    }
    std::vector<double> q(n);
    // Per-frame band sums first, then into the totals.
    std::vector<double> sq(static_cast<std::size_t>(C), 0.0), ab(static_cast<std::size_t>(C), 0.0);
    for (std::size_t k = s; k < e; ++k) {
      const std::size_t band = static_cast<std::size_t>((idx[k] - base) % C);
      const double unit = native ? band_scales[band] : step;
      const double qi = std::clamp(std::nearbyint(val[k] / unit), lo, hi);
      q[k - s] = qi;
      // The correction as a reader computes it from the stored integer.
      const float restored = reader::correction_value(static_cast<std::int32_t>(qi), static_cast<float>(unit));
      // The value as a reader decodes it, against the value it restores;
      // without the field's value, the correction alone is measured. The
      // figures after correction take the same error.
      const std::size_t from = kept[k];
      const double plain = decoding_known ? decoded_error(track.reference[from], track.field[from], restored, 0.0f)
                                          : decoded_error(val[k], 0.0f, restored, 0.0f);
      sq[band] += plain * plain;
      ab[band] += plain;
      enc.corrected_max[band] = std::max(enc.corrected_max[band], plain);
      // The slack widens only the bound. `corrected_max` and the sums keep the plain error, so the
      // quality figures are not inflated by it.
      const double bound = decoding_known ? plain + static_cast<double>(track.slack[from]) : plain;
      // What the warning counts is the error the value surely has: its
      // distance to the source's own value where the track holds it.
      const bool exact = decoding_known && track.exact_reference;
      const double least =
          !decoding_known || exact
              ? plain
              : least_decoded_error(track.reference[from], track.field[from], restored, track.slack[from]);
      enc.err_max[band] = std::max(enc.err_max[band], bound);
      enc.worst[band] = std::max(enc.worst[band], least);
      // Bands without a threshold are measured but not counted. A miss is put down to single
      // precision only when the source value is known exactly and float32 alone already breaks the
      // threshold there; otherwise the correction's step is blamed. Each miss goes into one of the
      // two counts, which warn_unheld_threshold subtracts from `past`.
      if (band < bounds.threshold.size() && unheld(least, bounds.threshold[band])) {
        ++enc.past[band];
        if (exact && unheld(single_precision_error(track.reference[from]), bounds.threshold[band])) {
          ++enc.single[band];
          enc.single_at[band] = std::max(enc.single_at[band], std::fabs(track.reference[from]));
        } else {
          ++enc.over[band];
        }
      }
      enc.value_max[band] = std::max(enc.value_max[band], std::fabs(val[k]));
      enc.unit_max[band] = std::max(enc.unit_max[band], static_cast<double>(static_cast<float>(unit)));
    }
    for (std::size_t b = 0; b < sq.size(); ++b) {
      enc.err_sq[b] += sq[b];
      enc.err_abs[b] += ab[b];
    }
    const core::Bytes val_block = xz_compress_blocks(int8 ? pack_values<std::int8_t>(q) : pack_values<std::int16_t>(q), kValueBlockBytes, 6);

    // Record of a filled frame: step, position length, position block, value count, value length,
    // value block. It has to match the empty record above field by field, since both are read
    // through the same offsets.
    core::store_le<float>(area, static_cast<float>(step));
    core::store_le<std::uint32_t>(area, static_cast<std::uint32_t>(pos_block.size()));
    core::append(area, pos_block);
    core::store_le<std::uint32_t>(area, static_cast<std::uint32_t>(n));
    core::store_le<std::uint32_t>(area, static_cast<std::uint32_t>(val_block.size()));
    core::append(area, val_block);
    pos_bytes += pos_block.size();
    val_bytes += val_block.size();
    s = e;
  }
  offsets.push_back(area.size());

  // The header is written last because the offset table is known only once all frames are packed.
  // The flag 1, four sizes, the offset count and the offsets precede the frame area.
  core::store_le<std::uint8_t>(out, 1);
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(T));
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(H));
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(W));
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(C));
  core::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(offsets.size()));
  for (std::uint64_t o : offsets) core::store_le<std::uint64_t>(out, o);
  core::append(out, area);

  std::cout << fmt::format(" -> Residuals Packed: {} MB (delta-pos {} MB + {} vals {} MB for {} outliers)\n",
                           core::megabytes(static_cast<double>(out.size()), 2),
                           core::megabytes(static_cast<double>(pos_bytes), 2), enc.dtype,
                           core::megabytes(static_cast<double>(val_bytes), 2), n_total)
            << std::flush;
  return enc;
}

// Adds the errors left after correction to a finished quality record by turning its averages back
// into sums. This is right only for a record that counts the corrected values in "n_valid" but
// gives them no error; otherwise their error would be counted twice.
void refine_residual_metrics(core::Json& record, const ResidualEncoding& encoding) {
  if (!record.is_object()) return;
  const double record_count = static_cast<double>(core::to_int(core::require(record, "n_valid")));
  core::Json& bands = record["bands"];
  if (!bands.is_array()) throw core::TypeError("quality-metrics \"bands\" must be a list");
  if (bands.size() > encoding.err_sq.size()) {
    throw core::IndexError(fmt::format("quality-metrics record has {} bands, the residuals {}", bands.size(),
                                       encoding.err_sq.size()));
  }
  for (std::size_t b = 0; b < bands.size(); ++b) {
    core::Json& entry = bands[b];
    // A band that counts its own values is refined by its own count.
    const core::Json* own = core::find(entry, "n_valid");
    const double count = own != nullptr ? static_cast<double>(core::to_int(*own)) : record_count;
    // A band without valid values keeps its entry as it is, which also avoids the division by zero
    // below.
    if (count <= 0) continue;
    const double rmse = core::to_float(core::require(entry, "rmse"));
    const double mae = core::to_float(core::require(entry, "mae"));
    const double mx = core::to_float(core::require(entry, "max"));
    const double base_sq = rmse * rmse * count;
    const double base_abs = mae * count;
    entry["rmse"] = reader::root_mean_square(base_sq + encoding.err_sq[b], base_abs + encoding.err_abs[b], count);
    // With a recorded mae of 0.4 over 100 values the sum is 40; 5 more from the corrections gives
    // 45 / 100 = 0.45. The count does not change, because corrected values are already part of it.
    entry["mae"] = (base_abs + encoding.err_abs[b]) / count;
    // Uses the error of corrected values alone where it is known. `err_max` also holds slack and
    // the errors of kept values, which would overstate the maximum.
    const double corrected = b < encoding.corrected_max.size() ? encoding.corrected_max[b] : encoding.err_max[b];
    entry["max"] = corrected > mx ? corrected : mx;
  }
}

// --- the residual builder ------------------------------------------------

bool is_integer_dtype_name(const core::Json& name) {
  if (!name.is_string()) return false;
  std::string_view t = name.get_ref<const std::string&>();
  static constexpr std::array<std::string_view, 23> kNames = {
      "int8",  "int16", "int32",  "int64",    "uint8",     "uint16", "uint32", "uint64",
      "byte",  "ubyte", "short",  "ushort",   "intc",      "uintc",  "int",    "int_",
      "uint",  "long",  "ulong",  "longlong", "ulonglong", "intp",   "uintp"};
  if (std::find(kNames.begin(), kNames.end(), t) != kNames.end()) return true;
  // Array-protocol codes: optional byte order, then a kind letter with a
  // byte width ("<u2", "i4") or a one-letter type code ("h", "B", "q").
  if (!t.empty() && (t.front() == '<' || t.front() == '>' || t.front() == '=' || t.front() == '|')) {
    t.remove_prefix(1);
  }
  if (t.size() == 1) return std::string_view("bBhHiIlLqQpP").find(t.front()) != std::string_view::npos;
  if (t.size() == 2 && (t[0] == 'i' || t[0] == 'u')) return t[1] == '1' || t[1] == '2' || t[1] == '4' || t[1] == '8';
  return false;
}

// Nesting is dissolved depth first: [[0.1], [0.2, 0.3]] gives 0.1, 0.2, 0.3. A scalar gives one
// value, which callers spread over the bands, and an empty list gives none.
std::vector<double> flatten_threshold(const core::Json& threshold) {
  std::vector<double> out;
  if (threshold.is_array()) {
    for (const auto& item : threshold) {
      const auto part = flatten_threshold(item);
      out.insert(out.end(), part.begin(), part.end());
    }
  } else {
    out.push_back(core::to_float(threshold));
  }
  return out;
}

// Native steps are chosen only when everything speaks for whole data numbers: scales and source
// type are present, a block is a single pixel, the type is an integer and each band has a storable
// scale. Each failed test returns the untouched default mode instead of an error.
ResidualValueMode choose_residual_value_mode(const core::Json& meta_info,
                                             std::pair<std::int64_t, std::int64_t> block_size, std::int64_t C) {
  ResidualValueMode mode;
  const std::int64_t block_pixels = block_size.first * block_size.second;
  const core::Json* scales = core::find(meta_info, "band_scales");
  const core::Json* src_dtype = core::find(meta_info, "src_dtype");
  if (!scales || scales->is_null() || !src_dtype || src_dtype->is_null()) return mode;
  if (block_pixels != 1) return mode;
  if (!is_integer_dtype_name(*src_dtype)) return mode;
  std::vector<double> per_band;
  if (scales->is_array()) {
    for (const auto& s : *scales) per_band.push_back(core::to_float(s));
  } else {
    per_band.push_back(core::to_float(*scales));
  }
  if (per_band.size() == 1 && C > 1) per_band.assign(static_cast<std::size_t>(C), per_band.front());
  // A scale the readers refuse (not finite, not positive, or too large for
  // the widest stored integer) leaves the per-frame steps.
  const bool ok = static_cast<std::int64_t>(per_band.size()) == C &&
                  std::all_of(per_band.begin(), per_band.end(), [](double s) { return format::band_scale_storable(s, false); });
  if (!ok) return mode;
  mode.value_mode = kNativeDn;
  mode.band_scales = std::move(per_band);
  return mode;
}

namespace {

// The requested threshold, one value per band.
std::vector<double> per_band_threshold(const core::Json& requested, std::int64_t C) {
  std::vector<double> t = flatten_threshold(requested);
  // A single value stands for every band; any other length must match C exactly, so code that
  // indexes the result by band needs no further check.
  if (t.size() == 1) t.assign(static_cast<std::size_t>(std::max<std::int64_t>(C, 0)), t.front());
  if (static_cast<std::int64_t>(t.size()) != C) {
    throw core::ValueError(fmt::format("residual threshold has {} values for {} bands", t.size(), C));
  }
  return t;
}

}  // namespace

// Makes native steps fine enough for the threshold, band by band. One band that cannot be served
// drops native mode for all of them, since the value mode applies to the whole chunk.
ResidualValueMode fit_correction_steps(ResidualValueMode mode, const core::Json& requested, std::int64_t C) {
  if (mode.value_mode != kNativeDn) return mode;
  const std::vector<double> t = per_band_threshold(requested, C);
  auto& steps = *mode.band_scales;
  for (std::size_t c = 0; c < t.size(); ++c) {
    const double data_step = steps[c];
    // Rounding loses at most half a step, so the whole data step stays if that half fits: a step
    // of 1.0 is kept for a threshold of 0.6 but not for 0.3.
    if (0.5 * data_step <= t[c]) continue;
    // This guard has to come before the halving: with a threshold of zero or below, the loop would
    // shrink the step to zero and leave an unusable scale.
    if (!(t[c] > 0.0) || !std::isfinite(t[c])) {
      std::cout << fmt::format(" -> Residual value mode: perframe_int16 (band {} threshold {} leaves no room for "
                               "whole or halved data steps of {})\n",
                               c, core::float_text(t[c]), core::float_text(data_step));
      return ResidualValueMode{};
    }
    // Halve the step until a step fits within the threshold, so rounding
    // takes at most half of it and the selection keeps the other half.
    double step = data_step;
    while (step > t[c]) step *= 0.5;
    steps[c] = step;
    std::cout << fmt::format(" -> Residual corrections of band {} in steps of {}: whole data steps of {} round by "
                             "up to {}, above the threshold {}\n",
                             c, core::float_text(step), core::float_text(data_step),
                             core::float_text(0.5 * data_step), core::float_text(t[c]));
  }
  return mode;
}

// Gives the threshold to record: the asked one where the stored values meet it, else a bound just
// above the measured error. An error of 0.052 against 0.05 is recorded as 0.052000052. If one band
// is raised the result is a list with a value per band, even for a scalar request.
core::Json held_threshold(const ResidualEncoding& encoding, const core::Json& requested, std::int64_t C) {
  std::vector<double> t = flatten_threshold(requested);
  if (t.size() == 1) t.assign(static_cast<std::size_t>(std::max<std::int64_t>(C, 0)), t.front());
  bool raised = false;
  for (std::size_t b = 0; b < encoding.err_max.size() && b < t.size(); ++b) {
    if (unheld(encoding.err_max[b], t[b])) {
      t[b] = raised_bound(encoding.err_max[b]);
      raised = true;
    }
  }
  if (!raised) {
    if (requested.is_array()) {
      core::Json out = core::Json::array();
      for (double v : flatten_threshold(requested)) out.push_back(v);
      return out;
    }
    return core::to_float(requested);
  }
  const std::vector<double> asked = flatten_threshold(requested);
  std::cout << " -> Recorded residual threshold: " << bracketed_list(t) << " for the asked "
            << (requested.is_array() ? bracketed_list(asked) : core::float_text(asked.front()))
            << " (the bound every decoded value meets, with the rounding a reader may add)\n"
            << std::flush;
  core::Json out = core::Json::array();
  for (double v : t) out.push_back(v);
  return out;
}

core::Json selection_threshold(const core::Json& requested, const ResidualValueMode& mode, std::int64_t C) {
  if (mode.value_mode != kNativeDn) return requested;
  const std::vector<double> t = per_band_threshold(requested, C);
  const auto& scales = *mode.band_scales;
  std::vector<double> sel(t.size());
  // Lowers each band's threshold by the largest rounding loss. A threshold of 0.3 with steps of
  // 0.25 selects from 0.175 on; if half a step equals the threshold, the selection starts at 0.
  for (std::size_t c = 0; c < t.size(); ++c) sel[c] = std::max(t[c] - 0.5 * scales[c], 0.0);
  std::cout << " -> Residual selection threshold: " << bracketed_list(sel)
            << " (reserves native-DN rounding error)\n";
  core::Json out = core::Json::array();
  for (double v : sel) out.push_back(v);
  return out;
}

// Only the first entry of a list is used, because the description has a single "scale" for the
// chunk. A missing, null or empty entry gives 1.0.
double residual_scale_factor(const core::Json& meta_info) {
  const core::Json* sf = core::find(meta_info, "scale_factor");
  if (!sf || sf->is_null()) return 1.0;
  if (sf->is_array()) return sf->empty() ? 1.0 : core::to_float(sf->front());
  return core::to_float(*sf);
}

// Chooses the value mode, has `compute` find the outliers, encodes them, then widens the bounds,
// warns and writes the description. That order matters, since each step reads figures the one
// before has settled.
ResidualBuild build_residual_section(const CubeSize& size, const core::Json& residual_threshold,
                                     const std::string& residual_dtype, const core::Json& meta_info,
                                     std::pair<std::int64_t, std::int64_t> block_size,
                                     const ComputeResidualsFn& compute, ResidualSelection selection,
                                     std::int64_t blend_shares) {
  ResidualValueMode mode;
  const auto choose_value_mode = [&] {
    mode = fit_correction_steps(choose_residual_value_mode(meta_info, block_size, size.C), residual_threshold, size.C);
    if (mode.value_mode == kNativeDn) {
      std::cout << " -> Residual value mode: native DN (per-band scale=" << bracketed_list(*mode.band_scales)
                << ")\n";
    }
  };
  const auto compute_track = [&](const core::Json& threshold) {
    std::cout << " -> Computing Residuals for Ultra version (sparse)...\n" << std::flush;
    // The original request goes along as the third argument, so the callback still knows the asked
    // threshold when the first one was lowered for the selection.
    return compute(threshold, residual_dtype, residual_threshold);
  };
  OutlierTrack track;
  if (selection == ResidualSelection::as_requested) {
    track = compute_track(residual_threshold);
    choose_value_mode();
  } else {
    // Here the mode must be settled before the track is computed, because its steps decide how far
    // the selection threshold is lowered. In the other branch the request is used as it stands and
    // the order is free.
    choose_value_mode();
    track = compute_track(selection_threshold(residual_threshold, mode, size.C));
  }

  ResidualBounds bounds;
  bounds.threshold = per_band_threshold(residual_threshold, size.C);
  std::vector<std::string> band_names;
  if (const core::Json* names = core::find(meta_info, "band_names"); names && names->is_array()) {
    for (const auto& n : *names) band_names.push_back(core::to_text(n));
  }
  ResidualBuild build;
  build.encoding = encode_residual_section(track, size, mode.value_mode,
                                           mode.band_scales.value_or(std::vector<double>{}), bounds);
  // The bytes are moved out so that they exist only once. The source is cleared because a
  // moved-from buffer has no guaranteed content.
  build.section = std::move(build.encoding.section);
  build.encoding.section.clear();
  // Widening comes first, as both the warning and held_threshold read `err_max`; done later, the
  // recorded threshold would leave out the blending error.
  widen_for_blending(build.encoding, meta_info, size.C, blend_shares);
  warn_unheld_threshold(build.encoding, residual_threshold, size.C, band_names);

  const ResidualEncoding& enc = build.encoding;
  core::Json d = core::Json::object();
  // Type, mode and scales are taken from the encoding and not from `mode`, because the encoder may
  // have given up native steps when a correction exceeded int16.
  d["dtype"] = enc.dtype;
  d["value_mode"] = enc.value_mode;
  if (enc.band_scales) {
    d["band_scales"] = core::Json::array();
    for (double s : *enc.band_scales) d["band_scales"].push_back(s);
  } else {
    d["band_scales"] = nullptr;
  }
  d["threshold"] = held_threshold(enc, residual_threshold, size.C);
  d["scale"] = residual_scale_factor(meta_info);
  d["main_codec"] = "zstd";
  d["outlier_layout"] = "chunked_v1";
  d["outlier_count"] = enc.outlier_count;
  d["outlier_value_scale"] = enc.outlier_value_scale;
  d["outlier_vals_codec"] = "lzma";
  build.description = std::move(d);
  return build;
}

}  // namespace qorv::encoder
