// Date-time texts of the bridge.
#include "qorv/viewer/mosaic_bridge/time_text.hpp"

#include "qorv/core/errors.hpp"

namespace qorv::viewer {

core::DateTime parse_time_text(const core::Json& value) {
  std::string s = value.is_string() ? value.get<std::string>() : core::to_text(value);
  for (std::size_t p = s.find('Z'); p != std::string::npos; p = s.find('Z', p)) s.replace(p, 1, "+00:00");
  if (s.find('T') == std::string::npos) {
    const std::size_t blank = s.find(' ');
    if (blank != std::string::npos) s[blank] = 'T';
  }
  return core::from_isoformat(s);
}

double span_seconds(const core::DateTime& a, const core::DateTime& b) {
  if (a.has_offset() != b.has_offset()) {
    throw core::TypeError("can't subtract offset-naive and offset-aware datetimes");
  }
  return static_cast<double>((b.utc() - a.utc()).count()) / 1e6;
}

}  // namespace qorv::viewer
