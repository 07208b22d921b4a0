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

  // First header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const;
  // First query parameter of that name.
  std::optional<std::string> query_param(std::string_view name) const;
};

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
