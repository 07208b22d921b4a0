/*
 * Builds the file names and entry labels offered for exports, and parses the numbers typed into
 * the GIF dialog. Names for raw frames come from the shared frame_file_names, so a single frame
 * and a series get their date tags by the same rule; only the prefix and the region ending differ.
 * The parsers return nullopt for unusable text instead of throwing.
 */
#include "qorv/viewer/interactive/exports/export_names.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <algorithm>

#include "qorv/interop/geotiff_export.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"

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
  return "QORV_" + mode + "_" + utils::utc_reading(*current).strftime("%Y%m%d") + ".tif";
}

std::string raw_frame_file_name(const std::vector<core::DateTime>& obs, std::int64_t n_frames, std::int64_t t_idx,
                                bool cropped) {
  const std::string region = cropped ? "_Crop.tif" : "_Full.tif";
  // Asking for at least t_idx + 1 names keeps the subscript below in range: frame 5 of a stated 3
  // asks for 6.
  const std::int64_t n = std::max(n_frames, t_idx + 1);
  // A negative index must leave before the cast to size_t, which would turn it into a huge
  // subscript.
  if (t_idx < 0) return "Raw_" + std::to_string(t_idx) + region;
  const std::string name = interop::frame_file_names(obs, n, {.name_prefix = "Raw"})[static_cast<std::size_t>(t_idx)];
  // Cutting four characters drops the ".tif" ending, so "Raw_20171116.tif" becomes
  // "Raw_20171116_Crop.tif".
  return name.substr(0, name.size() - 4) + region;  // "Raw_<tag>" + region tag
}

std::vector<std::string> raw_series_file_names(const std::vector<core::DateTime>& obs, std::int64_t n_frames,
                                               bool cropped) {
  const std::string tag = cropped ? "_Crop.tif" : "_Full.tif";
  auto names = interop::frame_file_names(obs, n_frames, {.name_prefix = "QORV_Raw"});
  for (auto& n : names) n = n.substr(0, n.size() - 4) + tag;  // "<prefix>_<date>[_time|_i]" + region tag
  return names;
}

std::vector<std::string> gif_frame_entries(const std::vector<core::DateTime>& obs, std::int64_t n_frames) {
  std::vector<std::string> out;
  for (std::int64_t k = 0; k < n_frames; ++k) out.push_back(frame_name(obs, n_frames, k));
  return out;
}

std::string gif_frame_tag(const std::vector<core::DateTime>& obs, std::int64_t k) {
  if (k >= 0 && k < static_cast<std::int64_t>(obs.size())) return utils::frame_day(obs[static_cast<std::size_t>(k)]);
  return std::to_string(k);
}

std::string gif_file_name(const std::string& mode, const std::string& start, const std::string& end) {
  return "QORV_" + mode + "_" + start + "_" + end + ".gif";
}

std::optional<std::int64_t> parse_gif_interval(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // strtoll stops quietly at the first character it cannot use, so without this scan "12ms" would
  // pass as 12.
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number. A text such as "-5" gets this far and is refused by the sign test.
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
  // The end pointer refuses trailing text such as "0.5x". NaN needs its own test because both
  // range comparisons are false for it. The bounds themselves are accepted.
  if (end != t.c_str() + t.size() || std::isnan(v) || v < 0.1 || v > 1.0) return std::nullopt;
  return v;
}

}  // namespace qorv::viewer::interactive
