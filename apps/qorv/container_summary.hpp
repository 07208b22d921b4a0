// The text `qorv info` prints for a container: its documents and entries.
#pragma once

#include <filesystem>
#include <string>

namespace qorv::apps {

std::string container_summary(const std::filesystem::path& path);

}  // namespace qorv::apps
