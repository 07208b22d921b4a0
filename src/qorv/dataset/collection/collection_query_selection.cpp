// Time and band selection on the collection's common axes: time selectors
// become positions on the shared time axis (or, interpolating, the requested
// instants themselves), band selectors become band positions, and a time
// selection gets the text labels that results and blocks carry.
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/dataset/collection/collection_query.hpp"
#include "qorv/dataset/selectors.hpp"

namespace qorv::dataset {

namespace {

std::string replace_z(std::string s) {
  for (std::size_t pos = s.find('Z'); pos != std::string::npos; pos = s.find('Z', pos + 6)) s.replace(pos, 1, "+00:00");
  return s;
}

// "YYYY-MM-DD" and nothing else: a day, not an instant.
bool is_date_alone(const std::string& key) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}$)");
  return std::regex_match(key, re);
}

// Python's int() of a real: toward zero; NaN and infinities refused.
std::int64_t truncate(double v) {
  if (std::isnan(v)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw core::ValueError("cannot convert float infinity to integer");
  return static_cast<std::int64_t>(std::trunc(v));
}

// The plain text form of a selector value.
std::string plain_text(const TimeValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<V, double>) return core::float_repr(x);
        else if constexpr (std::is_same_v<V, std::string>) return x;
        else return x.isoformat(' ');
      },
      v);
}

}  // namespace

std::vector<TimeValue> QORVCollection::_resolve_times(const std::optional<TimeSelection>& time,
                                                      bool interpolate) const {
  const auto T = static_cast<std::int64_t>(_timestamps.size());
  std::vector<TimeValue> out;
  if (T == 0) {
    // Nothing to check against: pass the request through for the members.
    if (!time) return {TimeValue(std::int64_t{0})};
    const auto& v = time->value();
    if (const auto* list = std::get_if<std::vector<TimeValue>>(&v)) return *list;
    if (const auto* one = std::get_if<TimeValue>(&v)) return {*one};
    // A slice names observed timestamps, and this axis has none.
    throw core::ValueError("slice time selection is only available for observed timestamps");
  }
  if (!time) {
    for (std::int64_t i = 0; i < T; ++i) out.emplace_back(i);
    return out;
  }
  const auto& v = time->value();
  if (const auto* slice = std::get_if<TimeSlice>(&v)) {
    if (interpolate) throw core::ValueError("slice time selection is only available for observed timestamps");
    const std::int64_t start = slice->start ? _timestamp_index(*slice->start) : 0;
    const std::int64_t stop = slice->stop ? _timestamp_index(*slice->stop) + 1 : T;
    const std::int64_t step = slice->step ? truncate(*slice->step) : 1;
    if (step == 0) throw core::ValueError("slice step cannot be zero");
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.emplace_back(i);
    return out;
  }
  if (const auto* list = std::get_if<std::vector<TimeValue>>(&v)) {
    if (interpolate) return *list;
    for (const auto& item : *list) out.emplace_back(_timestamp_index(item));
    return out;
  }
  const TimeValue& one = std::get<TimeValue>(v);
  if (interpolate) return {one};
  return {TimeValue(_timestamp_index(one))};
}

std::int64_t QORVCollection::_timestamp_index(const TimeValue& value) const {
  const auto T = static_cast<std::int64_t>(_timestamps.size());
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i < 0 || *i >= T) throw core::IndexError(fmt::format("time index {} out of range", *i));
    return *i;
  }
  const std::string key = _time_key(value);
  const std::string key_offset = replace_z(key);
  // A stored text spelled as the key names its frame, even a text no date
  // reading takes.
  for (std::int64_t k = 0; k < T; ++k) {
    const std::string& s = _timestamps[static_cast<std::size_t>(k)];
    if (key == s || key_offset == replace_z(s)) return k;
  }
  if (is_date_alone(key)) {
    // A date alone names its day: the first timestamp of that calendar day.
    for (std::int64_t k = 0; k < T; ++k) {
      if (key == _timestamps[static_cast<std::size_t>(k)].substr(0, 10)) return k;
    }
  } else if (const auto at = core::parse_stored_date(key)) {
    // A timestamp names the frame of its instant, however it is spelled
    // ("...:00.75Z" for "...:00.750000Z"), by the observed-time rule of the
    // datasets; one no frame is stamped within a second of is refused,
    // whichever frames share its day.
    core::check_writable_date(key, *at, "time");
    std::vector<core::DateTime> stamps;
    std::vector<std::int64_t> frames;
    for (std::int64_t k = 0; k < T; ++k) {
      if (const auto t = core::parse_stored_date(_timestamps[static_cast<std::size_t>(k)])) {
        stamps.push_back(*t);
        frames.push_back(k);
      }
    }
    if (const auto i = utils::observed_frame_at(stamps, *at)) return frames[*i];
  }
  const std::string shown = std::holds_alternative<double>(value) ? plain_text(value) : time_repr(value);
  throw core::KeyError(fmt::format("timestamp {} is not in the observed time axis", shown));
}

std::vector<std::int64_t> QORVCollection::_resolve_bands(const std::optional<BandSelector>& bands) const {
  const std::vector<std::string> names = band_names();
  const auto C = static_cast<std::int64_t>(names.size());
  std::vector<std::int64_t> out;
  if (!bands) {
    for (std::int64_t i = 0; i < C; ++i) out.push_back(i);
    return out;
  }
  for (const BandItem& item : bands->items()) {
    if (const auto* name = std::get_if<std::string>(&item)) {
      std::int64_t found = -1;
      for (std::int64_t i = 0; i < C && found < 0; ++i)
        if (names[static_cast<std::size_t>(i)] == *name) found = i;
      if (found < 0) {
        throw core::KeyError(
            fmt::format("unknown band {}; available bands: {}", core::repr_prefix(*name),
                        core::repr_list_prefix(names, "bands")));
      }
      out.push_back(found);
      continue;
    }
    const std::int64_t position =
        std::holds_alternative<double>(item) ? truncate(std::get<double>(item)) : std::get<std::int64_t>(item);
    if (position < 0 || position >= C) refuse_band_index(position, C);
    out.push_back(position);
  }
  return out;
}

std::vector<std::string> QORVCollection::_time_labels(const std::vector<TimeValue>& values, bool interpolate) const {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const TimeValue& v : values) {
    if (interpolate) {
      out.push_back(_time_key(v));
    } else if (_timestamps.empty()) {
      out.push_back(plain_text(v));
    } else {
      std::int64_t k = 0;
      if (const auto* i = std::get_if<std::int64_t>(&v)) k = *i;
      else if (const auto* d = std::get_if<double>(&v)) k = truncate(*d);
      else throw core::TypeError("observed time labels need frame positions, got " + time_repr(v));
      if (k < 0 || k >= static_cast<std::int64_t>(_timestamps.size())) {
        throw core::IndexError(fmt::format("time index {} out of range", k));
      }
      out.push_back(_timestamps[static_cast<std::size_t>(k)]);
    }
  }
  return out;
}

}  // namespace qorv::dataset
