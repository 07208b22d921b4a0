// Staging folder, fingerprint and reuse test.
#include "qorv/tiled/staging.hpp"

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/by_products.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/format/chunk_codec.hpp"

namespace qorv::tiled {

namespace fs = std::filesystem;

namespace {

bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}


}  // namespace

ForeignStagingError::ForeignStagingError(const fs::path& dir)
    : core::ValueError(text(dir, "remove that folder, or pass skip_existing=False to retrain every chunk")),
      dir_(dir) {}

std::string ForeignStagingError::text(const fs::path& dir, std::string_view remedy) {
  return fmt::format("{} holds chunks staged by a run with another grid or other settings; {}", dir.string(), remedy);
}

std::vector<std::pair<fs::path, std::string>> Staging::run_files(const fs::path& output_path) {
  const fs::path dir = dir_for(output_path);
  return {{core::output_lock_file(core::output_target(output_path)), "the container's lock"},
          {dir / FINGERPRINT_NAME, "the encoding's staging record"},
          {dir / LOCK_NAME, "the encoding's lock"}};
}

fs::path Staging::dir_for(const fs::path& output_path) {
  fs::path d = output_path;
  d += std::string(core::kStagingSuffix);
  return d;
}

namespace {

fs::path unlinked_staging_dir(const fs::path& output_path) {
  const fs::path dir = Staging::dir_for(output_path);
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) throw core::OSError(fmt::format("staging folder {} is a symbolic link", dir.string()));
  // A file in the staging folder's place (an output of another run) is
  // said as such, never as the lock inside it that cannot be made.
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (fs::exists(st) && !fs::is_directory(st)) {
    throw core::OSError(fmt::format("{} is a file in the place of the staging folder of {}; move it away or name "
                                    "another output",
                                    dir.string(), output_path.string()));
  }
  return dir;
}

}  // namespace

Staging::Staging(const fs::path& output_path, std::string fingerprint, const ChunkGrid& grid, bool skip_existing,
                 const core::RunInputs& inputs)
    : dir_(unlinked_staging_dir(output_path)),
      ids_(grid.ids()),
      lock_(dir_ / LOCK_NAME,
            fmt::format("{}: another run is writing it (it holds the lock {}); wait for it to end or choose "
                        "another output",
                        output_path.string(), (dir_ / LOCK_NAME).string())) {
  std::error_code ec;
  const fs::path fp_path = dir_ / FINGERPRINT_NAME;
  std::vector<fs::path> files{fp_path};
  for (const auto& cid : ids_) files.push_back(blob_path(cid));
  core::check_files_in_output(dir_, files, inputs, "the staging folder", core::FileLocks::each_file);
  bool any_blob = false;
  for (const auto& cid : ids_) any_blob = any_blob || fs::exists(fs::symlink_status(blob_path(cid)));
  const bool have_fp = is_regular_no_follow(fp_path);
  const bool same = have_fp && core::read_small_text(fp_path, fingerprint.size()) == fingerprint;
  if (!same) {
    if (skip_existing && any_blob) {
      throw ForeignStagingError(dir_);
    }
    for (const auto& cid : ids_) fs::remove(blob_path(cid), ec);
    fingerprint_undo_ = core::UndoOnInterrupt(core::MadeKind::file, fp_path);
    core::write_file_atomically(fp_path, core::as_bytes(fingerprint));
  }
}

fs::path Staging::blob_path(const ChunkId& cid) const { return dir_ / staged_blob_name(cid); }

bool Staging::has_complete_blob(const ChunkId& cid) const {
  const fs::path p = blob_path(cid);
  if (!is_regular_no_follow(p)) return false;
  try {
    const core::Bytes b = core::read_file(p);
    format::read_chunk_bytes(core::ByteView(b.data(), b.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

core::UndoOnInterrupt Staging::undo_until_resumable(const ChunkId& cid) const {
  if (!fingerprint_undo_.registered()) return {};
  return core::UndoOnInterrupt(core::MadeKind::file, blob_path(cid));
}

void Staging::landed(core::UndoOnInterrupt& blob) const {
  core::without_interrupt([&] {
    blob.release();
    fingerprint_undo_.release();
  });
}

void Staging::remove() const {
  fingerprint_undo_.release();
  std::error_code ec;
  std::set<std::string> ours{FINGERPRINT_NAME};
  for (const auto& cid : ids_) {
    const fs::path p = blob_path(cid);
    fs::remove(p, ec);
    ours.insert(p.filename().string());
  }
  fs::remove(dir_ / FINGERPRINT_NAME, ec);
  core::remove_stale_parts_in(dir_, [&](std::string_view name) { return ours.count(std::string(name)) != 0; });
  lock_.remove_file();
  // Only an empty folder goes; anything else someone put there stays.
  if (!fs::is_symlink(dir_, ec)) fs::remove(dir_, ec);
}

}  // namespace qorv::tiled
