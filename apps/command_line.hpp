// How every program answers its command line: `--help` prints the usage on
// standard output and ends with status 0; a command line CLI11 refuses ends
// with status 2, one "error: ..." line and where the usage is. Either way
// nothing else runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "qorv/core/pyformat.hpp"

namespace qorv::apps {

// One line: messages that span lines are joined.
inline std::string one_line(std::string s) {
  for (char& ch : s) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return s;
}

// A line as a program prints it: one line, every control character and
// byte that is no UTF-8 escaped (core::escaped_text), so a text a message
// quotes from a file (a frame's name, a layout's folder, a band's
// description) reaches the terminal as the characters it holds, never as a
// control sequence. Every error line and every line of a report that
// carries a message goes through it.
inline std::string printed_line(const std::string& s) { return core::escaped_text(one_line(s)); }

// The first argument left over that reads as an option ("--bogus", "-z"),
// or "". CLI11 checks what is required before what is left over, so its
// own error for `qorv info --bogus` would be "FILE is required".
inline std::string unknown_option(const CLI::App& app) {
  for (const std::string& a : app.remaining(true)) {
    if (a.size() < 2 || a[0] != '-') continue;
    char* end = nullptr;
    std::strtod(a.c_str(), &end);
    if (end != nullptr && *end == '\0') continue;  // a negative number
    return a;
  }
  return "";
}

// The command the usage hint names: the program and the subcommands it
// parsed ("qorv info").
inline std::string command_name(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* sub = &app;;) {
    const auto parsed = sub->get_subcommands();
    if (parsed.empty()) break;
    sub = parsed.front();
    name += " " + sub->get_name();
  }
  return name;
}

// Whether the command line asked for help (of the last command it names, or
// of every command), however the rest of it reads.
inline std::optional<CLI::AppFormatMode> help_asked(const CLI::App& app) {
  std::optional<CLI::AppFormatMode> mode;
  for (const CLI::App* a = &app; a != nullptr;) {
    if (a->get_help_all_ptr() != nullptr && a->get_help_all_ptr()->count() > 0) mode = CLI::AppFormatMode::All;
    if (!mode && a->get_help_ptr() != nullptr && a->get_help_ptr()->count() > 0) mode = CLI::AppFormatMode::Normal;
    const auto parsed = a->get_subcommands();
    a = parsed.empty() ? nullptr : parsed.front();
  }
  return mode;
}

// Whether a word of the command line (before a "--" separator) is a help
// option of the command it names, taken by CLI11 as the value of the option
// before it (`--save-config --help`): help is asked for all the same, and
// wins. A file named like that is given as `--save-config=--help`.
inline std::optional<CLI::AppFormatMode> help_given_as_value(const CLI::App& app, int argc, char** argv) {
  std::optional<CLI::AppFormatMode> mode;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') continue;
    for (const CLI::App* a = &app; a != nullptr;) {
      if (a->get_help_all_ptr() != nullptr && a->get_help_all_ptr()->check_name(word)) mode = CLI::AppFormatMode::All;
      if (!mode && a->get_help_ptr() != nullptr && a->get_help_ptr()->check_name(word)) {
        mode = CLI::AppFormatMode::Normal;
      }
      const auto parsed = a->get_subcommands();
      a = parsed.empty() ? nullptr : parsed.front();
    }
  }
  return mode;
}

// An option checked by the library's own check of its value (one that
// throws for a value it refuses): the refusal's text is the usage error
// ("--mode: Invalid mode 'bogus'. ..."), so the program refuses on its
// command line what the library would refuse later, in the same words.
template <class Check>
CLI::Validator checked_by(Check check, const std::string& name) {
  return CLI::Validator(
      [check](std::string& value) {
        try {
          check(value);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      },
      name);
}

inline int usage_exit(const std::string& command, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\nRun `%s --help` for usage.\n", printed_line(text).c_str(), command.c_str());
  return 2;
}

// The text of the usage error for a command line CLI11 refused, where a
// program words it itself.
using UsageText = std::function<std::string(const CLI::ParseError&)>;

// Parses the command line; returns the exit status when the program must
// end here (help or version asked for: 0, the command line refused: 2),
// nothing when the work may start. Defined in command_line.cpp, the one
// object that instantiates CLI11's parse.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, const UsageText& explain = {});

}  // namespace qorv::apps
