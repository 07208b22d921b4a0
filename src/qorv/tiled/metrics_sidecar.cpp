// Metrics aggregation. The PSNR peak of a band is the largest upper range
// bound any contributing chunk was normalised with, so it is a valid peak
// for every chunk that enters the band's RMSE.
#include "qorv/tiled/metrics_sidecar.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qorv/format/chunk_codec.hpp"

namespace qorv::tiled {

using core::Json;

namespace {

struct Acc {
  double sse = 0, sae = 0, max = 0;
  std::int64_t n = 0;
};

}  // namespace

std::optional<Json> aggregate_metrics_key(const format::NamedEntries& payload, const std::vector<std::string>& band_names,
                                          const std::string& key) {
  std::optional<std::vector<Acc>> agg;
  std::vector<std::optional<double>> vmax;
  Json source = nullptr;
  for (const auto& [name, blob] : payload) {
    format::ChunkMeta meta;
    try {
      meta = format::read_chunk_bytes(core::ByteView(blob.data(), blob.size())).chunk_meta;
    } catch (const std::exception&) {
      continue;
    }
    const Json* rec = core::find(meta.extras, key);
    if (rec == nullptr || rec->is_null() || rec->empty()) continue;
    const Json* src = rec->is_object() ? core::find(*rec, "source") : nullptr;
    source = src ? *src : Json(nullptr);
    if (meta.train_data_range.is_array()) {
      for (std::size_t b = 0; b < meta.train_data_range.size(); ++b) {
        const Json& pair = meta.train_data_range[b];
        if (!pair.is_array() || pair.size() < 2 || !pair[1].is_number()) continue;
        const double hi = pair[1].get<double>();
        if (vmax.size() <= b) vmax.resize(b + 1);
        if (!vmax[b] || hi > *vmax[b]) vmax[b] = hi;
      }
    }
    const Json& bands = core::require(*rec, "bands");
    if (!agg) agg = std::vector<Acc>(bands.size());
    const Json& rec_n = core::require(*rec, "n_valid");
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const Json& e = bands[b];
      const Json* own_n = core::find(e, "n_valid");
      const std::int64_t n = core::to_int(own_n ? *own_n : rec_n);
      const Json* rmse = core::find(e, "rmse");
      if (n <= 0 || rmse == nullptr || rmse->is_null()) continue;
      const double r = core::to_float(*rmse);
      if (!std::isfinite(r)) continue;
      Acc& a = agg->at(b);
      a.sse += r * r * static_cast<double>(n);
      a.sae += core::to_float(core::require(e, "mae")) * static_cast<double>(n);
      const double mx = core::to_float(core::require(e, "max"));
      if (mx > a.max) a.max = mx;
      a.n += n;
    }
  }
  if (!agg || agg->empty()) return std::nullopt;
  Json out_bands = Json::array();
  for (std::size_t b = 0; b < agg->size(); ++b) {
    const Acc& a = (*agg)[b];
    const double d = static_cast<double>(std::max<std::int64_t>(a.n, 1));
    const double rmse = std::sqrt(a.sse / d);
    Json rec = Json::object();
    rec["band"] = b < band_names.size() ? band_names[b] : fmt::format("B{}", b + 1);
    rec["rmse"] = rmse;
    rec["mae"] = a.sae / d;
    rec["max"] = a.max;
    rec["n_valid"] = a.n;
    if (b < vmax.size() && vmax[b] && *vmax[b] > 0 && rmse > 0) rec["psnr"] = 20.0 * std::log10(*vmax[b] / rmse);
    out_bands.push_back(rec);
  }
  Json out = Json::object();
  out["source"] = source;
  out["bands"] = out_bands;
  return out;
}

format::NamedEntries aggregate_metrics_sidecar(const format::NamedEntries& payload,
                                               const std::vector<std::string>& band_names) {
  const auto main = aggregate_metrics_key(payload, band_names, "quality_metrics");
  if (!main) return {};
  Json doc = Json::object();
  doc["unit"] = "physical";
  doc["source"] = (*main)["source"];
  doc["bands"] = (*main)["bands"];
  if (const auto pre = aggregate_metrics_key(payload, band_names, "quality_metrics_pre_residual")) {
    doc["pre_residual"] = *pre;
  }
  const std::string text = core::dumps(doc, core::DumpOptions{.indent = 2, .ensure_ascii = true});
  return {{"metrics.json", core::Bytes(text.begin(), text.end())}};
}

}  // namespace qorv::tiled
