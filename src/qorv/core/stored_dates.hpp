// Date-time texts as containers store them. Every writer writes them by one
// rule, stored_date_text, so what a reader reads back is the instant that was
// written, to the microsecond. Readers also take the forms older writers
// left: a blank for the "T", a blank before the UTC offset, an offset to a
// date alone ("1999-01-31Z"); every reader and every load-time check reads
// them by this one rule, so a text one of them takes is never refused by
// another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The text a writer stores for `dt` (time values, global windows, training
// windows): isoformat's, so a whole second stays "2017-08-29T10:30:00" and
// a fraction is six digits ("2017-08-29T10:30:00.250000"), then the value's
// own offset, or "Z" for an offset-free (UTC) value. ValueError when the
// year lies outside kMinYear to kMaxYear: no reader could read it back.
std::string stored_date_text(const DateTime& dt);

// The same reading in the training description's form, a blank for the
// "T" and nothing for UTC ("2017-08-29 10:30:00.250000"); the chunk records
// store it as stored_date_text writes it. Refuses what stored_date_text
// refuses.
std::string description_date_text(const DateTime& dt);

// Why no container can store `dt`: its wall-clock reading, or the instant
// it names (UTC), lies outside kMinYear-01-01 to kMaxYear-12-31, so no
// four-digit text of it reads back, or a reader that names frames by their
// UTC day would name another year ("0001-01-01T00:00:00+05:45" is
// 0000-12-31 in UTC). nullopt when it can.
std::optional<std::string> date_range_problem(const DateTime& dt);

// `d` moved by `days` whole days (its offset kept), or nullopt when the
// result is a date date_range_problem refuses. The count is judged before
// it becomes a duration, so a step of any size is refused, never wrapped.
std::optional<DateTime> days_after(const DateTime& d, std::int64_t days);

// Why `text`, which a reader made `dt` of, names no instant a container
// stores: what follows the quoted text in a refusal, " is finer than a
// microsecond, ..." (a digit past the sixth of its fraction that is not 0)
// or ": date ... is out of the range ..." (date_range_problem); nullopt when
// it names one. The one rule for every date a user gives
// (check_writable_date) and every date a reader reads out of a container
// at load, so a text one side refuses is refused by the other.
std::optional<std::string> date_text_problem(std::string_view text, const DateTime& dt);

// The one rule for a date a user gives as text, `dt` being what a reader
// made of `text`: ValueError, naming `what` and the text, when its fraction
// of a second is finer than a microsecond (a digit past the sixth that is
// not 0: the date would be stored as another; check_date_fraction), or when
// date_range_problem refuses it.
void check_writable_date(std::string_view text, const DateTime& dt, std::string_view what);
// The fraction half alone, for a date that is only a point to count from
// (a CF reference), whose counted dates are held to the range instead.
void check_date_fraction(std::string_view text, const DateTime& dt, std::string_view what);

// A date a user gives a writer as text, read as from_isoformat reads it and
// held to check_writable_date.
DateTime writable_date(std::string_view text, std::string_view what);

}  // namespace qorv::core
