// The text of the server's per-answer log line. Everything in it that a
// caller chose (method, path) is made safe first: every byte that is not
// printable ASCII, and the backslash, escaped, so one request is one line of
// valid UTF-8 (plain ASCII), and the path capped. The lines pass through
// an EventSummary, as the connection events do, so a flood of requests
// grows the log by a bounded number of lines per interval.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorv::server::listener {

inline constexpr std::size_t kLoggedPathLimit = 256;

// `text` with bytes below 0x20 and from 0x7F up written as "\xNN", and "\"
// as "\\", cut after `limit` bytes of input with "..." appended.
std::string log_safe(std::string_view text, std::size_t limit = kLoggedPathLimit);

// "<method> <path> <status> <ms>ms", method and path made safe; "-" for
// what is unknown (a connection refused before any request).
std::string access_line(std::string_view method, std::string_view path, int status, double milliseconds);

// The kind under which an answer is counted once its interval's lines are
// used up: "with status <status>".
std::string answer_kind(int status);

}  // namespace qorv::server::listener
