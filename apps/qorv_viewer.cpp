// qorv-viewer [FILE.qorv]: the desktop viewer of compressed raster series.
#include <QApplication>
#include <QCommandLineParser>

#include <iostream>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/interactive/start_viewer.hpp"
#include "qorv/viewer/interactive/viewer.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("qorv-viewer");
  QCommandLineParser parser;
  parser.setApplicationDescription("Desktop viewer of .qorv containers.");
  parser.addHelpOption();
  parser.addOption({"mode", "Decoding mode (native_wgpu, native_cpu, native_cuda, tcnn_cuda).", "mode"});
  parser.addPositionalArgument("file", "Container to open.", "[FILE.qorv]");
  if (!parser.parse(QApplication::arguments())) {
    std::cerr << "error: " << parser.errorText().toStdString() << "\n";
    return 2;
  }
  if (parser.isSet("help")) {
    std::cout << parser.helpText().toStdString();
    return 0;
  }
  if (parser.positionalArguments().size() > 1) {
    std::cerr << "error: at most one container can be opened\n";
    return 2;
  }
  try {
    qorv::viewer::interactive::initialize_viewer_module();
    qorv::viewer::interactive::QORVInteractiveViewer viewer(nullptr, parser.value("mode").toStdString());
    if (!parser.positionalArguments().isEmpty())
      viewer.load_model(parser.positionalArguments().front().toStdString());
    viewer.run();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
