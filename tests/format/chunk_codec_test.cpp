// Chunk metadata records, the chunk blob codec and chunk entry names.
#include "qorv/format/chunk_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

namespace qorv::format {
namespace {

using core::Bytes;
using core::Json;

// The JSON text of `f()`, or the error line it raised ("KeyError: 'mode'").
std::string outcome(const std::function<Json()>& f) {
  // Reading, converting and dumping all run inside this try, because `f` does its own parsing; an
  // error from any of these steps becomes text that a case can compare. An exception that is not a
  // core::Error passes through and fails the test.
  try {
    return core::dumps(f());
  } catch (const core::Error& e) {
    return core::error_line(e);
  }
}

// Expected outcomes ending in "*" match by prefix (messages of the shared
// value conversions are not ours to fix).
void expect_outcome(const std::string& got, const std::string& want, const std::string& input) {
  // The emptiness test must come first, since back() on an empty string is undefined. For
  // "ValueError: *" the first 12 characters are compared, so the error kind is still checked while
  // the message is left open; a shorter `got` simply compares unequal.
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << input;
  } else {
    EXPECT_EQ(got, want) << input;
  }
}

// One table row: the JSON text to read, and either the exact JSON text written back or an error
// line as outcome() forms it.
struct RecordCase {
  std::string input;
  std::string want;
};

TEST(QuantizationInfo, FromDictToDict) {
  // Output keys come in a fixed order, whatever the input order. Absent and null optionals are
  // both left out, but an empty list is kept. Conversions differ by field: mode 7 becomes the text
  // "7" and decoder_size 12.7 becomes 12, while decoder_name 5 and the members of "scales" stay as
  // read. A text given for a list is split into its characters.
  const RecordCase cases[] = {
      {R"({"mode": "float16"})", R"({"mode": "float16"})"},
      {R"({"mode": "m", "scales": null})", R"({"mode": "m"})"},
      {R"({"mode": "m", "scales": []})", R"({"mode": "m", "scales": []})"},
      {R"({"mode": "m", "sizes": [3, 4], "scales": [1, 2.5], "components": "ab", "x": 1})",
       R"({"mode": "m", "scales": [1, 2.5], "sizes": [3, 4], "components": ["a", "b"]})"},
      {R"({"scale": 2, "decoder_name": 5, "decoder_size": 12.7, "mode": 7})",
       R"({"mode": "7", "decoder_size": 12, "decoder_name": 5, "scale": 2.0})"},
      {R"({"mode": "m", "decoder_size": " 7 ", "decoder_name": null})", R"({"mode": "m", "decoder_size": 7})"},
      {R"({"scales": [1]})", "KeyError: 'mode'"},
      {R"({"mode": "m", "decoder_size": "x"})", "ValueError: *"},
      {R"({"mode": "m", "scales": 3})", "TypeError: *"},
      {R"([1])", "TypeError: d must be a dict, got list"},
      {R"(null)", "TypeError: d must be a dict, got NoneType"},
  };
  for (const auto& c : cases) {
    expect_outcome(outcome([&] { return QuantizationInfo::from_dict(core::loads(c.input)).to_dict(); }),
                   c.want, c.input);
  }
}

TEST(ResidualInfo, FromDictToDict) {
  // What an empty object reads as. Each field is written even at its default, and an absent
  // "band_scales" appears as null, unlike the optionals of QuantizationInfo, which are dropped.
  const std::string defaults =
      R"({"dtype": "int16", "threshold": 0.005, "scale": 1.0, "main_codec": "zstd", )"
      R"("outlier_layout": "chunked_v1", "outlier_count": 0, "outlier_value_scale": 1.0, )"
      R"("outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": null})";
  // Swaps the first match of `from` in a copy of the defaults. `from` must occur there exactly as
  // spelled: otherwise find() gives npos and replace() throws std::out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = defaults;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The threshold stays a scalar or a list, whichever was read, with its numbers made real. For
  // "band_scales" only a list counts: a text, number or object silently reads as null, yet a list
  // with a bad member is an error. An explicit null threshold or outlier_count fails, although
  // leaving the key out gives the default.
  const RecordCase cases[] = {
      {"{}", defaults},
      {R"({"threshold": [0.1, 0.2]})", with(R"("threshold": 0.005)", R"("threshold": [0.1, 0.2])")},
      {R"({"threshold": ["0.3"]})", with(R"("threshold": 0.005)", R"("threshold": [0.3])")},
      {R"({"threshold": []})", with(R"("threshold": 0.005)", R"("threshold": [])")},
      {R"({"threshold": 1})", with(R"("threshold": 0.005)", R"("threshold": 1.0)")},
      {R"({"band_scales": [1, 2]})", with(R"("band_scales": null)", R"("band_scales": [1.0, 2.0])")},
      {R"({"band_scales": "ab"})", defaults},
      {R"({"band_scales": 3})", defaults},
      {R"({"band_scales": {}})", defaults},
      {R"({"outlier_count": 4.9, "main_codec": "lzma"})",
       R"({"dtype": "int16", "threshold": 0.005, "scale": 1.0, "main_codec": "lzma", )"
       R"("outlier_layout": "chunked_v1", "outlier_count": 4, "outlier_value_scale": 1.0, )"
       R"("outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": null})"},
      {R"({"threshold": null})", "TypeError: *"},
      {R"({"outlier_count": null})", "TypeError: *"},
      {R"({"scale": "big"})", "ValueError: *"},
      {R"({"band_scales": ["x"]})", "ValueError: *"},
      {R"("x")", "TypeError: d must be a dict, got str"},
  };
  for (const auto& c : cases) {
    expect_outcome(outcome([&] { return ResidualInfo::from_dict(core::loads(c.input)).to_dict(); }), c.want,
                   c.input);
  }
}

TEST(TrainTimeRange, FromDictToDict) {
  // Unknown keys are dropped here, and 24.0 is stored as the integer 24. Keys are required in the
  // order they are written: {"end": "b"} lacks both "start" and "n_frames", and "start" is the one
  // reported.
  const RecordCase cases[] = {
      {R"({"n_frames": 24.0, "end": "2020-12-31", "start": "2020-01-01", "x": 0})",
       R"({"start": "2020-01-01", "end": "2020-12-31", "n_frames": 24})"},
      {R"({"start": "a", "end": "b"})", "KeyError: 'n_frames'"},
      {R"({"end": "b"})", "KeyError: 'start'"},
      {R"({"start": "a", "end": "b", "n_frames": null})", "TypeError: *"},
  };
  for (const auto& c : cases) {
    expect_outcome(outcome([&] { return TrainTimeRange::from_dict(core::loads(c.input)).to_dict(); }), c.want,
                   c.input);
  }
}

TEST(ChunkMeta, FromDictToDict) {
  // Both strings hold the same three required members. `base` is bare so that a case can put keys
  // before or after it; `named` is the opening of the expected output, where these members come
  // first and "has_residuals" follows.
  const std::string base = R"("model_config": {"a": 1}, "quantization_info": {"mode": "q"}, "train_data_range": [[0, 1.5]])";
  const std::string named = R"({"model_config": {"a": 1}, "quantization_info": {"mode": "q"}, "train_data_range": [[0, 1.5]], )";
  // "has_residuals" goes by truthiness, so the nonempty text "false" reads as true and 0 as false.
  // It is not derived from "residual_info": a record given without the flag is still written with
  // false. A null nested record counts as absent, while {} is read as a record, which works for
  // residual_info, whose fields have defaults, and fails for train_time_range, whose keys are
  // required.
  const RecordCase cases[] = {
      {"{" + base + "}", named + R"("has_residuals": false})"},
      {"{" + base + R"(, "has_residuals": "false"})", named + R"("has_residuals": true})"},
      {"{" + base + R"(, "has_residuals": 0})", named + R"("has_residuals": false})"},
      {"{" + base + R"(, "residual_info": null, "train_time_range": null})", named + R"("has_residuals": false})"},
      // Unknown keys, "extras" included, follow the named keys in input order.
      {R"({"norm_mode": "local", )" + base + R"(, "extras": 1, "quality_metrics": {"rmse": [0.1]}})",
       named + R"("has_residuals": false, "norm_mode": "local", "extras": 1, "quality_metrics": {"rmse": [0.1]}})"},
      {"{" + base + R"(, "residual_info": {}, "train_time_range": {"start": "s", "end": "e", "n_frames": 2}})",
       named + R"("has_residuals": false, "train_time_range": {"start": "s", "end": "e", "n_frames": 2}, )"
               R"("residual_info": {"dtype": "int16", "threshold": 0.005, "scale": 1.0, "main_codec": "zstd", )"
               R"("outlier_layout": "chunked_v1", "outlier_count": 0, "outlier_value_scale": 1.0, )"
               R"("outlier_vals_codec": "lzma", "value_mode": "perframe_int16", "band_scales": null}})"},
      {"{" + base + R"(, "train_time_range": {}})", "KeyError: 'start'"},
      // The nested records are read before the required keys.
      {R"({"residual_info": {"scale": "x"}})", "ValueError: *"},
      {R"({"residual_info": []})", "TypeError: d must be a dict, got list"},
      {R"({"quantization_info": {"mode": "q"}, "train_data_range": []})", "KeyError: 'model_config'"},
      {R"({"model_config": {}, "train_data_range": []})", "KeyError: 'quantization_info'"},
      {R"({"model_config": {}, "quantization_info": {"mode": "q"}})", "KeyError: 'train_data_range'"},
      {R"({"model_config": [], "quantization_info": {"mode": "q"}, "train_data_range": []})", "TypeError: *"},
      {R"({"model_config": {}, "quantization_info": [], "train_data_range": []})", "TypeError: d must be a dict, got list"},
      {R"({"model_config": {}, "quantization_info": {"mode": "q"}, "train_data_range": [3]})",
       "TypeError: train_data_range: 'int' object is not iterable"},
      // A member that does not convert is named.
      {R"({"model_config": {}, "quantization_info": {"mode": "q"}, "train_data_range": 0.5})",
       "TypeError: train_data_range: 'float' object is not iterable"},
      {R"({"model_config": {}, "quantization_info": {"mode": "q", "decoder_size": 1e308}, "train_data_range": []})",
       "ValueError: quantization_info.decoder_size: integer out of range: 1e+308"},
  };
  for (const auto& c : cases) {
    expect_outcome(outcome([&] { return ChunkMeta::from_dict(core::loads(c.input)).to_dict(); }), c.want, c.input);
  }
}

TEST(ChunkMeta, ExtrasNeverReplaceNamedKeys) {
  ChunkMeta m;
  m.quantization_info.mode = "float16";
  // "has_residuals" and "model_config" clash with members that are written in any case, so the
  // extras' values are dropped. "residual_info" comes through only because the optional member is
  // still unset.
  m.extras = core::loads(R"({"has_residuals": "no", "model_config": 1, "residual_info": {"k": 1}, "z": null})");
  EXPECT_EQ(core::dumps(m.to_dict()),
            R"({"model_config": {}, "quantization_info": {"mode": "float16"}, "train_data_range": [], )"
            R"("has_residuals": false, "residual_info": {"k": 1}, "z": null})");
  // Once the member is set, its own record takes the place of the extras' {"k": 1}.
  m.residual_info = ResidualInfo{};
  EXPECT_EQ(m.to_dict()["residual_info"]["dtype"], "int16");
}

TEST(ChunkMeta, RoundTripKeepsRecordAndText) {
  // Unknown keys stand at both ends of the input, and the values include a NaN, a mix of integers
  // and reals, and a non-ASCII letter, so a loss in any of these would change the text.
  const Json d = core::loads(
      R"({"b": [1, 2], "model_config": {"x": {"y": [1.0, NaN]}}, "quantization_info": {"mode": "int8_per_tensor_f16dec", )"
      R"("scales": [3.5], "sizes": [10], "components": ["spatial"], "decoder_size": 4, "decoder_name": "decoder", "scale": 0.5}, )"
      R"("train_data_range": [[-1.0, 2], [0, 1e-05]], "has_residuals": true, )"
      R"("residual_info": {"threshold": [0.1, 0.2], "band_scales": [0.5], "value_mode": "native"}, "a": "é"})");
  const ChunkMeta m = ChunkMeta::from_dict(d);
  const ChunkMeta again = ChunkMeta::from_dict(m.to_dict());
  // The records are compared as text because a NaN does not equal itself, so comparing by value
  // could fail on identical records.
  EXPECT_EQ(core::dumps(again.to_dict()), core::dumps(m.to_dict()));
  EXPECT_EQ(again.extras, core::loads(R"({"b": [1, 2], "a": "é"})"));
  // std::get throws if the scalar alternative is held, so this also checks that a list threshold
  // survives as a list.
  EXPECT_EQ(std::get<std::vector<double>>(again.residual_info->threshold), (std::vector<double>{0.1, 0.2}));
}

TEST(CoerceThreshold, ScalarOrList) {
  // Threshold equality also compares which alternative is held, so a scalar 2.0 would not match a
  // list holding only 2.0.
  EXPECT_EQ(detail::coerce_threshold(Json(2)), Threshold(2.0));
  EXPECT_EQ(detail::coerce_threshold(core::loads(R"([1, "0.5", true])")), Threshold(std::vector<double>{1.0, 0.5, 1.0}));
  EXPECT_THROW(detail::coerce_threshold(Json()), core::TypeError);
}

// --- blob codec ---------------------------------------------------------

Bytes le32(std::uint32_t v) {
  Bytes b;
  // The width comes from the type of `v`: a std::uint32_t gives four bytes, lowest first, so 2
  // becomes 02 00 00 00.
  core::store_le(b, v);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) core::append(out, p);
  return out;
}

ChunkMeta small_meta(bool residuals) {
  // All else stays at its default, so the metadata text is short and its length depends only on
  // the flag.
  ChunkMeta m;
  m.quantization_info.mode = "float16";
  m.has_residuals = residuals;
  return m;
}

TEST(ChunkBlob, ByteLayout) {
  const ChunkMeta m = small_meta(true);
  // Spelled out rather than dumped from `m`, so that a change in key order or spacing shows up as
  // a change of the stored bytes.
  const std::string text =
      R"({"model_config": {}, "quantization_info": {"mode": "float16"}, "train_data_range": [], "has_residuals": true})";
  const Bytes blob = write_chunk_bytes(m, core::as_bytes("WW"), core::as_bytes("MMM"), core::as_bytes("R"));
  // Each section is a four-byte length followed by its bytes. With L the length of the text, the
  // weights length sits at 4 + L, the mask length at 10 + L and the residual length at 17 + L; the
  // blob ends at 22 + L.
  const Bytes want = concat({le32(static_cast<std::uint32_t>(text.size())), core::to_bytes(text), le32(2),
                             core::to_bytes("WW"), le32(3), core::to_bytes("MMM"), le32(1), core::to_bytes("R")});
  EXPECT_EQ(blob, want);
  const ChunkSections s = read_chunk_bytes(blob);
  EXPECT_EQ(s.chunk_meta, m);
  EXPECT_EQ(s.weights_bytes, core::to_bytes("WW"));
  EXPECT_EQ(s.mask_bytes, core::to_bytes("MMM"));
  EXPECT_EQ(s.residual_bytes, core::to_bytes("R"));
}

TEST(ChunkBlob, ResidualSectionFollowsTheFlagOnly) {
  const std::size_t meta_len = core::dumps(small_meta(false).to_dict()).size();
  // No residual fields at all: 12 + L_m bytes with empty sections.
  const Bytes plain = write_chunk_bytes(small_meta(false), {}, {}, core::as_bytes("ignored"));
  // The 12 bytes are the length prefixes of metadata, weights and mask. The residual bytes passed
  // in leave no trace, not even a zero length, because the flag is off.
  EXPECT_EQ(plain.size(), 12 + meta_len);
  const ChunkSections s = read_chunk_bytes(plain);
  EXPECT_TRUE(s.weights_bytes.empty() && s.mask_bytes.empty() && s.residual_bytes.empty());
  // Flag set, empty residuals: the blob ends with a zero length.
  const Bytes with = write_chunk_bytes(small_meta(true), {}, {}, {});
  // The reader looks for this field whenever the flag is set, so the zero length has to be written
  // even when there is nothing to store.
  EXPECT_EQ(Bytes(with.end() - 4, with.end()), le32(0));
  EXPECT_TRUE(read_chunk_bytes(with).residual_bytes.empty());
}

std::string read_error(const Bytes& blob) {
  // Only ValueError is turned into text; another kind of exception leaves the helper and fails the
  // test. The "no error" result matches none of the expected messages, so a damaged blob that is
  // accepted is caught too.
  try {
    read_chunk_bytes(blob);
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ChunkBlob, TruncationAndTrailingBytes) {
  const ChunkMeta plain_meta = small_meta(false);
  const std::size_t lm = core::dumps(plain_meta.to_dict()).size();
  // Laid out as 4 + lm + 4 + 4 + 4 + 2 = 18 + lm bytes. The flagged blob adds a residual length
  // and three bytes, 25 + lmr in all.
  const Bytes plain = write_chunk_bytes(plain_meta, core::as_bytes("WWWW"), core::as_bytes("MM"));
  const Bytes flagged = write_chunk_bytes(small_meta(true), core::as_bytes("WWWW"), core::as_bytes("MM"), core::as_bytes("RRR"));
  // Measured separately because "true" is one character shorter than "false": lmr is lm - 1, and
  // offsets taken from the wrong one would be off by a byte.
  const std::size_t lmr = core::dumps(small_meta(true).to_dict()).size();
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  // Takes the blob by value, so `plain` stays intact for the other cases. The value is copied in
  // host byte order, which makes no difference for 0xFFFFFFFF, whose four bytes are equal.
  auto with_len_at = [](Bytes b, std::size_t off, std::uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  auto n = [](std::size_t v) { return std::to_string(v); };
  // The offset in a message is where the unreadable field starts, not where the bytes run out.
  // Cutting `flagged` at 24 + lmr leaves two of the three residual bytes: the field starts at 22 +
  // lmr and needs 3. Trailing bytes are counted after the last declared section, so an unannounced
  // residual section of 4 + 3 bytes is reported as 7.
  const struct {
    Bytes blob;
    std::string want;
  } cases[] = {
      {{}, "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 0 bytes"},
      {cut(plain, 3), "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 3 bytes"},
      {cut(plain, 10), "chunk blob truncated reading chunk_meta_json: need " + n(lm) + " bytes at offset 4, but blob is 10 bytes"},
      {cut(plain, 4 + lm + 2), "chunk blob truncated reading weights_len: need 4 bytes at offset " + n(4 + lm) + ", but blob is " + n(6 + lm) + " bytes"},
      {cut(plain, 8 + lm + 3), "chunk blob truncated reading weights_bytes: need 4 bytes at offset " + n(8 + lm) + ", but blob is " + n(11 + lm) + " bytes"},
      {cut(plain, 12 + lm + 2), "chunk blob truncated reading mask_len: need 4 bytes at offset " + n(12 + lm) + ", but blob is " + n(14 + lm) + " bytes"},
      {cut(plain, 16 + lm + 1), "chunk blob truncated reading mask_bytes: need 2 bytes at offset " + n(16 + lm) + ", but blob is " + n(17 + lm) + " bytes"},
      {cut(flagged, 18 + lmr), "chunk blob truncated reading residual_len: need 4 bytes at offset " + n(18 + lmr) + ", but blob is " + n(18 + lmr) + " bytes"},
      {cut(flagged, 24 + lmr), "chunk blob truncated reading residual_bytes: need 3 bytes at offset " + n(22 + lmr) + ", but blob is " + n(24 + lmr) + " bytes"},
      // A huge length prefix fails the bounds check before any allocation.
      {with_len_at(plain, 4 + lm, 0xFFFFFFFFu), "chunk blob truncated reading weights_bytes: need 4294967295 bytes at offset " + n(8 + lm) + ", but blob is " + n(plain.size()) + " bytes"},
      {with_len_at(plain, 0, 0xFFFFFFFFu), "chunk blob truncated reading chunk_meta_json: need 4294967295 bytes at offset 4, but blob is " + n(plain.size()) + " bytes"},
      {concat({plain, {0}}), "chunk blob has 1 trailing bytes after declared sections"},
      // Residual fields behind a metadata record that does not announce them.
      {concat({plain, le32(3), core::to_bytes("RRR")}), "chunk blob has 7 trailing bytes after declared sections"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.blob), c.want);
}

TEST(ChunkBlob, MetadataTextErrors) {
  auto blob_with_text = [](std::string_view text) {
    // The weights and mask are validly empty and the length matches the text, so a failure can
    // only come from the metadata itself.
    return concat({le32(static_cast<std::uint32_t>(text.size())), core::to_bytes(text), le32(0), le32(0)});
  };
  // A byte order mark, a byte that is not valid UTF-8 and an unfinished object are errors in the
  // text, hence ValueError. Below, "[]" and "{}" parse well and fail later, on the record's type
  // and on its first missing key.
  EXPECT_THROW(read_chunk_bytes(blob_with_text("\xEF\xBB\xBF{}")), core::ValueError);
  EXPECT_THROW(read_chunk_bytes(blob_with_text("{\"a\": \"\xFF\"}")), core::ValueError);
  EXPECT_THROW(read_chunk_bytes(blob_with_text("{")), core::ValueError);
  EXPECT_THROW(read_chunk_bytes(blob_with_text("[]")), core::TypeError);
  EXPECT_THROW(read_chunk_bytes(blob_with_text("{}")), core::KeyError);
}

TEST(ChunkBlob, SectionsAreCopies) {
  Bytes blob = write_chunk_bytes(small_meta(false), core::as_bytes("WW"), core::as_bytes("M"));
  const ChunkSections s = read_chunk_bytes(blob);
  // Overwrites the source after reading. Sections that merely pointed into `blob` would now show
  // zeros, so this proves that the result may outlive its input.
  std::fill(blob.begin(), blob.end(), 0);
  EXPECT_EQ(s.weights_bytes, core::to_bytes("WW"));
  EXPECT_EQ(s.mask_bytes, core::to_bytes("M"));
}

// --- chunk entry names --------------------------------------------------

TEST(ChunkFilename, Encode) {
  // `width` is a minimum: 12345 keeps its five digits at width 4. A minus sign counts towards it,
  // so -5 becomes "-005". The smallest 64-bit value is included because its magnitude has no
  // positive 64-bit counterpart, so formatting by negation would overflow. A negative width is
  // refused only when there is an index to format; with no axes it passes.
  const struct {
    std::vector<std::int64_t> id;
    std::vector<std::string> axes;
    int width;
    std::string want;
  } cases[] = {
      {{3, 12, 7}, {"time", "y", "x"}, 4, "chunks/t0003_y0012_x0007.qorvc"},
      {{3, 12, 7}, {"time", "y", "x"}, 2, "chunks/t03_y12_x07.qorvc"},
      {{3}, {"time"}, 0, "chunks/t3.qorvc"},
      {{0, 1}, {"band", "z"}, 4, "chunks/b0000_z0001.qorvc"},
      {{12345}, {"time"}, 4, "chunks/t12345.qorvc"},
      {{-5}, {"time"}, 4, "chunks/t-005.qorvc"},
      {{-7}, {"y"}, 4, "chunks/y-007.qorvc"},
      {{std::numeric_limits<std::int64_t>::min()}, {"x"}, 4, "chunks/x-9223372036854775808.qorvc"},
      {{}, {}, 4, "chunks/.qorvc"},
      {{}, {}, -1, "chunks/.qorvc"},
      {{1, 2, 3}, {"time", "y"}, 4, "ValueError: chunk_id length 3 != axes length 2"},
      {{1, 2}, {"time", "lat"}, 4,
       "ValueError: axis 'lat' has no reserved chunk-filename prefix; declare one in pyqorv.format.chunk_codec._AXIS_PREFIX"},
      {{1}, {"time"}, -1, "ValueError: *"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = encode_chunk_filename(c.id, c.axes, c.width);
    } catch (const core::Error& e) {
      got = core::error_line(e);
    }
    // The expected text doubles as the label shown on failure, since a row has no single input
    // text.
    expect_outcome(got, c.want, c.want);
  }
}

TEST(ChunkFilename, Decode) {
  const DecodedChunkName tyx{{"time", "y", "x"}, {3, 12, 7}};
  // A row sets either `want` or `error`. Directories are stripped, but the suffix must match in
  // case and end the path. Each token is one lowercase letter and then digits only, so the "-005"
  // that encoding can produce does not decode. The token's shape is checked before its prefix:
  // "q0001" is well formed but unknown. Leading zeros do not count towards the range, while twenty
  // nines exceed 64 bits. A repeated axis is accepted.
  const struct {
    std::string path;
    std::optional<DecodedChunkName> want;
    std::string error;
  } cases[] = {
      {"chunks/t0003_y0012_x0007.qorvc", tyx, ""},
      {"t0003_y0012_x0007.qorvc", tyx, ""},
      {"/some/where/t0003_y0012_x0007.qorvc", tyx, ""},
      {"chunks/t0001_t0002.qorvc", DecodedChunkName{{"time", "time"}, {1, 2}}, ""},
      {"chunks/b0_z000000000000000000000000009.qorvc", DecodedChunkName{{"band", "z"}, {0, 9}}, ""},
      {"chunks/t0001.zip", std::nullopt, "not a chunk filename: 'chunks/t0001.zip'"},
      {"chunks/t0001.QORVC", std::nullopt, "not a chunk filename: 'chunks/t0001.QORVC'"},
      {"chunks/t0001.qorvc/", std::nullopt, "not a chunk filename: 'chunks/t0001.qorvc/'"},
      {"chunks/T0001.qorvc", std::nullopt, "malformed chunk filename token: 'T0001' in 'chunks/T0001.qorvc'"},
      {"chunks/tt1.qorvc", std::nullopt, "malformed chunk filename token: 'tt1' in 'chunks/tt1.qorvc'"},
      {"chunks/t.qorvc", std::nullopt, "malformed chunk filename token: 't' in 'chunks/t.qorvc'"},
      {"chunks/t-005.qorvc", std::nullopt, "malformed chunk filename token: 't-005' in 'chunks/t-005.qorvc'"},
      {"chunks/t1__y2.qorvc", std::nullopt, "malformed chunk filename token: '' in 'chunks/t1__y2.qorvc'"},
      {"chunks/.qorvc", std::nullopt, "malformed chunk filename token: '' in 'chunks/.qorvc'"},
      {"chunks/t1_q0001.qorvc", std::nullopt, "unknown axis prefix 'q' in 'chunks/t1_q0001.qorvc'"},
      {"chunks/t99999999999999999999.qorvc", std::nullopt,
       "chunk index out of range: 't99999999999999999999' in 'chunks/t99999999999999999999.qorvc'"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(decode_chunk_filename(c.path), *c.want) << c.path;
    } else {
      try {
        decode_chunk_filename(c.path);
        // Reached only when decoding returned normally; without it, a name that is wrongly
        // accepted would pass unnoticed.
        ADD_FAILURE() << c.path;
      } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(ChunkFilename, RoundTrip) {
  const std::vector<std::string> axes = {"time", "y", "x", "band", "z"};
  // Only non-negative indices, as names with a minus sign do not decode. The pair 9999 and 10000
  // crosses from four to five digits, and for i = 9999 one name mixes 9999, 10000, 0, 3 and 69993,
  // so tokens must be split at "_" and not by a fixed length.
  for (std::int64_t i : {0, 1, 9999, 10000, 123456789}) {
    const std::vector<std::int64_t> id = {i, i + 1, 0, 3, i * 7};
    const DecodedChunkName back = decode_chunk_filename(encode_chunk_filename(id, axes));
    EXPECT_EQ(back.axes, axes);
    EXPECT_EQ(back.indices, id);
  }
}

}  // namespace
}  // namespace qorv::format
