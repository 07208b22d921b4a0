// The published description of API version 1, built from the route table:
// an OpenAPI 3 document and a short HTML page for people. Both are served
// without a key, like the health check.
#pragma once

#include <string>

#include "qorv/core/json.hpp"

namespace qorv::server::api::v1 {

inline constexpr const char* kOpenApiPath = "/openapi.json";
inline constexpr const char* kDocsPath = "/docs";

core::Json openapi_document(const std::string& version);
std::string docs_page(const std::string& version);

}  // namespace qorv::server::api::v1
