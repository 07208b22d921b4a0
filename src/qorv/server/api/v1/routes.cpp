/*
 * Takes a request through to its response: Router::handle wraps dispatch and turns exceptions into
 * JSON error answers, so the code below reports a refusal by throwing HttpError with a status.
 * dispatch checks sizes, picks a row of the route table, applies the guard and calls the handler
 * of that row. Handlers read files through the registry, which can change between two calls, so an
 * id that was valid at the start may be gone later. Details meant for the operator go to
 * log_error, while the client gets its own path spelling or a general text.
 */
#include "qorv/server/api/v1/routes.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/api/v1/openapi.hpp"
#include "qorv/server/api/v1/route_table.hpp"
#include "qorv/server/listener/access_log.hpp"
#include "qorv/server/version.hpp"

namespace qorv::server::api::v1 {

namespace {

// Longest error text written to the log, in bytes before escaping.
constexpr std::size_t kLoggedErrorLimit = 2048;

constexpr const char* kChangedWhileLoading = "The file changed while it was being loaded. Load it again.";
constexpr const char* kChangedSinceLoaded =
    "The file changed on disk since it was loaded. Unload it and load it again.";

// `text` with every mention of the server's own path of a file in the
// client's spelling of it.
std::string as_client_named(std::string text, const std::string& server_path, const std::string& client_path) {
  // An empty search text is found at every position, so the loop below would not work through the
  // text as meant.
  if (server_path.empty()) return text;
  // The search goes on behind the inserted text. If the client's spelling contains the server
  // path, or equals it, searching from the same place would find it again without end.
  for (std::size_t at = text.find(server_path); at != std::string::npos;
       at = text.find(server_path, at + client_path.size())) {
    text.replace(at, server_path.size(), client_path);
  }
  return text;
}

Response json_response(int status, const Json& body) { return Response{status, {}, body_text(body)}; }

Response error_response(int status, const std::string& detail, FieldList headers = {}) {
  Response r = json_response(status, ErrorResponse{detail}.to_json());
  r.headers = std::move(headers);
  return r;
}

// N separators give N + 1 pieces, empty ones included, so an empty text gives one empty piece. For
// a band list this means that "" and "0,,1" are refused as badly formed and not shortened.
std::vector<std::string> split(std::string_view rest, char sep) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (true) {
    const auto slash = rest.find(sep, begin);
    out.emplace_back(rest.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return out;
}

std::string strip_spaces(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// A non-negative integer query parameter (422 when missing or unreadable).
std::int64_t index_param(const Request& request, const char* name) {
  // Only the lower limit is checked in this function; whether the pixel lies inside the raster is
  // left to validate_pixel_coords, which knows the file.
  const auto text = request.query_param(name);
  if (!text) throw HttpError(422, fmt::format("Query parameter '{}' is required.", name));
  std::optional<std::int64_t> value;
  try {
    value = core::parse_py_int(*text);
  } catch (const core::ValueError&) {
    throw HttpError(422, fmt::format("Query parameter '{}' is out of range.", name));
  }
  // Python's int() reads "1_000" as 1000; the search for an underscore refuses that spelling even
  // when the parser returned a value.
  if (!value || text->find('_') != std::string::npos) {
    throw HttpError(422, fmt::format("Query parameter '{}' must be an integer.", name));
  }
  if (*value < 0) throw HttpError(422, fmt::format("Query parameter '{}' must be greater than or equal to 0.", name));
  return *value;
}

// Two stages with two statuses: text that is not JSON gives 400, while valid JSON that does not
// make a LoadFileRequest gives 422 with the text of the ValueError.
LoadFileRequest load_request(const Request& request) {
  Json body;
  try {
    body = Json::parse(request.body);
  } catch (const Json::exception&) {
    throw HttpError(400, "Request body is not valid JSON.");
  }
  try {
    return LoadFileRequest::from_json(body);
  } catch (const core::ValueError& e) {
    throw HttpError(422, e.what());
  }
}

bool flag_param(const Request& request, const char* name, bool fallback) {
  const auto text = request.query_param(name);
  // Only an absent parameter takes the fallback. One that is present but empty matches neither
  // list below and gives 422, as "2" does, while "Yes" counts as true.
  if (!text) return fallback;
  std::string t = *text;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  throw HttpError(422, fmt::format("Query parameter '{}' must be a boolean.", name));
}

// One piece of the band list as a decimal integer of any size: its value
// when it fits, and its shortest decimal text.
struct BandIndex {
  // Empty when the number has more than 18 digits; `text` is still set then, so the range error
  // can quote the number.
  std::optional<std::int64_t> value;
  std::string text;
};

std::optional<BandIndex> read_band_index(const std::string& piece) {
  std::size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  // Catches both an empty piece and a lone sign.
  if (i == piece.size()) return std::nullopt;
  for (std::size_t k = i; k < piece.size(); ++k) {
    if (piece[k] < '0' || piece[k] > '9') return std::nullopt;
  }
  // Drops leading zeros but keeps the last character: "007" gives "7". In "000" no other digit is
  // found, so the minimum falls back to the last position and gives "0".
  std::string digits = piece.substr(std::min(piece.find_first_not_of('0', i), piece.size() - 1));
  if (digits.empty()) digits = "0";
  BandIndex out;
  // The sign is left off for zero, so "-0" is read as 0 and passes the range check.
  out.text = (negative && digits != "0" ? "-" : "") + digits;
  // Any 18-digit number fits in 64 bits, so stoll cannot overflow here. Longer ones keep an empty
  // value, which parse_band_indices treats as out of range.
  if (digits.size() <= 18) out.value = std::stoll(out.text);
  return out;
}

}  // namespace

// Reads the whole list before it checks any range, so a format error wins over a range error:
// "9,x" with 4 bands is reported as badly formed, not as band 9 out of range. Order and repeats
// are kept, so "2,0,2" gives 2, 0, 2.
std::vector<std::int64_t> parse_band_indices(const std::string& bands, std::int64_t n_bands) {
  std::vector<BandIndex> read;
  for (const auto& piece : split(bands, ',')) {
    auto index = read_band_index(strip_spaces(piece));
    if (!index) {
      throw HttpError(400, "Invalid band indices format. Expected comma-separated integers, got: " + bands);
    }
    read.push_back(std::move(*index));
  }
  std::vector<std::int64_t> out;
  for (const auto& b : read) {
    if (!b.value || *b.value < 0 || *b.value >= n_bands) {
      throw HttpError(400, fmt::format("Band index {} is out of range [0, {}]", b.text, n_bands - 1));
    }
    out.push_back(*b.value);
  }
  return out;
}

// The clock is taken from options_, because the parameter `options` has been moved from by then.
// Members are initialised in the order of their declaration, so options_ must be declared before
// dependencies_.
Router::Router(const ServerSettings& settings, services::CubeRegistry& registry, RouterOptions options)
    : settings_(settings),
      registry_(registry),
      options_(std::move(options)),
      dependencies_(settings, registry, options_.clock) {}

void Router::log_error(const std::string& text) const {
  // Paths and error texts carry what callers sent: one escaped line each.
  if (options_.log_error) options_.log_error(listener::log_safe(text, kLoggedErrorLimit));
}

// The function is noexcept, so an exception that left it would end the process. Expected refusals
// arrive as HttpError and keep their status; other exceptions are logged in detail and answered
// with a bare 500.
Response Router::handle(const Request& request) noexcept {
  try {
    return dispatch(request);
  } catch (const HttpError& e) {
    return error_response(e.status(), e.detail(), e.headers());
  } catch (const std::exception& e) {
    log_error(fmt::format("{} {} failed: {}", request.method, request.path, core::error_line(e)));
  } catch (...) {
    log_error(fmt::format("{} {} failed with an unknown error", request.method, request.path));
  }
  // Building the JSON body can itself throw, for example when memory runs out; the last resort is
  // an empty plain-text answer.
  try {
    return error_response(500, "Internal Server Error");
  } catch (...) {
    return Response{500, {}, "", "text/plain"};
  }
}

// Compares the text itself and does not ask the route table, so a change to the method or path of
// health_check must be made here too.
bool Router::answered_at_once(const Request& request) {
  return request.method == "GET" && request.path == std::string(kPrefix) + "/health";
}

Response Router::dispatch(const Request& request) {
  if (const auto field = repeated_single_field(request.headers)) {
    throw HttpError(400, fmt::format("Malformed request: the {} header is given more than once.", *field));
  }
  if (static_cast<std::int64_t>(request.body.size()) > settings_.max_body_bytes) {
    throw HttpError(413, "Request body too large.");
  }
  std::int64_t query_bytes = 0;
  // The 2 stands for the "=" and "&" of each pair: "row=10&col=5" counts as 7 + 6 = 13, one more
  // than its 12 characters, since the last pair has no "&".
  for (const auto& [k, v] : request.query) query_bytes += static_cast<std::int64_t>(k.size() + v.size() + 2);
  if (query_bytes > settings_.max_query_bytes) throw HttpError(414, "Query string too long.");

  const std::string_view path = request.path;
  const std::string& m = request.method;
  // These two pages lie outside the prefix and the route table, so they are handled before the
  // prefix test, which would answer 404.
  if (path == kOpenApiPath || path == kDocsPath) {
    if (m != "GET") throw HttpError(405, "Method Not Allowed", {{"Allow", "GET"}});
    dependencies_.rate_limit_keyless(request);
    if (path == kDocsPath) return Response{200, {}, docs_page(version_text()), "text/html; charset=utf-8"};
    return json_response(200, openapi_document(version_text()));
  }
  // The length test comes first so that the index at the end of the prefix is valid and at least
  // one character follows the slash. The slash test keeps out paths that merely begin with the
  // same letters as the prefix.
  if (path.size() <= kPrefix.size() + 1 || path.substr(0, kPrefix.size()) != kPrefix || path[kPrefix.size()] != '/') {
    throw HttpError(404, "Not Found");
  }
  const auto seg = split(path.substr(kPrefix.size() + 1), '/');

  // The routes whose path fits, in the order of the table; the method
  // picks one of them.
  const RouteSpec* route = nullptr;
  std::string allow;
  for (const auto& r : route_table()) {
    if (!path_matches(r, seg)) continue;
    // Collects the methods of all rows that fit, for the Allow header: a POST on the health path
    // also fits "/{file_id}" and gets "GET, DELETE".
    allow += (allow.empty() ? "" : ", ") + r.method;
    if (!route && r.method == m) route = &r;
  }
  if (allow.empty()) throw HttpError(404, "Not Found");
  if (!route) throw HttpError(405, "Method Not Allowed", {{"Allow", allow}});

  // Runs before the body is parsed or a file id is looked up, so a refused caller costs no such
  // work and does not learn which ids exist.
  if (route->guarded) dependencies_.rate_limit_dependency(request);
  if (route->id == RouteId::health_check) return json_response(200, health_check().to_json());
  if (route->id == RouteId::load_file) return json_response(200, load_file(load_request(request)).to_json());

  // Health and load must have returned by now: in their paths the first segment is a fixed word
  // and not an id.
  const std::string file_id = dependencies_.get_file_id_or_404(seg[0]);
  try {
    switch (route->id) {
      case RouteId::unload_file:
        unload_file(file_id);
        return Response{204, {}, "", ""};
      case RouteId::get_bands:
        return json_response(200, get_bands(file_id).to_json());
      case RouteId::get_timestamps:
        return json_response(200, get_timestamps(file_id).to_json());
      // Stands for get_pixel_series, the one id left. A new RouteId without a case of its own
      // would also land here, and the default label keeps the compiler from warning about it.
      default: {
        const std::int64_t row = index_param(request, "row");
        const std::int64_t col = index_param(request, "col");
        const bool apply_mask = flag_param(request, "apply_mask", true);
        return Response{200, {}, get_pixel_series(file_id, row, col, request.query_param("bands"), apply_mask).body_text()};
      }
    }
  } catch (const core::FileChangedError&) {
    // Rewritten in place since its load: what the file holds now is another
    // container, which this id does not serve.
    throw HttpError(409, kChangedSinceLoaded);
  } catch (const core::KeyError&) {
    // Unloaded between the id check and the handler: the same answer as an
    // id that was never loaded.
    if (registry_.is_loaded(file_id)) throw;
    dependencies_.get_file_id_or_404(file_id);
    // Reached only when the lookup above finds the id after all, because it was loaded again in
    // the meantime.
    throw;
  }
}

HealthResponse Router::health_check() const {
  return HealthResponse{"ok", version_text(), registry_.loaded_count()};
}

// Checks run from cheap to costly: the path, then the mode, then the load itself. Each stage turns
// its own exceptions into a status, so the client can tell a forbidden path (403) from a missing
// file (404) or a full registry (503).
LoadFileResponse Router::load_file(const LoadFileRequest& request) {
  std::filesystem::path resolved;
  try {
    resolved = settings_.validate_file_path(request.file_path);
  } catch (const PermissionError& e) {
    throw HttpError(403, e.what());
  } catch (const InvalidPathError& e) {
    throw HttpError(400, e.what());
  }
  const std::string& mode = request.mode;  // empty: the registry chooses it from the file
  if (!mode.empty()) {
    try {
      // Checks the mode; for "tcnn_cuda" this opens the network plugin.
      reader::QORVReader probe(mode);
    } catch (const core::ImportError& e) {
      // What is missing, and where the server looked for it, is the
      // operator's business: the client learns only that the mode is out.
      log_error(fmt::format("mode '{}' requested by a load: {}", mode, core::error_line(e)));
      throw HttpError(422, fmt::format("mode '{}' is not available on this server", mode));
    } catch (const std::exception& e) {
      throw HttpError(422, e.what());
    }
  }
  std::string file_id;
  // The specific types must stay ahead of std::exception, or their own statuses would be lost to
  // the general 500.
  try {
    file_id = registry_.load(resolved.string(), mode);
  } catch (const core::FileNotFoundError&) {
    throw HttpError(404, "File not found: " + request.file_path);
  } catch (const core::FileChangedError&) {
    throw HttpError(409, kChangedWhileLoading);
  } catch (const services::RegistryFullError& e) {
    throw HttpError(503, fmt::format("Too many loaded files (at most {}). Unload a file first.", registry_.max_loaded()));
  } catch (const services::UnservableChunkError& e) {
    log_error(fmt::format("loading {} refused: {}", resolved.string(), e.operator_detail()));
    throw HttpError(500, std::string("Failed to load file: ") + e.what());
  } catch (const std::exception& e) {
    // An empty result means the error has no text meant for the client. It is then logged as
    // "failed" and answered in general terms; otherwise it is logged as "refused" and the refusal
    // text is passed on.
    const auto refusal = services::file_refusal(e);
    log_error(fmt::format("loading {} {}: {}", resolved.string(), refusal ? "refused" : "failed", core::error_line(e)));
    if (!refusal) throw HttpError(500, "Failed to load file. See the server log for details.");
    // The client names the file as it gave it, never where the server keeps it.
    throw HttpError(500, "Failed to load file: " + as_client_named(*refusal, resolved.string(), request.file_path));
  }
  // Covers the location check as well as the building of the answer: the 403 thrown inside passes
  // through the outer handler, which unloads the file before the error goes on.
  try {
    // A link made after the check may have led the open elsewhere: what
    // was opened must lie inside the data folders too.
    try {
      settings_.check_opened_path(registry_.location(file_id));
    } catch (const PermissionError& e) {
      throw HttpError(403, e.what());
    }
    return LoadFileResponse::from_metadata(file_id, *registry_.get_metadata(file_id));
  } catch (...) {
    registry_.unload(file_id);  // an answer the caller never got leaves nothing loaded
    throw;
  }
}

void Router::unload_file(const std::string& file_id) { registry_.unload(file_id); }

// Coordinates are checked before the band list, so a request with both wrong hears about the
// coordinates. Without a `bands` parameter the registry gets an empty optional and not an empty
// list.
PixelSeriesResponse Router::get_pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                                             const std::optional<std::string>& bands, bool apply_mask) {
  dependencies_.validate_pixel_coords(file_id, row, col);
  std::optional<std::vector<std::int64_t>> band_indices;
  if (bands) band_indices = parse_band_indices(*bands, registry_.get_metadata(file_id)->at("n_bands").get<std::int64_t>());
  return PixelSeriesResponse::from_series(file_id, row, col,
                                          registry_.pixel_series_values(file_id, row, col, band_indices, apply_mask));
}

BandsResponse Router::get_bands(const std::string& file_id) const {
  return BandsResponse::from_metadata(file_id, *registry_.get_metadata(file_id));
}

TimestampsResponse Router::get_timestamps(const std::string& file_id) const {
  return TimestampsResponse::from_metadata(file_id, *registry_.get_metadata(file_id));
}

}  // namespace qorv::server::api::v1
