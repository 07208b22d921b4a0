// qorv-viewer [FILE.qorv]: the desktop viewer of compressed raster series.
// The command line is read before the GUI exists, so --help and usage
// errors work where no display is available.
#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "command_line.hpp"
#include "mode_options.hpp"
#include "qorv/core/writes/interrupts.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/viewer/interactive/start_viewer.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "torch_networks.hpp"

namespace {

// Qt aborts when its platform cannot connect; say why instead.
bool display_available() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Where Qt would show the viewer, for the error line when it cannot.
std::string display_name() {
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v) + " (" + name + ")";
  }
  return "the default display";
}

// Qt ends the process (abort) when its platform cannot start, say a DISPLAY
// with no server behind it, after a few lines of its own. While the
// application object is built its messages are held back; a fatal one
// becomes the program's single error line and exit status 1.
std::string& held_message() {
  static std::string first;
  return first;
}

void start_up_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  std::string line = text.toStdString();
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (type != QtFatalMsg) {
    if (held_message().empty()) held_message() = line;
    return;
  }
  const std::string why = held_message().empty() ? line : held_message();
  std::fprintf(stderr, "error: cannot open the display %s: %s\n", display_name().c_str(), why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: an interrupt takes away what the run made
  // and ends the program as the signal would.
  const qorv::core::InterruptCleanup interrupts;
  CLI::App cli{"Desktop viewer of .qorv containers.", "qorv-viewer"};
  std::string mode;
  std::string file;
  cli.add_option("--mode", mode, "Decoding mode (native_wgpu, native_cpu, native_cuda, tcnn_cuda)")
      ->check(qorv::apps::reading_mode_check())
      ->type_name("MODE");
  cli.add_option("FILE.qorv", file, "Container to open")->type_name("");
  if (const auto status = qorv::apps::parse_command_line(cli, argc, argv)) return *status;
  register_torch_networks();
  if (!display_available()) {
    std::cerr << "error: no display to show the viewer on (DISPLAY is not set)\n";
    return 1;
  }
  const QtMessageHandler previous = qInstallMessageHandler(start_up_messages);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  try {
    qorv::viewer::interactive::initialize_viewer_module();
    qorv::viewer::interactive::QORVInteractiveViewer viewer(nullptr, mode);
    if (!file.empty()) viewer.load_model(file);
    viewer.run();
  } catch (const std::exception& e) {
    const std::string line = qorv::core::about_path({}, qorv::apps::one_line(qorv::core::error_text(e)));
    std::cerr << "error: " << qorv::apps::printed_line(qorv::core::as_spelled(line, {file})) << "\n";
    return 1;
  }
  return 0;
}
