#include "qorv/core/paths.hpp"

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

}  // namespace qorv::core
