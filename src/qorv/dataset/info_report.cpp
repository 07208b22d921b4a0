// The dataset's information report: file, format and shape, georeference,
// time axis and sensors, bands, chunk grid and halos, the model and weight
// quantisation of the first chunk, missing chunks and sidecar entries. Every
// figure comes from the one archive the dataset holds open, so a file
// replaced meanwhile never mixes into the report, and every value from the
// file is shown through the prefix rule of the error lines.
#include <map>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/zstd_frames.hpp"
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

namespace {

// The same cut as core::repr_prefix cuts, so a field of a megabyte does not
// become a line of one.
std::string plain(const core::Json& v) {
  // A JSON string is shown as its bare text, without the quotes of a repr, while any other value
  // (number, list, object) goes through repr_prefix.
  return v.is_string() ? core::text_prefix(v.get_ref<const std::string&>()) : core::repr_prefix(v);
}
// An absent field prints as None. A field that is present but holds a JSON null takes the other
// branch and is shown as repr_prefix writes a null.
std::string plain(const std::optional<core::Json>& v) { return v ? plain(*v) : std::string("None"); }

// Six significant digits, as "%g".
std::string g6(double v) { return fmt::format("{:g}", v); }

// The weights a chunk stores, counted as the readers read its payload: the
// integer parts and the float16 decoder its record lists, or, for a payload
// of one kind (float16, "int8", "int16"), its length over the width of one
// value.
std::int64_t stored_weights(const core::Json& q_info, core::ByteView weights_frame) {
  // A record with a "sizes" array wins over the payload length: sizes [1000, 500] with
  // decoder_size 200 give 1700, and a missing or null decoder_size adds nothing.
  const core::Json* sizes = core::find(q_info, "sizes");
  if (sizes != nullptr && sizes->is_array()) {
    std::int64_t n = 0;
    for (const auto& s : *sizes) n += core::to_int(s);
    if (const core::Json* ds = core::find(q_info, "decoder_size"); ds && !ds->is_null()) n += core::to_int(*ds);
    return n;
  }
  // Without "sizes" the width follows from the mode: one byte for "int8", two bytes for anything
  // else, a missing or non-text mode included. A declared payload of 4096 bytes thus counts as
  // 4096 weights under "int8" and as 2048 otherwise.
  const core::Json* mode = core::find(q_info, "mode");
  const bool bytes_wide = mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "int8";
  const auto payload = core::declared_content_size(weights_frame);
  // The length comes from what the frame declares, so a frame without that figure cannot be
  // counted. Within info() the error ends in the catch block and the report shows "unknown".
  if (!payload) throw core::ValueError("weights section: the zstd frame declares no content size");
  return static_cast<std::int64_t>(*payload / (bytes_wide ? 1 : 2));
}

// Absent, null and empty text all count as no text, so the band line leaves out the description or
// unit altogether.
bool non_empty_text(const std::optional<core::Json>& v) { return v && !v->is_null() && !plain(*v).empty(); }

// Joins without a trailing separator; info() also uses it with a newline to assemble the finished
// report.
std::string join(const std::vector<std::string>& items, const char* sep = ", ") {
  return fmt::format("{}", fmt::join(items, sep));
}

}  // namespace

// Collects the report line by line in a fixed order and joins it at the end. Optional metadata
// that is absent drops its lines, except the CRS, which prints None. Only the part that reads the
// first chunk has a try block, so an error raised anywhere else here leaves the method and no
// partial report is returned.
std::string QORVDataset::info() {
  _check_open();
  const auto file_bytes = container_.archive().archive_size();
  const auto [T, H, W, C] = shape();
  std::vector<std::string> lines;
  lines.push_back("QORV Container: " + core::escaped_text(path_));
  lines.push_back("  file size:     " + core::megabytes(static_cast<double>(file_bytes), 2) + " MB");
  lines.push_back("  format:        " + core::text_prefix(meta_.format) + " v" + core::text_prefix(meta_.version));
  lines.push_back(fmt::format("  shape:         T={}  H={}  W={}  C={}    (axes: {})", T, H, W, C,
                              core::text_prefix(join(meta_.axes))));
  lines.push_back("  dtype:         " + core::text_prefix(meta_.dtype));
  lines.push_back("  CRS:           " + (meta_.crs ? plain(*meta_.crs) : std::string("None")));
  // bounds() and resolution() are asked for only inside this branch, so a dataset without a
  // transform never reaches them.
  if (meta_.transform) {
    const auto& t = *meta_.transform;
    lines.push_back(fmt::format("  transform:     a={} b={} c={}", g6(t.a()), g6(t.b()), g6(t.c())));
    lines.push_back(fmt::format("                 d={} e={} f={}", g6(t.d()), g6(t.e()), g6(t.f())));
    const auto b = bounds();
    lines.push_back(fmt::format("  bounds (world): [{}, {}, {}, {}]", core::fixed_text(b.left, 4),
                                core::fixed_text(b.bottom, 4), core::fixed_text(b.right, 4), core::fixed_text(b.top, 4)));
    const auto [rx, ry] = resolution();
    lines.push_back(fmt::format("  resolution:    x={}  y={}", g6(rx), g6(ry)));
  }
  if (meta_.time) {
    const auto& tm = *meta_.time;
    lines.push_back(fmt::format("  time:          {} frames ({} \u2192 {})", T, plain(tm.global_start),
                                plain(tm.global_end)));
    lines.push_back("                 calendar=" + core::text_prefix(tm.calendar));
    // First and last observation are shown from two values upwards; a single value would appear
    // twice.
    if (tm.values && tm.values->size() >= 2) {
      lines.push_back("                 first/last obs: " + plain(tm.values->front()) + "  ...  " +
                      plain(tm.values->back()));
    }
    // The tally needs both the sensor id list and the sensor table with at least one entry each;
    // otherwise the line is dropped.
    if (tm.sensor_id && !tm.sensor_id->empty() && meta_.sensors && !meta_.sensors->empty()) {
      // A vector of pairs rather than a map keeps the sensors in order of first appearance. Ids 2,
      // 1, 2 named B and A print as "2 B, 1 A". Counting goes by label, so two ids that share a
      // name add up to one figure.
      std::vector<std::pair<std::string, std::int64_t>> counts;
      for (auto id : *tm.sensor_id) {
        const auto* s = meta_.sensor_by_id(id);
        // An id that the sensor table does not know is labelled with its number, so its frames
        // still count.
        const std::string label = s ? core::text_prefix(s->name) : std::to_string(id);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& kv) { return kv.first == label; });
        if (it == counts.end()) counts.emplace_back(label, 1);
        else ++it->second;
      }
      std::vector<std::string> items;
      for (const auto& [label, n] : counts) items.push_back(fmt::format("{} {}", n, label));
      lines.push_back("                 sensors: " + join(items));
    }
  }
  lines.push_back(fmt::format("  bands ({}):", meta_.bands.size()));
  for (const auto& b : meta_.bands) {
    std::string line = "    [" + core::text_prefix(b.name) + "]";
    if (non_empty_text(b.description)) line += "  " + plain(*b.description);
    std::vector<std::string> extras;
    if (non_empty_text(b.unit)) extras.push_back("unit=" + plain(*b.unit));
    // The identity (factor 1, offset 0) is left out. As soon as one of the two differs, both are
    // printed, so the formula can be read on its own.
    if (b.scale_factor != 1.0 || b.add_offset != 0.0) {
      extras.push_back("physical = raw \u00d7 " + core::float_repr(b.scale_factor) + " + " + core::float_repr(b.add_offset));
    }
    if (b.valid_range && !b.valid_range->empty()) {
      // The range is gathered into one JSON array so that the prefix cut applies to the list as a
      // whole and not to each element.
      core::Json range = core::Json::array();
      for (const auto& v : *b.valid_range) range.push_back(v);
      extras.push_back("valid_range=" + core::repr_prefix(range));
    }
    if (b.fill_value && !b.fill_value->is_null()) extras.push_back("fill=" + plain(*b.fill_value));
    if (!extras.empty()) line += "  (" + join(extras) + ")";
    lines.push_back(line);
  }
  lines.push_back(fmt::format("  chunks:        {}  ({} MB total weight blobs)", manifest_.chunks.size(),
                              core::megabytes(static_cast<double>(manifest_.total_size_bytes()), 2)));
  if (!manifest_.chunk_grid.empty()) {
    std::vector<std::string> items;
    for (const auto& [axis, g] : manifest_.chunk_grid) {
      // A size is printed only for a regular axis with a non-zero size: n=4 and size 256 on axis y
      // give "y=4×256px". Any other axis shows its count and "(irregular)".
      const bool sized = g.regular && g.size && *g.size != 0;
      items.push_back(fmt::format("{}={}{}", core::text_prefix(axis), g.n,
                                  sized ? fmt::format("\u00d7{}px", *g.size) : " (irregular)"));
    }
    lines.push_back("  chunk_grid:    " + join(items));
  }
  // One non-zero halo is enough to print both, so a zero beside it is visible as such.
  if (manifest_.overlap != 0 || manifest_.t_overlap != 0) {
    lines.push_back(fmt::format("  overlap:       xy={}px  t={}frames  (feather-blended seams)", manifest_.overlap,
                                manifest_.t_overlap));
  }
  // This part reads and decodes a chunk, which can fail on a damaged payload even when the
  // metadata above was readable.
  try {
    // front() on an empty list is undefined, so the empty manifest is turned into an exception
    // here and shares the fallback lines below.
    if (manifest_.chunks.empty()) throw core::IndexError("no chunks");
    const auto sections = format::read_chunk_bytes(container_.read_chunk(manifest_.chunks.front().file));
    const auto& q = sections.chunk_meta.quantization_info;
    const core::Json qd = q.to_dict();
    const std::int64_t params = stored_weights(qd, sections.weights_bytes);
    lines.push_back("  quantization:  " + plain(core::require(qd, "mode")) + "  (" + core::group_thousands(params) +
                    " params / chunk)");
    const core::Json& mc = sections.chunk_meta.model_config;
    // A key the model config lacks prints as None instead of raising, so one absent setting does
    // not turn the whole line into "unknown".
    auto key = [&](const char* k) {
      const core::Json* v = core::find(mc, k);
      return v ? plain(*v) : std::string("None");
    };
    lines.push_back("  model_config:  xy_hash=" + key("xy_hash_size") + " t_hash=" + key("t_hash_size") +
                    " decoder_hidden=" + key("decoder_hidden") + " block_size=" + key("block_size"));
  } catch (const std::exception& e) {
    // The report keeps its lines: an unreadable first chunk says so.
    const std::string why = manifest_.chunks.empty() ? "no chunks"
                                                     : core::text_prefix(manifest_.chunks.front().file) + ": " +
                                                           core::error_line(e);
    lines.push_back("  quantization:  unknown (" + why + ")");
    lines.push_back("  model_config:  unknown");
  }
  if (!manifest_.missing.empty()) {
    std::vector<std::string> ids;
    // At most five ids are listed while the count before them is the full one: 7 missing chunks
    // print "7 chunks", five ids and an ellipsis.
    for (std::size_t i = 0; i < manifest_.missing.size() && i < 5; ++i) {
      ids.push_back(core::repr_prefix(core::Json(manifest_.missing[i].id)));
    }
    lines.push_back(fmt::format("  missing:       {} chunks ({}{})", manifest_.missing.size(), join(ids),
                                manifest_.missing.size() > 5 ? "\u2026" : ""));
  }
  // The known sidecars come first in this fixed order, then the unrecognised entries. The latter
  // are names from the file and so pass through the prefix cut, which the literals here do not
  // need.
  std::vector<std::string> sidecars;
  for (const char* name : {"preview.png", "metrics.json", "provenance.json"})
    if (container_.has_sidecar(name)) sidecars.push_back(name);
  for (const auto& name : container_.unrecognized_entries()) sidecars.push_back(core::text_prefix(name));
  if (!sidecars.empty()) lines.push_back("  sidecars:      " + join(sidecars));
  return join(lines, "\n");
}

}  // namespace qorv::dataset
