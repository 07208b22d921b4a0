// Date-time texts as the bridge reads them: "Z" stands for +00:00 and a blank
// may stand for "T"; a date alone is midnight; an offset makes the value
// offset-aware. Values that are not texts are read through their text form.
#pragma once

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"

namespace qorv::viewer {

// ValueError "Invalid isoformat string: '<text>'" when the text is no date.
core::DateTime parse_time_text(const core::Json& value);

// Seconds from a to b; TypeError when only one of them carries an offset.
double span_seconds(const core::DateTime& a, const core::DateTime& b);

}  // namespace qorv::viewer
