/*
 * Refuses an output whose name a writer would use for its own helper files. Small parsers strip a
 * known ending to recover the output that a helper name belongs to, and one check runs them in
 * turn and throws at the first match. That check is applied to the path as given and then to the
 * place it resolves to. Names are judged by spelling, whether or not such a file exists.
 */
#include "qorv/core/writes/by_products.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A name that is nothing but the suffix has no owner, so ".parts" gives none while "o.nc.parts"
// gives "o.nc".
std::optional<std::string> owner_by_suffix(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

[[noreturn]] void refuse(const fs::path& output, const std::string& what, const fs::path& owner,
                         std::string_view writer) {
  throw ValueError(fmt::format("{} is {} {}: {} of {} takes that name and removes it; name another output",
                               output.string(), what, owner.string(), writer, owner.string()));
}

// The refusal of `checked` (the output as named, or its output_target),
// reported with `output`'s name.
void check_name(const fs::path& output, const fs::path& checked) {
  const std::string name = checked.filename().string();
  const fs::path folder = checked.parent_path();
  if (name == kFolderLockName) refuse(output, "the lock file of the folder", folder, "a writer");
  if (const auto owner = lock_file_owner(name)) refuse(output, "the lock file of", folder / *owner, "a writer");
  if (const auto owner = part_file_owner(name)) refuse(output, "a temporary file of", folder / *owner, "a writer");
  if (const auto owner = owner_by_suffix(name, kStagingSuffix)) {
    refuse(output, "the staging folder of", folder / *owner, "an encoding");
  }
  // The staging folder holds its files directly.
  if (const auto owner = owner_by_suffix(folder.filename().string(), kStagingSuffix)) {
    // Just the immediate parent is looked at: "o.nc.parts/c0" is refused here, "o.nc.parts/sub/c0"
    // is not.
    refuse(output, fmt::format("inside the staging folder {} of", folder.string()), folder.parent_path() / *owner,
           "an encoding");
  }
}

}  // namespace

std::optional<std::string> lock_file_owner(std::string_view name) {
  // Without this test the suffix rule would report ".writer" as the owner.
  if (name == kFolderLockName) return std::nullopt;
  return owner_by_suffix(name, ".lock");
}

std::optional<std::string> part_file_owner(std::string_view name) {
  constexpr std::size_t kTail = 22;  // ".<16 hex>.part"
  // The length test comes first so the subtractions cannot wrap. In "o.nc.0123456789abcdef.part",
  // 26 characters long, the dot is at 4 and the digits run from 5 to 20.
  if (name.size() <= kTail || !name.ends_with(".part") || name[name.size() - kTail] != '.' ||
      !is_hex16(name.substr(name.size() - 21, 16))) {
    return std::nullopt;
  }
  return std::string(name.substr(0, name.size() - kTail));
}

void check_not_by_product(const fs::path& output) {
  if (output.empty()) return;
  check_name(output, output);
  try {
    const fs::path target = output_target(output);
    // Catches a plainly named link that leads to "o.nc.lock", and a bare name given while the
    // current folder is a staging folder, which shows only in the absolute path.
    if (target != output) check_name(output, target);
  } catch (const OSError&) {
    // a loop of links: refused by the output check as what it is
  }
}

}  // namespace qorv::core
