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
                                                                : core::repr_prefix(fmt_value ? *fmt_value : core::Json())) +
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

std::string missing_key_text(const core::Json& doc, const std::string& key, const std::vector<KeyHome>& homes) {
  const std::string quoted = core::repr_str(key);
  const auto lacks = [&](const core::Json& v) { return v.is_object() && !v.contains(key); };
  for (const KeyHome& home : homes) {
    if (home.key != key) continue;
    if (home.record.empty()) {
      if (lacks(doc)) return "missing key " + quoted + " at the top level";
      continue;
    }
    const bool list = home.record.ends_with("[]");
    const std::string_view name = list ? home.record.substr(0, home.record.size() - 2) : home.record;
    const core::Json* v = core::find(doc, name);
    if (v == nullptr) continue;
    if (!list && lacks(*v)) return "missing key " + quoted + " in " + std::string(name);
    if (list && v->is_array()) {
      for (std::size_t i = 0; i < v->size(); ++i) {
        if (lacks((*v)[i])) return fmt::format("missing key {} in {}[{}]", quoted, name, i);
      }
    }
  }
  return "missing key " + quoted;
}

}  // namespace qorv::format::detail
