/*
 * Gathers everything a tenant's workload is configured with into one TenantSpec, from the tenant
 * row, the configuration and the auth, snapshot and backup rows. A caller may pass KnownRows read
 * beforehand: for a tenant they cover, the auth, instance and trial lookups are answered from
 * them, otherwise each asks the database. SpecForTenant fills the fields common to all kinds
 * first, then returns early for a snapshot, so that whatever is set after that point never reaches
 * a copy.
 */
#include "core/tenant_kind.h"
#include "reconcile/rules.h"

namespace steerd::reconcile {

namespace {

// A copy's instance, and its backup's digest when the known rows hold it.
Result<db::ListSnapshotInstancesByTenantsRow> InstanceOf(const Context& ctx, db::Queries& q,
                                                         const db::Tenant& tenant,
                                                         const KnownRows* known) {
  // Known rows can bring the backup's digest along; the single read below leaves it empty, which
  // makes SpecForTenant load the backup itself.
  if (known && known->Covers(tenant.ID)) return KnownRow(known->instances, tenant.ID);
  auto inst = q.snapshots.GetSnapshotInstance(ctx, tenant.ID);
  if (!inst) return Fail(inst.error());
  return db::ListSnapshotInstancesByTenantsRow{*inst, std::nullopt};
}

}  // namespace

// Gives the auth mode and the settings that go with it. A tenant without an auth row, or with a
// mode other than "broker", gets "off" and no settings; only a failed read is an error.
Result<std::pair<std::string, KeyValues>> TenantRules::AuthRuntime(const Context& ctx,
                                                                   const std::string& host,
                                                                   const db::Tenant& tenant,
                                                                   const KnownRows* known) {
  auto row = known && known->Covers(tenant.ID) ? KnownRow(known->auth, tenant.ID)
                                               : p_.q.auth.GetTenantAuth(ctx, tenant.ID);
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return std::pair<std::string, KeyValues>{"off", {}};
    return Fail(row.error());
  }
  if (row->Mode != "broker") return std::pair<std::string, KeyValues>{"off", {}};
  return std::pair<std::string, KeyValues>{"broker", p_.cfg.BrokerEntries(host, tenant, *row)};
}

Result<bool> TenantRules::IsImportTrial(const Context& ctx, const db::Tenant& tenant,
                                        const KnownRows* known) {
  auto inst = InstanceOf(ctx, p_.q, tenant, known);
  if (!inst) {
    // No instance row is an answer, not a failure: the tenant is no import trial.
    if (inst.error().Is(ErrorKind::kNoRows)) return false;
    return Wrap(inst.error(), "load snapshot instance");
  }
  return inst->Purpose == "import";
}

// Whether at least one live import trial has this tenant as its source. A covered tenant missing
// from the map has none, the same as a count of 0.
Result<bool> TenantRules::Frozen(const Context& ctx, const db::Tenant& tenant,
                                 const KnownRows* known) {
  if (known && known->Covers(tenant.ID)) {
    auto it = known->live_import_trials.find(tenant.ID);
    return it != known->live_import_trials.end() && it->second > 0;
  }
  auto n = p_.q.snapshots.CountLiveImportTrialsBySource(ctx, tenant.ID);
  if (!n) return Wrap(n.error(), "count import trials");
  return *n > 0;
}

Result<TenantSpec> TenantRules::SpecForTenant(const Context& ctx, const std::string& image,
                                              const std::string& ai_key, const db::Tenant& tenant,
                                              const TenantDB& tdb, const KnownRows* known) {
  TenantSpec spec;
  spec.Host = p_.cfg.HostForTenant(tenant);
  auto auth = AuthRuntime(ctx, spec.Host, tenant, known);
  if (!auth) return Wrap(auth.error(), "resolve auth runtime");
  spec.AuthMode = auth->first;
  spec.AuthConfig = std::move(auth->second);
  // Has to follow the assignment above, which would overwrite it. It is set for every tenant, with
  // auth "off" too.
  spec.AuthConfig.emplace_back("mail_oauth.redirect_url", p_.cfg.BrokerURLFor("/mail/callback"));
  if (p_.dbmgr) spec.AccessSigningKey = p_.dbmgr->AccessSigningKey(tenant.ID);

  spec.TenantID = tenant.ID;
  spec.Slug = tenant.Slug;
  spec.Kind = tenant.Kind;
  spec.DesiredImage = image;
  spec.AppDSN = tdb.AppDSN;
  spec.DirectDSN = tdb.DirectDSN;
  spec.BlobRef = p_.cfg.BlobRefFor(tenant.Slug);
  spec.PublicHost = p_.cfg.PublicHostFor(spec.Host);

  if (ParseTenantKind(tenant.Kind) == TenantKind::kSnapshot) {
    // A copy is a view of someone else's data: it calls nothing back, mints
    // no tokens and gets no AI access.
    auto trial = IsImportTrial(ctx, tenant, known);
    if (!trial) return Fail(trial.error());
    // Exactly one of the two flags is set: an import trial is a writable copy (Copy true, ReadOnly
    // false), any other snapshot a read-only one (Copy false, ReadOnly true).
    spec.Copy = *trial;
    spec.ReadOnly = !*trial;
    if (auto inst = InstanceOf(ctx, p_.q, tenant, known)) {
      // A digest already known spares a read of the backup row for this tenant.
      if (inst->BackupDigest) {
        spec.RestoreDigest = *inst->BackupDigest;
        return spec;
      }
      auto backup = p_.q.backups.GetBackup(ctx, inst->BackupID);
      if (!backup) return Wrap(backup.error(), fmt::format("load backup {}", inst->BackupID));
      spec.RestoreDigest = backup->Digest;
    }
    return spec;
  }

  // From here on the tenant is not a snapshot; outside credentials, feedback and the control
  // channel are added only below this line.
  spec.MCPURL = p_.cfg.MCPPublicURL;
  spec.OpenAIAPIKey = ai_key;
  spec.AnthropicAPIKey = p_.cfg.AnthropicAPIKey;
  spec.FeedbackURL = p_.cfg.FeedbackURL;
  spec.FeedbackToken = p_.cfg.FeedbackToken(tenant.ID);
  auto frozen = Frozen(ctx, tenant, known);
  if (!frozen) return Fail(frozen.error());
  // The source of a live import trial is served read-only until no such trial is left. The reason
  // tells this case from a read-only snapshot, which carries none.
  if (*frozen) {
    spec.ReadOnly = true;
    spec.ReadOnlyReason = "import";
  }
  ControlEndpoint control = p_.cfg.ControlChannel(tenant);
  spec.ControlURL = control.URL;
  spec.ControlToken = control.Token;
  return spec;
}

}  // namespace steerd::reconcile
