// The request and response records the API works on, free of any HTTP
// library, and the refusal a guard or handler raises. The socket adapter
// fills a Request and writes back the Response.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv::server::api::v1 {

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;         // "GET", "POST", ...
  std::string path;           // decoded, without the query string
  FieldList query;            // decoded query parameters, in request order
  FieldList headers;          // as received
  std::string body;
  std::string peer_address;   // host part of the connection's peer; empty when unknown

  // The field of that name, letter case ignored, as HTTP defines it: the
  // values of every line of that name joined by ", " in the order received
  // (a proxy may add its own line to a list field such as
  // X-Forwarded-For). A field that must come once (single_fields()) is
  // refused before any guard reads it, so it never reaches here joined.
  std::optional<std::string> header(std::string_view name) const;
  // First query parameter of that name.
  std::optional<std::string> query_param(std::string_view name) const;
};

// The fields the server acts on that hold one value and must come once; a
// request giving one of them on two lines is malformed (400), since either
// line could be the one a reader believes.
const std::vector<std::string_view>& single_fields();

// The first of single_fields() that `headers` gives more than once (on two
// lines, or a Content-Length as a list on one).
std::optional<std::string_view> repeated_single_field(const FieldList& headers);

struct Response {
  int status = 200;
  FieldList headers;
  std::string body;  // JSON text, or empty (204)
  std::string content_type = "application/json";
};

// A refusal: status, the text of the body's "detail" and extra headers.
class HttpError : public std::exception {
 public:
  HttpError(int status, std::string detail, FieldList headers = {})
      : status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}
  const char* what() const noexcept override { return detail_.c_str(); }
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  const FieldList& headers() const { return headers_; }

 private:
  int status_;
  std::string detail_;
  FieldList headers_;
};

}  // namespace qorv::server::api::v1
