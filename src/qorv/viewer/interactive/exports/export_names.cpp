#include "qorv/viewer/interactive/exports/export_names.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include "qorv/interop/geotiff_export.hpp"

namespace qorv::viewer::interactive {

namespace {

std::string trimmed(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

}  // namespace

std::string view_file_name(const std::string& mode, const std::optional<core::DateTime>& current) {
  if (!current) return "output.tif";
  return "QORV_" + mode + "_" + current->strftime("%Y%m%d") + ".tif";
}

std::string raw_frame_file_name(const std::vector<core::DateTime>& obs, std::int64_t t_idx, bool cropped) {
  const bool dated = t_idx >= 0 && t_idx < static_cast<std::int64_t>(obs.size());
  const std::string tag = dated ? obs[static_cast<std::size_t>(t_idx)].strftime("%Y%m%d") : std::to_string(t_idx);
  return "Raw_" + tag + "_" + (cropped ? "Crop" : "Full") + ".tif";
}

std::vector<std::string> raw_series_file_names(const std::vector<core::DateTime>& obs, std::int64_t n_frames,
                                               bool cropped) {
  const std::string tag = cropped ? "_Crop.tif" : "_Full.tif";
  auto names = interop::frame_file_names(obs, n_frames, {.name_prefix = "QORV_Raw"});
  for (auto& n : names) n = n.substr(0, n.size() - 4) + tag;  // "<prefix>_<date>[_time|_i]" + region tag
  return names;
}

std::vector<std::string> gif_frame_entries(const std::vector<core::DateTime>& obs) {
  std::map<std::string, int> per_day;
  for (const auto& d : obs) ++per_day[d.strftime("%Y-%m-%d")];
  std::vector<std::string> out;
  for (const auto& d : obs) {
    const std::string day = d.strftime("%Y-%m-%d");
    out.push_back(per_day[day] > 1 ? d.isoformat(' ') : day);
  }
  return out;
}

std::string gif_file_name(const std::string& mode, const std::string& start, const std::string& end) {
  return "QORV_" + mode + "_" + start + "_" + end + ".gif";
}

std::optional<std::int64_t> parse_gif_interval(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno || v <= 0) return std::nullopt;
  return v;
}

std::optional<double> parse_gif_scale(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || std::isnan(v) || v < 0.1 || v > 1.0) return std::nullopt;
  return v;
}

}  // namespace qorv::viewer::interactive
