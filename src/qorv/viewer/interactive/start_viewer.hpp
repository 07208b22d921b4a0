// Entry points of the desktop viewer.
#pragma once

namespace qorv::viewer::interactive {

// Once per process before the first viewer: GDAL_DATA from the
// installation prefix when it is unset.
void initialize_viewer_module();
// Builds a viewer with its own window and runs the event loop until Exit.
// Needs a QApplication; construction errors propagate.
void start_viewer();

}  // namespace qorv::viewer::interactive
