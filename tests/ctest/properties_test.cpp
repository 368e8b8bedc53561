// Every test as ctest will run it, held to what the CMakeLists.txt under
// tests/ declare for it: a label lost on the way leaves the test out of the
// runs that select it, and a lost lock runs it beside the tests it must not
// meet, which fails only on a busy machine; a test declared to run alone
// that ctest runs beside others measures its neighbours' load.

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/cmake/lists.h"

namespace steerd {
namespace {

namespace fs = std::filesystem;
namespace cmake = steerd::testing::cmake;
using Names = std::set<std::string>;

struct Declared {
  std::string where;  // the CMakeLists.txt, relative to the repository
  Names labels;
  Names locks;
  bool serial = false;
};

// The elements of a CMake list value.
void AddList(const std::string& value, Names* to) {
  size_t at = 0;
  for (size_t end; (end = value.find(';', at)) != std::string::npos; at = end + 1) {
    if (end > at) to->insert(value.substr(at, end - at));
  }
  if (at < value.size()) to->insert(value.substr(at));
}

struct Declarations {
  std::map<std::string, Declared> by_program;  // steerd_test: discovered from its program
  std::map<std::string, Declared> by_name;     // add_test with set_tests_properties
};

Declarations Read(const fs::path& root) {
  Declarations d;
  for (const fs::path& list : cmake::ListsBelow(root / "tests")) {
    const std::string where = fs::relative(list, root).generic_string();
    const std::string text = cmake::ReadWithoutComments(list);
    for (const std::string& call : cmake::Calls(text, "steerd_test")) {
      const auto args = cmake::Arguments(call);
      Declared& decl = d.by_program[args.at(0)];
      decl.where = where;
      Names* into = nullptr;
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "SOURCES" || args[i] == "DEPS") {
          into = nullptr;
        } else if (args[i] == "SERIAL") {
          decl.serial = true;
          into = nullptr;
        } else if (args[i] == "LABELS") {
          into = &decl.labels;
        } else if (args[i] == "LOCKS") {
          into = &decl.locks;
        } else if (into != nullptr) {
          AddList(args[i], into);
        }
      }
      // Tests that start a private user manager take turns at it.
      if (decl.labels.contains("systemd")) decl.locks.insert("systemd_user_manager");
    }
    for (const std::string& call : cmake::Calls(text, "add_test")) {
      const auto args = cmake::Arguments(call);
      if (args.size() >= 2 && args[0] == "NAME") d.by_name[args[1]].where = where;
    }
    for (const std::string& call : cmake::Calls(text, "set_tests_properties")) {
      const auto args = cmake::Arguments(call);
      size_t props = 0;
      while (props < args.size() && args[props] != "PROPERTIES") ++props;
      for (size_t t = 0; t < props; ++t) {
        Declared& decl = d.by_name[args[t]];
        for (size_t p = props + 1; p + 1 < args.size(); p += 2) {
          if (args[p] == "LABELS") AddList(args[p + 1], &decl.labels);
          if (args[p] == "RESOURCE_LOCK") AddList(args[p + 1], &decl.locks);
        }
      }
    }
  }
  return d;
}

// What `ctest --show-only=json-v1` of this build prints.
nlohmann::json ShownByCTest() {
  const std::string command =
      fmt::format("cd '{}' && '{}' --show-only=json-v1", STEERD_BINARY_DIR, STEERD_CTEST_COMMAND);
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.substr(0, 2000);
  return nlohmann::json::parse(out, nullptr, false);
}

Names Property(const nlohmann::json& test, std::string_view name) {
  Names values;
  for (const auto& p : test.value("properties", nlohmann::json::array())) {
    if (p.value("name", "") != name) continue;
    if (p["value"].is_array()) {
      for (const auto& v : p["value"]) values.insert(v.get<std::string>());
    } else {
      AddList(p["value"].get<std::string>(), &values);
    }
  }
  return values;
}

// ctest shows RUN_SERIAL as a boolean.
bool RunsAlone(const nlohmann::json& test) {
  for (const auto& p : test.value("properties", nlohmann::json::array())) {
    if (p.value("name", "") == "RUN_SERIAL")
      return p["value"].is_boolean() && p["value"].get<bool>();
  }
  return false;
}

TEST(CTestPropertiesTest, EveryTestCarriesTheLabelsAndLocksItsCMakeListsDeclare) {
  const Declarations declared = Read(STEERD_SOURCE_DIR);
  ASSERT_FALSE(declared.by_program.empty());
  const nlohmann::json shown = ShownByCTest();
  ASSERT_TRUE(shown.is_object() && shown["tests"].is_array());
  ASSERT_FALSE(shown["tests"].empty());

  std::vector<std::string> problems;
  std::map<std::string, int> tests_of;
  for (const auto& test : shown["tests"]) {
    const std::string name = test.value("name", "");
    const Declared* decl = nullptr;
    if (auto it = declared.by_name.find(name); it != declared.by_name.end()) {
      decl = &it->second;
    } else if (test.contains("command") && !test["command"].empty()) {
      const std::string program =
          fs::path(test["command"][0].get<std::string>()).filename().string();
      if (auto it = declared.by_program.find(program); it != declared.by_program.end()) {
        decl = &it->second;
        ++tests_of[program];
      }
    }
    if (decl == nullptr) {
      // A program that was not built shows as <name>_NOT_BUILT.
      problems.push_back(fmt::format("{}: no CMakeLists.txt under tests/ declares it", name));
      continue;
    }
    const Names labels = Property(test, "LABELS");
    const Names locks = Property(test, "RESOURCE_LOCK");
    const bool runs_alone = RunsAlone(test);
    if (runs_alone != decl->serial) {
      problems.push_back(fmt::format("{} ({}): {} where it declares {}", name, decl->where,
                                     runs_alone ? "runs alone" : "runs beside others",
                                     decl->serial ? "SERIAL" : "no SERIAL"));
    }
    if (labels != decl->labels) {
      problems.push_back(fmt::format("{} ({}): labels {} where it declares {}", name, decl->where,
                                     labels, decl->labels));
    }
    if (locks != decl->locks) {
      problems.push_back(fmt::format("{} ({}): locks {} where it declares {}", name, decl->where,
                                     locks, decl->locks));
    }
  }
  for (const auto& [program, decl] : declared.by_program) {
    if (!tests_of.contains(program)) {
      problems.push_back(fmt::format("{} ({}): ctest runs none of its tests", program, decl.where));
    }
  }
  EXPECT_THAT(problems, ::testing::IsEmpty());
}

// A suite whose set-up fails (a test needing PostgreSQL without the server)
// prints "[  SKIPPED ]" for each of its tests and exits with a failure; a
// skip expression would have ctest report it as not run, and pass.
TEST(CTestPropertiesTest, NoTestCountsAsSkippedForWhatItPrints) {
  const nlohmann::json shown = ShownByCTest();
  ASSERT_TRUE(shown.is_object() && shown["tests"].is_array());
  std::vector<std::string> skipping;
  for (const auto& test : shown["tests"]) {
    if (const Names skip = Property(test, "SKIP_REGULAR_EXPRESSION"); !skip.empty()) {
      skipping.push_back(fmt::format("{}: {}", test.value("name", ""), skip));
    }
  }
  EXPECT_THAT(skipping, ::testing::IsEmpty());
}

}  // namespace
}  // namespace steerd
