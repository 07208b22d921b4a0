#include "qorv/core/created_folders.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/file_lock.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

CreatedFolders::CreatedFolders(const fs::path& folder, const fs::path& output) {
  // What is made is the place a write reaches: a link on the way (or the
  // folder's own name as a dangling link) is followed, so what was made
  // through it goes again and the link, which the user made, stays.
  const fs::path target = output_target(folder);
  for (fs::path p = target; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    created_.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    try {
      raise_os_error(ec.value(), target);
    } catch (const OSError& e) {
      if (output.empty()) e.raise_with(about_path(folder, e.message()));
      e.raise_with(fmt::format("{}: cannot create its folder {}: {}", output.string(), target.string(),
                               os_reason_without(e.message(), target)));
    }
  }
}

CreatedFolders::~CreatedFolders() {
  std::error_code ec;
  for (const fs::path& f : written_) {
    if (created_.empty()) break;
    fs::path file;
    try {
      file = output_target(f);
    } catch (const std::exception&) {
      continue;  // a loop of links was never written through
    }
    if (file.parent_path() == created_.front()) fs::remove(file, ec);
  }
  for (const fs::path& d : created_) fs::remove(d, ec);  // only empty folders go
}

}  // namespace qorv::core
