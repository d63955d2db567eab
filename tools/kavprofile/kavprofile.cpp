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
#include "live_block.h"

namespace kp = kav::profile;

namespace {

constexpr const char* kBlockPrefix = VQL_BLOCK_PREFIX;
constexpr std::size_t kMaxPortName = VQL_MAX_PORT_NAME;

int Usage() {
  std::fprintf(stderr,
               "usage: kavprofile compile [--c [--prefix NAME]] FILE\n"
               "       kavprofile explain FILE\n"
               "       kavprofile explain --port PORT | --block BLOCKNAME\n"
               "       kavprofile stock\n"
               "FILE is a path, - for the standard input, or stock:NAME for a built-in profile.\n");
  return 2;
}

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
  std::string s = file.rfind("stock:", 0) == 0 ? file.substr(6) : file;
  const std::size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  const std::size_t dot = s.find('.');
  if (dot != std::string::npos) s = s.substr(0, dot);
  return s;
}

int Compile(const std::vector<std::string>& args) {
  bool c = false;
  std::string prefix, file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--c") c = true;
    else if (args[i] == "--prefix" && i + 1 < args.size()) prefix = args[++i];
    else if (file.empty() && (args[i] == "-" || args[i].rfind("--", 0) != 0)) file = args[i];
    else return Usage();
  }
  if (file.empty() || (!prefix.empty() && !c)) return Usage();
  kp::Compiled compiled;
  if (!CompileFile(file, compiled)) return 1;
  const std::string out =
      c ? kp::EmitC(compiled, prefix.empty() ? PrefixOf(file) : prefix, file) : kp::EmitHex(compiled, file);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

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
    std::fprintf(stderr, "kavprofile: %s: %s\n", name.c_str(), notes.lines.empty() ? "unreadable" : notes.lines[0].c_str());
    return 1;
  }
  image.name = name;
  const std::string out = kp::ExplainBlock(image, notes);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Explain(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--port") {
    if (args[1].empty() || args[1].size() > kMaxPortName) {
      std::fprintf(stderr, "kavprofile: a port name has 1 to %s characters\n", std::to_string(kMaxPortName).c_str());
      return 2;
    }
    return ExplainLive(kBlockPrefix + args[1]);
  }
  if (args.size() == 2 && args[0] == "--block") return ExplainLive(args[1]);
  if (args.size() != 1 || (args[0] != "-" && args[0].rfind("--", 0) == 0)) return Usage();
  kp::Compiled compiled;
  if (!CompileFile(args[0], compiled)) return 1;
  kp::ExplainOptions o;
  o.preamble.push_back("kavprofile explain " + args[0]);
  const std::string out = kp::ExplainCompiled(compiled, o);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "compile") return Compile(args);
  if (command == "explain") return Explain(args);
  if (command == "stock" && args.empty()) {
    for (const kp::StockProfile& p : kp::StockProfiles()) std::printf("%.*s\n", static_cast<int>(p.name.size()), p.name.data());
    return 0;
  }
  return Usage();
}
