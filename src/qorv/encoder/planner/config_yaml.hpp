// YAML text of configuration documents, both ways. Documents are JSON values
// (ordered objects): writing keeps key order, block style and the shortest
// form of reals (0.1, not 0.10000000000000001), and quotes texts that would
// read back as another kind (dates, numbers, true, null); reading resolves
// plain scalars by the YAML core schema and keeps quoted ones as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/json.hpp"

namespace qorv::encoder {

std::string to_yaml(const core::Json& document);

// ValueError "<origin>: invalid YAML: <reason>" for malformed text.
core::Json parse_yaml(std::string_view text, std::string_view origin = "<string>");

// FileNotFoundError for a missing file; parse errors as parse_yaml.
core::Json load_yaml_file(const std::filesystem::path& path);

// Writes `document` as YAML through "<path>.part" and a rename; on failure
// the temporary file is removed and the error names `path`.
// `held_lock`: the file's lock (core::lock_output), when the caller took it
// before its own work.
void save_yaml_file(const core::Json& document, const std::filesystem::path& path,
                    const core::WriterLock* held_lock = nullptr);

}  // namespace qorv::encoder
