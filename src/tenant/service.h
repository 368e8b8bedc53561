#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/platform_domain.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "tenant/work_lock.h"

namespace steerd::tenant {

using steerd::kHostingHosted;
using steerd::kHostingSelfHost;

// Transaction-scoped advisory locks: tunnel allocations queue up on the
// first, checks of a new tenant's workload instance name on the second.
inline constexpr int64_t kTunnelLockKey = 7901;
inline constexpr int64_t kInstanceLockKey = 7902;

// How long an erasure or an archive waits for a reconcile pass's work on its
// tenant: one run of the tenant plan, a workload's start and its wait for
// readiness (30 s unless configured) included. The operator is told to try
// again after that.
inline constexpr std::chrono::seconds kTenantWorkWait{60};

struct CreateInput {
  std::string Slug;
  std::string DisplayName;
  std::string HostingKind;  // empty means "hosted"
};

// Absent fields stay as they are.
struct UpdateInput {
  std::optional<std::string> DisplayName;
  std::optional<std::string> HostingKind;
};

struct TenantPage {
  std::vector<db::Tenant> Tenants;
  int64_t Total = 0;  // tenants under the filter, all pages
};

// A new mail address; "<slug>@<mail domain>", active.
struct MailInput {
  std::optional<std::string> ForwardTo;
  bool IngestEnabled = false;
};

// Absent fields keep their stored values; an empty status too. A forward
// address once set cannot be cleared.
struct MailUpdate {
  std::optional<std::string> ForwardTo;
  std::optional<bool> IngestEnabled;
  std::optional<std::string> Status;
};

// The mail row a tenant gets: "<slug>@<domain>", active, stamped now.
db::CreateTenantMailParams NewMailRow(const std::string& tenant_id, std::string_view slug,
                                      std::string_view domain, const MailInput& in = {});

// One preview as the API shows it.
struct PreviewView {
  db::Tenant Tenant;
  db::TenantDeployment Deployment;  // all fields empty when it has none
  std::string Host;                 // the tenant's host name
  // The unit of the workload's active revision; empty when there is none.
  std::string Container;
};

// Where tenant records are created, changed, moved between states and
// deleted outside a reconcile pass. It writes rows only; hosts, databases
// and the edge follow in the next pass, which callers trigger themselves.
// Slugs of ordinary tenants and sign-up addresses are checked by callers.
// Refusals carry kNotFound, kConflict or kValidation; database errors come
// back unchanged unless an operation names a context. Holds no state, so
// any number of tasks may share one.
class Service {
 public:
  // Previews are shown under the host rule of every tenant, so the service
  // knows the base host and the apex tenant's slug (empty when none); mail
  // addresses are made under the mail domain.
  Service(std::shared_ptr<dbx::Pool> db, db::Queries q, std::string base_host,
          std::string apex_slug = {}, std::string mail_domain = std::string(kPlatformDomain))
      : db_(std::move(db)),
        q_(std::move(q)),
        base_host_(std::move(base_host)),
        apex_slug_(std::move(apex_slug)),
        mail_domain_(std::move(mail_domain)) {}

  // A new tenant in state "provisioning"; a self-hosted one takes its tunnel
  // address in the same transaction as its row. Refuses (kConflict) a taken
  // slug and a slug whose workload instance name another tenant already has.
  Result<db::Tenant> Create(const Context& ctx, const CreateInput& in);
  Result<db::Tenant> Get(const Context& ctx, const std::string& id);
  // The tenant of that slug; nothing when there is none.
  Result<std::optional<db::Tenant>> BySlug(const Context& ctx, const std::string& slug);
  // Newest first; the total counts every tenant under the filter.
  Result<TenantPage> List(const Context& ctx, const std::optional<std::string>& state,
                          int32_t limit, int32_t offset);
  // A self-hosted tenant keeps its tunnel address or takes one; a hosted one
  // gives it up. The WireGuard key stays.
  Result<db::Tenant> Update(const Context& ctx, const std::string& id, const UpdateInput& in);
  // An empty key clears the stored one.
  Result<db::Tenant> SetWgPublicKey(const Context& ctx, const std::string& id,
                                    const std::string& key);
  // A move the tenant state machine allows, written only over the state
  // checked (a move that raced it is refused with kConflict, nothing moved);
  // archiving also archives the tenant's snapshot copies first. An archive
  // holds the tenant's work lock (HoldAgainstPasses) across the move, so
  // once it answers no pass is at work on the tenant and none makes anything
  // for it again; refused (kConflict) when a pass's work outlasts the wait,
  // nothing moved.
  Result<db::Tenant> Transition(const Context& ctx, const std::string& id,
                                const TenantState& target);
  // The snapshot copies made from a tenant, in the order they were made.
  Result<std::vector<db::Tenant>> SnapshotsOf(const Context& ctx, const std::string& source_id);
  // Archives every copy not yet archived, each with ArchiveHeld for the
  // operation; returns those it moved. Stops at the first failure; copies
  // archived before it stay archived. A caller holding the source's work
  // lock takes it before the copies', never after.
  Result<std::vector<db::Tenant>> ArchiveSnapshotsOf(const Context& ctx,
                                                     const std::string& source_id,
                                                     std::string_view operation);
  // Moves the tenant to "archived" from whatever state it is in, once a
  // reconcile pass's work on it has ended (HoldAgainstPasses for the
  // operation, held until the state is written): the pass cannot undo the
  // archive, and a later one tears the tenant down. Refused (kConflict) when
  // the pass's work outlasts the wait or the tenant moved while it was being
  // archived; kNotFound when it is gone.
  Result<db::Tenant> ArchiveHeld(const Context& ctx, const db::Tenant& tenant,
                                 std::string_view operation);
  // The tenant's routes.
  Result<std::vector<db::TenantRoute>> Routes(const Context& ctx, const std::string& tenant_id);
  // Records the version the tenant reports running, stamped now.
  Status ReportVersion(const Context& ctx, const std::string& id, const std::string& version);
  Result<db::TenantDeployment> Deployment(const Context& ctx, const std::string& tenant_id);
  // The image trimmed; an empty one clears the pin.
  Result<db::TenantDeployment> SetImagePin(const Context& ctx, const std::string& tenant_id,
                                           const std::string& image);
  // Removes every row of the tenant in one transaction and returns the tenant
  // as it was. Refused (kConflict) while snapshot copies of it exist. Units,
  // databases, storage and AI credentials are the caller's to remove first.
  Result<db::Tenant> DeletePermanent(const Context& ctx, const std::string& id);
  // Removes every row of the tenant in one transaction, with the instance
  // rows of the copies booted from its backups, once those copies are
  // archived, so that nothing is left that would never expire. This is the
  // reconciler's teardown: each copy is archived under its work lock taken
  // without waiting, and a copy whose lock is held or that moved meanwhile
  // refuses the removal (kConflict), which the next pass repeats.
  Status DeleteArchivingCopies(const Context& ctx, const std::string& id);
  // The blob reference of the tenant's storage row; nothing when it has none.
  Result<std::optional<std::string>> BlobRef(const Context& ctx, const std::string& tenant_id);
  // The tenant's work lock for an erasure or an archive, taken once a
  // reconcile pass's work on the tenant has ended. Refused (kConflict) when
  // that work outlasts kTenantWorkWait, the context or its statement bound,
  // whichever ends the wait first, the refusal saying which (the wait's
  // length, or that the request ran out of time) and telling the operator
  // to try the operation (as "deletion" or "archive") again.
  Result<TenantWorkHold> HoldAgainstPasses(const Context& ctx, const db::Tenant& tenant,
                                           std::string_view operation);
  // Moves the tenant to "archived" whatever its state, as an erasure does
  // before it removes anything; the caller holds the tenant's work lock.
  // Refused (kConflict) when the tenant moves while it is being archived.
  Status ArchiveForErasure(const Context& ctx, const std::string& id);
  // Archives the copies made from the tenant's backups (ArchiveSnapshotsOf,
  // each once its pass's work has ended), then in one transaction drops the
  // backups and sends the tenant back to "provisioning" with a reseed
  // request, whatever its state. Refused (kConflict) for an archived tenant,
  // and when the tenant or its copies moved meanwhile, nothing dropped.
  Result<db::Tenant> RequestReseed(const Context& ctx, const std::string& id);

  // The tenant's mail address. Refuses (kNotFound) an unknown tenant and
  // (kConflict) one that has an address already.
  Result<db::TenantMail> AllocateMail(const Context& ctx, const std::string& tenant_id,
                                      const MailInput& in);
  // kNotFound when the tenant has no address.
  Result<db::TenantMail> Mail(const Context& ctx, const std::string& tenant_id);
  Result<db::TenantMail> UpdateMail(const Context& ctx, const std::string& tenant_id,
                                    const MailUpdate& in);
  // Gives a new tenant signing in through the broker its default sign-in
  // settings (audience its id, the providers given, the first administrator),
  // unless it has sign-in settings already.
  Status EnsureDefaultBrokerAuth(const Context& ctx, const std::string& tenant_id,
                                 const std::string& providers_json, const std::string& email);

  // Creates the preview of a branch, or repoints an existing one to the
  // image and sends it back to "provisioning" (also from "archived" or
  // "failed"). The tenant and its deployment are written in one transaction;
  // a preview that moved while it was repointed refuses it (kConflict).
  Result<PreviewView> UpsertPreview(const Context& ctx, const std::string& branch,
                                    const std::string& image);
  // Moves the branch's preview to "archived" from any state (ArchiveHeld).
  Result<PreviewView> DeletePreviewByBranch(const Context& ctx, const std::string& branch);
  // Every preview, by branch.
  Result<std::vector<PreviewView>> ListPreviews(const Context& ctx);

 private:
  Result<PreviewView> View(const Context& ctx, const db::Tenant& tenant);

  std::shared_ptr<dbx::Pool> db_;
  db::Queries q_;
  std::string base_host_;
  std::string apex_slug_;
  std::string mail_domain_;
};

}  // namespace steerd::tenant
