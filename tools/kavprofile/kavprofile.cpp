// kavprofile: printer profiles from the command line.
//   kavprofile compile [--c [--prefix NAME]] FILE    the block's byte strings, as hex lines or a C header
//   kavprofile explain FILE                          the profile's scripts in words
//   kavprofile explain --port PORT                   the same for the live block VQL_BLOCK_PREFIX + PORT
//   kavprofile explain --block NAME                  ... or the live block NAME
//   kavprofile stock                                 the names of the built-in profiles
// FILE is a path, "-" for the standard input, or stock:NAME for a built-in
// profile. Errors go to the standard error as FILE:LINE:COLUMN: error: ...
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "cli/command_line.h"
#include "live_block.h"
#include "port/port_names.h"

namespace kp = kav::profile;

namespace {

// The prefix test looks at position 0 alone, so a path with "stock:" further in is still a path;
// the 6 here and below is the length of "stock:". An empty input is no failure here: the text
// comes back empty and the compile step judges it.
bool ReadSource(const std::string& file, std::string& text) {
  if (file.rfind("stock:", 0) == 0) {
    const kp::StockProfile* p = kp::FindStockProfile(file.substr(6));
    if (!p) {
      std::fprintf(stderr, "kavprofile: no stock profile '%s' (see: kavprofile stock)\n", file.c_str() + 6);
      return false;
    }
    text.assign(p->text);
    return true;
  }
  std::ostringstream s;
  if (file == "-") {
    s << std::cin.rdbuf();
  } else {
    // Binary mode hands over the bytes as they are in the file, without the runtime's line-end
    // translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kavprofile: cannot read %s\n", file.c_str());
      return false;
    }
    s << in.rdbuf();
  }
  text = s.str();
  return true;
}

// Compile and Explain both start here, so a bad profile gives the same messages in either. A
// source that cannot be read was already reported by ReadSource, so that case returns before an
// error count is printed.
bool CompileFile(const std::string& file, kp::Compiled& out) {
  std::string text;
  if (!ReadSource(file, text)) return false;
  std::vector<kp::Diagnostic> errors;
  if (kp::CompileText(text, out, errors)) return true;
  for (const kp::Diagnostic& d : errors) std::fprintf(stderr, "%s\n", kp::FormatDiagnostic(file, d).c_str());
  std::fprintf(stderr, "kavprofile: %s error%s\n", std::to_string(errors.size()).c_str(), errors.size() == 1 ? "" : "s");
  return false;
}

// The name for C identifiers: the file's name without folders and extension.
std::string PrefixOf(const std::string& file) {
  // The folders are cut before the extension, so a dot in a folder's name does no harm:
  // "../v1.2/shop.old.txt" becomes "shop.old.txt" and then "shop", since the first dot counts.
  std::string s = file.rfind("stock:", 0) == 0 ? file.substr(6) : file;
  const std::size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  const std::size_t dot = s.find('.');
  if (dot != std::string::npos) s = s.substr(0, dot);
  return s;
}

int Compile(const std::string& file, bool c, const std::string& prefix) {
  kp::Compiled compiled;
  if (!CompileFile(file, compiled)) return 1;
  const std::string out =
      c ? kp::EmitC(compiled, prefix.empty() ? PrefixOf(file) : prefix, file) : kp::EmitHex(compiled, file);
  // Written by its length and not as a format string, so percent signs in the text come out as
  // they are.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// No profile is compiled on this way: the words come from the block's own bytes, copied out first
// and then decoded. A failure of either step ends with exit code 1.
int ExplainLive(const std::string& name) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!kp::ReadLiveBlock(name, bytes, error)) {
    std::fprintf(stderr, "kavprofile: %s\n", error.c_str());
    return 1;
  }
  kp::BlockImage image;
  kp::DecodeNotes notes;
  if (!kp::DecodeBlock(bytes.data(), bytes.size(), image, notes)) {
    // The decoder may fail without leaving a note, so the first line is taken only after the list
    // was found not empty.
    std::fprintf(stderr, "kavprofile: %s: %s\n", name.c_str(), notes.lines.empty() ? "unreadable" : notes.lines[0].c_str());
    return 1;
  }
  // DecodeBlock was given bytes alone; the name has to be filled in here, before ExplainBlock gets
  // the image.
  image.name = name;
  const std::string out = kp::ExplainBlock(image, notes);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Explain(const std::string& file) {
  kp::Compiled compiled;
  if (!CompileFile(file, compiled)) return 1;
  kp::ExplainOptions o;
  o.preamble.push_back("kavprofile explain " + file);
  const std::string out = kp::ExplainCompiled(compiled, o);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Printer profiles: compile them to a block's bytes, explain them and live blocks in words.",
               "kavprofile"};
  kav::cli::Setup(app);
  app.require_subcommand(0, 1);  // none is told below: an unknown word is named first
  app.footer("FILE is a path, - for the standard input, or stock:NAME for a built-in profile.\n"
             "Exit codes: 0 done, 1 the profile does not compile or the block cannot be read, 2 usage.");

  std::string file, prefix, port, block;
  bool c = false;
  CLI::App* compile = app.add_subcommand("compile", "the block's byte strings, as hex lines or a C header");
  compile->add_flag("--c", c, "a C header of arrays and constants instead of hex lines");
  compile->add_option("--prefix", prefix, "the C names' prefix (default: the file's name)")->needs("--c");
  compile->add_option("FILE", file, "the profile")->required();

  CLI::App* explain = app.add_subcommand("explain", "the profile's scripts in words, or a live block's");
  CLI::Option* fileOption = explain->add_option("FILE", file, "the profile");
  CLI::Option* portOption = explain->add_option("--port", port, "the live block " VQL_BLOCK_PREFIX " + PORT");
  CLI::Option* blockOption = explain->add_option("--block", block, "the live block of this name");
  fileOption->excludes(portOption)->excludes(blockOption);
  portOption->excludes(blockOption);
  explain->require_option(1);

  CLI::App* stock = app.add_subcommand("stock", "the names of the built-in profiles");

  if (const int rc = kav::cli::Parse(app, argc, argv); rc >= 0) return rc;
  if (!compile->parsed() && !explain->parsed() && !stock->parsed()) {
    std::fprintf(stderr, "kavprofile: name a command: compile, explain or stock\n(kavprofile --help shows the options)\n");
    return kav::cli::kExitUsage;
  }
  if (compile->parsed()) return Compile(file, c, prefix);
  if (stock->parsed()) {
    for (const kp::StockProfile& p : kp::StockProfiles()) std::printf("%.*s\n", static_cast<int>(p.name.size()), p.name.data());
    return 0;
  }
  if (portOption->count()) {
    if (const std::string problem = kav::PortNameProblem(port); !problem.empty()) {
      std::fprintf(stderr, "kavprofile: %s\n", problem.c_str());
      return kav::cli::kExitUsage;
    }
    return ExplainLive(VQL_BLOCK_PREFIX + port);
  }
  if (blockOption->count()) return ExplainLive(block);
  return Explain(file);
}
