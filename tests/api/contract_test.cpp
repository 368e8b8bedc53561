// The carried contract document: it decompresses to the committed file, is
// valid OpenAPI 3.0.3 for an independent validator, and agrees with the
// route table on every operation.

#include "api/contract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/routes.h"

namespace steerd::api {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command, returning its exit status and output.
int RunShell(const std::string& cmd, std::string* output) {
  // Standard error is folded into the captured output, so a failing script's message reaches the
  // assertion text.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output->append(buf, n);
  // pclose yields a wait status, not an exit code. A command ended by a signal has no exit code
  // and is reported as -1, so it cannot pass for success.
  int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(ContractTest, CarriedDocumentIsTheCommittedFile) {
  const auto& doc = Contract();
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, ReadFile(std::string(STEERD_SOURCE_DIR) + "/src/api/openapi.yaml"));
  EXPECT_EQ(&Contract(), &doc);  // decoded once
}

TEST(ContractTest, DocumentIsValidAndAgreesWithTheRouteTable) {
  // These three tables are indexed below by enum values cast to int, so their order must follow
  // the enumerators' order, and a new enumerator needs an entry here or the lookup runs past the
  // end.
  const char* kTypes[] = {"uuid", "int64", "int32", "text"};
  const char* kIn[] = {"path", "query", "header"};
  const char* kBodies[] = {"none", "json", "multipart", "raw"};
  nlohmann::json routes = nlohmann::json::array();
  for (const auto& r : RouteTable()) {
    nlohmann::json params = nlohmann::json::array();
    for (const auto& p : r.params) {
      params.push_back({{"name", p.name},
                        {"in", kIn[static_cast<int>(p.in)]},
                        {"type", kTypes[static_cast<int>(p.type)]},
                        {"required", p.required}});
    }
    routes.push_back({{"operation", r.operation},
                      {"method", r.method},
                      {"path", r.path},
                      {"params", params},
                      {"body", kBodies[static_cast<int>(r.body)]},
                      {"status", r.success_status}});
  }
  // The count is pinned here and again in the script's closing message, so adding a route means
  // changing both numbers.
  ASSERT_EQ(routes.size(), 59u);
  std::string dir = std::string(STEERD_BINARY_DIR) + "/tests/api";
  std::string routes_file = dir + "/routes.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(routes_file) << routes.dump(2);

  std::string src = STEERD_SOURCE_DIR;
  std::string install_out;
  std::string tools = std::string(STEERD_BINARY_DIR) + "/npm-tools";
  ASSERT_EQ(RunShell(src + "/scripts/npm-tools " + tools, &install_out), 0) << install_out;

  std::string out;
  int rc =
      RunShell("NODE_PATH=" + tools + "/node_modules node " + src +
                   "/tests/api/contract/check.js " + src + "/src/api/openapi.yaml " + routes_file,
               &out);
  EXPECT_EQ(rc, 0) << out;
  // A zero exit status alone would also fit a script that compared too few operations; the count
  // in its output rules that out.
  EXPECT_NE(out.find("59 operations agree"), std::string::npos) << out;
}

}  // namespace
}  // namespace steerd::api
