// The code that the docs quote is the code in examples/, which the system
// tests run: each quote below must equal its part of the file, line for line
// (the file's indentation taken off), so that a doc cannot drift from a
// program that is known to work.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(KAV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines strictly between the lines that hold `from` and `to`, each
// without the first line's indentation; "" when either is missing.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const std::size_t start = text.find('\n', a);
  const std::size_t end = text.rfind('\n', text.find(to, start));
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  std::istringstream lines(text.substr(start + 1, end - start));
  std::string line, out;
  std::size_t indent = std::string::npos;
  while (std::getline(lines, line)) {
    if (indent == std::string::npos) indent = line.find_first_not_of(' ');
    out += (line.compare(0, indent, std::string(indent, ' ')) == 0 ? line.substr(indent) : line) + "\n";
  }
  return out;
}

// The fenced block that follows the first line of the doc holding `lead`.
std::string FencedAfter(const std::string& doc, const std::string& lead) {
  const std::size_t at = doc.find(lead);
  if (at == std::string::npos) return "";
  const std::size_t open = doc.find("\n```", at);
  if (open == std::string::npos) return "";
  const std::size_t body = doc.find('\n', open + 1);
  const std::size_t close = doc.find("\n```", body);
  if (body == std::string::npos || close == std::string::npos) return "";
  return doc.substr(body + 1, close - body);
}

}  // namespace

TEST(DocQuotes, EachQuoteIsItsExampleFileLineForLine) {
  struct Quote {
    const char* doc;
    const char* lead;  // the doc's words just before the quote
    const char* file;
    const char* from;
    const char* to;
  };
  const Quote quotes[] = {
      {"docs/using-the-library.md", "This is `main` of `examples/c/main.c`", "examples/c/main.c",
       "/* first program: from here */", "/* first program: to here */"},
      {"docs/using-the-library.md", "This is the loop of\n`examples/c/main.c`", "examples/c/main.c",
       "/* wait loop: from here */", "/* wait loop: to here */"},
  };
  for (const Quote& q : quotes) {
    SCOPED_TRACE(std::string(q.doc) + " quoting " + q.file);
    const std::string quoted = FencedAfter(ReadSource(q.doc), q.lead);
    const std::string code = Between(ReadSource(q.file), q.from, q.to);
    ASSERT_FALSE(code.empty()) << "the markers are gone from the file";
    ASSERT_FALSE(quoted.empty()) << "the quote is gone from the doc";
    EXPECT_EQ(quoted, code);
  }
}
