#include "qorv/core/created_folders.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

CreatedFolders::CreatedFolders(const fs::path& folder) {
  for (fs::path p = fs::absolute(folder); !p.empty() && !fs::exists(p); p = p.parent_path()) {
    created_.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(folder);
}

CreatedFolders::~CreatedFolders() {
  std::error_code ec;
  for (const fs::path& f : written_) {
    if (!created_.empty() && fs::absolute(f).parent_path() == created_.front()) fs::remove(f, ec);
  }
  for (const fs::path& d : created_) fs::remove(d, ec);  // only empty folders go
}

}  // namespace qorv::core
