// Date-time texts of the bridge.
#include "qorv/viewer/mosaic_bridge/time_text.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"

namespace qorv::viewer {

core::DateTime parse_time_text(const core::Json& value) {
  return core::from_stored_date(value.is_string() ? value.get<std::string>() : core::to_text(value));
}

double span_seconds(const core::DateTime& a, const core::DateTime& b) {
  // An offset-free time has no known instant, so a mixed pair is refused before utc() is compared.
  if (a.has_offset() != b.has_offset()) {
    throw core::TypeError("can't subtract offset-naive and offset-aware datetimes");
  }
  // The difference counts microseconds: 1500000 gives 1.5, and b before a gives a negative span.
  return static_cast<double>((b.utc() - a.utc()).count()) / 1e6;
}

}  // namespace qorv::viewer
