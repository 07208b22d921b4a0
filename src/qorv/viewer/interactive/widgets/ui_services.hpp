// The dialogs the viewer asks the user through (files, folders, numbers,
// messages). The Qt implementation shows them; tests inject answers, so no
// modal dialog ever blocks a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Only pointers to QWidget are used here, so the declaration is enough and includers do not pull
// in the Qt widget headers.
class QWidget;

namespace qorv::viewer::interactive {

// One entry of a file dialog's type list; several patterns in one entry are separated by
// semicolons.
struct FileFilter {
  std::string label;
  std::string pattern;  // "*.tif;*.tiff"
};

// Callers hold this interface and never a concrete dialog, so an implementation can answer without
// showing anything.
class UiServices {
 public:
  virtual ~UiServices() = default;
  // Empty text when cancelled.
  virtual std::string open_file(QWidget* parent, const std::vector<FileFilter>& filters) = 0;
  // The Qt implementation cuts the first character off default_ext, so pass it with its leading
  // dot, as in ".tif".
  virtual std::string save_file(QWidget* parent, const std::string& initial_name, const std::string& default_ext,
                                const std::vector<FileFilter>& filters) = 0;
  // Empty text when cancelled, as with the file dialogs.
  virtual std::string choose_directory(QWidget* parent, const std::string& title) = 0;
  // Returns nullopt when cancelled, which leaves zero and negative numbers usable as answers; min
  // and max are themselves allowed.
  virtual std::optional<std::int64_t> get_int(QWidget* parent, const std::string& title, const std::string& prompt,
                                              std::int64_t initial, std::int64_t min, std::int64_t max) = 0;
  virtual void info(QWidget* parent, const std::string& title, const std::string& text) = 0;
  virtual void warning(QWidget* parent, const std::string& title, const std::string& text) = 0;
  virtual void error(QWidget* parent, const std::string& title, const std::string& text) = 0;
};

// Holds no data of its own; each call builds its dialog over the given parent and returns once it
// is closed.
class QtUiServices final : public UiServices {
 public:
  std::string open_file(QWidget* parent, const std::vector<FileFilter>& filters) override;
  std::string save_file(QWidget* parent, const std::string& initial_name, const std::string& default_ext,
                        const std::vector<FileFilter>& filters) override;
  std::string choose_directory(QWidget* parent, const std::string& title) override;
  std::optional<std::int64_t> get_int(QWidget* parent, const std::string& title, const std::string& prompt,
                                      std::int64_t initial, std::int64_t min, std::int64_t max) override;
  void info(QWidget* parent, const std::string& title, const std::string& text) override;
  void warning(QWidget* parent, const std::string& title, const std::string& text) override;
  void error(QWidget* parent, const std::string& title, const std::string& text) override;
};

}  // namespace qorv::viewer::interactive
