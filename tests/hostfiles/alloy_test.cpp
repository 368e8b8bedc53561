#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostfiles/bundle.h"
#include "tool_run.h"

namespace steerd::hostfiles {
namespace {

using testing::BundleFile;

// The agent's checker does not run here, so these tests read the assembled
// configuration with a small reader of its syntax: blocks, strings and
// comments. They catch what assembling fragments can break: unbalanced
// blocks, a component declared twice, a reference to a component that the
// assembly lacks, and an environment variable the agent is not given.

struct Component {
  std::string name;   // prometheus.scrape
  std::string label;  // host
  auto operator<=>(const Component&) const = default;
};

struct Reading {
  std::string error;                // empty when the text is well formed
  std::vector<Component> declared;  // top-level labelled blocks, in order
  std::string code;                 // the text without comments and string contents
};

Reading Read(std::string_view text) {
  Reading r;
  int depth = 0;
  std::string last_string;  // contents of the most recent string literal
  bool string_pending = false;
  std::string words;  // identifier chain at depth 0 before the string
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"') {
      std::string s;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\n') {
          r.error = "line break inside a string";
          return r;
        }
        if (text[i] == '\\') ++i;
        if (i < text.size()) s.push_back(text[i]);
        ++i;
      }
      if (i >= text.size()) {
        r.error = "unterminated string";
        return r;
      }
      ++i;
      r.code += "\"\"";
      if (depth == 0) {
        last_string = s;
        string_pending = true;
      }
      continue;
    }
    if (c == '{' || c == '[' || c == '(') {
      if (c == '{' && depth == 0 && string_pending && !words.empty()) {
        r.declared.push_back({words, last_string});
      }
      ++depth;
    } else if (c == '}' || c == ']' || c == ')') {
      if (--depth < 0) {
        r.error = "closing bracket without an opening one";
        return r;
      }
    }
    if (depth == 0) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
        if (string_pending) {
          words.clear();
          string_pending = false;
        }
        words.push_back(c);
      } else if (c == '}') {
        words.clear();
        string_pending = false;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '{') {
        words.clear();
      }
    }
    r.code.push_back(c);
    ++i;
  }
  if (depth != 0) r.error = "unclosed bracket";
  return r;
}

// The agent's configuration as the observability action assembles it.
std::string Assemble(bool steerd, bool probe) {
  std::string out =
      BundleFile("observability/alloy.alloy") + BundleFile("observability/alloy-workloads.alloy");
  if (steerd) out += BundleFile("observability/alloy-steerd.alloy");
  if (probe) out += BundleFile("observability/alloy-blackbox.alloy");
  return out;
}

TEST(Alloy, EveryAssemblyIsWellFormedAndClosed) {
  const std::regex reference(R"(\b([a-z_]+(?:\.[a-z_]+)+)\.([a-z_]+)\.(receiver|rules|targets)\b)");
  for (const auto& [steerd, probe] : std::vector<std::pair<bool, bool>>{
           {false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string("steerd=") + (steerd ? "1" : "0") + " probe=" + (probe ? "1" : "0"));
    const Reading r = Read(Assemble(steerd, probe));
    ASSERT_EQ(r.error, "");
    const std::set<Component> declared(r.declared.begin(), r.declared.end());
    EXPECT_EQ(declared.size(), r.declared.size()) << "a component is declared twice";
    int references = 0;
    for (auto it = std::sregex_iterator(r.code.begin(), r.code.end(), reference);
         it != std::sregex_iterator(); ++it) {
      ++references;
      const Component ref{(*it)[1].str(), (*it)[2].str()};
      EXPECT_TRUE(declared.contains(ref)) << "no " << ref.name << " \"" << ref.label << "\"";
    }
    EXPECT_GE(references, 8);
    EXPECT_EQ(declared.contains({"prometheus.scrape", "steerd"}), steerd);
    EXPECT_EQ(declared.contains({"prometheus.exporter.blackbox", "edge"}), probe);
  }
}

// The agent's environment file holds exactly these four variables; any other
// name would read as empty at run time and send data nowhere.
TEST(Alloy, ReadsOnlyTheEnvironmentItIsGiven) {
  const std::set<std::string> given = {"VYR_METRICS_WRITE_URL", "VYR_LOGS_WRITE_URL",
                                       "VYR_EDGE_PROBE_URL", "VYR_JOURNAL_PATH"};
  const std::string text = Assemble(true, true);
  const std::regex env(R"re(sys\.env\("([^"]*)"\))re");
  std::set<std::string> read;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), env); it != std::sregex_iterator();
       ++it) {
    read.insert((*it)[1].str());
  }
  EXPECT_EQ(read, given);
}

// The reader itself tells the faults apart from well-formed text.
TEST(Alloy, ReaderFindsTheFaults) {
  struct Case {
    std::string_view text;
    std::string_view error;
    size_t declared;
  };
  const Case cases[] = {
      {"a.b \"x\" {\n  k = \"}\" // }\n}\nc.d \"y\" { }\n", "", 2},
      {"a.b \"x\" {\n", "unclosed bracket", 0},
      {"a.b \"x\" { }\n}\n", "closing bracket without an opening one", 1},
      {"a.b \"x\n\" { }\n", "line break inside a string", 0},
      {"logging {\n  level = \"info\"\n}\n", "", 0},
  };
  for (const Case& c : cases) {
    const Reading r = Read(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(r.declared.size(), c.declared) << c.text;
    }
  }
}

}  // namespace
}  // namespace steerd::hostfiles
