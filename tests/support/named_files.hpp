// A folder holding, under given names, named pipes or regular files, and
// told whether anything opened one: for the tests that prove a text naming
// a file is refused without the file being opened.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/pipe_watch.hpp"

namespace qorv::test {

enum class NamedKind { pipe, file };

inline const char* kind_name(NamedKind kind) { return kind == NamedKind::pipe ? "a named pipe" : "a regular file"; }

// Each name made in `folder` as `kind`. A pipe is watched from its writing
// side (an opener is seen at once and its wait ended); the folder's regular
// files through inotify, which tells every open of an entry by any process.
class NamedFiles {
 public:
  NamedFiles(const std::filesystem::path& folder, const std::vector<std::string>& names, NamedKind kind)
      : kind_(kind) {
    for (const std::string& name : names) {
      const std::filesystem::path p = folder / name;
      if (kind == NamedKind::pipe) {
        if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed: " + p.string());
        pipes_.push_back(std::make_unique<PipeWatch>(p));
      } else {
        std::ofstream(p) << "+proj=longlat +datum=WGS84 +no_defs\n";
      }
    }
    if (kind == NamedKind::file) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) throw std::runtime_error("no inotify");
    }
    for (const std::string& name : names) names_.push_back(name);
  }
  ~NamedFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  NamedFiles(const NamedFiles&) = delete;
  NamedFiles& operator=(const NamedFiles&) = delete;

  // The names opened since the files were made.
  std::set<std::string> opened() {
    std::set<std::string> out;
    for (std::size_t i = 0; i < pipes_.size(); ++i) {
      if (pipes_[i]->opened()) out.insert(names_[i]);
    }
    if (fd_ >= 0) {
      alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
      ssize_t n = 0;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        for (char* at = buf; at < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(at);
          if (e->len > 0) seen_.insert(e->name);
          at += sizeof(inotify_event) + e->len;
        }
      }
      out.insert(seen_.begin(), seen_.end());
    }
    return out;
  }

 private:
  NamedKind kind_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<PipeWatch>> pipes_;
  std::set<std::string> seen_;
  int fd_ = -1;
};

// `folder` is the working folder for the scope.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace qorv::test
