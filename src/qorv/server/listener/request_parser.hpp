// The reading of one request: Beast's HTTP/1.1 parser, with the message kept
// by the listener instead of Beast's own field container. The head's fields
// are kept as they came, of any size the head bounds allow (Beast's
// container holds no field of 64 KiB or more and throws where it meets
// one); the fields of a chunked body's trailer are counted and dropped,
// never read as request fields; and the framing is held to HTTP/1.1's
// rule: a Transfer-Encoding is read only as the one coding "chunked", alone
// and without a Content-Length. What the parser refuses is said by
// refusal(), an answer for the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "qorv/server/api/v1/http_exchange.hpp"

namespace qorv::server::listener {

struct HeadBounds {
  std::int64_t max_bytes = 16 * 1024;  // of the head and of the trailer, each
  std::int64_t max_fields = 100;       // likewise
};

// The head limit in the parser's 32-bit count. The settings keep it
// within; options built by hand beyond it get the parser's largest, never
// a wrapped one.
std::uint32_t parser_head_limit(std::int64_t max_bytes);

// A refusal the parser found: the status and the body's detail.
struct ParseRefusal {
  int status = 400;
  std::string detail;
};

// The one rule for a request's Transfer-Encoding: nullopt when `lines`
// (every line's value of the field, in order) hold the single coding
// "chunked" of an HTTP/1.1 request beside no Content-Length, else the
// refusal: 501 for codings before "chunked" (no other coding is read
// here), 400 for a list that does not end in "chunked" once, one given
// with a Content-Length, or one in an HTTP/1.0 request, whose framing
// cannot be trusted.
std::optional<ParseRefusal> transfer_coding_refusal(const std::vector<std::string>& lines, unsigned version,
                                                    bool has_content_length);

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(HeadBounds bounds, std::uint64_t body_limit);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  // The head's fields as received; never the trailer's.
  api::v1::FieldList& fields() { return fields_; }
  std::string& body() { return body_; }
  // What the head asked of the connection, read before any trailer.
  bool head_keep_alive() const { return keep_alive_; }
  // Why the parse stopped, when the parser itself refused the request.
  const std::optional<ParseRefusal>& refusal() const { return refusal_; }
  // Whether the body's last chunk has come: what follows is the trailer.
  bool in_trailer() const { return in_trailer_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void refuse(ParseRefusal why, error_code& ec);

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  HeadBounds bounds_;
  std::string method_, target_;
  unsigned version_ = 11;
  api::v1::FieldList fields_;
  std::vector<std::string> transfer_codings_;
  std::string body_;
  bool keep_alive_ = false;
  bool in_trailer_ = false;
  std::int64_t trailer_bytes_ = 0;
  std::int64_t trailer_fields_ = 0;
  std::optional<ParseRefusal> refusal_;
};

}  // namespace qorv::server::listener
