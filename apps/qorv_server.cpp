// qorv-server: serves the HTTP API over containers under the configured data
// folders until SIGINT or SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "command_line.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/quiet_output.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/http_server.hpp"
#include "qorv/server/server_settings.hpp"
#include "qorv/server/services/cube_registry.hpp"
#include "qorv/server/version.hpp"
#include "torch_networks.hpp"

namespace {

std::mutex log_mutex;

void log_line(const std::string& text) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::string line = date::format("%FT%TZ ", now) + text + "\n";
  std::lock_guard lock(log_mutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The library reports progress on standard output ("-> Mask decoded ...");
// a server's output is its log, so that goes to /dev/null unless asked for.
void silence_library_output() { qorv::core::send_stdout_to_null(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qorv::server;
  register_torch_networks();
  CLI::App app{"Serve the QORV HTTP API (routes under /api/v1) over containers in the configured data folders.",
                "qorv-server"};
  std::optional<std::string> config_path;
  std::optional<std::string> host;
  std::optional<std::string> port;
  bool development = false;
  bool verbose = false;
  // Read by the settings themselves, so that every way the file fails to
  // read (missing, a folder, unreadable, a failing read) is one line with
  // the system's reason.
  app.add_option("--config", config_path, "YAML settings file");
  app.add_option("--host", host, "Address to listen on (overrides the settings)");
  app.add_option("--port", port, "Port to listen on, 0 for any free port (overrides the settings)");
  app.add_flag("--dev", development, "Allow serving without API keys (every caller is let in)");
  app.add_flag("--verbose", verbose, "Let the library's progress lines through to standard output");
  app.set_version_flag("--version", version_text());
  app.footer(
      "Each caller may send 60 requests per 60 s by default (rate_limit.limit and rate_limit.window_seconds in the "
      "settings); the next is answered 429 until the window moves on.");
  if (const auto status = qorv::apps::parse_command_line(app, argc, argv)) return *status;

  // The options are settings read by the settings' own rules; a value
  // they refuse is a command line that asks for impossible work.
  const auto apply_options = [&](ServerSettings& s) {
    if (host) s.apply_option("host", "--host", *host);
    if (port) s.apply_option("port", "--port", *port);
  };
  try {
    ServerSettings probe;
    apply_options(probe);
  } catch (const qorv::core::ValueError& e) {
    return qorv::apps::usage_exit(qorv::apps::command_name(app), e.what());
  }
  ServerSettings settings;
  try {
    if (config_path) settings = ServerSettings::from_yaml_file(*config_path);
    settings.apply_environment();
    apply_options(settings);
    settings.development = development;
    settings.validate();
  } catch (const std::exception& e) {
    std::cerr << "error: "
              << qorv::apps::printed_line(qorv::core::as_spelled(qorv::core::error_text(e), {config_path.value_or("")}))
              << "\n";
    return 1;
  }
  if (!verbose) silence_library_output();
  if (settings.api_keys.empty()) log_line("warning: no API keys configured; every caller is let in (development mode)");

  // Signals are taken by one waiting thread only; every thread started
  // after this inherits the blocked set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  services::CubeRegistry registry(settings.max_loaded);
  api::v1::Router router(settings, registry, {.log_error = log_line});
  HttpServerOptions options = HttpServerOptions::from_settings(settings);
  options.log = log_line;
  HttpServer server(router, options);
  int bound = 0;
  try {
    bound = server.bind();
  } catch (const std::exception& e) {
    std::cerr << "error: " << qorv::apps::printed_line(e.what()) << "\n";
    return 1;
  }
  log_line(fmt::format("qorv-server {} listening on {} ({} workers)", version_text(), http_url(settings.host, bound),
                       settings.workers));

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log_line(fmt::format("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  });
  const bool ok = server.run();
  // Wakes the waiter when serving ended by itself; harmless otherwise, the
  // signal stays blocked and pending.
  kill(getpid(), SIGTERM);
  waiter.join();
  if (server.abandoned() > 0) {
    // Those workers still use the registry and the server: nothing is
    // released under them, the process ends with them running.
    log_line("stopped without waiting for the requests still running");
    std::_Exit(ok ? 0 : 1);
  }
  const auto released = registry.unload_all();
  log_line(fmt::format("stopped; released {} loaded file(s)", released));
  if (!ok) {
    std::cerr << "error: serving failed\n";
    return 1;
  }
  return 0;
}
