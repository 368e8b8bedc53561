// The records the program writes and reads, held against the component
// schemas of the contract document by an independent JSON Schema validator.
// Every member of a record is filled generically (so a member added to the
// record alone shows up), the encoding must match its schema with no key the
// schema lacks and, filled, carry every key it names; every request schema's
// example must decode into a record with every member set.

#include <gtest/gtest.h>

#include <boost/pfr.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/records.h"
#include "api/records_json.h"

namespace steerd::api {
namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// A value in every member, at every depth: optionals present, lists of one.
template <typename T>
void Fill(T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_integral_v<T>) {
    v = 7;
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "x";
  } else if constexpr (std::is_same_v<T, Instant>) {
    // A whole second, 2026-01-02T03:04:05Z, so the encoded text has no fraction.
    v = InstantFromMillis(1767323045000);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    v = *ParseUuid("0190a0b1-2c3d-7e4f-8a9b-0c1d2e3f4a5b");
  } else if constexpr (IsOptional<T>::value) {
    // An optional or vector first gets an element and then Fill recurses into it, so nesting is
    // filled to the bottom: a list of lists of optional strings ends up as one row holding one
    // "x".
    v.emplace();
    Fill(*v);
  } else if constexpr (IsVector<T>::value) {
    v.emplace_back();
    Fill(v.back());
  } else {
    // Anything left must be a plain aggregate, whose fields are visited in turn. A new member type
    // that is not one stops the build here, so it cannot stay unfilled without notice.
    static_assert(std::is_aggregate_v<T>, "a record member of a kind Fill does not know");
    boost::pfr::for_each_field(v, [](auto& f) { Fill(f); });
  }
}

// Whether decoding gave the member a value (the examples never hold zero,
// false or empty values).
template <typename T>
bool IsSet(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return v != 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return !v.empty();
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return !v.IsZero();
  } else if constexpr (IsOptional<T>::value) {
    // A present optional is not enough: the value inside must be set too, so an optional holding
    // an empty string counts as unset.
    return v.has_value() && IsSet(*v);
  } else {
    static_assert(std::is_same_v<T, Instant>, "a request member of a kind IsSet does not know");
    return v.unix_seconds != 0;
  }
}

// One encoding on its way to the validator. The json member stays text, so the samples file
// carries the encoder's own output as a string, and full says whether the keys for optional
// members are to be expected.
struct Sample {
  std::string schema;
  bool full = false;
  std::string json;
};

// Both encodings of a record: every member filled, and as constructed (every
// optional member absent). Each member is one key of the object.
template <typename R>
void AddRecord(const std::string& schema, std::vector<Sample>* out) {
  R full;
  Fill(full);
  auto full_json = EncodeRecord(full);
  // A failed ASSERT returns from AddRecord alone, so AllRecords carries on with the next type and
  // its caller has to look at HasFailure.
  ASSERT_TRUE(full_json) << schema << ": " << full_json.error().Message();
  // Only top-level keys are counted. Parsing folds repeated keys into one, so two members written
  // under the same key make the count fall short of the number of members.
  const auto keys = nlohmann::json::parse(*full_json).size();
  EXPECT_EQ(keys, boost::pfr::tuple_size_v<R>)
      << schema << ": the encoder writes " << keys << " keys for "
      << boost::pfr::tuple_size_v<R> << " members: " << *full_json;
  auto empty_json = EncodeRecord(R{});
  ASSERT_TRUE(empty_json) << schema << ": " << empty_json.error().Message();
  out->push_back({schema, true, *full_json});
  out->push_back({schema, false, *empty_json});
}

// Each call adds a filled and an unset sample, 82 for the 41 types. A type added here also changes
// the count expected in EveryAnswerRecordMatchesItsSchema.
std::vector<Sample> AllRecords() {
  std::vector<Sample> s;
  AddRecord<Tenant>("Tenant", &s);
  AddRecord<TenantList>("TenantList", &s);
  AddRecord<Deployment>("Deployment", &s);
  AddRecord<DeleteDeploymentResult>("DeleteDeploymentResult", &s);
  AddRecord<ReseedResult>("ReseedResult", &s);
  AddRecord<Route>("Route", &s);
  AddRecord<RouteList>("RouteList", &s);
  AddRecord<Mail>("Mail", &s);
  AddRecord<TenantSqlResult>("TenantSqlResult", &s);
  AddRecord<Release>("Release", &s);
  AddRecord<ReleaseList>("ReleaseList", &s);
  AddRecord<Preview>("Preview", &s);
  AddRecord<PreviewList>("PreviewList", &s);
  AddRecord<Image>("Image", &s);
  AddRecord<ImageList>("ImageList", &s);
  AddRecord<DeploymentUnit>("DeploymentUnit", &s);
  AddRecord<DeploymentNodeStatus>("DeploymentNodeStatus", &s);
  AddRecord<DeploymentStatus>("DeploymentStatus", &s);
  AddRecord<MCPService>("MCPService", &s);
  AddRecord<ControlPlaneInfo>("ControlPlaneInfo", &s);
  AddRecord<ReconcileAck>("ReconcileAck", &s);
  AddRecord<ReconcilePass>("ReconcilePass", &s);
  AddRecord<Node>("Node", &s);
  AddRecord<NodeList>("NodeList", &s);
  AddRecord<OffboardResult>("OffboardResult", &s);
  AddRecord<NodeAccessKey>("NodeAccessKey", &s);
  AddRecord<Backup>("Backup", &s);
  AddRecord<BackupList>("BackupList", &s);
  AddRecord<RestoreDrill>("RestoreDrill", &s);
  AddRecord<RestoreDrillList>("RestoreDrillList", &s);
  AddRecord<BackupOverviewItem>("BackupOverviewItem", &s);
  AddRecord<BackupOverview>("BackupOverview", &s);
  AddRecord<RestoreDrillAck>("RestoreDrillAck", &s);
  AddRecord<SelfBackup>("SelfBackup", &s);
  AddRecord<SelfBackupList>("SelfBackupList", &s);
  AddRecord<SnapshotInstance>("SnapshotInstance", &s);
  AddRecord<SnapshotInstanceList>("SnapshotInstanceList", &s);
  AddRecord<Health>("Health", &s);
  AddRecord<AuditEntry>("AuditEntry", &s);
  AddRecord<AuditList>("AuditList", &s);
  AddRecord<FeedbackIntakeReceipt>("FeedbackIntakeReceipt", &s);
  return s;
}

// Runs a shell command, returning its exit status and what it printed.
int RunNode(const std::string& cmd, std::string* output, bool with_stderr = true) {
  // Standard error is left out when the caller parses the output, since a warning mixed into it
  // would break the JSON.
  FILE* p = popen((cmd + (with_stderr ? " 2>&1" : "")).c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output->append(buf, n);
  const int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class RecordsContractTest : public ::testing::Test {
 protected:
  // Prepares the directory that NODE_PATH points into. A fatal failure here keeps the test body
  // from running, so a tool problem is reported by itself with the command's output.
  void SetUp() override {
    std::string out;
    ASSERT_EQ(RunNode(src_ + "/scripts/npm-tools " + tools_, &out), 0) << out;
  }

  // Returns the exit status as text, so callers compare with "0"; a shell that could not be
  // started gives "-1".
  std::string Node(const std::string& args, std::string* out, bool with_stderr = true) {
    return std::to_string(RunNode("NODE_PATH=" + tools_ + "/node_modules node " + src_ +
                                      "/tests/api/contract/records.js " + args,
                                  out, with_stderr));
  }

  // Members are initialised in declaration order, and doc_ is built from src_, so src_ has to stay
  // above it.
  const std::string src_ = STEERD_SOURCE_DIR;
  const std::string tools_ = std::string(STEERD_BINARY_DIR) + "/npm-tools";
  const std::string doc_ = src_ + "/src/api/openapi.yaml";
};

TEST_F(RecordsContractTest, EveryAnswerRecordMatchesItsSchema) {
  const auto samples = AllRecords();
  ASSERT_FALSE(HasFailure());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : samples) {
    list.push_back({{"schema", s.schema}, {"full", s.full}, {"json", s.json}});
  }
  const std::string file = std::string(STEERD_BINARY_DIR) + "/tests/api/record-samples.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(file) << list.dump(1);
  std::string out;
  EXPECT_EQ(Node("validate " + doc_ + " " + file, &out), "0") << out;
  // The exit status alone would not show that samples were missing, so the number of schemas is
  // pinned as well: 41 is the number of AddRecord calls.
  EXPECT_NE(out.find("41 schemas agree"), std::string::npos) << out;
}

// One request record: the schema's example decodes with every member set,
// and the schema names exactly as many properties as the record has members.
template <typename R>
void CheckRequest(const nlohmann::json& examples, const std::string& schema) {
  SCOPED_TRACE(schema);
  ASSERT_TRUE(examples.contains(schema));
  const auto& example = examples.at(schema);
  // A property unknown to the record and a member absent from the example each shift one of the
  // two counts. If one of each cancel out, the counts agree, but the member without a key is still
  // caught by IsSet below.
  EXPECT_EQ(example.size(), boost::pfr::tuple_size_v<R>)
      << "the schema names " << example.size() << " properties for "
      << boost::pfr::tuple_size_v<R> << " members: " << example.dump();
  R decoded;
  auto st = DecodeJson(example.dump(), &decoded);
  ASSERT_TRUE(st) << st.error().Message();
  boost::pfr::for_each_field(decoded, [&](const auto& f, std::size_t i) {
    EXPECT_TRUE(IsSet(f)) << "member " << i << " was not read from " << example.dump();
  });
}

TEST_F(RecordsContractTest, EveryRequestSchemasExampleDecodesIntoEveryMember) {
  // The list decides which examples are asked for, and the calls below which are checked. A
  // CheckRequest for a name missing from the output fails at contains; the op: prefix is part of
  // the key on both sides.
  const std::vector<std::string> names = {
      "CreateTenantRequest",  "UpdateTenantRequest",    "SetImagePinRequest",
      "AllocateMailRequest",  "UpdateMailRequest",      "TenantSqlRequest",
      "CreateReleaseRequest", "UpsertPreviewRequest",   "DeletePreviewRequest",
      "CreateNodeRequest",    "SetNodeJumpHostRequest", "op:ReportSelfVersion"};
  std::string args = "examples " + doc_;
  for (const auto& n : names) args += " " + n;
  std::string out;
  ASSERT_EQ(Node(args, &out, false), "0") << out;
  const auto examples = nlohmann::json::parse(out);
  CheckRequest<CreateTenantRequest>(examples, "CreateTenantRequest");
  CheckRequest<UpdateTenantRequest>(examples, "UpdateTenantRequest");
  CheckRequest<SetImagePinRequest>(examples, "SetImagePinRequest");
  CheckRequest<AllocateMailRequest>(examples, "AllocateMailRequest");
  CheckRequest<UpdateMailRequest>(examples, "UpdateMailRequest");
  CheckRequest<TenantSqlRequest>(examples, "TenantSqlRequest");
  CheckRequest<CreateReleaseRequest>(examples, "CreateReleaseRequest");
  CheckRequest<UpsertPreviewRequest>(examples, "UpsertPreviewRequest");
  CheckRequest<DeletePreviewRequest>(examples, "DeletePreviewRequest");
  CheckRequest<CreateNodeRequest>(examples, "CreateNodeRequest");
  CheckRequest<SetNodeJumpHostRequest>(examples, "SetNodeJumpHostRequest");
  CheckRequest<ReportSelfVersionJSONRequestBody>(examples, "op:ReportSelfVersion");
}

}  // namespace
}  // namespace steerd::api
