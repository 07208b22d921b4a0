/*
 * Tells files apart by device and inode. The input's pair is stored at opening, while the output's
 * is looked up afresh at each check. The file to be replaced is compared first, then the sidecars
 * that would go with it.
 */
#include "qorv/core/writes/opened_file.hpp"

#include <sys/stat.h>

#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/replaced_sidecars.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OpenedFile opened_file(const fs::path& name) { return {name, identity_of(name)}; }

void check_output_not_opened(const fs::path& output, const OpenedFile& input, std::string_view product,
                             std::string_view role) {
  // Without this return, an input that had no identity would equal an output not there yet,
  // nullopt to nullopt, and a new file would be refused.
  if (!input.identity) return;
  std::optional<FileIdentity> replaced;
  try {
    replaced = identity_of(output_target(output));
  } catch (const std::exception&) {
    return;  // a loop of links reaches no file; the output check says so
  }
  if (replaced == input.identity) refuse_output_over_input(output, input.name, product, role);
  const auto is_input = [&](const fs::path& sidecar) { return identity_of(sidecar) == input.identity; };
  if (const auto sidecar = replaced_sidecar_among(output, is_input)) {
    refuse_sidecar_over_input(output, *sidecar, input.name, product, role);
  }
}

}  // namespace qorv::core
