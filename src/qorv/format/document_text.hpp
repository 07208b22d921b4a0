// Reading and writing the text of the container's JSON documents
// ("manifest.json", "meta.json"): strict UTF-8 decoding, the format-name and
// version test both documents start with, and the indent of their text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::format::detail {

// Strict UTF-8 first (a leading byte-order mark is refused), then JSON.
// ValueError on either failure.
core::Json parse_document(std::string_view text);

// The format name and version text of a document. `kind` names the document
// in the messages ("manifest", "meta"): ValueError "not a qorv <kind>
// (format=...)" unless "format" is exactly the format name, and ValueError
// "unsupported <kind> version: '...' (this reader handles 0.9.x)" unless the
// version's text starts with "0.9". `d` must be an object.
struct DocumentHeader {
  std::string format;
  std::string version;
};
DocumentHeader check_header(const core::Json& d, std::string_view kind);

// The document's JSON text: nullopt writes one line; an indent at or below
// zero writes one member per line without indentation. ValueError when a
// text holds a lone surrogate (read from an unpaired "\udXXX" escape),
// which UTF-8 cannot encode.
std::string dump_document(const core::Json& d, std::optional<int> indent);

// Where a record of a document that lacks `key` sits: each home pairs a key
// with the record that must hold it ("" the document itself, "transform" a
// member object, "bands[]" every item of a member list). Gives
// "missing key 'd' in transform", "missing key 'file' in chunks[3]" or, when
// no home says, "missing key 'x'".
struct KeyHome {
  std::string_view key;
  std::string_view record;
};
std::string missing_key_text(const core::Json& doc, const std::string& key, const std::vector<KeyHome>& homes);

}  // namespace qorv::format::detail
