#include "qorv/core/paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/writes/by_products.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/replaced_sidecars.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

// lexically_normal and weakly_canonical keep a trailing separator ("out/"
// stays "out/"), which compares unequal to "out" and to the parent_path()
// of every file in it.
fs::path without_trailing_separator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

fs::path resolve_path(const fs::path& p) {
  check_no_nul(p);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return normal_path(abs);
  return without_trailing_separator(out.lexically_normal());
}

fs::path normal_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return without_trailing_separator(abs.lexically_normal());
}

fs::path real_path(const fs::path& p) {
  check_no_nul(p);
  // The kernel's own bound on links met in one lookup.
  constexpr int kMaxLinks = 40;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  const fs::path rel = abs.relative_path();
  std::deque<fs::path> rest(rel.begin(), rel.end());
  fs::path out = abs.root_path();
  bool exists = true;  // whether `out` exists; past the first missing part nothing can
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();  // `out` holds no link, so this is its real parent
      continue;
    }
    fs::path next = out / part;
    if (exists) {
      const fs::file_status st = fs::symlink_status(next, ec);
      if (!ec && fs::is_symlink(st)) {
        if (++links > kMaxLinks) {
          throw OSError("[Errno 40] Too many levels of symbolic links: '" + p.string() + "'");
        }
        const fs::path target = fs::read_symlink(next, ec);
        // A link left unfollowed would be followed by the open: refuse.
        if (ec) throw OSError("cannot read the link '" + next.string() + "': " + ec.message());
        if (target.is_absolute()) out = target.root_path();
        const fs::path target_rel = target.relative_path();
        rest.insert(rest.begin(), target_rel.begin(), target_rel.end());
        continue;
      }
      exists = !ec && fs::exists(st);
    }
    out = std::move(next);
  }
  return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return same_file(a, b);
  try {
    return output_target(a) == output_target(b);
  } catch (const std::exception&) {
    return false;  // a loop of links reaches no file
  }
}

void check_output_not_input(const fs::path& output, const fs::path& input, std::string_view product,
                            std::string_view role) {
  if (same_place(output, input)) refuse_output_over_input(output, input, product, role);
  const auto is_input = [&](const fs::path& sidecar) { return same_place(sidecar, input); };
  if (const auto sidecar = replaced_sidecar_among(output, is_input)) {
    refuse_sidecar_over_input(output, *sidecar, input, product, role);
  }
}

void refuse_output_over_input(const fs::path& output, const fs::path& input, std::string_view product,
                              std::string_view role) {
  throw ValueError(fmt::format("{} is {} ({}): {} would replace it; name another output", output.string(), role,
                               input.string(), product));
}

bool is_within(const fs::path& root, const fs::path& child) {
  const fs::path rel = resolve_path(child).lexically_relative(resolve_path(root));
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

std::string os_reason_without(std::string message, const fs::path& path) {
  if (const std::string named = ": " + repr_str(path.string()); message.ends_with(named)) {
    message.resize(message.size() - named.size());
  }
  return message;
}

void raise_os_error(int err, const fs::path& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": " + repr_str(path.string());
  switch (err) {
    case ENOENT: throw FileNotFoundError(message);
    case EEXIST: throw FileExistsError(message);
    case EISDIR: throw IsADirectoryError(message);
    default: throw OSError(message);
  }
}

namespace {

// Why `folder` (named `shown`) cannot take a new file, in plain words;
// empty when it can.
std::string folder_refusal(const fs::path& folder, const fs::path& shown) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec))) return fmt::format("{} is a file, not a folder", shown.string());
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
  if (errno == EACCES) return fmt::format("no permission to write into {}", shown.string());
  if (errno == EROFS) return fmt::format("{} is on a read-only file system", shown.string());
  return fmt::format("cannot write into {}: {}", shown.string(), std::strerror(errno));
}

}  // namespace

void check_replaceable(const fs::path& path, const fs::path& target) {
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_directory(st)) {
    throw OSError(fmt::format("{} is not a regular file; name a file to write", path.string()));
  }
}

void check_file_name(const fs::path& path) {
  // "x/", "x/." and "x/.." name a folder however the rest is spelled; the
  // file a writer would make of them ("x") is not the one asked for.
  const fs::path last = path.filename();
  if (!path.empty() && (last.empty() || last == "." || last == "..")) {
    // "." alone holds no separator: the line says what the name is.
    const std::string how = path == last ? fmt::format("it is '{}'", last.string())
                                         : fmt::format("it ends in '{}'", last.empty() ? "/" : "/" + last.string());
    throw IsADirectoryError(fmt::format("{} is spelled as a folder ({}); name a file to write", path.string(), how));
  }
}

namespace {

// A name GDAL gives to one of its virtual file systems: a registered prefix
// ("/vsimem/", "/vsizip/", "/vsicurl/"...), bare, followed by its content,
// or by the options of its "?" and "{...}" forms. "/vsidata/x" names no such
// system, and GDAL writes it as the local file it is.
bool virtual_path(const fs::path& p) {
  const std::string s = p.string();
  if (!s.starts_with("/vsi")) return false;
  char** prefixes = VSIGetFileSystemsPrefixes();
  bool found = false;
  for (char** it = prefixes; it != nullptr && *it != nullptr && !found; ++it) {
    std::string_view prefix(*it);
    if (!prefix.starts_with("/vsi")) continue;
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    found = s.starts_with(prefix) &&
            (s.size() == prefix.size() || s[prefix.size()] == '/' || s[prefix.size()] == '?' || s[prefix.size()] == '{');
  }
  CSLDestroy(prefixes);
  return found;
}

}  // namespace

void check_local_output(const fs::path& path) {
  if (virtual_path(path) || virtual_path(normal_path(path))) {
    throw ValueError(fmt::format("{} is a GDAL virtual file system path; outputs are local files: name a local path",
                                 path.string()));
  }
}

void check_output_path(const fs::path& path, bool folder_target) {
  check_local_output(path);
  check_not_by_product(path);
  check_output_place(path, folder_target);
}

void check_output_place(const fs::path& path, bool folder_target) {
  if (!folder_target) check_file_name(path);
  // The file the write will replace: a link's target, in its own folder.
  const fs::path target = output_target(path);
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  fs::path folder = target.parent_path();
  if (fs::exists(st)) {
    if (!folder_target && fs::is_directory(st)) {
      throw IsADirectoryError(fmt::format("{} is a folder; name a file to write", path.string()));
    }
    if (!folder_target) check_replaceable(path, target);
    if (folder_target && !fs::is_directory(st)) {
      throw OSError(fmt::format("{} is a file; name a folder to write into", path.string()));
    }
    if (folder_target) folder = target;
  }
  // The folder as the user spelled it, climbed in step with the absolute
  // one, so the line names no path the user did not give; only a link that
  // leads elsewhere has its own folder named.
  const bool as_given = target == normal_path(path);
  fs::path shown = folder_target && fs::exists(st) ? path : path.parent_path();
  if (shown.empty()) shown = ".";
  while (!folder.empty() && !fs::exists(fs::status(folder, ec))) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
    shown = shown.parent_path().empty() ? fs::path(".") : shown.parent_path();
  }
  if (!as_given || normal_path(shown) != folder) shown = folder;
  if (const std::string why = folder_refusal(folder, shown); !why.empty()) {
    throw OSError(fmt::format("{}: {}", path.string(), why));
  }
}

namespace {

// The spellings a message may name `path` by.
std::vector<std::string> path_spellings(const fs::path& path) {
  std::vector<std::string> forms{path.string(), normal_path(path).string()};
  try {
    forms.push_back(output_target(path).string());
  } catch (const std::exception&) {
    // a loop of links: named as given
  }
  return forms;
}

}  // namespace

std::optional<std::string> without_lead(const std::string& message, const fs::path& path) {
  if (path.empty()) return std::nullopt;
  for (const std::string& form : path_spellings(path)) {
    if (!message.starts_with(form)) continue;
    const std::string_view rest = std::string_view(message).substr(form.size());
    if (rest.starts_with(": ")) return std::string(rest.substr(2));
  }
  return std::nullopt;
}

bool led_by_path(const std::string& message, const fs::path& path) {
  if (path.empty()) return false;
  for (const std::string& form : path_spellings(path)) {
    if (!message.starts_with(form)) continue;
    const std::string_view rest = std::string_view(message).substr(form.size());
    if (rest.empty() || rest.starts_with(": ") || rest.starts_with(" ")) return true;
  }
  return false;
}

std::string about_path(const fs::path& path, const std::string& message) {
  if (led_by_path(message, path)) return message;
  // The system's form names its file last: the line is led by that file.
  if (message.starts_with("[Errno ") && message.ends_with("'")) {
    if (const std::size_t at = message.rfind(": '"); at != std::string::npos) {
      const std::string named = message.substr(at + 3, message.size() - at - 4);
      const std::string reason = message.substr(0, at);
      if (path.empty()) return named + ": " + reason;
      const std::vector<std::string> forms = path_spellings(path);
      const bool is_path = std::find(forms.begin(), forms.end(), named) != forms.end();
      return (is_path ? path.string() : named) + ": " + reason;
    }
  }
  return path.empty() ? message : path.string() + ": " + message;
}

std::string error_text(const std::exception& e) {
  // The library's own word for it says nothing to a user.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "not enough memory (std::bad_alloc)";
  const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
  if (fs_error == nullptr || fs_error->code().category() != std::generic_category()) return e.what();
  const std::string reason = fmt::format("[Errno {}] {}", fs_error->code().value(), fs_error->code().message());
  if (fs_error->path1().empty()) return reason;
  return reason + ": " + repr_str(fs_error->path1().string());
}

namespace {

// `name` as a message may write it in place of its absolute forms: without
// the separators and "." that end a folder's spelling; empty when nothing
// is left or it ends in "..".
std::string prefix_spelling(std::string name) {
  while (name.size() > 1 && (name.ends_with("/") || name.ends_with("/."))) name.resize(name.size() - (name.back() == '/' ? 1 : 2));
  if (name.empty() || name == "." || name == ".." || name.ends_with("/..")) return {};
  return name;
}

bool starts_a_path(const std::string& text, std::size_t at) {
  return at == 0 || std::string_view(" '\"(").find(text[at - 1]) != std::string_view::npos;
}

}  // namespace

std::string as_spelled(std::string message, const std::vector<std::string>& given) {
  // Only a relative name has an absolute form the user did not write; one
  // absolute form given in two spellings is left as the message has it.
  std::map<std::string, std::string> forms;  // absolute form -> spelling
  std::set<std::string> ambiguous;
  for (const std::string& name : given) {
    const std::string spelling = prefix_spelling(name);
    if (spelling.empty() || fs::path(spelling).is_absolute()) continue;
    const std::string absolute = normal_path(name).string();
    if (absolute == "/") continue;
    const auto [at, added] = forms.emplace(absolute, spelling);
    if (!added && at->second != spelling) ambiguous.insert(absolute);
  }
  for (const std::string& a : ambiguous) forms.erase(a);
  std::vector<std::pair<std::string, std::string>> ordered(forms.begin(), forms.end());
  // The longest first, so a name inside another's folder keeps its own.
  std::sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  for (const auto& [absolute, spelling] : ordered) {
    for (std::size_t at = message.find(absolute); at != std::string::npos; at = message.find(absolute, at + 1)) {
      const std::size_t end = at + absolute.size();
      // A longer name in the same folder ("/w/out2" for "/w/out") is
      // another file; "/w/out.lock" and "/w/out/a.tif" are spelt alike.
      const bool whole = end == message.size() || std::string_view("/.:'\"), ;").find(message[end]) != std::string_view::npos;
      if (!starts_a_path(message, at) || !whole) continue;
      message.replace(at, absolute.size(), spelling);
    }
  }
  return message;
}

EntryKind entry_kind(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (!ec) {
    if (fs::is_directory(st)) return EntryKind::folder;
    return fs::is_regular_file(st) ? EntryKind::file : EntryKind::unopenable;
  }
  // A link that cannot be followed is there all the same; a name nothing
  // answers to is not.
  std::error_code lec;
  if (st.type() == fs::file_type::not_found && !fs::is_symlink(fs::symlink_status(p, lec))) return EntryKind::absent;
  return EntryKind::unopenable;
}

bool is_file_entry(const fs::path& p) {
  const EntryKind kind = entry_kind(p);
  return kind == EntryKind::file || kind == EntryKind::unopenable;
}

void check_openable(const fs::path& p) {
  if (entry_kind(p) != EntryKind::unopenable) return;
  std::error_code lec, ec;
  if (fs::is_symlink(fs::symlink_status(p, lec))) {
    (void)fs::status(p, ec);
    if (ec) throw OSError(fmt::format("{}: a link that cannot be resolved ({})", p.string(), ec.message()));
  }
  throw OSError(fmt::format("{} is not a regular file", p.string()));
}

std::int64_t total_file_size(const std::vector<fs::path>& files) {
  std::int64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) continue;
    const auto size = fs::file_size(f, ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace qorv::core
