#include "qorv/core/writes/created_folders.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_folder_error(const std::error_code& ec, const fs::path& folder, const fs::path& target,
                                     const fs::path& output) {
  try {
    raise_os_error(ec.value(), target);
  } catch (const OSError& e) {
    if (output.empty()) e.raise_with(about_path(folder, e.message()));
    e.raise_with(fmt::format("{}: cannot create its folder {}: {}", output.string(), target.string(),
                             os_reason_without(e.message(), target)));
  }
  throw OSError(target.string());  // not reached: raise_with throws
}

}  // namespace

CreatedFolders::CreatedFolders(const fs::path& folder, const fs::path& output) {
  // What is made is the place a write reaches: a link on the way (or the
  // folder's own name as a dangling link) is followed, so what was made
  // through it goes again and the link, which the user made, stays.
  const fs::path target = output_target(folder);
  for (fs::path p = target; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    created_.push_back(p);
    if (p == p.parent_path()) break;
  }
  // One level at a time, each registered as it is made, so neither an
  // interrupt nor a level that cannot be made (a name too long, no inode
  // left) leaves the levels above it.
  std::error_code ec;
  for (auto level = created_.rbegin(); level != created_.rend() && !ec; ++level) {
    without_interrupt([&] {
      if (fs::create_directory(*level, ec)) undo_.emplace_back(MadeKind::folder, *level);
    });
  }
  if (ec) {
    remove_created();
    raise_folder_error(ec, folder, target, output);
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
  remove_created();
}

void CreatedFolders::wrote(const fs::path& file) {
  written_.push_back(file);
  if (created_.empty()) return;
  try {
    const fs::path landed = output_target(file);
    if (landed.parent_path() == created_.front()) undo_.emplace_back(MadeKind::file, landed);
  } catch (const std::exception&) {
    // a loop of links is never written through
  }
}

void CreatedFolders::keep() {
  created_.clear();
  undo_.clear();
}

void CreatedFolders::remove_created() {
  std::error_code ec;
  for (const fs::path& d : created_) fs::remove(d, ec);  // only empty folders go
  undo_.clear();
}

}  // namespace qorv::core
