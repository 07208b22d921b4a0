// The one place CLI11's parse is compiled. Its headers hold a reader of
// configuration files that opens a file stream by name; it runs only for an
// option made with set_config, which no program makes, and keeping it in this
// object lets the build's raw-call check allow exactly that reference.
#include "command_line.hpp"

namespace qorv::apps {

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, const UsageText& explain) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 checks the values it took before it looks for --help, so help
    // asked for beside a value it refuses would be that value's error.
    std::optional<CLI::AppFormatMode> mode = help_asked(app);
    if (!mode) mode = help_given_as_value(app, argc, argv);
    if (mode) {
      std::cout << app.help("", *mode);
      return 0;
    }
    if (explain) return usage_exit(command_name(app), explain(e));
    const std::string option = unknown_option(app);
    return usage_exit(command_name(app), option.empty() ? std::string(e.what()) : "unknown option " + option);
  }
  if (const auto mode = help_given_as_value(app, argc, argv)) {
    std::cout << app.help("", *mode);
    return 0;
  }
  return std::nullopt;
}

}  // namespace qorv::apps
