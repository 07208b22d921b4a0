#include "qorv/core/writes/replaced_sidecars.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <cpl_error.h>
#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/sibling_files.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/run_inputs.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

// GDAL's words while the old file is looked at are no error of the write;
// an error GDAL held before is kept.
class QuietGdal {
 public:
  QuietGdal() : clear_(CPLGetLastErrorType() == CE_None) { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietGdal() {
    CPLPopErrorHandler();
    if (clear_) CPLErrorReset();
  }
  QuietGdal(const QuietGdal&) = delete;
  QuietGdal& operator=(const QuietGdal&) = delete;

 private:
  bool clear_;
};

// The files GDAL's delete of the dataset at `file` removes: its own list
// (GDALGetFileList), every one of them local, as normal paths. None when
// GDAL cannot open it, and none for a driver that deletes by a rule of its
// own: a virtual raster lists its sources and deletes only itself.
std::set<fs::path> files_gdal_deletes(const fs::path& file) {
  gdal_ready();
  const QuietGdal quiet;
  std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(nullptr, [](GDALDataset* d) { GDALClose(d); });
  try {
    ds.reset(open_gdal(file.string(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  } catch (const Error&) {
    return {};  // a file GDAL was refused made it fail: nothing read with it
  }
  if (!ds) return {};
  const GDALDriver* driver = ds->GetDriver();
  if (driver != nullptr && (driver->pfnDelete != nullptr || driver->pfnDeleteDataSource != nullptr)) return {};
  std::set<fs::path> files;
  for (const std::string& named : listed_local_files(*ds)) files.insert(normal_path(named));
  return files;
}

}  // namespace

ReplacedSidecars::ReplacedSidecars(const fs::path& name, ReadBy read_by) {
  if (read_by == ReadBy::system) return;
  add_sidecars_of(name);
  try {
    const fs::path target = output_target(name);
    if (normal_path(target) != normal_path(name)) add_sidecars_of(target);
  } catch (const OSError&) {
    // a loop of links: no file there to replace
  }
}

void ReplacedSidecars::add_sidecars_of(const fs::path& file) {
  if (entry_kind(file) != EntryKind::file) return;
  const std::vector<fs::path> present = present_sidecars(file);
  // Only a sidecar named by the stem asks GDAL: it may be another file's,
  // and goes only when GDAL read it with this one.
  std::optional<std::set<fs::path>> listed;
  for (const fs::path& sidecar : present) {
    if (!is_own_sidecar_name(file, sidecar.filename().string())) {
      if (!listed) listed = files_gdal_deletes(file);
      if (!listed->contains(normal_path(sidecar))) continue;
    }
    struct stat st {};
    if (::lstat(sidecar.c_str(), &st) != 0) continue;
    if (std::find(files_.begin(), files_.end(), sidecar) != files_.end()) continue;
    files_.push_back(sidecar);
    entries_.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
}

void ReplacedSidecars::remove() const {
  int first_err = 0;
  fs::path first;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    struct stat st {};
    if (::lstat(files_[i].c_str(), &st) != 0) continue;  // gone already
    if (static_cast<std::uint64_t>(st.st_dev) != entries_[i].device ||
        static_cast<std::uint64_t>(st.st_ino) != entries_[i].inode) {
      continue;
    }
    if (::unlink(files_[i].c_str()) != 0 && errno != ENOENT && first_err == 0) {
      first_err = errno;
      first = files_[i];
    }
  }
  if (first_err != 0) raise_os_error(first_err, first);
}

std::optional<fs::path> replaced_sidecar_among(const fs::path& output,
                                               const std::function<bool(const fs::path&)>& is_input) {
  if (output.empty() || !opened_by_raster_library(output) || entry_kind(output) != EntryKind::file) return std::nullopt;
  std::vector<fs::path> named = present_sidecars(output);
  try {
    const fs::path target = output_target(output);
    if (normal_path(target) != normal_path(output)) {
      for (fs::path& sidecar : present_sidecars(target)) named.push_back(std::move(sidecar));
    }
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (std::none_of(named.begin(), named.end(), is_input)) return std::nullopt;
  const ReplacedSidecars replaced(output, ReadBy::gdal);
  for (const fs::path& sidecar : replaced.files()) {
    if (is_input(sidecar)) return sidecar;
  }
  return std::nullopt;
}

void refuse_sidecar_over_input(const fs::path& output, const fs::path& sidecar, const fs::path& input,
                               std::string_view product, std::string_view role) {
  throw ValueError(fmt::format(
      "{} has the sidecar {}, which is {} ({}): {} would remove it with the file it replaces; name another output",
      output.string(), sidecar.string(), role, input.string(), product));
}

}  // namespace qorv::core
