#include "qorv/dataset/quality_metrics.hpp"

#include <cmath>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/document_checks.hpp"
#include "qorv/reader/decoded_values.hpp"

namespace qorv::dataset {

namespace {

// Per-band counts of what a chunk left out of its values, summed over the
// chunks that record them: the values a valid range screened out, the
// values use_log left out and the other bands' values masked with their
// pixels.
constexpr const char* kSummedCounts[] = {"n_screened", "n_without_log", "n_masked_with_pixel"};

struct BandTotals {
  double sse = 0.0;
  double sae = 0.0;
  double max = 0.0;
  std::int64_t n = 0;
  std::optional<std::int64_t> counts[std::size(kSummedCounts)];
};

bool usable_record(const core::Json* r) {
  return r && !r->is_null() && !((r->is_object() || r->is_array() || r->is_string()) && r->empty());
}

}  // namespace

std::optional<core::Json> aggregate_quality_metrics(const std::vector<format::ChunkMeta>& chunks,
                                                    const std::vector<std::string>& band_names, std::string_view key) {
  std::optional<std::vector<BandTotals>> agg;
  // Per band, the largest upper range bound of any contributing chunk: a
  // peak that holds for every chunk whose errors enter the band's RMSE.
  std::vector<std::optional<double>> vmax;
  core::Json source = nullptr;
  // The range values were screened by (one per run) and the pixels it made
  // missing, summed.
  std::optional<core::Json> valid_range;
  std::optional<std::int64_t> screened_pixels;
  for (const auto& cm : chunks) {
    const core::Json* rec = core::find(cm.extras, key);
    if (!usable_record(rec)) continue;
    const core::Json* src = rec->is_object() ? core::find(*rec, "source") : nullptr;
    source = src ? *src : core::Json(nullptr);
    if (const core::Json* range = rec->is_object() ? core::find(*rec, "valid_range") : nullptr; range && !valid_range) {
      valid_range = *range;
    }
    if (const core::Json* n = rec->is_object() ? core::find(*rec, "n_screened_pixels") : nullptr; n && n->is_number()) {
      screened_pixels = screened_pixels.value_or(0) + core::to_int(*n);
    }
    if (cm.train_data_range.is_array()) {
      // A log-trained chunk's range is in log(1 + x) units; the errors are
      // in the source's, and so is the peak set against them.
      const bool log_units = format::chunk_log_flag(cm).value_or(false);
      for (std::size_t b = 0; b < cm.train_data_range.size(); ++b) {
        const double bound = core::to_float(cm.train_data_range[b].at(1));
        const double hi = log_units ? std::expm1(bound) : bound;
        if (vmax.size() <= b) vmax.resize(b + 1);
        if (!vmax[b] || hi > *vmax[b]) vmax[b] = hi;
      }
    }
    const core::Json& bands = core::require(*rec, "bands");
    if (!agg) agg.emplace(bands.size());
    const core::Json& record_n = core::require(*rec, "n_valid");
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const core::Json& entry = bands[b];
      const core::Json* own = core::find(entry, "n_valid");
      const std::int64_t count = core::to_int(own ? *own : record_n);
      if (b >= agg->size()) throw core::IndexError("list index out of range");
      BandTotals& t = (*agg)[b];
      for (std::size_t k = 0; k < std::size(kSummedCounts); ++k) {
        const core::Json* c = core::find(entry, kSummedCounts[k]);
        if (c && c->is_number()) t.counts[k] = t.counts[k].value_or(0) + core::to_int(*c);
      }
      // A chunk's largest error counts even where it counted no samples.
      const double mx = core::to_float(core::require(entry, "max"));
      if (mx > t.max) t.max = mx;
      const core::Json* rmse = core::find(entry, "rmse");
      if (count <= 0 || !rmse || rmse->is_null()) continue;
      const double r = core::to_float(*rmse);
      if (!std::isfinite(r)) continue;
      t.sse += r * r * static_cast<double>(count);
      t.sae += core::to_float(core::require(entry, "mae")) * static_cast<double>(count);
      t.n += count;
    }
  }
  if (!agg || agg->empty()) return std::nullopt;
  core::Json out_bands = core::Json::array();
  for (std::size_t b = 0; b < agg->size(); ++b) {
    const BandTotals& t = (*agg)[b];
    const double d = static_cast<double>(std::max<std::int64_t>(t.n, 1));
    const double rmse = reader::root_mean_square(t.sse, t.sae, d);
    core::Json rec = core::Json::object();
    rec["band"] = b < band_names.size() ? band_names[b] : fmt::format("B{}", b + 1);
    rec["rmse"] = rmse;
    rec["mae"] = t.sae / d;
    rec["max"] = t.max;
    rec["n_valid"] = t.n;
    for (std::size_t k = 0; k < std::size(kSummedCounts); ++k) {
      if (t.counts[k]) rec[kSummedCounts[k]] = *t.counts[k];
    }
    if (b < vmax.size() && vmax[b] && *vmax[b] > 0.0 && rmse > 0.0) rec["psnr"] = 20.0 * std::log10(*vmax[b] / rmse);
    out_bands.push_back(std::move(rec));
  }
  core::Json out = core::Json::object();
  out["source"] = source;
  if (valid_range) out["valid_range"] = *valid_range;
  if (screened_pixels) out["n_screened_pixels"] = *screened_pixels;
  out["bands"] = std::move(out_bands);
  return out;
}

std::optional<core::Json> quality_metrics_document(const std::vector<format::ChunkMeta>& chunks,
                                                   const std::vector<std::string>& band_names) {
  auto main = aggregate_quality_metrics(chunks, band_names, "quality_metrics");
  if (!main) return std::nullopt;
  core::Json doc = core::Json::object();
  doc["unit"] = "physical";
  for (const char* entry : {"source", "valid_range", "n_screened_pixels", "bands"}) {
    if (const core::Json* v = core::find(*main, entry)) doc[entry] = *v;
  }
  if (auto pre = aggregate_quality_metrics(chunks, band_names, "quality_metrics_pre_residual")) {
    doc["pre_residual"] = std::move(*pre);
  }
  return doc;
}

std::optional<core::Json> QORVDataset::metrics() const {
  if (container_.has_sidecar("metrics.json")) {
    const core::Bytes raw = container_.read_sidecar("metrics.json");
    return core::loads(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  std::vector<format::ChunkMeta> metas;
  for (const auto& e : manifest_.chunks) {
    try {
      format::ChunkMeta cm = format::read_chunk_bytes(container_.read_chunk(e.file)).chunk_meta;
      format::check_train_data_range(cm.train_data_range, meta_.n_bands(), e.file);
      metas.push_back(std::move(cm));
    } catch (const std::exception&) {
      // An unreadable chunk, or one whose range would give a wrong peak, is
      // left out; the others still count.
    }
  }
  std::vector<std::string> names;
  for (const auto& b : meta_.bands) names.push_back(b.name);
  return quality_metrics_document(metas, names);
}

}  // namespace qorv::dataset
