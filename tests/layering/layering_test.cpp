// The module order of the real tree, and planted trees that break it.

#include "layering/layering.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace steerd::layering {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Ends each line with a newline, so that a failed expectation prints the whole list of problems,
// one under another.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Reads the tree named by STEERD_SOURCE_DIR at run time, so an include, a link or a namespace
// changed under src/ can fail it with no change to this test.
TEST(Layering, TheSourceTreeKeepsTheOrder) {
  auto problems = Check(STEERD_SOURCE_DIR);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

TEST(Layering, EveryModuleHasOnePlace) {
  // Counts how often the table lists a module. One that stands in two layers, or twice in one,
  // reaches 2 and fails below by name.
  std::map<std::string_view, int> seen;
  for (const Layer& layer : Layers()) {
    for (std::string_view m : layer.modules) ++seen[m];
  }
  for (const auto& [module, n] : seen) EXPECT_EQ(n, 1) << module;
  // These names must be in the table, but the table may hold more: backup/drill, which a later
  // test relies on, is not among them. Renaming or dropping a module listed here means changing
  // this list as well.
  for (std::string_view planned :
       {"core",       "naming", "conf",     "config",    "crypto",   "jobs",
        "dbx",        "db",     "tenant",   "reconcile", "runtime",  "runtime/systemd",
        "artifacts",  "forge",  "tenantdb", "openai",    "selfhost", "edge",
        "ssh",        "fleet",  "backup",   "broker",    "feedback", "http",
        "api",        "auth",   "audit",    "handlers",  "console",  "cmd",
        "httpclient", "jose",   "oidc",     "metrics",   "token",    "hostfiles"}) {
    EXPECT_TRUE(seen.contains(planned)) << planned;
  }
}

TEST(Layering, PlantedTreesThatBreakTheOrderFail) {
  // A small source tree and the problems Check must find in it. Both the number and the order of
  // the entries in want count, since entry i is searched for in problem i.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // path under the root -> text
    std::vector<std::string> want;             // one substring per problem; none: clean
  };
  const std::string cmake_db = "steerd_module(db SOURCES a.cpp DEPS steerd_core steerd_dbx)\n";
  const std::vector<Case> cases = {
      {"downward include and link",
       {{"src/db/CMakeLists.txt", cmake_db},
        {"src/db/a.cpp", "#include \"core/error.h\"\n#include \"dbx/pool.h\"\n#include \"a.h\"\n"}},
       {}},
      {"upward include",
       {{"src/core/a.h", "#pragma once\n#include \"handlers/server.h\"\n"}},
       {"src/core/a.h:2: core (foundation) includes handlers/server.h of handlers (surface)"}},
      {"sideways include against the order",
       {{"src/naming/a.cpp", "#include \"conf/flags.h\"\n"}},
       {"naming (building blocks) includes conf/flags.h of conf (building blocks)"}},
      {"sideways includes along the order",
       {{"src/runtime/a.cpp", "#include \"artifacts/b.h\"\n#include \"forge/c.h\"\n"},
        {"src/edge/a.cpp", "#include \"runtime/a.h\"\n"},
        {"src/fleet/a.cpp", "#include \"ssh/session.h\"\n"}},
       {}},
      {"upward link",
       {{"src/db/CMakeLists.txt",
         "# steerd_handlers in a comment is no link\n"
         "steerd_module(db\n  SOURCES a.cpp\n  DEPS steerd_core\n  PRIVATE_DEPS "
         "steerd_reconcile)\n"}},
       {"db (settings, stores and contracts) links reconcile (orchestration)"}},
      {"unknown module",
       {{"src/mystery/a.cpp", "int x;\n"}, {"src/db/a.cpp", "#include \"mystery/a.h\"\n"}},
       {"includes mystery/a.h of mystery, no module", "module mystery is not in the layer table"}},
      {"ports header, and the reconciler itself from a service",
       {{"src/reconcile/ports/CMakeLists.txt",
         "steerd_header_module(reconcile_ports\n  HEADERS collaborators.h\n  DEPS "
         "steerd_core)\n"},
        {"src/reconcile/CMakeLists.txt",
         "steerd_module(reconcile SOURCES a.cpp DEPS steerd_reconcile_ports)\n"},
        {"src/runtime/a.cpp", "#include \"reconcile/ports/collaborators.h\"\n"},
        {"src/runtime/b.cpp", "#include \"reconcile/reconciler.h\"\n"}},
       {"runtime (services) includes reconcile/reconciler.h of reconcile (orchestration)"}},
      {"module in a sub-folder",
       {{"src/runtime/systemd/u.cpp", "#include \"runtime/spec.h\"\n"},
        {"src/runtime/spec.cpp", "#include \"runtime/systemd/u.h\"\n"}},
       {"runtime/systemd (services) includes runtime/spec.h of runtime (services)"}},
      {"libraries and namespaces after their folders",
       {{"src/backup/drill/CMakeLists.txt",
         "steerd_module(backup_drill SOURCES a.cpp DEPS steerd_backup)\n"},
        {"src/backup/drill/a.h", "#pragma once\nnamespace steerd::backup::drill {\nint F();\n}\n"},
        {"src/core/a.h", "#pragma once\nnamespace steerd::inline core {\nint G();\n}\n"},
        {"src/reconcile/ports/p.h",
         "namespace steerd::reconcile::inline ports {\nstruct P {};\n}\n"},
        {"src/tenant/i.h", "namespace steerd::tenant::internal {\nint H();\n}\n"},
        {"src/cmd/steerd/w.h", "namespace steerd::cmd {\nint W();\n}\n"},
        {"src/edge/e.h",
         "namespace steerd::runtime::systemd {\nclass Commander;  // ahead\n}\n"
         "namespace steerd::edge {\nint E();\n}\n"}},
       {}},
      {"libraries and namespaces that disagree with their folders",
       {{"src/backup/drill/CMakeLists.txt", "steerd_module(backup SOURCES a.cpp)\n"},
        {"src/runtime/systemd/u.h", "namespace steerd::systemd {\nclass Commander {};\n}\n"},
        {"src/core/b.cpp", "namespace steerd {\nint y;\n}\n"},
        {"src/token/f.h", "namespace steerd::feedback {\nclass Ahead;\nint Token();\n}\n"}},
       {"src/backup/drill/CMakeLists.txt: the library steerd_backup of backup is declared in "
        "backup/drill",
        "src/core/b.cpp:1: core opens namespace steerd; its names belong in steerd::core",
        "src/runtime/systemd/u.h:1: runtime/systemd opens namespace steerd::systemd; its names "
        "belong in steerd::runtime::systemd",
        "src/token/f.h:1: token opens namespace steerd::feedback; its names belong in "
        "steerd::token"}},
      {"sealed third-party headers",
       {{"src/jobs/l.cpp", "#include <libpq-fe.h>\n"},
        {"src/dbx/pg.h", "#include <libpq-fe.h>\n"},
        {"src/jobs/m.cpp", "#include \"dbx/pg.h\"\n"},
        {"src/api/r.h", "#include <nlohmann/json.hpp>\n"},
        {"src/api/r.cpp", "#include <nlohmann/json.hpp>\n"}},
       {"src/api/r.h:1: <nlohmann/json.hpp> belongs inside a .cpp file",
        "src/jobs/l.cpp:1: <libpq-fe.h> belongs inside dbx",
        "src/jobs/m.cpp: includes dbx/pg.h, which exposes <libpq-fe.h>"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::path(::testing::TempDir()) / ("layering-" + std::to_string(n++));
    // A run that stopped at the assertion below leaves its tree behind, and files left from it
    // could add problems to this case.
    fs::remove_all(root);
    for (const auto& [path, text] : c.files) {
      // The stream does not create folders, so the parents must exist before the file is opened.
      fs::create_directories((root / path).parent_path());
      // The temporary stream is closed at the end of this statement, which writes the text out
      // before Check reads it.
      std::ofstream(root / path) << text;
    }
    fs::create_directories(root / "src");
    auto problems = Check(root);
    // Ends the whole test, later cases included, when the counts differ; this also keeps the index
    // into problems within range in the loop that follows.
    ASSERT_EQ(problems.size(), c.want.size()) << Joined(problems);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_THAT(problems[i], HasSubstr(c.want[i]));
    fs::remove_all(root);
  }
}

TEST(Layering, EveryModuleOfTheTableHasItsLibrary) {
  auto problems = CheckTable(STEERD_SOURCE_DIR);
  EXPECT_TRUE(problems.empty()) << Joined(problems);

  // A tree with every library but one, which is declared under another name.
  const fs::path root = fs::path(::testing::TempDir()) / "layering-table";
  fs::remove_all(root);
  for (const Layer& layer : Layers()) {
    for (std::string_view module : layer.modules) {
      std::string name(module);
      // Derives the library name from the folder, so runtime/systemd becomes runtime_systemd.
      std::replace(name.begin(), name.end(), '/', '_');
      // Compares the folder, as name already holds backup_drill here. The tree then declares
      // steerd_drill, which leaves the table's backup/drill without its library.
      if (module == "backup/drill") name = "drill";
      fs::create_directories(root / "src" / module);
      std::ofstream(root / "src" / module / "CMakeLists.txt")
          << "steerd_module(" << name << " SOURCES a.cpp)\n";
    }
  }
  problems = CheckTable(root);
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_THAT(problems[0], HasSubstr("backup/drill of the table has no library: src/backup/drill "
                                     "declares no steerd_backup_drill"));
  fs::remove_all(root);
}

// Ties README.md of the real tree to the table: adding, moving or renaming a module in Layers()
// needs the same change in the map.
TEST(Layering, TheReadmeMapsTheTable) {
  auto problems = CheckReadme(STEERD_SOURCE_DIR);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

TEST(Layering, ReadmeMapsThatDepartFromTheTableFail) {
  // A map that agrees with the table, as lines; each case changes it.
  std::vector<std::string> good = {"# steerd", "", "## Modules", "", "Prose is free."};
  for (const Layer& layer : Layers()) {
    good.push_back("### " + std::string(layer.name));
    for (std::string_view m : layer.modules) good.push_back("- `" + std::string(m) + "`: things");
  }
  // The section ends at the next heading of this level. Without that rule the stray line below
  // would count as a module, and even the unchanged map would fail.
  good.push_back("## Next");
  good.push_back("- `stray`: lines of later sections are no module lines");
  // Finds a module's line in the unchanged map; a case applies the index to its copy, where it
  // holds until lines are added or removed. The closing backtick in the prefix keeps runtime from
  // matching the line of runtime/systemd.
  auto line_of = [&](std::string_view module) {
    const std::string prefix = "- `" + std::string(module) + "`";
    for (size_t i = 0; i < good.size(); ++i) {
      if (good[i].starts_with(prefix)) return i;
    }
    // Records a failure and goes on, since the fatal macros cannot be used in a lambda that
    // returns a value.
    ADD_FAILURE() << module;
    return size_t{0};
  };
  const std::string_view first = Layers()[0].modules[0];
  // The cases need a second layer with at least two modules; these two are neighbours, so swapping
  // them disturbs nothing else.
  const std::string_view second = Layers()[1].modules[0];
  const std::string_view third = Layers()[1].modules[1];
  const std::string_view last = Layers().back().modules.back();
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> change;
    std::string want;  // empty: clean
  };
  // An edit must give one problem even when more lines are out of place: after the swap two lines
  // differ from the table, and the first of them is reported. The line before that of first is the
  // lowest layer's heading, so swapping the two puts a module above every heading, hence "of no
  // layer". A layer heading may differ from the table in its capitals. The extra module goes in
  // before "## Next" and so still belongs to the section.
  const std::vector<Case> cases = {
      {"as the table", [](auto&) {}, ""},
      {"layer heading in capitals", [&](auto& l) { l[line_of(first) - 1] = "### Foundation"; }, ""},
      {"two modules swapped", [&](auto& l) { std::swap(l[line_of(second)], l[line_of(third)]); },
       fmt::format("`{}` of building blocks where the table has `{}` of building blocks", third,
                   second)},
      {"a module missing",
       [&](auto& l) { l.erase(l.begin() + static_cast<long>(line_of(second))); },
       fmt::format("`{}` of building blocks where the table has `{}`", third, second)},
      {"the last module missing",
       [&](auto& l) { l.erase(l.begin() + static_cast<long>(line_of(last))); },
       fmt::format("the map ends before `{}` of composition", last)},
      {"a module that is not in the table",
       [&](auto& l) { l.insert(l.begin() + static_cast<long>(line_of(last)) + 1, "- `x`: y"); },
       "`x` is past the table's last module"},
      {"a module under another layer",
       [&](auto& l) { std::swap(l[line_of(first)], l[line_of(first) - 1]); },
       fmt::format("`{}` of no layer where the table has `{}` of foundation", first, first)},
      {"a module line that says nothing",
       [&](auto& l) { l[line_of(second)] = "- `" + std::string(second) + "`"; },
       fmt::format("`{}` says nothing of what lives there", second)},
      {"no module section", [&](auto& l) { l[2] = "## Layout"; }, "no \"## Modules\" section"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = good;
    c.change(lines);
    const fs::path root = fs::path(::testing::TempDir()) / ("readme-" + std::to_string(n++));
    fs::create_directories(root);
    {
      // The enclosing block closes the stream, so that README.md is complete before CheckReadme
      // opens it. Opening it also empties a file left by an earlier run.
      std::ofstream out(root / "README.md");
      for (const auto& l : lines) out << l << "\n";
    }
    auto problems = CheckReadme(root);
    if (c.want.empty()) {
      EXPECT_TRUE(problems.empty()) << Joined(problems);
    } else {
      ASSERT_EQ(problems.size(), 1u) << Joined(problems);
      EXPECT_THAT(problems[0], HasSubstr(c.want));
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace steerd::layering
