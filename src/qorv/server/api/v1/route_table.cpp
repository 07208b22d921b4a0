/*
 * Holds the one list of routes and the test that fits a request path to a row. The table is built
 * on first use and then only read, by the router to choose a handler and by the description to
 * list what each route takes and answers. The router acts on the id, method, path and guard flag;
 * statuses, parameters, defaults and error texts serve the description alone, so a change to those
 * needs a matching change in the handlers.
 */
#include "qorv/server/api/v1/route_table.hpp"

#include <algorithm>

namespace qorv::server::api::v1 {

namespace {

// Shared by the routes with "{file_id}" in their path. The nullptr becomes a null JSON value,
// which means no default.
ParamSpec file_id_param() { return {"file_id", "path", "string", true, nullptr, std::nullopt, ""}; }

// The answers every route can give besides its own: the listener's
// refusals of a request it cannot take (before any route is chosen), the
// body and query caps, the generic failure and the refused connection.
// `documented` holds the route's own answers; a status listed there keeps
// its text.
std::vector<ErrorDoc> with_common_errors(std::vector<ErrorDoc> documented) {
  const ErrorDoc common[] = {
      {400, "Malformed request"},
      {413, "Request body too large"},
      {414, "Request line or query string too long"},
      {431, "Request header fields too large or too many"},
      {500, "Internal server error"},
      {503, "Too many open connections, or the server is shutting down"},
  };
  for (const auto& c : common) {
    const bool listed = std::any_of(documented.begin(), documented.end(),
                                    [&](const ErrorDoc& d) { return d.status == c.status; });
    // For load_file, which lists its own 400, 500 and 503, only 413, 414 and 431 are added;
    // health_check, which lists nothing, gets all six.
    if (!listed) documented.push_back(c);
  }
  // The route's own answers and the added ones are mixed at this point; sorting puts them in order
  // of status for the HTML page, which prints them as they stand.
  std::sort(documented.begin(), documented.end(),
            [](const ErrorDoc& a, const ErrorDoc& b) { return a.status < b.status; });
  return documented;
}

// Rows are filled by position, so a field added in the middle of RouteSpec shifts the values after
// it, and between neighbouring strings the compiler would not notice. Order counts as well: the
// router takes the first row that fits both path and method, so a GET route on "/{file_id}" would
// have to follow "/health".
std::vector<RouteSpec> build_table() {
  const ErrorDoc missing_key{401, "Missing or invalid API key"};
  const ErrorDoc wrong_key{403, "Invalid API key"};
  const ErrorDoc not_found{404, "File not found"};
  const ErrorDoc invalid_query{422, "Validation Error"};
  const ErrorDoc too_many{429, "Rate limit exceeded"};
  std::vector<RouteSpec> t;
  // Not guarded, so neither 401 nor 429 is listed for it.
  t.push_back({RouteId::health_check, "GET", "/health", "health_check", "Health check", "Check API health status and version.",
               "HealthResponse", 200, false, "", {"v1", "health"}, {}, with_common_errors({})});
  t.push_back({RouteId::load_file, "POST", "/load", "load_file", "Load a .qorv file",
               "Load a .qorv file and return metadata.\n\n"
               "The file_id returned must be used for subsequent queries.\n"
               "Loaded files consume server resources; unload when done.\n\n"
               "**File Path**: Must be an absolute path or relative to allowed directories.",
               "LoadFileResponse", 200, true, "LoadFileRequest", {"v1"}, {},
               with_common_errors({{400, "Invalid file path"}, missing_key, {403, "Access denied"},
                                   {404, "File not found"}, {409, "The file changed while it was being loaded"},
                                   invalid_query, too_many, {500, "Loading failed"},
                                   {503, "Too many loaded files or open connections, or the server is shutting down"}})});
  // The one-segment placeholder also fits "/health" and "/load"; only the method keeps these rows
  // apart. A DELETE on "/load" is thus handled here, with "load" as the file id.
  t.push_back({RouteId::unload_file, "DELETE", "/{file_id}", "unload_file", "Unload a .qorv file",
               "Unload a previously loaded .qorv file and free resources.\n\n"
               "The file_id will no longer be valid after this call.",
               "", 204, true, "", {"v1"}, {file_id_param()},
               with_common_errors({missing_key, wrong_key, not_found, too_many})});
  // The minimum of 0 and the default of true are repeated in the router, in index_param and in its
  // call of flag_param; both places must change together.
  t.push_back({RouteId::get_pixel_series, "GET", "/{file_id}/pixel-series", "get_pixel_series", "Get pixel time series",
               "Get the full time series for a single pixel.\n\n"
               "Returns band values at each timestamp in the dataset.\n"
               "Use this endpoint to retrieve data for charting time series curves.\n\n"
               "**Coordinates**: row and col are 0-based pixel indices.\n"
               "Use GET /api/v1/{file_id}/bands to see available bands.",
               "PixelSeriesResponse", 200, true, "", {"v1"},
               {file_id_param(),
                {"row", "query", "integer", true, nullptr, 0, "Pixel row index (y)"},
                {"col", "query", "integer", true, nullptr, 0, "Pixel column index (x)"},
                {"bands", "query", "string", false, nullptr, std::nullopt,
                 "Comma-separated list of band indices, e.g. '0,1,2'"},
                {"apply_mask", "query", "boolean", false, true, std::nullopt, "Apply validity mask"}},
               with_common_errors({{400, "Invalid coordinates"}, missing_key, wrong_key, not_found,
                                   {409, "The file changed on disk since it was loaded"}, invalid_query, too_many})});
  t.push_back({RouteId::get_bands, "GET", "/{file_id}/bands", "get_bands", "Get band information",
               "Get the list of spectral bands in the dataset.\n\n"
               "Returns band indices, names, and wavelengths (if available).",
               "BandsResponse", 200, true, "", {"v1"}, {file_id_param()},
               with_common_errors({missing_key, wrong_key, not_found, too_many})});
  t.push_back({RouteId::get_timestamps, "GET", "/{file_id}/timestamps", "get_timestamps", "Get timestamp list",
               "Get the list of observation timestamps.\n\n"
               "Returns datetime strings and normalized time values [0, 1]\n"
               "for each time step in the dataset.",
               "TimestampsResponse", 200, true, "", {"v1"}, {file_id_param()},
               with_common_errors({missing_key, wrong_key, not_found, too_many})});
  return t;
}

// Starts at 1 to skip the leading slash: "/{file_id}/bands" gives "{file_id}" and "bands". A
// trailing slash would give an empty last segment, just as the router's split does for a request
// path, so both sides count alike.
std::vector<std::string> pattern_segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t begin = 1;
  while (begin <= path.size()) {
    const auto slash = path.find('/', begin);
    out.push_back(path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return out;
}

}  // namespace

const std::vector<RouteSpec>& route_table() {
  // A function-local static is initialised once even when several threads make the first call. The
  // vector is const and lives until the program ends, so pointers to its rows, such as the one the
  // router keeps during a dispatch, stay valid.
  static const std::vector<RouteSpec> table = build_table();
  return table;
}

// Segment counts must agree first, so "{file_id}/bands/" with its empty third segment does not fit
// the bands route. Fixed segments are compared exactly, including case.
bool path_matches(const RouteSpec& route, const std::vector<std::string>& path_segments) {
  const auto pattern = pattern_segments(route.path);
  if (pattern.size() != path_segments.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The size test demands at least one character between the braces; a bare "{}" would be
    // compared as plain text.
    const bool placeholder = pattern[i].size() > 2 && pattern[i].front() == '{' && pattern[i].back() == '}';
    if (!placeholder && pattern[i] != path_segments[i]) return false;
  }
  return true;
}

}  // namespace qorv::server::api::v1
