// Date-time texts as containers store them. Writers put "Z" for UTC, may
// join date and time with a blank, may leave a blank before the UTC offset
// and may give an offset to a date alone ("1999-01-31Z"); every reader and
// every load-time check reads them by this one rule, so a text one of them
// takes is never refused by another.
#pragma once

#include <optional>
#include <string_view>

#include "qorv/core/datetime.hpp"

namespace qorv::core {

// The text read as parse_isoformat reads it, after: every "Z" becomes
// "+00:00"; without a "T", the first blank stands for it; blanks before
// the offset are dropped; a date alone with an offset is midnight at that
// offset. nullopt when it is still no date.
std::optional<DateTime> parse_stored_date(std::string_view text);

// As parse_stored_date; ValueError "Invalid isoformat string: '<text>'"
// when the text is no date.
DateTime from_stored_date(std::string_view text);

}  // namespace qorv::core
