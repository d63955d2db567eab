// The command lines of the shipped programs (KavStmMon, kavstat, kavblock,
// kavprofile), on Debian's header-only CLI11: the same --help (to the
// standard output, exit 0), --version, and the same refusal of an unknown
// option or a bad value (a message on the standard error, exit 2). It lives
// in a folder of its own because the monitor and the tools both use it and
// neither may reach into the other's folder.
//
// Numbers are taken in decimal digits only, within the option's own range:
// CLI11's own conversion reads "0x10" as hex, "010" as octal and "-1" as a
// huge unsigned value, and a count or a time-out read so is never what the
// person meant.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "kavloif_version.h"

namespace kav::cli {

// The exit code of a refused command line, in every program.
inline constexpr int kExitUsage = 2;

// The largest number of seconds whose milliseconds still fit a 32-bit wait
// below INFINITE (0xFFFFFFFF): about 49 days.
inline constexpr unsigned long kMaxSeconds = 4294967;
// The longest wait in milliseconds an option takes: an hour.
inline constexpr unsigned long kMaxMilliseconds = 3600000;

// `text` as a decimal number in lo..hi: digits only, nothing before or after.
template <class T>
bool ParseDecimal(std::string_view text, T lo, T hi, T& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < static_cast<unsigned long long>(lo) || v > static_cast<unsigned long long>(hi)) return false;
  out = static_cast<T>(v);
  return true;
}

// An option (or, for a name without dashes, a positional) whose value is a
// decimal number in lo..hi; anything else refuses the command line.
template <class T>
CLI::Option* AddNumber(CLI::App& app, const std::string& name, T& out, T lo, T hi, const std::string& help) {
  const std::string label = name.substr(0, name.find(','));
  CLI::Option* o = app.add_option_function<std::string>(
      name,
      [&out, lo, hi, label](const std::string& v) {
        if (!ParseDecimal(v, lo, hi, out))
          throw CLI::ValidationError(label, "\"" + v + "\" is not a whole number from " + std::to_string(lo) +
                                                " to " + std::to_string(hi));
      },
      help);
  o->type_name("N");
  return o;
}

// The program's name and --version; called once for each program's App.
inline void Setup(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + KAVLOIF_VERSION_TEXT + " (KavLoif)");
  app.set_help_flag("-h,--help", "print this help and exit");
}

// Parses the command line. -1: go on; otherwise the exit code to end with:
// 0 after --help or --version (printed to the standard output), kExitUsage
// after a refused command line (the message on the standard error).
// `refused`, when given, also hears the message (for a JSON answer).
template <class OnRefused>
int Parse(CLI::App& app, int argc, char** argv, OnRefused refused) {
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // help, version
    std::fprintf(stderr, "%s: %s\n(%s --help shows the options)\n", app.get_name().c_str(), e.what(),
                 app.get_name().c_str());
    refused(std::string(e.what()));
    return kExitUsage;
  }
}
inline int Parse(CLI::App& app, int argc, char** argv) {
  return Parse(app, argc, argv, [](const std::string&) {});
}

}  // namespace kav::cli
