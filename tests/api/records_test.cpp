// Wire form of the API records: golden bytes, instants, texts, identifiers,
// and the lenient reading of request bodies.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "api/records_json.h"

namespace steerd::api {
namespace {

// One golden case. The encoding is held as a callable rather than a value, so one table can mix
// records of different types and a failed encoding is reported inside the loop, under the case's
// name.
struct Golden {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

// Erases the record type: the value is copied into the closure, so a temporary such as Tenant{}
// may be passed and the closure can outlive the caller's variable. EncodeRecord runs when the
// closure is called, not here.
template <typename T>
std::function<Result<std::string>()> Enc(T v) {
  return [v] { return EncodeRecord(v); };
}

// Every record with nothing set shows its presence classes: always keys with
// their empty values, nullable keys as null, optional keys left out.
TEST(RecordsTest, UnsetRecordsShowEveryPresenceClass) {
  // R turns a type name into a pair of its spelling and a value-initialised record to encode, so
  // R(Tenant) becomes {"Tenant", Enc(Tenant{})} and a comma. The spelling is the lookup key in
  // want. In the results, branch of Tenant shows the nullable class as null, while DeploymentUnit
  // has no restarts, service or since at all, because those optional keys are dropped.
  const std::pair<std::string, std::function<Result<std::string>()>> records[] = {
#define R(T) {#T, Enc(T{})},
      R(Tenant) R(TenantList) R(Deployment) R(DeleteDeploymentResult) R(ReseedResult) R(Route)
          R(RouteList) R(Mail) R(TenantSqlResult) R(Release) R(ReleaseList) R(Preview)
              R(PreviewList) R(Image) R(ImageList) R(DeploymentUnit) R(DeploymentNodeStatus)
                  R(DeploymentStatus) R(MCPService) R(ControlPlaneInfo) R(ReconcileAck)
                      R(ReconcilePass) R(Node) R(NodeList) R(OffboardResult) R(NodeAccessKey)
                          R(Backup) R(BackupList) R(RestoreDrill) R(RestoreDrillList)
                              R(BackupOverviewItem) R(BackupOverview) R(RestoreDrillAck)
                                  R(SelfBackup) R(SelfBackupList) R(SnapshotInstance)
                                      R(SnapshotInstanceList) R(Health) R(AuditEntry) R(AuditList)
                                          R(FeedbackIntakeReceipt)
#undef R
  };
  // clang-format off
  const std::map<std::string, std::string> want = {
      {"Tenant", R"({"branch":null,"createdAt":"1970-01-01T00:00:00Z","displayName":"","hostingKind":"","id":"00000000-0000-0000-0000-000000000000","kind":"","preview":false,"reportedAt":null,"reportedVersion":null,"retirementAbsentSince":null,"retirementDeroutedAt":null,"slug":"","state":"","tunnelIp":null,"updatedAt":"1970-01-01T00:00:00Z","wgPublicKey":null})"},
      {"TenantList", R"({"items":[],"total":0})"},
      {"Deployment", R"({"actualImage":null,"actualState":"","createdAt":"1970-01-01T00:00:00Z","desiredImage":"","desiredState":"","id":"00000000-0000-0000-0000-000000000000","imagePin":null,"lastError":null,"releaseChannel":"","rolloutRing":"","tenantId":"00000000-0000-0000-0000-000000000000","updatedAt":"1970-01-01T00:00:00Z"})"},
      {"DeleteDeploymentResult", R"({"reconcileQueued":false,"slug":"","storagePath":"","tenantId":"00000000-0000-0000-0000-000000000000"})"},
      {"ReseedResult", R"({"kind":"","reconcileQueued":false,"slug":"","state":"","tenantId":"00000000-0000-0000-0000-000000000000"})"},
      {"Route", R"({"createdAt":"1970-01-01T00:00:00Z","host":"","id":"00000000-0000-0000-0000-000000000000","status":"","tenantId":"00000000-0000-0000-0000-000000000000","updatedAt":"1970-01-01T00:00:00Z","upstreamKind":"","upstreamTarget":""})"},
      {"RouteList", R"({"items":[]})"},
      {"Mail", R"({"address":"","createdAt":"1970-01-01T00:00:00Z","forwardTo":null,"id":"00000000-0000-0000-0000-000000000000","ingestEnabled":false,"status":"","tenantId":"00000000-0000-0000-0000-000000000000","updatedAt":"1970-01-01T00:00:00Z"})"},
      {"TenantSqlResult", R"({"columns":[],"database":"","readOnly":false,"rowCount":0,"rows":[],"truncated":false})"},
      {"Release", R"({"channel":"","createdAt":"1970-01-01T00:00:00Z","haltReason":null,"id":"00000000-0000-0000-0000-000000000000","imageRef":"","promotedAt":null,"state":""})"},
      {"ReleaseList", R"({"items":[]})"},
      {"Preview", R"({"actualImage":null,"branch":"","container":null,"createdAt":"1970-01-01T00:00:00Z","host":"","id":"00000000-0000-0000-0000-000000000000","image":"","lastError":null,"lastPushAt":"1970-01-01T00:00:00Z","retirementAbsentSince":null,"retirementDeroutedAt":null,"slug":"","state":"","updatedAt":"1970-01-01T00:00:00Z"})"},
      {"PreviewList", R"({"items":[]})"},
      {"Image", R"({"branch":null,"kind":"","ref":"","tag":""})"},
      {"ImageList", R"({"items":[],"repository":""})"},
      {"DeploymentUnit", R"({"activeState":"","kind":"","node":"","running":false,"subState":"","unit":""})"},
      {"DeploymentNodeStatus", R"({"name":"","reachable":false})"},
      {"DeploymentStatus", R"({"items":[],"nodes":[]})"},
      {"MCPService", R"({"activeImageDigest":null,"desiredImage":"","lastCheckedAt":null,"lastError":null,"state":"","url":""})"},
      {"ControlPlaneInfo", R"({"canDeleteDeployments":false,"deploymentEnvironment":""})"},
      {"ReconcileAck", R"({"passId":null,"status":""})"},
      {"ReconcilePass", R"({"error":null,"finishedAt":null,"id":0,"queuedAt":null,"startedAt":null,"state":""})"},
      {"Node", R"({"address":"","createdAt":"1970-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000","jumpNodeId":null,"lastAppliedHash":null,"lastError":null,"lastSeenAt":null,"name":"","roles":[],"sshHostKey":null,"sshPort":0,"sshUser":"","status":"","updatedAt":"1970-01-01T00:00:00Z","version":null,"wgIp":null,"wgPublicKey":null})"},
      {"NodeList", R"({"items":[]})"},
      {"OffboardResult", R"({"node":{"address":"","createdAt":"1970-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000","jumpNodeId":null,"lastAppliedHash":null,"lastError":null,"lastSeenAt":null,"name":"","roles":[],"sshHostKey":null,"sshPort":0,"sshUser":"","status":"","updatedAt":"1970-01-01T00:00:00Z","version":null,"wgIp":null,"wgPublicKey":null},"remoteError":null,"remoteTeardown":false})"},
      {"NodeAccessKey", R"({"publicKey":""})"},
      {"Backup", R"({"createdAt":"1970-01-01T00:00:00Z","finishedAt":null,"id":"00000000-0000-0000-0000-000000000000","kind":"","restoreTestedAt":null,"sizeBytes":null,"snapshotRef":"","startedAt":"1970-01-01T00:00:00Z","status":"","tenantId":"00000000-0000-0000-0000-000000000000"})"},
      {"BackupList", R"({"items":[]})"},
      {"RestoreDrill", R"({"backupId":"00000000-0000-0000-0000-000000000000","endpointsDiscounted":null,"endpointsEqual":null,"endpointsTotal":null,"error":null,"finishedAt":null,"id":"00000000-0000-0000-0000-000000000000","kind":"","node":null,"startedAt":"1970-01-01T00:00:00Z","status":"","tenantId":"00000000-0000-0000-0000-000000000000"})"},
      {"RestoreDrillList", R"({"items":[]})"},
      {"BackupOverviewItem", R"({"deploymentStopped":false,"displayName":"","lastOkAt":null,"lastOkSizeBytes":null,"policy":"","restoreTestedAt":null,"slug":"","tenantId":"00000000-0000-0000-0000-000000000000"})"},
      {"BackupOverview", R"({"drillHour":null,"drillsEnabled":false,"items":[],"scratchNode":null})"},
      {"RestoreDrillAck", R"({"backupId":null,"detail":null,"status":""})"},
      {"SelfBackup", R"({"bootable":false,"id":"00000000-0000-0000-0000-000000000000","kind":"","restoreTested":false,"sizeBytes":0,"status":"","takenAt":"1970-01-01T00:00:00Z"})"},
      {"SelfBackupList", R"({"items":[]})"},
      {"SnapshotInstance", R"({"backupId":"00000000-0000-0000-0000-000000000000","error":null,"expiresAt":"1970-01-01T00:00:00Z","host":"","id":"00000000-0000-0000-0000-000000000000","purpose":"","state":"","url":""})"},
      {"SnapshotInstanceList", R"({"items":[]})"},
      {"Health", R"({"status":""})"},
      {"AuditEntry", R"({"action":"","actor":"","createdAt":"1970-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000","payload":null,"targetId":"","targetType":""})"},
      {"AuditList", R"({"items":[]})"},
      {"FeedbackIntakeReceipt", R"({"issueNumber":0,"screenshotAttached":false})"},
  };
  // clang-format on
  ASSERT_EQ(std::size(records), want.size());
  // The two tables have the same size and at() throws for a name want lacks, so a record without
  // its golden text cannot pass.
  for (const auto& [name, encode] : records) {
    SCOPED_TRACE(name);
    auto got = encode();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want.at(name));
  }
}

Instant At(int64_t millis) { return InstantFromMillis(millis); }
Uuid Id(std::string_view s) { return *ParseUuid(s); }

// 2024-03-05T06:07:08Z
constexpr int64_t kT = 1709618828000;

TEST(RecordsTest, SetRecordsEncodeValuesExactly) {
  Tenant tenant{.branch = std::nullopt,
                .created_at = At(kT + 120),
                .display_name = "A <b> & \"c\"\u2028",
                .hosting_kind = "hosted",
                .id = Id("0190F5A2-7C3E-7A11-8B2C-0123456789AB"),
                .kind = "preview",
                .preview = true,
                .reported_at = At(kT + 5),
                .reported_version = "stable r1",
                .retirement_absent_since = At(kT),
                .retirement_derouted_at = std::nullopt,
                .slug = "acme",
                .state = "active",
                .tunnel_ip = "10.0.0.2",
                .updated_at = At(kT + 100),
                .wg_public_key = std::nullopt};
  // restarts is set to 0 and must still appear: presence decides whether an optional key is
  // written, not the value. The since instant uses all nine digits of the nanosecond field.
  DeploymentUnit service{.active_state = "active",
                         .kind = "service",
                         .node = "steerd",
                         .restarts = 0,
                         .running = true,
                         .service = "mcp",
                         .since = Instant{1709618828, 123456789, 0},
                         .sub_state = "running",
                         .unit = "vyr-service@mcp.service"};
  SnapshotInstance booted{.backup_id = Id("0190f5a2-7c3e-7a11-8b2c-0123456789ab"),
                          .expires_at = At(kT),
                          .host = "x.example",
                          .id = Id("0190f5a2-7c3e-7a11-8b2c-0123456789ac"),
                          .purpose = "import",
                          .state = "ready",
                          .token = "tok",
                          .token_expires_at = At(kT + 1000),
                          .url = "https://x.example"};
  // A cell without a value becomes null and an empty cell becomes "", so the two stay apart.
  // row_count is 1 beside two rows: the encoder copies the field and does not count.
  TenantSqlResult sql{.columns = {"a", "b"},
                      .command = "OK",
                      .database = "vyr_t_acme",
                      .row_count = 1,
                      .rows = {{"1", std::nullopt}, {"", "x"}}};
  // The nested backup is written as a full object with its own nulls and zero ids. It does not
  // feed the fields around it: lastOkAt and lastOkSizeBytes stay null although the backup is ok
  // and has a size.
  BackupOverviewItem item{
      .deployment_stopped = true,
      .display_name = "Acme",
      .last_backup =
          Backup{.created_at = At(kT), .size_bytes = 512, .started_at = At(kT), .status = "ok"},
      .policy = "daily"};
  // The third field of Instant is the offset from UTC in minutes. With 120 the same moment,
  // 06:07:08.5 UTC, is written in local time as 08:07:08.5+02:00.
  ReconcilePass pass{.finished_at = Instant{1709618828, 500000000, 120}, .id = 9, .state = "done"};
  // jump_node_id holds a zero id, which is a value and is written as such; an unset one gives
  // null, as in the unset Node. roles keep the order given.
  Node node{.address = "::1",
            .created_at = At(kT),
            .jump_node_id = Uuid{},
            .name = "n",
            .roles = {"edge", "app"},
            .ssh_port = 22,
            .updated_at = At(kT)};
  const Golden cases[] =
      {
          {"Tenant", Enc(tenant),
           R"({"branch":null,"createdAt":"2024-03-05T06:07:08.12Z","displayName":"A \u003cb\u003e \u0026 \"c\"\u2028","hostingKind":"hosted","id":"0190f5a2-7c3e-7a11-8b2c-0123456789ab","kind":"preview","preview":true,"reportedAt":"2024-03-05T06:07:08.005Z","reportedVersion":"stable r1","retirementAbsentSince":"2024-03-05T06:07:08Z","retirementDeroutedAt":null,"slug":"acme","state":"active","tunnelIp":"10.0.0.2","updatedAt":"2024-03-05T06:07:08.1Z","wgPublicKey":null})"},
          {"DeploymentUnit", Enc(service),
           R"({"activeState":"active","kind":"service","node":"steerd","restarts":0,"running":true,"service":"mcp","since":"2024-03-05T06:07:08.123456789Z","subState":"running","unit":"vyr-service@mcp.service"})"},
          {"SnapshotInstance", Enc(booted),
           R"({"backupId":"0190f5a2-7c3e-7a11-8b2c-0123456789ab","error":null,"expiresAt":"2024-03-05T06:07:08Z","host":"x.example","id":"0190f5a2-7c3e-7a11-8b2c-0123456789ac","purpose":"import","state":"ready","token":"tok","tokenExpiresAt":"2024-03-05T06:07:09Z","url":"https://x.example"})"},
          {"TenantSqlResult", Enc(sql),
           R"({"columns":["a","b"],"command":"OK","database":"vyr_t_acme","readOnly":false,"rowCount":1,"rows":[["1",null],["","x"]],"truncated":false})"},
          {"BackupOverviewItem", Enc(item),
           R"({"deploymentStopped":true,"displayName":"Acme","lastBackup":{"createdAt":"2024-03-05T06:07:08Z","finishedAt":null,"id":"00000000-0000-0000-0000-000000000000","kind":"","restoreTestedAt":null,"sizeBytes":512,"snapshotRef":"","startedAt":"2024-03-05T06:07:08Z","status":"ok","tenantId":"00000000-0000-0000-0000-000000000000"},"lastOkAt":null,"lastOkSizeBytes":null,"policy":"daily","restoreTestedAt":null,"slug":"","tenantId":"00000000-0000-0000-0000-000000000000"})"},
          {"ReconcilePass", Enc(pass),
           R"({"error":null,"finishedAt":"2024-03-05T08:07:08.5+02:00","id":9,"queuedAt":null,"startedAt":null,"state":"done"})"},
          {"Node", Enc(node),
           R"({"address":"::1","createdAt":"2024-03-05T06:07:08Z","id":"00000000-0000-0000-0000-000000000000","jumpNodeId":"00000000-0000-0000-0000-000000000000","lastAppliedHash":null,"lastError":null,"lastSeenAt":null,"name":"n","roles":["edge","app"],"sshHostKey":null,"sshPort":22,"sshUser":"","status":"","updatedAt":"2024-03-05T06:07:08Z","version":null,"wgIp":null,"wgPublicKey":null})"},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.encode();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RecordsTest, InstantsAndTexts) {
  // The second entry lies one millisecond before the epoch and must borrow from the previous
  // second, giving .999 rather than a negative fraction. The fourth has 1000 ns and an offset of
  // -330 minutes: 06:07:08 less 5 h 30 min is 00:37:08, and the fraction is .000001. The last is
  // the final second of year 9999.
  const std::pair<Instant, std::string> instants[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(-1), "1969-12-31T23:59:59.999Z"},
      {At(kT + 10), "2024-03-05T06:07:08.01Z"},
      {Instant{kT / 1000, 1000, -330}, "2024-03-05T00:37:08.000001-05:30"},
      {Instant{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [t, want] : instants) EXPECT_EQ(*FormatInstant(t), want);
  // One second later the year has five digits, which the timestamp format has no room for, so
  // formatting fails with the year in the message instead of writing it.
  auto bad = FormatInstant(Instant{253402300800, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "instant year 10000 outside of range [0,9999]");

  const std::pair<std::string, std::string> texts[] = {
      {"plain", R"("plain")"},
      {"a\nb\t\x01\x1f", R"("a\nb\t\u0001\u001f")"},
      {"bad \xff\xc3( end", R"("bad \ufffd\ufffd( end")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is no UTF-8
      {"\u2029 \u00e9 \U0001F600", "\"\\u2029 \u00e9 \U0001F600\""},
  };
  for (const auto& [in, want] : texts) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(RecordsTest, UuidForms) {
  const std::string want = "0190f5a2-7c3e-7a11-8b2c-0123456789ab";
  // The accepted spellings have 36, 36, 32, 38 and 45 characters: hyphenated in either case, bare
  // digits, in braces, and with a urn:uuid: prefix. They parse to the same id, and ToString
  // returns the lower-case hyphenated form whichever was read.
  for (std::string form :
       {"0190f5a2-7c3e-7a11-8b2c-0123456789ab", "0190F5A2-7C3E-7A11-8B2C-0123456789AB",
        "0190f5a27c3e7a118b2c0123456789ab", "{0190f5a2-7c3e-7a11-8b2c-0123456789ab}",
        "urn:uuid:0190f5a2-7c3e-7a11-8b2c-0123456789ab"}) {
    auto id = ParseUuid(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->ToString(), want);
  }
  // A text of no accepted length is reported by its length, as with the 35 characters of the
  // second entry. With an accepted length the shape matters: a plus where a hyphen belongs is a
  // format error, and at 45 characters a wrong nine-character prefix is quoted back.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid UUID length: 0"},
      {"0190f5a2-7c3e-7a11-8b2c-0123456789a", "invalid UUID length: 35"},
      {"0190f5a2+7c3e-7a11-8b2c-0123456789ab", "invalid UUID format"},
      {"urn:uuix:0190f5a2-7c3e-7a11-8b2c-0123456789ab", "invalid urn prefix: \"urn:uuix:\""},
  };
  for (const auto& [in, why] : bad) EXPECT_EQ(ParseUuid(in).error().Message(), why) << in;
  // The failure is swallowed here, so a caller cannot tell a malformed text from an id that really
  // is zero.
  EXPECT_TRUE(UuidOrZero("nope").IsZero());
}

TEST(RecordsTest, RequestBodiesDecodeLeniently) {
  CreateTenantRequest t;
  // Reading stops after the first complete value, so the word after the object is ignored. The
  // unknown key is skipped together with its nested value. Slug, slug and SLUG address one member,
  // which is overwritten in turn by a, b and c.
  ASSERT_TRUE(DecodeJson(
      R"( {"Slug":"a","slug":"b","SLUG":"c","unknown":{"x":[1,2]},"displayName":"D","hostingKind":"weird"} trailing)",
      &t));
  EXPECT_EQ(t.slug, "c");  // the later key wins, whatever its letter case
  EXPECT_EQ(t.display_name, "D");
  EXPECT_EQ(t.hosting_kind, "weird");
  EXPECT_EQ(t.signup_admin_email, "");

  CreateTenantRequest empty;
  // A bare null is a valid body and leaves the members as constructed.
  ASSERT_TRUE(DecodeJson("null", &empty));
  EXPECT_EQ(empty.slug, "");
  ASSERT_TRUE(DecodeJson(R"({"slug":"x"} {"slug":"y"})", &empty));
  EXPECT_EQ(empty.slug, "x");

  CreateNodeRequest n;
  ASSERT_TRUE(DecodeJson(
      R"({"address":"h","jumpNodeId":"{0190F5A2-7C3E-7A11-8B2C-0123456789AB}","roles":["edge",null],"sshPort":2222,"name":"caf\u00e9 )"
      "\xff"
      R"("})",
      &n));
  EXPECT_EQ(n.jump_node_id->ToString(), "0190f5a2-7c3e-7a11-8b2c-0123456789ab");
  // A null inside the list keeps its place as an empty string instead of being dropped or
  // rejected.
  EXPECT_EQ(n.roles, (std::vector<std::string>{"edge", ""}));
  EXPECT_EQ(n.ssh_port, 2222);
  // The invalid byte is replaced by U+FFFD, here as its three UTF-8 bytes EF BF BD, so a bad byte
  // inside a string does not fail the body.
  EXPECT_EQ(n.name, "caf\u00e9 \xEF\xBF\xBD");

  SetImagePinRequest pin;
  ASSERT_TRUE(DecodeJson("{}", &pin));
  EXPECT_FALSE(pin.image.has_value());
  SetImagePinRequest pin2;
  // A null after a value clears it again, so the result equals that of the empty object above: the
  // record alone cannot tell an absent key from an explicit null.
  ASSERT_TRUE(DecodeJson(R"({"image":"a","image":null})", &pin2));
  EXPECT_FALSE(pin2.image.has_value());

  SetNodeJumpHostRequest jump;
  ASSERT_TRUE(DecodeJson(R"({"jumpNodeId":null})", &jump));
  EXPECT_FALSE(jump.jump_node_id.has_value());

  // An integer member takes integer spelling only: 22.0 and 1e2 are whole in value but refused.
  // 2147483648 is one more than the largest int32, so it fails instead of wrapping. An empty
  // string is not null, so jumpNodeId tries to parse it and reports length 0. Type errors name the
  // record and member, or the record alone when the body itself is of the wrong kind.
  const std::pair<std::string, std::string> failing[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"sshPort":22.0})", "cannot decode number into CreateNodeRequest.sshPort of type int32"},
      {R"({"sshPort":1e2})", "cannot decode number into CreateNodeRequest.sshPort of type int32"},
      {R"({"sshPort":2147483648})",
       "cannot decode number into CreateNodeRequest.sshPort of type int32"},
      {R"({"sshPort":"22"})", "cannot decode string into CreateNodeRequest.sshPort of type int32"},
      {R"({"jumpNodeId":""})", "CreateNodeRequest.jumpNodeId: invalid UUID length: 0"},
      {R"({"roles":"edge"})", "cannot decode string into CreateNodeRequest.roles of type []string"},
      {R"([{"name":"x"}])", "cannot decode array into CreateNodeRequest"},
      {R"("text")", "cannot decode string into CreateNodeRequest"},
  };
  for (const auto& [body, why] : failing) {
    CreateNodeRequest r;
    auto st = DecodeJson(body, &r);
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().Message(), why) << body;
  }
  CreateNodeRequest cut;
  // Text after a complete value is ignored, but a value cut short before its closing brace is an
  // error.
  EXPECT_FALSE(DecodeJson(R"({"name":"x")", &cut));
  TenantSqlRequest sql;
  EXPECT_FALSE(DecodeJson(R"({"write":"true"})", &sql));
  // Keys match whatever their case here too, and the negative row limit is passed on, so the
  // decoder applies no lower bound to it.
  ASSERT_TRUE(DecodeJson(R"({"WRITE":true,"maxRows":-3})", &sql));
  EXPECT_EQ(sql.write, true);
  EXPECT_EQ(sql.max_rows, -3);
}

}  // namespace
}  // namespace steerd::api
