// The one check of every program option that names a mode: a reading mode
// (`qorv export --mode`, `qorv-viewer --mode`) by the reader's rule, a
// training mode (`qorv compress --mode`, `auto-encode --mode`) by the
// compressor's, each a usage error naming the option before any work.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "command_line.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::apps {

inline CLI::Validator reading_mode_check() {
  return checked_by([](const std::string& mode) { reader::QORVReader::check_mode(mode); }, "MODE");
}

inline CLI::Validator train_mode_check() {
  return checked_by([](const std::string& mode) { encoder::resolve_train_mode(mode); }, "MODE");
}

}  // namespace qorv::apps
