/*
 * Checks a source tree against one ordered table of modules. Check first reads the CMake lists to
 * learn which library belongs to which module and what it links, then scans the .h and .cpp files
 * for namespaces and includes, and last looks at who includes headers that expose sealed
 * third-party ones. CheckTable goes the other way, from the table to the declared libraries, and
 * CheckReadme compares the table with the module map in README.md. Problems are returned as lines
 * of text, and an empty list means that none were found.
 */
#include "layering/layering.h"

#include <fmt/core.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "support/cmake/lists.h"

namespace steerd::layering {
namespace fs = std::filesystem;
namespace cmake = steerd::testing::cmake;

// Position carries meaning: the layers run from lowest to highest, and Places turns each entry
// into a pair of indexes that Allowed compares. CheckReadme expects the same order in README.md,
// so moving an entry here changes both the permitted dependencies and the expected map.
const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = {
      {"foundation", {"core"}},
      {"building blocks",
       {"crypto", "naming", "conf", "hostfiles", "http", "httpclient", "dbx", "jose", "token",
        "oidc", "metrics"}},
      {"settings, stores and contracts", {"config", "db", "jobs", "reconcile/ports", "api"}},
      // Within a layer a module may use the ones listed before it.
      {"services",
       {"auth", "audit", "forge", "tenant", "tenantdb", "openai", "artifacts", "runtime/systemd",
        "runtime", "runtime/mcp", "edge", "ssh", "fleet", "backup", "backup/instances",
        "backup/drill", "feedback", "broker", "selfhost"}},
      {"orchestration", {"reconcile"}},
      {"surface", {"handlers", "console"}},
      {"composition", {"cmd"}},
  };
  return layers;
}

namespace {

struct Place {
  size_t layer = 0;
  size_t index = 0;
};

// Third-party headers that only their wrapping modules may include; a header
// of such a module that includes one stays private to it. The first prefix
// that matches decides, so a narrower one goes before a wider one.
struct Sealed {
  std::string_view prefix;
  std::vector<std::string_view> owners;  // empty: any module, in .cpp files only
};

const std::vector<Sealed>& SealedHeaders() {
  static const std::vector<Sealed> sealed = {
      {"libpq-fe.h", {"dbx", "tenantdb"}},
      {"prometheus/", {"metrics"}},
      {"boost/url", {"broker"}},
      {"boost/", {"http"}},
      {"curl/", {"httpclient"}},
      {"libssh/", {"ssh"}},
      {"nlohmann/", {}},
  };
  return sealed;
}

// Maps each module to its layer and its position there, both from zero: "jose" gets layer 1, index
// 7. The std::less<> comparator lets the map be searched with a string_view without building a
// string.
std::map<std::string, Place, std::less<>> Places() {
  std::map<std::string, Place, std::less<>> places;
  const auto& layers = Layers();
  for (size_t l = 0; l < layers.size(); ++l) {
    for (size_t i = 0; i < layers[l].modules.size(); ++i) {
      places.emplace(std::string(layers[l].modules[i]), Place{l, i});
    }
  }
  return places;
}

// A file that cannot be opened yields an empty string, not an error. For README.md this surfaces
// as the missing "## Modules" section.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The module a path under src/ belongs to: its two first folders when they
// name a module (runtime/systemd), else its first folder; src/cmd/* is cmd.
std::string ModuleOfPath(std::string_view rel,
                         const std::map<std::string, Place, std::less<>>& places) {
  const size_t first = rel.find('/');
  // A file directly under src/ has no folder and gets an empty name, which is not in the table.
  if (first == std::string_view::npos) return {};
  const size_t second = rel.find('/', first + 1);
  // "runtime/systemd/unit.h" gives "runtime/systemd", while "http/detail/x.h" falls back to "http"
  // because "http/detail" is no entry of the table.
  if (second != std::string_view::npos && places.contains(rel.substr(0, second))) {
    return std::string(rel.substr(0, second));
  }
  return std::string(rel.substr(0, first));
}

// Both comparisons are strict, so a module is not allowed to use itself; callers skip that case
// first. With jose at (1, 7) and crypto at (1, 0), jose may use crypto but not the reverse.
bool Allowed(const Place& from, const Place& to) {
  return to.layer < from.layer || (to.layer == from.layer && to.index < from.index);
}

std::string Describe(std::string_view module, const Place& p) {
  return fmt::format("{} ({})", module, Layers()[p.layer].name);
}

// A module's library: steerd_<module with "/" as "_"> (steerd_runtime_systemd
// for runtime/systemd).
std::string TargetOf(std::string_view module) {
  std::string target = "steerd_" + std::string(module);
  for (char& c : target) {
    if (c == '/') c = '_';
  }
  return target;
}

// The way back from a target to its module needs this map: an underscore in a target may stand for
// a slash or for itself, so the name alone does not tell. Two modules that differ only in that
// would share one target, and the later would replace the earlier.
std::map<std::string, std::string, std::less<>> TargetModules(
    const std::map<std::string, Place, std::less<>>& places) {
  std::map<std::string, std::string, std::less<>> target_module;
  for (const auto& [module, place] : places) target_module[TargetOf(module)] = module;
  return target_module;
}

// The module a library name declares: the table's module of that target, or
// the name itself when no module of the table has it.
std::string DeclaredModule(const std::map<std::string, std::string, std::less<>>& target_module,
                           const std::string& name) {
  // "runtime_systemd" becomes "runtime/systemd". An unknown name is passed through unchanged so
  // that Check can report it as not in the table.
  auto known = target_module.find("steerd_" + name);
  return known != target_module.end() ? known->second : name;
}

// One steerd_module or steerd_header_module call of a CMakeLists.txt.
struct Declaration {
  std::string list;  // the CMakeLists.txt, relative to src/
  std::string function;
  std::string name;  // the library's name after "steerd_"
  std::string args;  // the call's arguments after the name
};

std::vector<Declaration> Declarations(const fs::path& src) {
  std::vector<Declaration> out;
  for (const fs::path& list : cmake::ListsBelow(src)) {
    const std::string rel = fs::relative(list, src).generic_string();
    const std::string text = cmake::ReadWithoutComments(list);
    for (std::string_view fn : {"steerd_module", "steerd_header_module"}) {
      for (const std::string& call : cmake::Calls(text, fn)) {
        std::istringstream args(call);
        std::string name;
        args >> name;
        // The rest starts after the first occurrence of the name, which is the first word of the
        // call. For an empty call the name is empty, find returns 0 and the rest is the whole
        // text, so substr stays in range.
        out.push_back({rel, std::string(fn), name, call.substr(call.find(name) + name.size())});
      }
    }
  }
  return out;
}

// The namespace of a module's names: steerd::<folder with "/" as "::">.
std::string NamespaceOf(std::string_view module) {
  std::string ns = "steerd::";
  for (char c : module) {
    if (c == '/') {
      ns += "::";
    } else {
      ns += c;
    }
  }
  return ns;
}

// Whether the text up to the first closing brace declares nothing but
// classes ahead of their definition elsewhere.
bool ForwardDeclarationsOnly(std::string_view body) {
  static const std::regex kForward(R"(\s*(class|struct)\s+\w+;\s*)");
  // Without a closing brace find returns npos and the whole remaining text is examined.
  std::istringstream in{std::string(body.substr(0, body.find('}')))};
  for (std::string line; std::getline(in, line);) {
    if (auto comment = line.find("//"); comment != std::string::npos) line.resize(comment);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // The whole line must match, so "struct X {" or two declarations on one line count as more
    // than a forward declaration. A body with only blank lines and comments passes.
    if (!std::regex_match(line, kForward)) return false;
  }
  return true;
}

// The namespaces a file of the module opens at the start of a line: its own
// (inline or not) or one nested in it; another module's only to declare
// classes ahead.
void CheckNamespaces(const std::string& rel, const std::string& module, const std::string& text,
                     std::vector<std::string>& problems) {
  // Anchored at the line start and tied to steerd, so anonymous namespaces, aliases such as
  // "namespace fs = ..." and indented openings are not examined.
  static const std::regex kOpen(R"(^namespace (steerd(::(inline )?\w+)*) \{)");
  const std::string own = NamespaceOf(module);
  int line_no = 0;
  for (size_t at = 0; at < text.size();) {
    // The last line may lack a newline; capping the end at the text size then lets at = end + 1
    // finish the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    ++line_no;
    std::smatch m;
    if (std::regex_search(line, m, kOpen)) {
      std::string ns = m[1];
      // Drops the keyword and its space, 7 characters, so "steerd::http::inline v1" is compared as
      // "steerd::http::v1".
      for (size_t i; (i = ns.find("inline ")) != std::string::npos;) ns.erase(i, 7);
      // The added "::" keeps steerd::httpclient from passing as nested in steerd::http.
      const bool inside = ns == own || ns.starts_with(own + "::");
      // The match begins at the line start, so at plus its length is the position just after the
      // opening brace.
      if (!inside && !ForwardDeclarationsOnly(std::string_view(text).substr(at + m.length(0)))) {
        problems.push_back(fmt::format("src/{}:{}: {} opens namespace {}; its names belong in {}",
                                       rel, line_no, module, ns, own));
      }
    }
    at = end + 1;
  }
}

}  // namespace

// The steps depend on each other: the declarations fill header_module and blocks, the link pass
// fills seen_modules, and the include scan uses the first and the last of these.
std::vector<std::string> Check(const fs::path& root) {
  const auto places = Places();
  const fs::path src = root / "src";
  std::vector<std::string> problems;
  auto place_of = [&](const std::string& module) -> std::optional<Place> {
    auto it = places.find(module);
    if (it == places.end()) return std::nullopt;
    return it->second;
  };

  const auto target_module = TargetModules(places);
  // Header-only targets claim their headers.
  std::map<std::string, std::string, std::less<>> header_module;
  std::set<std::string> seen_modules;
  // The links of every target a folder defines: (list, module, argument text).
  std::vector<std::tuple<std::string, std::string, std::string>> blocks;
  for (const Declaration& d : Declarations(src)) {
    const std::string declared = DeclaredModule(target_module, d.name);
    const std::string folder = ModuleOfPath(d.list, places);
    // Only a library whose module is in the table is reported here. An unknown one goes into
    // blocks and is reported once its links are examined.
    if (declared != folder && place_of(declared)) {
      problems.push_back(fmt::format("src/{}: the library steerd_{} of {} is declared in {}",
                                     d.list, d.name, declared, folder));
    }
    blocks.emplace_back(d.list, declared, d.args);
    if (d.function != "steerd_header_module") continue;
    std::istringstream args(d.args);
    bool headers = false;
    // The words after HEADERS are file names up to DEPS. In http/CMakeLists.txt, "HEADERS a.h DEPS
    // steerd_core" records "http/a.h" for the declared module.
    for (std::string word; args >> word;) {
      if (word == "HEADERS") {
        headers = true;
      } else if (word == "DEPS") {
        headers = false;
      } else if (headers) {
        header_module[fs::path(d.list).parent_path().generic_string() + "/" + word] = declared;
      }
    }
  }
  for (const fs::path& list : cmake::ListsBelow(src)) {
    const std::string rel = fs::relative(list, src).generic_string();
    for (const std::string& call :
         cmake::Calls(cmake::ReadWithoutComments(list), "target_link_libraries")) {
      // These calls are credited to the module of the folder, since their text does not go through
      // DeclaredModule.
      blocks.emplace_back(rel, ModuleOfPath(rel, places), call);
    }
  }
  static const std::regex kTarget(R"(\bsteerd_(\w+))");
  for (const auto& [rel, from, args] : blocks) {
    // Recorded before the table lookup, so that an unknown module reported here is not reported
    // again for its source files.
    seen_modules.insert(from);
    const auto from_place = place_of(from);
    if (!from_place) {
      problems.push_back(fmt::format("src/{}: module {} is not in the layer table", rel, from));
      continue;
    }
    // Looks at the whole argument text, whatever keywords stand between the names. Other libraries
    // lack the steerd_ prefix and are passed over.
    for (std::sregex_iterator it(args.begin(), args.end(), kTarget), end; it != end; ++it) {
      const std::string target = it->str(0);
      auto known = target_module.find(target);
      if (known == target_module.end()) {
        problems.push_back(
            fmt::format("src/{}: {} links {}, no module of the layer table", rel, from, target));
        continue;
      }
      // A target_link_libraries call also names the target being linked, which must not count as a
      // dependency of the module on itself.
      if (known->second == from) continue;
      // The lookup cannot throw, because the values of target_module were taken from the keys of
      // places.
      const Place to_place = places.at(known->second);
      if (!Allowed(*from_place, to_place)) {
        problems.push_back(fmt::format("src/{}: {} links {}", rel, Describe(from, *from_place),
                                       Describe(known->second, to_place)));
      }
    }
  }

  // The raw string needs the "re" delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  static const std::regex kQuoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  static const std::regex kAngled(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  // Headers that include a sealed header, and who includes each header.
  std::map<std::string, std::string> sealed_headers;          // header -> sealed include
  std::vector<std::pair<std::string, std::string>> includes;  // (file, header)
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    const std::string module = ModuleOfPath(rel, places);
    const auto from_place = place_of(module);
    if (!from_place) {
      // One report per unknown module is enough, however many files it has. Its files are skipped,
      // since without a place there is nothing to compare.
      if (!seen_modules.contains(module)) {
        problems.push_back(fmt::format("src/{}: module {} is not in the layer table", rel, module));
        seen_modules.insert(module);
      }
      continue;
    }
    const std::string text = ReadFile(entry.path());
    CheckNamespaces(rel, module, text, problems);
    std::istringstream in(text);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
      ++line_no;
      std::smatch m;
      if (std::regex_search(line, m, kAngled)) {
        const std::string header = m[1];
        for (const Sealed& sealed : SealedHeaders()) {
          if (!header.starts_with(sealed.prefix)) continue;
          // With no owners listed the file type decides: <nlohmann/json.hpp> is accepted in any
          // .cpp file and reported in any header.
          const bool owner = sealed.owners.empty()
                                 ? ext == ".cpp"
                                 : std::find(sealed.owners.begin(), sealed.owners.end(), module) !=
                                       sealed.owners.end();
          if (!owner) {
            problems.push_back(
                fmt::format("src/{}:{}: <{}> belongs inside {}", rel, line_no, header,
                            sealed.owners.empty() ? "a .cpp file" : std::string(sealed.owners[0])));
          } else if (ext == ".h") {
            sealed_headers[rel] = header;
          }
          // Stops at the first matching prefix. Otherwise <boost/url.hpp> in broker would go on to
          // the "boost/" rule and be reported as belonging inside http.
          break;
        }
        continue;
      }
      if (!std::regex_search(line, m, kQuoted)) continue;
      const std::string header = m[1];
      if (header.find('/') == std::string::npos) continue;  // a file of its own folder
      includes.emplace_back(rel, header);
      // A header claimed by a header-only library belongs to that library's module, even if its
      // folder would suggest another.
      std::string to =
          header_module.contains(header) ? header_module.at(header) : ModuleOfPath(header, places);
      if (to == module) continue;
      const auto to_place = place_of(to);
      if (!to_place) {
        problems.push_back(
            fmt::format("src/{}:{}: includes {} of {}, no module of the layer "
                        "table",
                        rel, line_no, header, to));
        continue;
      }
      if (!Allowed(*from_place, *to_place)) {
        problems.push_back(fmt::format("src/{}:{}: {} includes {} of {}", rel, line_no,
                                       Describe(module, *from_place), header,
                                       Describe(to, *to_place)));
      }
    }
  }
  // Runs after the scan because the directory iterator gives no fixed order, so a file may be read
  // before the header it includes.
  for (const auto& [file, header] : includes) {
    auto sealed = sealed_headers.find(header);
    if (sealed == sealed_headers.end()) continue;
    const std::string includer = ModuleOfPath(file, places);
    // Within its own module a header that exposes a sealed one may be used freely.
    if (includer == ModuleOfPath(header, places)) continue;
    // A module that may use the sealed header itself may also use a wrapper
    // that exposes it.
    bool owner = false;
    for (const Sealed& rule : SealedHeaders()) {
      if (rule.prefix != sealed->second) continue;
      for (std::string_view o : rule.owners) owner = owner || o == includer;
    }
    if (owner) continue;
    problems.push_back(
        fmt::format("src/{}: includes {}, which exposes <{}>", file, header, sealed->second));
  }
  // Sorting makes the report independent of the order in which the file system lists its entries.
  std::sort(problems.begin(), problems.end());
  return problems;
}

// Finds table entries that no CMake list declares, such as a module removed from the tree but
// still listed. Names are resolved as in Check, so steerd_runtime_systemd satisfies
// "runtime/systemd".
std::vector<std::string> CheckTable(const fs::path& root) {
  const auto places = Places();
  const auto target_module = TargetModules(places);
  std::set<std::string, std::less<>> declared;
  for (const Declaration& d : Declarations(root / "src")) {
    declared.insert(DeclaredModule(target_module, d.name));
  }
  std::vector<std::string> problems;
  for (const Layer& layer : Layers()) {
    for (std::string_view module : layer.modules) {
      if (declared.contains(module)) continue;
      problems.push_back(fmt::format("{} of the table has no library: src/{} declares no {}",
                                     module, module, TargetOf(module)));
    }
  }
  return problems;
}

// Builds the expected entries from the table and the actual ones from the README, then compares
// them pairwise, so order counts as well as content.
std::vector<std::string> CheckReadme(const fs::path& root) {
  struct Entry {
    std::string layer;
    std::string module;
    int line = 0;
  };
  std::vector<Entry> want;
  for (const Layer& layer : Layers()) {
    for (std::string_view m : layer.modules)
      want.push_back({std::string(layer.name), std::string(m)});
  }
  std::vector<std::string> problems;
  std::vector<Entry> have;
  std::istringstream in(ReadFile(root / "README.md"));
  bool inside = false;
  bool found = false;
  std::string layer;
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    // The space matters: "### " headings do not match here and are handled below. Any other
    // second-level heading ends the section.
    if (line.starts_with("## ")) {
      inside = line == "## Modules";
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("### ")) {
      layer = line.substr(4);
      // The table spells its layers in lower case, so "### Building blocks" matches "building
      // blocks". The cast to unsigned char is needed because std::tolower is undefined for
      // negative values.
      for (char& c : layer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    if (!line.starts_with("- `")) continue;
    // The search starts after the 3 characters that open the entry. For "- `jose`: tokens" the
    // closing quote is at 7, and the 4 characters from 3 on are the module.
    const size_t close = line.find('`', 3);
    if (close == std::string::npos) {
      problems.push_back(
          fmt::format("README.md:{}: a module line without its closing quote", line_no));
      continue;
    }
    const std::string module = line.substr(3, close - 3);
    if (line.compare(close, 3, "`: ") != 0 || line.size() == close + 3) {
      problems.push_back(
          fmt::format("README.md:{}: `{}` says nothing of what lives there", line_no, module));
    }
    // An entry without a description is still kept, so that the comparison below does not also
    // report it as missing.
    have.push_back({layer, module, line_no});
  }
  if (!found) return {"README.md: no \"## Modules\" section"};
  // Stops at the first difference, since one missing or extra entry shifts all that follow and
  // would make each of them look wrong.
  for (size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
    if (i >= have.size()) {
      problems.push_back(
          fmt::format("README.md: the map ends before `{}` of {}", want[i].module, want[i].layer));
      break;
    }
    if (i >= want.size()) {
      problems.push_back(fmt::format("README.md:{}: `{}` is past the table's last module",
                                     have[i].line, have[i].module));
      break;
    }
    if (have[i].module != want[i].module || have[i].layer != want[i].layer) {
      problems.push_back(fmt::format(
          "README.md:{}: `{}` of {} where the table has `{}` of {}", have[i].line, have[i].module,
          have[i].layer.empty() ? "no layer" : have[i].layer, want[i].module, want[i].layer));
      break;
    }
  }
  return problems;
}

}  // namespace steerd::layering
