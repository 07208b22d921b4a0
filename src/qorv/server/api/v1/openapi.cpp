/*
 * Renders the route table as a JSON document for tools and as an HTML page for readers, so a route
 * added to the table appears in both without an edit here. openapi_document turns each row into an
 * operation with its parameters, request body and answers, and adds the hand-written schemas these
 * refer to by name. docs_page walks the same rows but writes text, escaping the prose it takes
 * from them. Neither function keeps state: each call builds its result afresh from the table and
 * the version it is given.
 */
#include "qorv/server/api/v1/openapi.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "qorv/server/api/v1/route_table.hpp"
#include "qorv/server/api/v1/routes.hpp"

namespace qorv::server::api::v1 {

using core::Json;

namespace {

// The JSON records of the API (models.hpp), as schemas.
const char* const kSchemas = R"({
  "ErrorResponse": {"type": "object", "required": ["detail"], "properties": {"detail": {"type": "string"}}},
  "HealthResponse": {"type": "object", "required": ["status", "version", "loaded_files"],
    "properties": {"status": {"type": "string"}, "version": {"type": "string"}, "loaded_files": {"type": "integer"}}},
  "LoadFileRequest": {"type": "object", "required": ["file_path"],
    "properties": {"file_path": {"type": "string"},
                   "mode": {"type": "string", "enum": ["native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda"],
                            "description": "Reader mode. When absent it is chosen from the file: native_cpu when that decodes the container's model, otherwise a mode of this server that does."}}},
  "BoundsInfo": {"type": "object", "required": ["left", "bottom", "right", "top"],
    "properties": {"left": {"type": "number"}, "bottom": {"type": "number"},
                   "right": {"type": "number"}, "top": {"type": "number"}}},
  "TimestampInfo": {"type": "object", "required": ["index", "datetime", "t_norm"],
    "properties": {"index": {"type": "integer"}, "datetime": {"type": "string"}, "t_norm": {"type": "number"}}},
  "BandInfo": {"type": "object", "required": ["index"],
    "properties": {"index": {"type": "integer"}, "name": {"type": "string", "nullable": true},
                   "wavelength": {"type": "number", "nullable": true}}},
  "LoadFileResponse": {"type": "object",
    "required": ["file_id", "file_path", "width", "height", "n_bands", "n_timestamps", "has_residuals", "has_mask",
                 "timestamps"],
    "properties": {"file_id": {"type": "string"}, "file_path": {"type": "string"}, "width": {"type": "integer"},
                   "height": {"type": "integer"}, "n_bands": {"type": "integer"}, "n_timestamps": {"type": "integer"},
                   "crs": {"type": "string", "nullable": true},
                   "bounds": {"allOf": [{"$ref": "#/components/schemas/BoundsInfo"}], "nullable": true},
                   "resolution": {"type": "array", "items": {"type": "number"}, "nullable": true},
                   "band_names": {"type": "array", "items": {"type": "string"}, "nullable": true},
                   "has_residuals": {"type": "boolean"}, "has_mask": {"type": "boolean"},
                   "timestamps": {"type": "array", "items": {"$ref": "#/components/schemas/TimestampInfo"}}}},
  "TimestampsResponse": {"type": "object", "required": ["file_id", "timestamps"],
    "properties": {"file_id": {"type": "string"},
                   "timestamps": {"type": "array", "items": {"$ref": "#/components/schemas/TimestampInfo"}},
                   "global_start": {"type": "string", "nullable": true},
                   "global_end": {"type": "string", "nullable": true}}},
  "BandsResponse": {"type": "object", "required": ["file_id", "bands"],
    "properties": {"file_id": {"type": "string"},
                   "bands": {"type": "array", "items": {"$ref": "#/components/schemas/BandInfo"}}}},
  "TimeSeriesPoint": {"type": "object", "required": ["t", "t_index", "values"],
    "properties": {"t": {"type": "string"}, "t_index": {"type": "integer"},
                   "values": {"type": "array", "items": {"type": "number", "nullable": true}}}},
  "PixelSeriesResponse": {"type": "object", "required": ["file_id", "row", "col", "bands", "series"],
    "properties": {"file_id": {"type": "string"}, "row": {"type": "integer"}, "col": {"type": "integer"},
                   "bands": {"type": "array", "items": {"$ref": "#/components/schemas/BandInfo"}},
                   "nan_mask": {"type": "array", "items": {"type": "boolean"}, "nullable": true},
                   "series": {"type": "array", "items": {"$ref": "#/components/schemas/TimeSeriesPoint"}}}}
})";

// Nothing checks that `record` is a key of kSchemas: a misspelt name still builds, and publishes a
// reference that leads nowhere. A new record in the route table therefore needs a schema of the
// same name there.
Json json_content(const std::string& record) {
  return Json{{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + record}}}}}};
}

Json integer_header(const char* description) {
  return Json{{"description", description}, {"schema", {{"type", "integer"}}}};
}

// For `row` this gives the name, "query", required true and a schema of type integer with minimum
// 0. `file_id` has no description text, so that key is left out for it.
Json parameter(const ParamSpec& p) {
  Json schema{{"type", p.type}};
  // Tests the optional and not the number in it, so the minimum of 0 on `row` and `col` is
  // published and not taken for a missing limit.
  if (p.minimum) schema["minimum"] = *p.minimum;
  // Null stands for "no default"; a default of false is not null and would still be written.
  if (!p.default_value.is_null()) schema["default"] = p.default_value;
  Json out{{"name", p.name}, {"in", p.in}, {"required", p.required}, {"schema", std::move(schema)}};
  if (!p.description.empty()) out["description"] = p.description;
  return out;
}

// The parameter list is written even when it is empty, while the request body and the security
// entry appear only for routes that have them.
Json operation(const RouteSpec& r) {
  Json op{{"tags", r.tags}, {"summary", r.summary}, {"description", r.description}, {"operationId", r.handler}};
  Json params = Json::array();
  for (const auto& p : r.params) params.push_back(parameter(p));
  op["parameters"] = std::move(params);
  if (!r.request_record.empty()) {
    op["requestBody"] = Json{{"required", true}, {"content", json_content(r.request_record)}};
  }
  Json responses = Json::object();
  Json ok{{"description", r.success_status == 204 ? "Successful Response, no body" : "Successful Response"}};
  // unload_file names no response record, so its 204 answer keeps a description and gets no
  // content key.
  if (!r.response_record.empty()) ok["content"] = json_content(r.response_record);
  // Answers are keyed by the status as text, such as "200". An error listed below with the same
  // status would replace this entry, so a route's statuses must all differ.
  responses[std::to_string(r.success_status)] = std::move(ok);
  for (const auto& e : r.errors) {
    Json answer{{"description", e.description}, {"content", json_content("ErrorResponse")}};
    if (e.status == 429) {
      answer["headers"] = Json{{"X-RateLimit-Limit", integer_header("Requests allowed per window")},
                               {"X-RateLimit-Remaining", integer_header("Requests left in the window")},
                               {"Retry-After", integer_header("Seconds until a request is admitted again")}};
    } else if (e.status == 503) {
      // The wording limits the header to refused connections: load_file also documents 503 for too
      // many loaded files, and the router raises that one without headers.
      answer["headers"] = Json{{"Retry-After", integer_header("Sent when the connection was refused: seconds to wait before trying again")}};
    }
    responses[std::to_string(e.status)] = std::move(answer);
  }
  op["responses"] = std::move(responses);
  // The name must equal the key under securitySchemes in openapi_document. The inner list is for
  // scopes, which an API key does not have. A route without this entry, such as health_check, is
  // published as needing no key.
  if (r.guarded) op["security"] = Json::array({Json{{"APIKeyHeader", Json::array()}}});
  return op;
}

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again. Bytes of multi-byte UTF-8 characters fall to the default case and pass through
// unchanged.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Json openapi_document(const std::string& version) {
  Json paths = Json::object();
  // OpenAPI groups operations by path and then by lower-case method, so GET becomes "get".
  // Indexing creates the path entry on first use, and a second method on the same path would join
  // it there.
  for (const auto& r : route_table()) paths[std::string(kPrefix) + r.path][lower(r.method)] = operation(r);
  // kSchemas is parsed on each call, so a syntax error in that text shows up only when the
  // document is requested, as an exception that Router::handle answers with 500.
  return Json{{"openapi", "3.0.3"},
              {"info", {{"title", "QORV API"}, {"version", version}}},
              {"paths", std::move(paths)},
              {"components",
               {{"schemas", Json::parse(kSchemas)},
                {"securitySchemes", {{"APIKeyHeader", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"}}}}}}}};
}

std::string docs_page(const std::string& version) {
  std::string html = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>QORV API {0}</title></head><body>\n"
      "<h1>QORV API {0}</h1>\n<p>Machine-readable description: <a href=\"{1}\">{1}</a>. "
      "Every route but the health check needs the header <code>X-API-Key</code>.</p>\n",
      html_escape(version), kOpenApiPath);
  for (const auto& r : route_table()) {
    // The braces of "{file_id}" are harmless here because the path is an argument: fmt reads
    // placeholders in the format string only.
    html += fmt::format("<h2><code>{} {}{}</code> &mdash; {}</h2>\n", r.method, kPrefix, html_escape(r.path),
                        html_escape(r.summary));
    // The descriptions hold line breaks and Markdown marks; the preformatted block keeps the
    // breaks, and the marks show as typed.
    html += "<pre>" + html_escape(r.description) + "</pre>\n";
    if (!r.params.empty()) {
      html += "<ul>\n";
      for (const auto& p : r.params) {
        // `row` comes out as "row (query, integer, required): Pixel row index (y)", `apply_mask`
        // as "apply_mask (query, boolean): Apply validity mask", and `file_id`, which has no
        // description, ends after the bracket.
        html += fmt::format("<li><code>{}</code> ({}, {}{}){}</li>\n", p.name, p.in, p.type,
                            p.required ? ", required" : "", p.description.empty() ? "" : ": " + html_escape(p.description));
      }
      html += "</ul>\n";
    }
    if (!r.errors.empty()) {
      html += "<p>Errors:";
      for (const auto& e : r.errors) html += fmt::format(" {} {};", e.status, html_escape(e.description));
      html += "</p>\n";
    }
  }
  return html + "</body></html>\n";
}

}  // namespace qorv::server::api::v1
