#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "hostfiles/bundle.h"

namespace steerd::hostfiles::testing {

namespace fs = std::filesystem;

// A private directory that is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "steerd-hostfiles-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bundle file at path; empty when the bundle lacks it (the caller's
// expectations on the content then fail and name the path).
inline std::string BundleFile(std::string_view path) {
  auto bytes = Bundle().Read(path);
  return bytes.has_value() ? std::string(*bytes) : std::string();
}

// Every occurrence of from replaced by to, as the node reconciler does.
inline std::string Fill(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct ToolRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a shell command line in dir with standard output and error captured
// apart (some checkers only warn on standard error). Arguments are the test's
// own paths; quote them with Quote.
inline ToolRun RunTool(const fs::path& dir, const std::string& command) {
  const fs::path out = dir / ".tool-out", err = dir / ".tool-err";
  const std::string line = "cd '" + dir.string() + "' && ( " + command + " ) >'" + out.string() +
                           "' 2>'" + err.string() + "' </dev/null";
  ToolRun run;
  const int raw = std::system(line.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

inline std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace steerd::hostfiles::testing
