/*
 * Answers each request with a standard Qt dialog that blocks until the user closes it, converting
 * between std::string and QString on the way. No state is kept between calls. A cancelled file or
 * folder dialog comes back as empty text, a cancelled number as nullopt.
 */
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QStringList>

namespace qorv::viewer::interactive {

namespace {

// Builds Qt's filter string, in which patterns are separated by spaces and filters by two
// semicolons: label "TIFF" with "*.tif;*.tiff" becomes "TIFF (*.tif *.tiff)". An empty list gives
// empty text.
QString filter_text(const std::vector<FileFilter>& filters) {
  QStringList parts;
  for (const auto& f : filters) {
    QString pattern = QString::fromStdString(f.pattern);
    pattern.replace(';', ' ');
    parts << QString::fromStdString(f.label) + " (" + pattern + ")";
  }
  return parts.join(";;");
}

}  // namespace

std::string QtUiServices::open_file(QWidget* parent, const std::vector<FileFilter>& filters) {
  return QFileDialog::getOpenFileName(parent, QString(), QString(), filter_text(filters)).toStdString();
}

std::string QtUiServices::save_file(QWidget* parent, const std::string& initial_name, const std::string& default_ext,
                                    const std::vector<FileFilter>& filters) {
  // A dialog object is used because the static save helper takes no default suffix.
  QFileDialog dialog(parent, QString(), QString::fromStdString(initial_name), filter_text(filters));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Drops the first character, so the extension has to arrive with its dot: ".tif" becomes "tif".
  // Qt adds it when the typed name has no suffix.
  dialog.setDefaultSuffix(QString::fromStdString(default_ext).remove(0, 1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front().toStdString();
}

std::string QtUiServices::choose_directory(QWidget* parent, const std::string& title) {
  return QFileDialog::getExistingDirectory(parent, QString::fromStdString(title)).toStdString();
}

std::optional<std::int64_t> QtUiServices::get_int(QWidget* parent, const std::string& title,
                                                  const std::string& prompt, std::int64_t initial, std::int64_t min,
                                                  std::int64_t max) {
  bool ok = false;
  const int v = QInputDialog::getInt(parent, QString::fromStdString(title), QString::fromStdString(prompt),
                                     static_cast<int>(initial), static_cast<int>(min), static_cast<int>(max), 1, &ok);
  // The ok flag is what tells a cancel apart, since getInt returns a number either way.
  if (!ok) return std::nullopt;
  return v;
}

void QtUiServices::info(QWidget* parent, const std::string& title, const std::string& text) {
  QMessageBox::information(parent, QString::fromStdString(title), QString::fromStdString(text));
}

void QtUiServices::warning(QWidget* parent, const std::string& title, const std::string& text) {
  QMessageBox::warning(parent, QString::fromStdString(title), QString::fromStdString(text));
}

void QtUiServices::error(QWidget* parent, const std::string& title, const std::string& text) {
  QMessageBox::critical(parent, QString::fromStdString(title), QString::fromStdString(text));
}

}  // namespace qorv::viewer::interactive
