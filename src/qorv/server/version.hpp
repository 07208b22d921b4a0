// The package version the health route reports, fixed by the build.
#pragma once

#include <string>

namespace qorv::server {

const std::string& version_text();

}  // namespace qorv::server
