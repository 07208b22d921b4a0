#include "qorv/server/listener/request_parser.hpp"

#include <algorithm>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace qorv::server::listener {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view trimmed(beast::string_view v) {
  std::string_view s(v.data(), v.size());
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::uint32_t parser_head_limit(std::int64_t max_bytes) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(max_bytes, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<ParseRefusal> transfer_coding_refusal(const std::vector<std::string>& lines, unsigned version,
                                                    bool has_content_length) {
  if (lines.empty()) return std::nullopt;
  // A message whose length two fields tell, or that a 1.0 peer may have
  // framed by the connection's end, is read by no length at all.
  if (version < 11) return ParseRefusal{400, "Malformed request: Transfer-Encoding in an HTTP/1.0 request."};
  if (has_content_length) {
    return ParseRefusal{400, "Malformed request: both Transfer-Encoding and Content-Length are given."};
  }
  std::vector<std::string_view> codings;
  for (const auto& line : lines) {
    const http::opt_token_list list{line};
    if (!http::validate_list(list)) return ParseRefusal{400, "Malformed request: bad Transfer-Encoding."};
    for (const auto token : list) codings.emplace_back(token.data(), token.size());
  }
  const auto is_chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
  if (codings.empty() || !is_chunked(codings.back())) {
    return ParseRefusal{400, "Malformed request: the last transfer coding is not chunked."};
  }
  if (std::count_if(codings.begin(), codings.end(), is_chunked) > 1) {
    return ParseRefusal{400, "Malformed request: the chunked transfer coding is given more than once."};
  }
  if (codings.size() > 1) return ParseRefusal{501, "Transfer codings other than chunked are not supported."};
  return std::nullopt;
}

RequestParser::RequestParser(HeadBounds bounds, std::uint64_t body_limit) : bounds_(bounds) {
  header_limit(parser_head_limit(bounds.max_bytes));
  this->body_limit(body_limit);
}

void RequestParser::refuse(ParseRefusal why, error_code& ec) {
  refusal_ = std::move(why);
  // Any error stops the parse; the refusal says what to answer.
  ec = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb, string_view method_str, string_view target, int version,
                                    error_code&) {
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code& ec) {
  if (in_trailer_) {
    // A trailer's fields come after the head was judged (key, client,
    // length); taken among the head's, a client behind a proxy that passes
    // them on would pick its own key check and rate-limit bucket. They are
    // held to the head's bounds and dropped.
    trailer_bytes_ += static_cast<std::int64_t>(name_string.size() + value.size() + 4);
    if (++trailer_fields_ > bounds_.max_fields) return refuse({431, "Too many trailer fields."}, ec);
    if (trailer_bytes_ > bounds_.max_bytes) return refuse({431, "Request trailer fields too large."}, ec);
    return;
  }
  if (static_cast<std::int64_t>(fields_.size()) >= bounds_.max_fields) {
    return refuse({431, "Too many header fields."}, ec);
  }
  const std::string_view v = trimmed(value);
  if (name == http::field::transfer_encoding) transfer_codings_.emplace_back(v);
  fields_.emplace_back(std::string(name_string.data(), name_string.size()), std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  keep_alive_ = keep_alive();
  if (auto why = transfer_coding_refusal(transfer_codings_, version_, content_length().has_value())) {
    return refuse(std::move(*why), ec);
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // Bounded by the body limit, which the parser checked against it.
  if (content_length) body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  if (size == 0) in_trailer_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace qorv::server::listener
