// The version text comes from the project's own version in the build.
#include "qorv/server/version.hpp"

#ifndef QORV_VERSION
#define QORV_VERSION "0.0"
#endif

namespace qorv::server {

const std::string& version_text() {
  static const std::string text = QORV_VERSION;
  return text;
}

}  // namespace qorv::server
