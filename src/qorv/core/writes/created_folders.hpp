// The folders a writer creates for its output, undone when it fails.
#pragma once

#include <filesystem>
#include <vector>

#include "qorv/core/writes/interrupts.hpp"

namespace qorv::core {

// Creates `folder` with its missing parents. Unless the writer ends well
// (`keep`), the folders created go again, deepest first, with the files the
// writer wrote into the deepest one (`wrote`); a folder that held anything
// before is never touched. Folders and files are compared as the writers
// reach them (core::output_target: absolute, normal, no trailing
// separator, links followed), so every spelling of one folder ("out",
// "out/", "./out/.", a path through a link) is one folder.
class CreatedFolders {
 public:
  // `output` is the file the folder is made for, when it is not the folder
  // itself: a folder that cannot be made is then an error about that file.
  explicit CreatedFolders(const std::filesystem::path& folder, const std::filesystem::path& output = {});
  ~CreatedFolders();
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;

  // Called before `file` is written, so an interrupt meanwhile takes it
  // away with the folder.
  void wrote(const std::filesystem::path& file);
  void keep();

 private:
  void remove_created();

  std::vector<std::filesystem::path> created_;  // deepest first
  std::vector<std::filesystem::path> written_;
  std::vector<UndoOnInterrupt> undo_;  // what an interrupt takes away
};

}  // namespace qorv::core
