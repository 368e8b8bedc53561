// Finishing a copy of a tenant brought up from one of its backups: the
// restored archive is handed to the copy, and the source's erasure ledger is
// replayed onto it so that erasures recorded since the backup reach it too.

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "backup/file_io.h"
#include "backup/service.h"
#include "core/log.h"
#include "core/tenant_kind.h"
#include "core/text.h"
#include "httpclient/client.h"
#include "token/service.h"

namespace steerd::backup {
namespace {

constexpr size_t kProblemBytes = 8192;
// The limit as a size_t, to compare with the size of a string.
constexpr size_t kLedgerMax = static_cast<size_t>(kLedgerLimit);

// "404 Not Found: detail", the status line alone when the body says nothing.
std::string AnswerLine(const httpclient::Response& r, std::string_view problem) {
  // An answer without a reason phrase formats as "404 " and is trimmed to "404".
  std::string line(TrimSpace(fmt::format("{} {}", r.status, r.reason)));
  auto text = ProblemText(problem);
  return text.empty() ? line : line + ": " + text;
}

// The replay writes every kind of record the ledger may name.
Result<std::string> MintReplayToken(const std::string& key) {
  token::Request req;
  req.key = key;
  req.subject = "urn:vyr:service:steerd";
  req.claims = {"projects:write", "worktime:write", "people:write",
                "finance:write",  "settings:write", "backup:write"};
  req.id = "control-replay";
  req.now = std::chrono::system_clock::now();
  return token::Mint(req);
}

// Keeps the start of an error answer's body for its message; the body of a
// success is not read.
httpclient::BodySink ProblemSink(std::string& problem) {
  // The string is captured by reference, so it must outlive the request. With 8000 bytes kept, a
  // chunk of 500 adds its first 192; after 8192 bytes chunks add nothing, yet the sink still
  // succeeds, so a long error body does not stop the transfer.
  return [&problem](int status, const http::Headers&, std::string_view chunk) -> Status {
    if (status != 200) {
      problem.append(chunk.substr(0, kProblemBytes - std::min(kProblemBytes, problem.size())));
    }
    return {};
  };
}

}  // namespace

// Streams the archive from disk as the request's body instead of loading it into memory. The token
// is signed with the copy's own key, since a daemon accepts no other.
Status Service::LoadArchive(const Context& ctx, const std::string& copy_tenant_id,
                            const std::string& endpoint, const std::string& archive_path) {
  auto key = keys_->AccessSigningKey(ctx, copy_tenant_id);
  if (!key) return std::unexpected(key.error());
  auto tok = MintServiceToken(*key, "control-restore", std::chrono::system_clock::now());
  if (!tok) return std::unexpected(tok.error());
  auto file = OpenRead(archive_path);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  // Asked of the open descriptor, so the size is that of the very file the body is read from, even
  // if the path is replaced meanwhile.
  if (::fstat(file->fd(), &st) != 0) return Fail(fmt::format("stat {}", archive_path));

  httpclient::Request req{.method = "POST", .url = "http://" + endpoint + "/v1/admin/restore"};
  req.headers.Set("Authorization", "Bearer " + *tok);
  req.headers.Set("Content-Type", "application/zip");
  req.body_size = static_cast<uint64_t>(st.st_size);
  req.body_source = [&](char* buf, size_t n) { return file->Read(buf, n); };
  std::string problem;
  req.body_sink = ProblemSink(problem);
  auto resp = http_->Do(ctx, req);
  // A request that got no answer fails here; an answer other than 200 fails below with the start
  // of its body as the reason.
  if (!resp) return Wrap(resp.error(), "hand over archive");
  if (resp->status != 200) {
    return Fail(fmt::format("hand over archive: {}", AnswerLine(*resp, problem)));
  }
  return {};
}

// Reads the ledger of the source but signs with the key of the copy, which is the daemon called.
// The ledger comes first: without one nothing is sent, and the token's time is taken only after a
// fetch that may have lasted a while.
Status Service::ReplayErasures(const Context& ctx, const std::string& source_tenant_id,
                               const std::string& copy_tenant_id, const std::string& endpoint) {
  auto ledger = SourceLedger(ctx, source_tenant_id);
  if (!ledger) return std::unexpected(ledger.error());
  auto key = keys_->AccessSigningKey(ctx, copy_tenant_id);
  if (!key) return std::unexpected(key.error());
  auto tok = MintReplayToken(*key);
  if (!tok) return std::unexpected(tok.error());

  httpclient::Request req{.method = "POST",
                          .url = "http://" + endpoint + "/v1/admin/erasures/replay"};
  req.headers.Set("Authorization", "Bearer " + *tok);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(*ledger);
  std::string problem;
  req.body_sink = ProblemSink(problem);
  auto resp = http_->Do(ctx, req);
  if (!resp) return Wrap(resp.error(), "replay erasures");
  if (resp->status != 200) {
    return Fail(fmt::format("replay erasures: {}", AnswerLine(*resp, problem)));
  }
  return {};
}

Result<std::string> Service::SourceLedger(const Context& ctx, const std::string& tenant_id) {
  auto t = store_.tenants.GetTenant(ctx, tenant_id);
  if (!t) return Wrap(t.error(), "load source tenant");
  // A self-hosted source is not asked live; its ledger comes from its newest backup. For any other
  // kind a failed live read is only logged, and the error the caller sees is that of the backup
  // read.
  if (ParseHostingKind(t->HostingKind) != HostingKind::kSelfHost) {
    auto live = LiveLedger(ctx, tenant_id);
    if (live) return live;
    Logf("backup: tenant {} ({}) live erasure ledger unavailable, using its newest backup: {}",
         t->Slug, t->ID, live.error().Message());
  }
  return BackedUpLedger(ctx, tenant_id);
}

Result<std::string> Service::LiveLedger(const Context& ctx, const std::string& tenant_id) {
  auto call = CallRunning(ctx, tenant_id, "control-ledger");
  if (!call) return std::unexpected(call.error());
  httpclient::Request req{.url = "http://" + call->endpoint + "/v1/admin/erasures"};
  req.headers.Set("Authorization", "Bearer " + call->token);
  req.headers.Set("Accept", "application/json");
  // Holds the ledger when the status is 200 and the start of the error text otherwise; the status
  // check below decides which it is.
  std::string body;
  bool too_large = false;
  req.body_sink = [&](int status, const http::Headers&, std::string_view chunk) -> Status {
    // One byte past the limit is let in, which tells an oversized ledger from one of exactly the
    // limit, which passes.
    const size_t limit = status == 200 ? kLedgerMax + 1 : kProblemBytes;
    body.append(chunk.substr(0, limit - std::min(limit, body.size())));
    if (status == 200 && body.size() > kLedgerMax) {
      too_large = true;
      return Fail("ledger too large");
    }
    return {};
  };
  auto resp = http_->Do(ctx, req);
  // Looked at before the response, so that a transfer the sink stopped is reported by its size,
  // whatever Do made of the stop.
  if (too_large) return Fail(fmt::format("erasure ledger is larger than {} bytes", kLedgerLimit));
  if (!resp) return Wrap(resp.error(), "fetch erasure ledger");
  if (resp->status != 200) {
    return Fail(fmt::format("fetch erasure ledger: {}", AnswerLine(*resp, body)));
  }
  return body;
}

Result<std::string> Service::BackedUpLedger(const Context& ctx, const std::string& tenant_id) {
  constexpr std::string_view kNone = "source has no backup with an erasure ledger yet";
  auto b = store_.backups.LatestOkBackupByTenant(ctx, tenant_id);
  if (!b) {
    // A source without a successful backup gets its own message, apart from a lookup that failed.
    if (b.error().Is(ErrorKind::kNoRows)) return Fail(std::string(kNone));
    return Wrap(b.error(), "load newest backup of the source");
  }
  // The ledger is held whole before it is sent on, so the repository's copy
  // gets the cap a live ledger has.
  std::string ledger;
  bool too_large = false;
  auto s = restic_.DumpFile(ctx, b->SnapshotRef, kLedgerName, [&](std::string_view c) -> Status {
    // Checked before the append, so the string does not grow past the limit; a ledger of exactly
    // the limit still passes.
    if (static_cast<int64_t>(ledger.size() + c.size()) > kLedgerLimit) {
      too_large = true;
      return Fail("ledger too large");
    }
    ledger.append(c);
    return Status{};
  });
  if (too_large) {
    return Fail(
        fmt::format("erasure ledger of backup {} is larger than {} bytes", b->ID, kLedgerLimit));
  }
  if (!s) {
    // Worded like a source with no backup at all, but with the cause kept; other failures name the
    // backup that was being read.
    if (s.error().IsSentinel(ErrNoArchive())) return Wrap(s.error(), kNone);
    return Wrap(s.error(), fmt::format("read erasure ledger of backup {}", b->ID));
  }
  return ledger;
}

}  // namespace steerd::backup
