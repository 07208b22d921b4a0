// The route table of API version 1: what the router dispatches on and what
// the published description (openapi.json, /docs) is built from, so the two
// cannot drift apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::server::api::v1 {

enum class RouteId { health_check, load_file, unload_file, get_pixel_series, get_bands, get_timestamps };

struct ParamSpec {
  std::string name;
  std::string in;    // "path" or "query"
  std::string type;  // "string", "integer" or "boolean"
  bool required = false;
  core::Json default_value;             // null: none
  std::optional<std::int64_t> minimum;  // lower limit of an integer
  std::string description;
};

struct ErrorDoc {
  int status = 0;
  std::string description;
};

struct RouteSpec {
  RouteId id;
  std::string method;  // "GET", "POST", "DELETE"
  std::string path;    // under the prefix; "{file_id}" stands for one segment
  std::string handler;
  std::string summary;
  std::string description;
  std::string response_record;  // empty: no body
  int success_status = 200;
  bool guarded = true;  // key check and rate limit
  std::string request_record;  // JSON body record, or empty
  std::vector<std::string> tags;
  std::vector<ParamSpec> params;
  std::vector<ErrorDoc> errors;
};

// The routes in order of registration.
const std::vector<RouteSpec>& route_table();

// Whether `path_segments` (below the prefix) fit the route's path.
bool path_matches(const RouteSpec& route, const std::vector<std::string>& path_segments);

}  // namespace qorv::server::api::v1
