// A tenant instance's own operations through the front door, its control
// token as the only credential: the identity check every one of them runs
// first, its backups and version, and the backup instances of its backups.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "backup/download.h"
#include "backup/instances/service.h"
#include "fixture.h"
#include "support/api/raw_client.h"
#include "support/tenant/rows.h"
#include "token/controltoken.h"

namespace steerd::handlers::testing {
namespace {

using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;

constexpr std::string_view kControlKey = "control key of the self tests 32";
constexpr char kSigningKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class FixedKeys final : public backup::instances::SigningKeys {
 public:
  Result<std::string> AccessSigningKey(const Context&, const std::string&) override {
    return std::string(kSigningKey);
  }
};

// Downloads go through a spool of the test's own, in a private directory
// below /tmp; the archive is the chunks given, then the outcome, which comes
// only once `gate` is done.
class FakeBackups final : public backup::BackupStarter {
 public:
  FakeBackups() : spool_(root_.path, {.per_tenant = 2, .total = 3}, stop_) {}
  ~FakeBackups() override { stop_.Cancel(); }

  Result<db::Backup> StartManual(const Context&, const std::string& tenant_id) override {
    if (running) return Fail(backup::ErrBackupRunning());
    db::Backup b;
    b.ID = "00000000-0000-4000-8000-0000000000b1";
    b.TenantID = tenant_id;
    b.Kind = "manual";
    b.Status = "running";
    b.StartedAt = 1772409570000;
    started.push_back(tenant_id);
    return b;
  }
  Result<db::Backup> Receive(const Context&, const std::string&,
                             const backup::ArchiveBody&) override {
    return Fail("not used here");
  }
  Result<std::shared_ptr<backup::SpooledArchive>> SpoolArchive(const Context& ctx,
                                                               const std::string& tenant_id,
                                                               const std::string& ref) override {
    dumped.push_back(ref);
    auto place = spool_.Take(tenant_id);
    if (!place) return std::unexpected(place.error());
    uint64_t size = 0;
    for (const auto& c : chunks) size += c.size();
    return spool_.Start(ctx, std::move(*place), size,
                        [chunks = chunks, outcome = outcome, gate = gate](
                            const Context& run, const runtime::systemd::OutputSink& sink) {
                          for (const auto& c : chunks) {
                            if (auto st = sink(c); !st) return st;
                          }
                          while (!gate.Done() && run.SleepFor(std::chrono::milliseconds(10))) {
                          }
                          return outcome;
                        });
  }
  // Whether the spool holds nothing once the downloads under way have gone.
  bool SpoolEmpties() const {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::is_empty(root_.path, ec) && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool running = false;
  std::vector<std::string> started, dumped;
  std::vector<std::string> chunks;
  Status outcome;
  Context gate = Context::Cancelable();

 private:
  // Goes once the spool's tasks have ended.
  struct Root {
    Root() {
      char dir[] = "/tmp/steerd-self-spool-XXXXXX";
      if (::mkdtemp(dir) != nullptr) path = dir;
    }
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  } root_;
  Context stop_ = Context::Cancelable();
  backup::DownloadSpool spool_;
};

class SelfServiceTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    ASSERT_NE(pool_, nullptr) << "the suite has no test database";
    Exec("DELETE FROM audit_log");
    slug_ = "self-" + NewID().substr(24);
    auto id = testrows::Tenant(*pool_, slug_);
    ASSERT_TRUE(id) << id.error().Message();
    tenant_ = *id;
    ASSERT_TRUE(testrows::Dependants(*pool_, tenant_, slug_));
    backup_ = Backup(tenant_, "ok", "abc123", 1772409570000);
  }

  std::string Backup(const std::string& tenant, const std::string& status, const std::string& ref,
                     std::optional<int64_t> finished) {
    const std::string id = NewID();
    Exec(
        "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, finished_at, status, "
        "size_bytes, created_at) VALUES ($1, $2, $3, 'scheduled', 1772409000000, $4, $5, 77, 1)",
        dbx::Args(id, tenant, ref, finished, status));
    return id;
  }

  std::unique_ptr<Server> Make() {
    Hooks hooks;
    hooks.ControlSecret = std::string(kControlKey);
    backup::instances::Service::Settings s;
    s.base_host = "example.test";
    s.keys = std::make_shared<FixedKeys>();
    s.trigger = [] { return true; };
    hooks.Snapshots = std::make_shared<backup::instances::Service>(pool_, Q(), s);
    hooks.Backups = backups_;
    return std::make_unique<Server>(pool_, Q(), Settings{}, hooks);
  }

  Caller::Answer Call(const Steerd& steerd, const std::string& method, const std::string& path,
                      const std::string& token, std::string body = "",
                      std::optional<std::string> actor = std::nullopt) {
    httpclient::Request r;
    r.method = method;
    r.url = steerd.Base() + path;
    r.headers.Add("X-Vyr-Control-Token", token);
    if (actor) r.headers.Add("X-Vyr-Actor", *actor);
    if (!body.empty()) {
      r.headers.Add("Content-Type", "application/json");
      r.body = std::move(body);
    }
    auto resp = client_.Do(ctx_, r);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, nlohmann::json::parse(resp->body, nullptr, false), resp->body,
            resp->headers};
  }

  std::string Token(const std::string& id) const { return token::control::Token(kControlKey, id); }

  // What a self-service audit row recorded: the actor text and the payload.
  std::pair<std::string, nlohmann::json> LastAudit(const std::string& action) {
    auto row = pool_->QueryRowContext(
        ctx_, "SELECT actor, payload FROM audit_log WHERE action = $1 ORDER BY id DESC LIMIT 1",
        dbx::Args(action));
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return {};
    return {std::string(row->Text(0)), nlohmann::json::parse(std::string(row->Text(1)))};
  }

  FakeOidcProvider provider_;
  httpclient::Client client_;
  std::shared_ptr<FakeBackups> backups_ = std::make_shared<FakeBackups>();
  std::string slug_, tenant_, backup_;
};

TEST_F(SelfServiceTest, EveryFailedIdentityCheckIsTheSame401AndWritesNothing) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  auto copy = testrows::Tenant(*pool_, "copy-" + NewID().substr(24), "snapshot");
  ASSERT_TRUE(copy);
  const std::string good = Token(tenant_);
  const std::string mac = good.substr(good.rfind('.'));
  const std::string tokens[] = {
      "",
      "garbage",
      token::control::Token("another control key of 32 bytes!", tenant_),
      "v1." + tenant_ + mac + ".x",
      tenant_ + mac,
      "v1." + NewID() + mac,  // another subject under this tenant's mac
      Token(NewID()),         // no such tenant
      Token(*copy),           // a backup instance never acts as its source
  };
  const std::string instance = NewID();
  struct Op {
    std::string method, path, body;
  } ops[] = {
      {"GET", "/v1/self/backups", ""},
      {"POST", "/v1/self/backups", ""},
      {"POST", "/v1/self/backups/archive", ""},
      {"GET", "/v1/self/backups/" + backup_ + "/archive", ""},
      {"POST", "/v1/self/version", R"({"version":"1.4.2"})"},
      {"GET", "/v1/self/snapshot-instances", ""},
      {"POST", "/v1/self/backups/" + backup_ + "/snapshot-instance?purpose=import", ""},
      {"POST", "/v1/self/snapshot-instances/" + instance + "/reset", ""},
      {"POST", "/v1/self/snapshot-instances/" + instance + "/promote", ""},
      {"DELETE", "/v1/self/snapshot-instances/" + instance, ""},
  };
  const int64_t tenants = Count("SELECT count(*) FROM tenant");
  for (const auto& token : tokens) {
    for (const auto& op : ops) {
      auto a = Call(steerd, op.method, op.path, token, op.body, "Mallory");
      const std::string what = op.method + " " + op.path + " with \"" + token + "\"";
      if (token.empty()) {
        // The missing header never reaches the operation.
        EXPECT_GE(a.status, 400) << what;
        EXPECT_LT(a.status, 500) << what;
        continue;
      }
      EXPECT_EQ(a.status, 401) << what << ": " << a.text;
      EXPECT_EQ(a.body["code"], "invalid_control_token") << what;
      EXPECT_EQ(a.body["title"], "Unauthorized") << what;
      EXPECT_EQ(a.body["detail"], "invalid control capability") << what;
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM tenant"), tenants);
  EXPECT_EQ(Count("SELECT count(*) FROM tenant WHERE reported_version IS NOT NULL"), 0);
  EXPECT_TRUE(backups_->started.empty());

  // Without the backup-instance service nobody is let in.
  Server off(pool_, Q(), Settings{}, Hooks{.ControlSecret = std::string(kControlKey)});
  Steerd closed(off, provider_);
  EXPECT_EQ(Call(closed, "GET", "/v1/self/backups", good).status, 401);
}

TEST_F(SelfServiceTest, BackupsAreListedAndStartedAsTheTenantSeesThem) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  const std::string running = Backup(tenant_, "running", "", std::nullopt);
  Exec("UPDATE backup SET error = 'disk full', status = 'failed' WHERE id = $1",
       dbx::Args(running));
  auto other = testrows::Tenant(*pool_, "other-" + NewID().substr(24));
  ASSERT_TRUE(other);
  Backup(*other, "ok", "def456", 1772409570000);

  auto a = Call(steerd, "GET", "/v1/self/backups", Token(tenant_));
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(a.body["items"].size(), 2u) << a.text;
  const auto& ok = a.body["items"][0];
  EXPECT_EQ(ok["id"], backup_);
  EXPECT_EQ(ok["bootable"], true);
  EXPECT_EQ(ok["sizeBytes"], 77);
  EXPECT_EQ(ok["takenAt"], "2026-03-01T23:59:30Z");
  EXPECT_FALSE(ok.contains("error"));
  const auto& failed = a.body["items"][1];
  EXPECT_EQ(failed["bootable"], false);
  EXPECT_EQ(failed["error"], "disk full");
  EXPECT_EQ(failed["takenAt"], "2026-03-01T23:50:00Z");

  auto empty = Call(steerd, "GET", "/v1/self/backups", Token(*other));
  EXPECT_EQ(empty.body["items"].size(), 1u);

  // The HTTP layer refuses most control characters in a header; a tab
  // gets through and is dropped, and the name is bounded.
  auto started = Call(steerd, "POST", "/v1/self/backups", Token(tenant_), "",
                      "  Ana\tB" + std::string(300, 'x'));
  ASSERT_EQ(started.status, 202) << started.text;
  EXPECT_EQ(started.body["status"], "running");
  EXPECT_EQ(backups_->started, std::vector<std::string>{tenant_});
  auto [actor, payload] = LastAudit("backup.create");
  EXPECT_EQ(actor, "tenant:" + slug_ + " asserts:AnaB" + std::string(196, 'x'));
  EXPECT_EQ(payload["actor"]["tenantVerifiedBy"], "control-token");
  EXPECT_EQ(payload["actor"]["employeeSource"], "tenant-asserted");
  EXPECT_FALSE(payload.contains("instance"));

  backups_->running = true;
  auto busy = Call(steerd, "POST", "/v1/self/backups", Token(tenant_), "", "   ");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["code"], "backup_running");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 1);
}

TEST_F(SelfServiceTest, ArchiveDownloadsComeFromTheSpoolUnderTheirLengthOrVisiblyCut) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  const std::string token = Token(tenant_);
  auto other = testrows::Tenant(*pool_, "other-" + NewID().substr(24));
  ASSERT_TRUE(other);
  const std::string foreign = Backup(*other, "ok", "def456", 1772409570000);
  const std::string running = Backup(tenant_, "running", "", std::nullopt);
  const std::string blank = Backup(tenant_, "ok", "  ", 1772409570000);
  const std::string forgotten = Backup(tenant_, "ok", "abc123", 1772409570000);
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE backup SET forgotten_at = 1 WHERE id = $1",
                                 dbx::Args(forgotten)));
  struct Refused {
    std::string id;
    int status;
    std::string detail;
  } refused[] = {
      {foreign, 404, "no such backup"},
      {NewID(), 404, "no such backup"},
      {running, 404, "that backup holds no archive"},
      {blank, 404, "that backup holds no archive"},
      {forgotten, 404, "that backup holds no archive"},
  };
  for (const auto& r : refused) {
    auto a = Call(steerd, "GET", "/v1/self/backups/" + r.id + "/archive", token);
    EXPECT_EQ(a.status, r.status) << r.id << ": " << a.text;
    EXPECT_EQ(a.body["detail"], r.detail) << r.id;
  }
  EXPECT_TRUE(backups_->dumped.empty());

  // What fails before the first byte is answered as a problem.
  const std::string path = "/v1/self/backups/" + backup_ + "/archive";
  backups_->gate.Cancel();
  struct Early {
    Status outcome;
    int status;
    std::string code;
  } early[] = {
      {Fail("restic dump: snapshot gone"), 500, "internal_error"},
      {Fail(backup::ErrRepositoryBusy()), 409, "repository_busy"},
      {{}, 500, "internal_error"},  // nothing came before the end
  };
  for (const auto& e : early) {
    backups_->outcome = e.outcome;
    auto a = Call(steerd, "GET", path, token);
    EXPECT_EQ(a.status, e.status) << a.text;
    EXPECT_EQ(a.body["code"], e.code);
  }

  // Large enough to come in many pieces.
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    backups_->chunks.push_back(std::string(10'000 + i, static_cast<char>('a' + i % 26)));
    whole += backups_->chunks.back();
  }
  backups_->outcome = {};
  auto ok = Call(steerd, "GET", path, token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(ok.headers.Get("Content-Length"), std::to_string(whole.size()));
  EXPECT_TRUE(ok.text == whole) << ok.text.size() << " of " << whole.size();
  EXPECT_EQ(backups_->dumped.back(), "abc123");

  // An archive that fails once its first bytes are out cannot become a
  // whole answer: it ends short of its length.
  backups_->gate = Context::Cancelable();
  backups_->outcome = Fail("restic dump: connection lost");
  httpclient::Request r{.method = "GET", .url = steerd.Base() + path};
  r.headers.Add("X-Vyr-Control-Token", token);
  auto cut = std::async(std::launch::async, [&] { return client_.Do(ctx_, r); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  backups_->gate.Cancel();
  auto got = cut.get();
  EXPECT_FALSE(got) << "a cut archive arrived as a complete answer";

  // The spool keeps nothing once the answers have ended.
  EXPECT_TRUE(backups_->SpoolEmpties());
}

// A tenant holds at most two downloads in the spool, and the spool three
// (here): one past either is refused at once with 503 and Retry-After,
// another tenant's is served while the first is at its bound, and a place
// comes back as soon as its reader goes.
TEST_F(SelfServiceTest, ArchiveDownloadsAreBoundedPerTenantAndInAll) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  backups_->gate.Cancel();
  backups_->chunks = {std::string(16 << 20, 'z')};
  std::vector<std::pair<std::string, std::string>> tenants = {{Token(tenant_), backup_}};
  for (int i = 0; i < 2; ++i) {
    auto id = testrows::Tenant(*pool_, "reader-" + std::to_string(i) + NewID().substr(30));
    ASSERT_TRUE(id);
    tenants.emplace_back(Token(*id), Backup(*id, "ok", "abc12" + std::to_string(i), 1));
  }
  const std::string address = steerd.Base().substr(std::string("http://").size());
  // A reader that takes nothing past the head of its answer.
  auto held = [&](size_t t) {
    auto c = std::make_unique<RawConnection>(address);
    EXPECT_TRUE(c->Send(MakeRequest("GET", "/v1/self/backups/" + tenants[t].second + "/archive",
                                    {"X-Vyr-Control-Token: " + tenants[t].first})));
    RawResponse head;
    EXPECT_TRUE(c->ReadHead(&head));
    EXPECT_EQ(head.status, 200);
    return c;
  };
  auto refused = [&](size_t t, std::string_view why) {
    SCOPED_TRACE(why);
    auto a =
        Call(steerd, "GET", "/v1/self/backups/" + tenants[t].second + "/archive", tenants[t].first);
    EXPECT_EQ(a.status, 503) << a.text;
    EXPECT_EQ(a.body["code"], "overloaded");
    EXPECT_EQ(a.headers.Get("Retry-After"), "5");
  };
  auto first = held(0);
  auto second = held(0);
  refused(0, "past the tenant's two");
  auto other = held(1);
  refused(2, "past the spool's three");
  first.reset();
  RawResponse whole;
  for (int i = 0; i < 50 && whole.status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawConnection c(address);
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/v1/self/backups/" + tenants[2].second + "/archive",
                                   {"X-Vyr-Control-Token: " + tenants[2].first})));
    ASSERT_TRUE(c.ReadResponse(&whole));
  }
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.body.size(), 16u << 20);
  second.reset();
  other.reset();
  EXPECT_TRUE(backups_->SpoolEmpties());
}

TEST_F(SelfServiceTest, ReportedVersionIsTrimmedAndJoinedToItsChannel) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  auto stored = [&] {
    auto t = Q().tenants.GetTenant(ctx_, tenant_);
    EXPECT_TRUE(t);
    return t ? t->ReportedVersion.value_or("<none>") : "";
  };
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"version":" 1.4.2 ","channel":"  "})", 204, "1.4.2"},
      {R"({"version":"1.4.3","channel":" stable "})", 204, "stable 1.4.3"},
      {R"({"version":"   ","channel":"beta"})", 400, "stable 1.4.3"},
  };
  for (const auto& c : cases) {
    auto a = Call(steerd, "POST", "/v1/self/version", Token(tenant_), c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.text;
    EXPECT_EQ(stored(), c.want) << c.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(SelfServiceTest, InstancesAreCreatedResetPromotedAndArchivedOnlyByTheirSource) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  const std::string token = Token(tenant_);
  auto none = Call(steerd, "GET", "/v1/self/snapshot-instances", token);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body["items"], nlohmann::json::array());

  const std::string create = "/v1/self/backups/" + backup_ + "/snapshot-instance";
  auto view = Call(steerd, "POST", create, token, "", "Ana");
  ASSERT_EQ(view.status, 201) << view.text;
  EXPECT_EQ(view.body["purpose"], "view");
  EXPECT_EQ(view.body["state"], "starting");
  EXPECT_TRUE(view.body["error"].is_null());
  EXPECT_FALSE(view.body.contains("token"));
  EXPECT_FALSE(view.body.contains("tokenExpiresAt"));
  auto twice = Call(steerd, "POST", create, token);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body["code"], "conflict");
  EXPECT_TRUE(
      twice.body["detail"].get<std::string>().ends_with("that backup already has an instance"));
  auto bad = Call(steerd, "POST", create + "?purpose=View", token);
  EXPECT_EQ(bad.status, 400);

  auto trial = Call(steerd, "POST", create + "?purpose=import", token, "", "Ana");
  ASSERT_EQ(trial.status, 201) << trial.text;
  EXPECT_FALSE(trial.body["token"].get<std::string>().empty());
  EXPECT_TRUE(trial.body.contains("tokenExpiresAt"));
  const std::string v = view.body["id"], t = trial.body["id"];
  auto [actor, payload] = LastAudit("snapshot.create");
  EXPECT_EQ(actor, "tenant:" + slug_ + " asserts:Ana");
  EXPECT_EQ(payload["instance"]["TenantID"], t);
  EXPECT_FALSE(payload.dump().contains(trial.body["token"].get<std::string>()));

  auto listed = Call(steerd, "GET", "/v1/self/snapshot-instances", token);
  EXPECT_EQ(listed.body["items"].size(), 2u);

  // Another tenant sees none of them and can act on none.
  auto other = testrows::Tenant(*pool_, "other-" + NewID().substr(24));
  ASSERT_TRUE(other);
  const std::string foreign = Token(*other);
  EXPECT_EQ(Call(steerd, "GET", "/v1/self/snapshot-instances", foreign).body["items"].size(), 0u);
  EXPECT_EQ(Call(steerd, "POST", create, foreign).status, 404);
  const int64_t audited = Count("SELECT count(*) FROM audit_log");
  for (const auto& [method, suffix] :
       {std::pair{"POST", "/reset"}, std::pair{"POST", "/promote"}, std::pair{"DELETE", ""}}) {
    auto a = Call(steerd, method, "/v1/self/snapshot-instances/" + t + suffix, foreign);
    EXPECT_EQ(a.status, 404) << method << suffix << ": " << a.text;
    EXPECT_EQ(a.body["code"], "not_found");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), audited);

  // A view is neither reset nor promoted; a ready trial is both.
  EXPECT_EQ(Call(steerd, "POST", "/v1/self/snapshot-instances/" + v + "/reset", token).status, 400);
  auto early = Call(steerd, "POST", "/v1/self/snapshot-instances/" + t + "/reset", token);
  EXPECT_EQ(early.status, 409) << early.text;
  Exec("UPDATE tenant SET state = 'active' WHERE id = $1", dbx::Args(t));
  auto reset = Call(steerd, "POST", "/v1/self/snapshot-instances/" + t + "/reset", token);
  ASSERT_EQ(reset.status, 202) << reset.text;
  EXPECT_EQ(reset.body["state"], "starting");
  EXPECT_TRUE(reset.body.contains("token"));
  EXPECT_EQ(LastAudit("snapshot.reset").second["instance"]["State"], "starting");
  EXPECT_EQ(LastAudit("snapshot.reset").first, "tenant:" + slug_);

  Exec("UPDATE tenant SET state = 'active' WHERE id = $1", dbx::Args(t));
  auto promoted = Call(steerd, "POST", "/v1/self/snapshot-instances/" + t + "/promote", token);
  ASSERT_EQ(promoted.status, 202) << promoted.text;
  EXPECT_EQ(promoted.body["state"], "ready");
  EXPECT_FALSE(promoted.body.contains("token"));

  for (int i = 0; i < 2; ++i) {
    auto gone = Call(steerd, "DELETE", "/v1/self/snapshot-instances/" + v, token, "", "Ana");
    EXPECT_EQ(gone.status, 204) << gone.text;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'snapshot.archive'"), 2);
  EXPECT_FALSE(LastAudit("snapshot.archive").second.contains("instance"));
}

// A copy whose work lock stays held past the wait its deletion may spend on
// it (the request's statement bound, short of the minute an operator's
// deletion waits) is refused with that wait named, the copy unchanged.
TEST_F(SelfServiceTest, ACopyDeletionRefusedAfterItsWaitNamesThatWait) {
  auto server = Make();
  Steerd steerd(*server, provider_);
  const std::string token = Token(tenant_);
  auto view = Call(steerd, "POST", "/v1/self/backups/" + backup_ + "/snapshot-instance", token);
  ASSERT_EQ(view.status, 201) << view.text;
  const std::string copy = view.body["id"];
  // Held by a session that names no holder, as work that cannot be told.
  auto other = pool_->AcquireForHold(ctx_);
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(
      other->ExecContext(ctx_, "SELECT pg_advisory_lock(7903, hashtext($1))", dbx::Args(copy)));

  auto refused = Call(steerd, "DELETE", "/v1/self/snapshot-instances/" + copy, token);
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(refused.body["code"], "conflict");
  const std::string detail = refused.body.value("detail", "");
  EXPECT_NE(detail.find("was held by other work for 15 s; try the deletion again"),
            std::string::npos)
      << detail;
  auto state =
      pool_->QueryRowContext(ctx_, "SELECT state FROM tenant WHERE id = $1", dbx::Args(copy));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_NE(state->Text(0), "archived");
}

}  // namespace
}  // namespace steerd::handlers::testing
