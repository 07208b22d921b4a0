// Text form of the container's JSON documents (see document_text.hpp).
#include "qorv/format/document_text.hpp"

#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/spec.hpp"

namespace qorv::format::detail {

core::Json parse_document(std::string_view text) {
  if (!core::is_valid_utf8(text)) throw core::ValueError("document is not valid UTF-8");
  // Decoding keeps a byte-order mark as U+FEFF, which no JSON text may start with.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw core::ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  return core::loads(text);
}

DocumentHeader check_header(const core::Json& d, std::string_view kind) {
  const core::Json* fmt_value = core::find(d, "format");
  if (fmt_value == nullptr || !fmt_value->is_string() ||
      fmt_value->get_ref<const std::string&>() != FORMAT_NAME) {
    throw core::ValueError("not a " + std::string(FORMAT_NAME) + " " + std::string(kind) +
                           " (format=" +
                           (fmt_value && fmt_value->is_string() ? core::repr_prefix(fmt_value->get_ref<const std::string&>())
                                                                : core::repr(fmt_value ? *fmt_value : core::Json())) +
                           ")");
  }
  // The accepted prefix is fixed: a later format version does not widen it.
  const core::Json* ver_value = core::find(d, "version");
  std::string version = ver_value ? core::to_text(*ver_value) : std::string();
  if (!version.starts_with("0.9")) {
    throw core::ValueError("unsupported " + std::string(kind) + " version: " + core::repr_prefix(version) +
                           " (this reader handles 0.9.x)");
  }
  return {std::string(FORMAT_NAME), std::move(version)};
}

std::string dump_document(const core::Json& d, std::optional<int> indent) {
  std::string text = core::dumps(d, indent ? std::max(*indent, 0) : -1);
  // A text read from a "\udXXX" escape without its pair holds a lone
  // surrogate, which has no UTF-8 form: refuse to write a document that could
  // not be read back.
  if (!core::is_valid_utf8(text)) {
    throw core::ValueError("cannot encode the document as UTF-8: surrogates not allowed");
  }
  return text;
}

}  // namespace qorv::format::detail
