#include "qorv/core/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "qorv/core/errors.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return out;
}

Bytes read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) throw FileNotFoundError("[Errno 2] No such file or directory: '" + p.string() + "'");
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) throw OSError("cannot open '" + p.string() + "'");
  const std::streamoff size = in.tellg();
  if (size < 0) throw OSError("cannot read '" + p.string() + "'");
  Bytes out(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  if (in.gcount() != size) throw OSError("short read of '" + p.string() + "'");
  return out;
}

bool is_within(const fs::path& root, const fs::path& child) {
  const fs::path rel = resolve_path(child).lexically_relative(resolve_path(root));
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

namespace {

[[noreturn]] void refuse(int err, const fs::path& p) {
  const std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + p.string() + "'";
  if (err == EISDIR) throw IsADirectoryError(message);
  throw OSError(message);
}

}  // namespace

void check_output_path(const fs::path& path, bool folder_target) {
  const fs::path target = fs::absolute(path);
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  fs::path folder = target.parent_path();
  if (fs::exists(st)) {
    if (!folder_target && fs::is_directory(st)) refuse(EISDIR, target);
    if (folder_target && !fs::is_directory(st)) refuse(ENOTDIR, target);
    if (folder_target) folder = target;
  }
  while (!folder.empty() && !fs::exists(fs::status(folder, ec))) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  if (!fs::is_directory(fs::status(folder, ec))) refuse(ENOTDIR, folder);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) refuse(errno, folder);
}

}  // namespace qorv::core
