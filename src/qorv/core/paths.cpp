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
  std::ifstream in(p, std::ios::binary);
  if (!in) throw FileNotFoundError("[Errno 2] No such file or directory: '" + p.string() + "'");
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool is_within(const fs::path& root, const fs::path& child) {
  const fs::path rel = resolve_path(child).lexically_relative(resolve_path(root));
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

}  // namespace qorv::core
