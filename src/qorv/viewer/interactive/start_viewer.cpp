/*
 * Finds the installation prefix for GDAL's data files and runs a viewer that lives on the stack
 * until its event loop returns.
 */
#include "qorv/viewer/interactive/start_viewer.hpp"

#include <QCoreApplication>

#include "qorv/viewer/interactive/viewer.hpp"

namespace qorv::viewer::interactive {

// The Qt application object must exist before this call, because applicationDirPath() depends on
// it.
void initialize_viewer_module() {
  // The program sits in <prefix>/bin.
  const std::filesystem::path exe = QCoreApplication::applicationDirPath().toStdString();
  set_gdal_data_from_prefix(exe.parent_path());
}

void start_viewer() {
  QORVInteractiveViewer viewer;
  viewer.run();
}

}  // namespace qorv::viewer::interactive
