// Chunk metadata records and the chunk blob codec. The blob is read in place:
// every length prefix is checked against the remaining bytes before a section
// is copied, so a hostile prefix cannot trigger a large allocation.
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/record_json.hpp"
#include "qorv/format/document_text.hpp"

#include <limits>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::format {

using core::find;
using core::require;

namespace {

// A key that is present and not null (null counts as absent for optional
// fields of QuantizationInfo and the nested records of ChunkMeta).
const Json* find_set(const Json& d, std::string_view key) {
  const Json* v = find(d, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// Mirrors detail::coerce_threshold: a single number is written as a bare number and a list as an
// array, so a one-element list such as [0.01] comes back as a list and not as the number 0.01.
Json threshold_to_json(const Threshold& t) {
  if (const auto* one = std::get_if<double>(&t)) return Json(*one);
  Json arr = Json::array();
  for (double x : std::get<std::vector<double>>(t)) arr.push_back(x);
  return arr;
}

}  // namespace

namespace detail {

// The shape of the JSON picks the alternative held by Threshold. An array gives a vector converted
// item by item, an empty array gives an empty vector, and any other value goes to core::to_float
// as a single number.
Threshold coerce_threshold(const Json& t) {
  if (t.is_array()) {
    std::vector<double> out;
    out.reserve(t.size());
    for (const Json& item : t) out.push_back(core::to_float(item));
    return out;
  }
  return core::to_float(t);
}

}  // namespace detail

// --- QuantizationInfo --------------------------------------------------

QuantizationInfo QuantizationInfo::from_dict(const Json& d) {
  core::require_object(d, "d");
  QuantizationInfo q;
  q.mode = core::to_text(require(d, "mode"));
  if (const Json* v = find_set(d, "scales")) q.scales = core::list_copy(*v);
  if (const Json* v = find_set(d, "sizes")) q.sizes = core::list_copy(*v);
  if (const Json* v = find_set(d, "components")) q.components = core::list_copy(*v);
  if (const Json* v = find_set(d, "decoder_size")) {
    q.decoder_size = detail::named_member("quantization_info.decoder_size", [&] { return core::to_int(*v); });
  }
  // Kept as the JSON value it was stored as, with no conversion to text, so it is written back
  // unchanged.
  if (const Json* v = find_set(d, "decoder_name")) q.decoder_name = *v;
  if (const Json* v = find_set(d, "scale")) q.scale = detail::named_member("quantization_info.scale", [&] { return core::to_float(*v); });
  return q;
}

Json QuantizationInfo::to_dict() const {
  Json d = Json::object();
  d["mode"] = mode;
  if (scales) d["scales"] = *scales;
  if (sizes) d["sizes"] = *sizes;
  if (components) d["components"] = *components;
  if (decoder_size) d["decoder_size"] = *decoder_size;
  if (decoder_name) d["decoder_name"] = *decoder_name;
  if (scale) d["scale"] = *scale;
  return d;
}

// --- ResidualInfo ------------------------------------------------------

ResidualInfo ResidualInfo::from_dict(const Json& d) {
  core::require_object(d, "d");
  // Only a missing key takes the default; a present null goes through the
  // conversion like any other value.
  const Json* band_scales = find(d, "band_scales");
  ResidualInfo r;
  if (const Json* v = find(d, "dtype")) r.dtype = core::to_text(*v);
  // The default takes the same path as a stored value, so an absent threshold becomes the single
  // number 0.005 and never a list.
  r.threshold = detail::coerce_threshold(find(d, "threshold") ? *find(d, "threshold") : Json(0.005));
  if (const Json* v = find(d, "scale")) r.scale = core::to_float(*v);
  if (const Json* v = find(d, "main_codec")) r.main_codec = core::to_text(*v);
  if (const Json* v = find(d, "outlier_layout")) r.outlier_layout = core::to_text(*v);
  if (const Json* v = find(d, "outlier_count")) r.outlier_count = core::to_int(*v);
  if (const Json* v = find(d, "outlier_value_scale")) r.outlier_value_scale = core::to_float(*v);
  if (const Json* v = find(d, "outlier_vals_codec")) r.outlier_vals_codec = core::to_text(*v);
  if (const Json* v = find(d, "value_mode")) r.value_mode = core::to_text(*v);
  // Anything but an array, including the null that to_dict writes for an unset list, leaves
  // band_scales unset. For value_mode "native", check_residuals in chunk_checks.cpp later refuses
  // a chunk in that state.
  if (band_scales != nullptr && band_scales->is_array()) {
    std::vector<double> scales;
    scales.reserve(band_scales->size());
    for (const Json& item : *band_scales) scales.push_back(core::to_float(item));
    r.band_scales = std::move(scales);
  }
  return r;
}

Json ResidualInfo::to_dict() const {
  Json d = Json::object();
  d["dtype"] = dtype;
  d["threshold"] = threshold_to_json(threshold);
  d["scale"] = scale;
  d["main_codec"] = main_codec;
  d["outlier_layout"] = outlier_layout;
  d["outlier_count"] = outlier_count;
  d["outlier_value_scale"] = outlier_value_scale;
  d["outlier_vals_codec"] = outlier_vals_codec;
  d["value_mode"] = value_mode;
  // Unlike the optional fields of QuantizationInfo, an unset list is written as an explicit null,
  // so the key is present in each record written here.
  if (band_scales) {
    d["band_scales"] = *band_scales;
  } else {
    d["band_scales"] = nullptr;
  }
  return d;
}

// --- TrainTimeRange ----------------------------------------------------

TrainTimeRange TrainTimeRange::from_dict(const Json& d) {
  core::require_object(d, "d");
  TrainTimeRange t;
  t.start = core::to_text(require(d, "start"));
  t.end = core::to_text(require(d, "end"));
  t.n_frames = core::to_int(require(d, "n_frames"));
  return t;
}

Json TrainTimeRange::to_dict() const {
  Json d = Json::object();
  d["start"] = start;
  d["end"] = end;
  d["n_frames"] = n_frames;
  return d;
}

// --- ChunkMeta ---------------------------------------------------------

namespace {
// The keys that have a member of their own in ChunkMeta. A new member's key belongs here too:
// otherwise from_dict would also copy it into extras, and to_dict would write that stale copy back
// whenever the optional member was unset.
constexpr std::string_view kChunkMetaKeys[] = {"model_config",     "quantization_info",
                                               "train_data_range", "train_time_range",
                                               "has_residuals",    "residual_info"};

bool is_chunk_meta_key(std::string_view key) {
  for (std::string_view k : kChunkMetaKeys) {
    if (k == key) return true;
  }
  return false;
}
}  // namespace

// Splits the document into typed members and extras, which holds each key without a member of its
// own. Unknown keys thus survive a read and a rewrite, and chunk_log_flag finds "use_log" there.
// The ranges and relations of the values are not judged here; check_chunk_records does that.
ChunkMeta ChunkMeta::from_dict(const Json& d) {
  core::require_object(d, "d");
  ChunkMeta m;
  // The nested records are read first, so a broken "residual_info" is
  // reported before a missing "model_config".
  if (const Json* v = find_set(d, "residual_info")) m.residual_info = ResidualInfo::from_dict(*v);
  if (const Json* v = find_set(d, "train_time_range")) {
    m.train_time_range = TrainTimeRange::from_dict(*v);
  }
  for (const auto& [key, value] : d.items()) {
    if (!is_chunk_meta_key(key)) m.extras[key] = value;
  }
  m.model_config = core::object_copy(require(d, "model_config"));
  m.quantization_info = QuantizationInfo::from_dict(require(d, "quantization_info"));
  const Json& rows = require(d, "train_data_range");
  m.train_data_range = detail::named_member("train_data_range", [&] {
    Json range = Json::array();
    // Rebuilds the outer list and each row, but tests neither the row length nor the number of
    // bands. The band count is not known here; check_chunk_records receives it and hands both on
    // to check_train_data_range.
    for (const Json& row : core::list_copy(rows)) range.push_back(core::list_copy(row));
    return range;
  });
  // The stored value is taken by truthiness and need not be a boolean. The result decides whether
  // read_chunk_bytes expects a fourth section.
  if (const Json* v = find(d, "has_residuals")) m.has_residuals = core::truthy(*v);
  return m;
}

Json ChunkMeta::to_dict() const {
  Json d = Json::object();
  d["model_config"] = core::object_copy(model_config);
  d["quantization_info"] = quantization_info.to_dict();
  Json range = Json::array();
  for (const Json& row : train_data_range) range.push_back(core::list_copy(row));
  d["train_data_range"] = std::move(range);
  d["has_residuals"] = has_residuals;
  if (train_time_range) d["train_time_range"] = train_time_range->to_dict();
  // Written whenever the record is set, whatever has_residuals says: the flag governs the residual
  // section of the blob, not this record.
  if (residual_info) d["residual_info"] = residual_info->to_dict();
  // An extras key never replaces a named key already written.
  for (const auto& [key, value] : extras.items()) {
    if (!d.contains(key)) d[key] = value;
  }
  return d;
}

// --- blob codec --------------------------------------------------------

namespace {

// Appends a four-byte little-endian length and then the bytes, the form that Cursor::u32 and
// Cursor::take read back. The size is checked before the narrowing cast, which would otherwise
// store a wrapped length; 4294967295 bytes is the largest section accepted.
void put_section(core::Bytes& out, core::ByteView section, const char* what) {
  if (section.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw core::ValueError(std::string(what) + " of " + std::to_string(section.size()) +
                           " bytes does not fit the 32-bit length field");
  }
  core::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(section.size()));
  core::append(out, section);
}

// The reader's cursor over a blob; need() is the one bounds check.
class Cursor {
 public:
  explicit Cursor(core::ByteView blob) : blob_(blob) {}

  void need(std::uint64_t n_bytes, const char* what) const {
    // Comparing with the bytes left, instead of adding n_bytes to off_, avoids overflow. The
    // subtraction cannot wrap because off_ moves only after a successful check and so stays within
    // the blob. With 10 bytes and off_ at 4, a request for 6 passes and one for 7 throws.
    if (n_bytes > blob_.size() - off_) {
      throw core::ValueError("chunk blob truncated reading " + std::string(what) + ": need " +
                             std::to_string(n_bytes) + " bytes at offset " + std::to_string(off_) +
                             ", but blob is " + std::to_string(blob_.size()) + " bytes");
    }
  }
  std::uint32_t u32(const char* what) {
    need(4, what);
    const auto v = core::load_le<std::uint32_t>(blob_, off_);
    off_ += 4;
    return v;
  }
  // Returns a view into the blob, not a copy, so a caller that keeps the section must copy it
  // while the blob is still alive.
  core::ByteView take(std::uint32_t n, const char* what) {
    need(n, what);
    core::ByteView v = blob_.subspan(off_, n);
    off_ += n;
    return v;
  }
  std::size_t offset() const { return off_; }

 private:
  core::ByteView blob_;
  std::size_t off_ = 0;
};

// Gives the returned sections their own storage, so ChunkSections does not depend on the lifetime
// of the blob that was read.
core::Bytes copy_of(core::ByteView v) { return core::Bytes(v.begin(), v.end()); }

}  // namespace

// Writes the sections in the order read_chunk_bytes takes them: metadata, weights, mask, then
// residuals. The fourth depends on has_residuals alone: when set, a length is written even for
// empty residual_bytes; when clear, residual_bytes is ignored.
core::Bytes write_chunk_bytes(const ChunkMeta& chunk_meta, core::ByteView weights_bytes,
                              core::ByteView mask_bytes, core::ByteView residual_bytes) {
  const std::string text = core::dumps(chunk_meta.to_dict());
  const bool with_residuals = chunk_meta.has_residuals;
  // The 12 is three length fields of four bytes, and a residual section adds a fourth. Metadata of
  // 200 bytes, weights of 1000, an empty mask and residuals of 50 give 12 + 200 + 1000 + 0 + 4 +
  // 50 = 1266.
  std::size_t total = 12 + text.size() + weights_bytes.size() + mask_bytes.size();
  if (with_residuals) total += 4 + residual_bytes.size();
  core::Bytes out;
  out.reserve(total);
  put_section(out, core::as_bytes(text), "chunk metadata");
  put_section(out, weights_bytes, "weights_bytes");
  put_section(out, mask_bytes, "mask_bytes");
  if (with_residuals) put_section(out, residual_bytes, "residual_bytes");
  return out;
}

// The metadata has to be parsed before the other sections, because its has_residuals flag tells
// whether three or four sections follow. Any failure throws, so a partly filled result is never
// returned.
ChunkSections read_chunk_bytes(core::ByteView blob) {
  Cursor cur(blob);
  const std::uint32_t meta_len = cur.u32("chunk_meta_len");
  const std::string_view text = core::as_text(cur.take(meta_len, "chunk_meta_json"));
  if (!core::is_valid_utf8(text)) throw core::ValueError("chunk metadata is not valid UTF-8");
  Json doc = core::loads(text);
  ChunkSections out;
  try {
    out.chunk_meta = ChunkMeta::from_dict(doc);
  } catch (const core::KeyError& e) {
    // Each pair gives a required key and the record it is read from, with an empty name for the
    // top level. The list follows the require calls in the from_dict methods above, so a newly
    // required key should be added here as well.
    throw core::KeyError("chunk metadata: " + detail::missing_key_text(doc, e.message(),
                                                                       {{"model_config", ""},
                                                                        {"quantization_info", ""},
                                                                        {"train_data_range", ""},
                                                                        {"mode", "quantization_info"},
                                                                        {"start", "train_time_range"},
                                                                        {"end", "train_time_range"},
                                                                        {"n_frames", "train_time_range"}}));
  }
  // Moved only now, since both from_dict and the handler above read doc. The stored document is
  // kept beside the typed record because check_chunk_records looks at entries as they were
  // written, before defaults and conversions.
  out.chunk_meta_json = std::move(doc);
  const std::uint32_t weights_len = cur.u32("weights_len");
  out.weights_bytes = copy_of(cur.take(weights_len, "weights_bytes"));
  const std::uint32_t mask_len = cur.u32("mask_len");
  out.mask_bytes = copy_of(cur.take(mask_len, "mask_bytes"));
  // Whether the residual fields follow depends on the flag alone, never on
  // how many bytes remain.
  if (out.chunk_meta.has_residuals) {
    const std::uint32_t residual_len = cur.u32("residual_len");
    out.residual_bytes = copy_of(cur.take(residual_len, "residual_bytes"));
  }
  // The declared sections must use up the blob exactly. A residual section of 50 bytes behind a
  // clear has_residuals flag, for example, is refused here as 54 trailing bytes, its length field
  // included.
  if (cur.offset() != blob.size()) {
    throw core::ValueError("chunk blob has " + std::to_string(blob.size() - cur.offset()) +
                           " trailing bytes after declared sections");
  }
  return out;
}

// --- chunk entry names -------------------------------------------------

namespace {

// One row serves both directions: encode_chunk_filename looks up the letter by axis and
// decode_chunk_filename the axis by letter. The letter must be lower-case ASCII, or decoding would
// reject the token before reaching the table.
struct AxisPrefix {
  std::string_view axis;
  char letter;
};
// Where a new axis gets its letter; no two axes may share one.
constexpr AxisPrefix kAxisPrefix[] = {
    {"time", 't'}, {"y", 'y'}, {"x", 'x'}, {"band", 'b'}, {"z", 'z'}};

std::string pad_index(std::int64_t index, int width) {
  if (width < 0) throw core::ValueError("chunk filename width must be >= 0, got " + std::to_string(width));
  const bool negative = index < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64 value,
  // whose positive counterpart does not fit a signed 64-bit integer.
  const std::uint64_t mag = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(index)
                                     : static_cast<std::uint64_t>(index);
  std::string digits = std::to_string(mag);
  // The sign counts towards the width, as in "-007".
  const std::size_t used = digits.size() + (negative ? 1 : 0);
  std::string out = negative ? "-" : "";
  // The width is a minimum and digits are never cut: at width 4, 12 becomes "0012" and 12345 stays
  // "12345".
  if (static_cast<std::size_t>(width) > used) out.append(static_cast<std::size_t>(width) - used, '0');
  return out + digits;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Builds one token per axis, in the order of `axes`. The id {0, 3, 12} over time, y and x at width
// 4 gives "chunks/t0000_y0003_x0012.qorvc".
std::string encode_chunk_filename(const std::vector<std::int64_t>& chunk_id,
                                  const std::vector<std::string>& axes, int width) {
  if (chunk_id.size() != axes.size()) {
    throw core::ValueError("chunk_id length " + std::to_string(chunk_id.size()) +
                           " != axes length " + std::to_string(axes.size()));
  }
  std::string tokens;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const AxisPrefix* found = nullptr;
    for (const AxisPrefix& p : kAxisPrefix) {
      if (p.axis == axes[i]) found = &p;
    }
    if (found == nullptr) {
      throw core::ValueError("axis " + core::repr_prefix(axes[i]) +
                             " has no reserved chunk-filename prefix; declare one in "
                             "pyqorv.format.chunk_codec._AXIS_PREFIX");
    }
    if (i > 0) tokens += '_';
    tokens += found->letter;
    tokens += pad_index(chunk_id[i], width);
  }
  return "chunks/" + tokens + ".qorvc";
}

// Reads the name back into parallel lists of axes and indices, in the order of the tokens. Only
// the part after the last slash counts, so the directory is neither required nor checked.
DecodedChunkName decode_chunk_filename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view suffix = ".qorvc";
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    throw core::ValueError("not a chunk filename: " + core::repr_prefix(path));
  }
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  DecodedChunkName out;
  std::size_t start = 0;
  while (true) {
    // For the last token find returns npos, which min turns into the end of the stem. A trailing
    // or doubled underscore gives an empty piece, and so does an empty stem; the token check below
    // refuses each.
    const std::size_t end = std::min(stem.find('_', start), stem.size());
    const std::string_view piece = stem.substr(start, end - start);
    // One lower-case ASCII letter followed by one or more ASCII digits.
    bool ok = piece.size() >= 2 && piece[0] >= 'a' && piece[0] <= 'z';
    for (std::size_t k = 1; ok && k < piece.size(); ++k) ok = is_ascii_digit(piece[k]);
    if (!ok) {
      throw core::ValueError("malformed chunk filename token: " + core::repr_prefix(piece) + " in " +
                             core::repr_prefix(path));
    }
    const AxisPrefix* found = nullptr;
    for (const AxisPrefix& p : kAxisPrefix) {
      if (p.letter == piece[0]) found = &p;  // the later one in table order wins
    }
    if (found == nullptr) {
      throw core::ValueError("unknown axis prefix " + core::repr_prefix(piece.substr(0, 1)) + " in " +
                             core::repr_prefix(path));
    }
    // Drops the padding but keeps one digit, so "0000" becomes "0". The width used for encoding
    // need not be known: "t7" and "t0007" both give 7.
    std::string_view digits = piece.substr(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : digits) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying whether value * 10 + d would pass the int64 maximum,
      // 9223372036854775807. With value at 922337203685477580, a final 7 is accepted and a final 8
      // refused. This also keeps the signed cast below in range.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / 10) {
        throw core::ValueError("chunk index out of range: " + core::repr_prefix(piece) + " in " +
                               core::repr_prefix(path));
      }
      value = value * 10 + d;
    }
    out.axes.emplace_back(found->axis);
    out.indices.push_back(static_cast<std::int64_t>(value));
    if (end == stem.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace qorv::format
