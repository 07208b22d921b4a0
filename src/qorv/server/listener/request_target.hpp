// The request target of an HTTP request line as the API sees it: a
// percent-decoded path and the decoded query parameters in order.
#pragma once

#include <string>
#include <string_view>

#include "qorv/server/api/v1/http_exchange.hpp"

namespace qorv::server::listener {

struct RequestTarget {
  std::string path;
  api::v1::FieldList query;
};

// False for a target that is not a path ("*", an absolute URL). "%XX" is
// decoded in both parts, "+" to a blank in the query only; a "%" not
// followed by two hex digits is kept as it is.
bool split_target(std::string_view target, RequestTarget& out);

}  // namespace qorv::server::listener
