/*
 * Builds chunk blobs and sections byte by byte and rewrites the chunks of existing containers, so
 * that readers can be fed known or deliberately altered input. The section builders return plain
 * bytes that go into a BlobParts, from which one function assembles a whole blob through the
 * format library's writer. The three copy functions share one helper that reads a container,
 * passes each parsed chunk to a callback and writes the result elsewhere. They differ in what the
 * callback edits and in whether the metadata is serialized again from its record or written from
 * its JSON.
 */
#include "support/chunk_fixtures.hpp"

#include <random>

#include <fmt/format.h>

#include <lzma.h>

#include "qorv/core/float16.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/spec.hpp"

namespace qorv::testing_support {

// The text is a fmt pattern, so the outer braces are doubled to come out as single ones, and the
// three {} take n_bands, bh and bw in that order.
core::Json tiny_model_config(std::int64_t n_bands, std::int64_t bh, std::int64_t bw) {
  return core::loads(fmt::format(R"({{"type": "HashField", "n_bands": {}, "xy_hash_size": 8, "xy_base_resolution": 4,
    "xy_n_levels": 2, "xy_per_level_scale": 2.0, "xy_features_per_level": 2, "t_hash_size": 8,
    "t_base_resolution": 2, "t_n_levels": 2, "t_per_level_scale": 2.0, "t_features_per_level": 2,
    "spatial_scale": 1.0, "decoder_hidden": 16, "n_hidden_layers": 1, "spatial_dims": 2,
    "enable_deformation": false, "temporal_mode": "hash3d", "block_size": [{}, {}]}})",
                                 n_bands, bh, bw));
}

// The number of weights comes from the layout the engine derives from `config`, so the two agree
// when the config changes. One seed gives the same values on every run with one standard library,
// but the distribution's algorithm may differ between libraries.
std::vector<float> tiny_weights(const core::Json& config, std::uint32_t seed) {
  const auto layout = engine::make_network_layout(engine::parse_model_config(config));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> w(static_cast<std::size_t>(layout.weight_count));
  // Rounding to float16 here means the f16_bits call in make_chunk_blob loses nothing, so decoded
  // weights can be compared exactly with these.
  for (auto& v : w) v = core::to_f16_and_back(dist(rng));
  return w;
}

core::Bytes make_chunk_blob(const BlobParts& parts) {
  format::ChunkMeta cm;
  cm.model_config = parts.model_config;
  cm.quantization_info.mode = "float16";
  cm.train_data_range = parts.train_data_range;
  // Whether the blob has residuals follows from the section alone; residual_info is ignored when
  // the section is empty.
  cm.has_residuals = !parts.residual_section.empty();
  if (cm.has_residuals) cm.residual_info = format::ResidualInfo::from_dict(parts.residual_info);
  cm.extras = parts.extras;
  // A norm_mode given by the caller is kept.
  if (!cm.extras.contains("norm_mode")) cm.extras["norm_mode"] = 3;
  core::Bytes raw;
  for (float v : parts.weights) core::store_le(raw, core::f16_bits(v));
  const core::Bytes weights = encoder::fast_compress(raw);
  return format::write_chunk_bytes(cm, weights, parts.mask_section, parts.residual_section);
}

// Layout: one type byte, T, H and W as 32-bit integers, then a 32-bit compressed length and the
// compressed bytes for each frame. T is written as given and not compared with frames.size(), so
// the caller keeps them in step.
core::Bytes mask_section(int type, std::int32_t T, std::int32_t H, std::int32_t W,
                         const std::vector<core::Bytes>& frames) {
  core::Bytes out{static_cast<std::uint8_t>(type)};
  core::store_le(out, T);
  core::store_le(out, H);
  core::store_le(out, W);
  for (const auto& f : frames) {
    const core::Bytes z = encoder::fast_compress(f);
    core::store_le(out, static_cast<std::uint32_t>(z.size()));
    core::append(out, z);
  }
  return out;
}

namespace {
core::Bytes xz(const core::Bytes& in) {
  core::Bytes out(lzma_stream_buffer_bound(in.size()));
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size());
  // The buffer was sized for the worst case; pos now holds the count of bytes written, and the
  // unused tail must go because callers store out.size() as the length.
  out.resize(pos);
  return out;
}
}  // namespace

core::Bytes chunked_residual_section(std::int32_t T, std::int32_t H, std::int32_t W, std::int32_t C,
                                     const std::vector<std::vector<TestOutlier>>& frames, float scale) {
  core::Bytes data;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& outliers : frames) {
    core::Bytes rec;
    // A frame without outliers still gets a record with the same four fixed fields, 16 bytes in
    // all: scale 1.0, then zero for the position length, the outlier count and the value length.
    if (outliers.empty()) {
      core::store_le(rec, 1.0f);
      for (int k = 0; k < 3; ++k) core::store_le<std::uint32_t>(rec, 0);
    } else {
      core::Bytes deltas, vals;
      std::int64_t prev = 0;
      for (const auto& o : outliers) {
        // Positions are stored as differences from the one before, starting from 0 in each frame:
        // 5, 9, 20 becomes 5, 4, 11.
        core::store_le(deltas, static_cast<std::int32_t>(o.pos - prev));
        prev = o.pos;
        core::store_le(vals, o.q);
      }
      const core::Bytes pz = encoder::fast_compress(deltas);
      const core::Bytes vz = xz(vals);
      core::store_le(rec, scale);
      core::store_le(rec, static_cast<std::uint32_t>(pz.size()));
      core::append(rec, pz);
      core::store_le(rec, static_cast<std::uint32_t>(outliers.size()));
      core::store_le(rec, static_cast<std::uint32_t>(vz.size()));
      core::append(rec, vz);
    }
    core::append(data, rec);
    // Each entry is the end of one record and the start of the next, so there is one more offset
    // than frames. Two empty frames give 0, 16, 32, counted from the start of the record data and
    // not of the section.
    offsets.push_back(data.size());
  }
  core::Bytes out;
  core::store_le<std::uint32_t>(out, 0);
  out.push_back(1);
  for (auto d : {T, H, W, C}) core::store_le(out, d);
  core::store_le(out, static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) core::store_le(out, o);
  core::append(out, data);
  return out;
}

core::Json simple_dataset_meta(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C, core::Json data_range) {
  core::Json m = core::Json::object();
  m["shape"] = core::Json::array({T, H, W, C});
  m["height"] = H;
  m["width"] = W;
  m["n_bands"] = C;
  core::Json tn = core::Json::array();
  // Spreads the frames over 0 to 1 inclusive: T = 5 gives 0, 0.25, 0.5, 0.75, 1. A single frame
  // gets 0.0, which avoids dividing zero by zero.
  for (std::int64_t t = 0; t < T; ++t) tn.push_back(T > 1 ? static_cast<double>(t) / static_cast<double>(T - 1) : 0.0);
  m["timestamps"] = core::Json::array();
  m["transform"] = core::Json::array({10.0, 0.0, 100.0, 0.0, -10.0, 200.0});
  m["data_range"] = std::move(data_range);
  m["use_log"] = false;
  m["norm_mode"] = 3;
  m["t_norms"] = std::move(tn);
  return m;
}

namespace {

// A copy of `src` at `dst` whose chunk blobs `rewrite` makes anew.
void copy_container_rewritten(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const std::function<core::Bytes(const format::ChunkSections&)>& rewrite,
                              const std::function<void(format::Meta&)>& edit_meta) {
  const format::Container c = format::Container::open(src);
  format::Manifest manifest = c.manifest;
  format::NamedEntries chunks;
  // Taken by reference so that the new size lands in the manifest that is written out.
  for (format::ChunkEntry& e : manifest.chunks) {
    core::Bytes blob = rewrite(format::read_chunk_bytes(c.read_chunk(e.file)));
    // The size has to be read before the blob is moved into `chunks`.
    e.size_bytes = static_cast<std::int64_t>(blob.size());
    chunks.emplace_back(e.file, std::move(blob));
  }
  format::NamedEntries sidecars;
  for (std::string_view name : format::RESERVED_SIDECARS) {
    if (!name.ends_with('/') && c.has_sidecar(name)) sidecars.emplace_back(std::string(name), c.read_sidecar(name));
  }
  for (const std::string& name : c.unrecognized_entries()) sidecars.emplace_back(name, c.read_sidecar(name));
  format::Meta meta = c.meta;
  // Calling an empty std::function throws, so callers may leave edit_meta out.
  if (edit_meta) edit_meta(meta);
  format::write_container(dst, meta, manifest, std::move(chunks), {.sidecars = std::move(sidecars)});
}

// One length-prefixed section of a chunk blob.
void put_section(core::Bytes& out, core::ByteView bytes) {
  core::store_le(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The blob of `s` with its metadata document as it stands.
core::Bytes stored_blob(const format::ChunkSections& s) {
  core::Bytes blob;
  // The text from dumps lives until this statement ends, by which time put_section has copied it.
  put_section(blob, core::as_bytes(core::dumps(s.chunk_meta_json)));
  put_section(blob, s.weights_bytes);
  put_section(blob, s.mask_bytes);
  // The parsed record decides this, not the JSON: changing has_residuals in the document alone
  // neither adds nor drops the section.
  if (s.chunk_meta.has_residuals) put_section(blob, s.residual_bytes);
  return blob;
}

}  // namespace

void copy_container_edited(const std::filesystem::path& src, const std::filesystem::path& dst,
                           const std::function<void(format::ChunkMeta&)>& edit,
                           const std::function<void(format::Meta&)>& edit_meta) {
  copy_container_rewritten(
      src, dst,
      [&](format::ChunkSections s) {
        // `s` is the lambda's own copy, which is what lets `edit` change it although the helper
        // passes a const reference.
        edit(s.chunk_meta);
        return format::write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes);
      },
      edit_meta);
}

void copy_container_json_edited(const std::filesystem::path& src, const std::filesystem::path& dst,
                                const std::function<void(core::Json&)>& edit,
                                const std::function<void(format::Meta&)>& edit_meta) {
  copy_container_rewritten(
      src, dst,
      [&](format::ChunkSections s) {
        // Only the JSON is edited; the parsed chunk_meta beside it keeps its old values.
        edit(s.chunk_meta_json);
        return stored_blob(s);
      },
      edit_meta);
}

void copy_container_sections_edited(
    const std::filesystem::path& src, const std::filesystem::path& dst,
    const std::function<void(std::size_t chunk, core::Json& document, format::ChunkSections& sections)>& edit) {
  // Counts up once per callback, and the helper visits chunks in manifest order, so the first
  // chunk is 0.
  std::size_t chunk = 0;
  copy_container_rewritten(src, dst, [&](format::ChunkSections s) {
    // The document is a member of the sections passed with it, so `edit` sees one object by two
    // routes. Length prefixes are computed afterwards from the edited sizes.
    edit(chunk++, s.chunk_meta_json, s);
    return stored_blob(s);
  }, {});
}

}  // namespace qorv::testing_support
