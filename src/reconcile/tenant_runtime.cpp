#include "reconcile/reconciler.h"

namespace steerd::reconcile {

Result<std::pair<std::string, KeyValues>> Reconciler::AuthRuntime(const Context& ctx,
                                                                  const std::string& host,
                                                                  const db::Tenant& tenant) {
  auto row = q_.GetTenantAuth(ctx, tenant.ID);
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return std::pair<std::string, KeyValues>{"off", {}};
    return Fail(row.error());
  }
  if (row->Mode != "broker") return std::pair<std::string, KeyValues>{"off", {}};
  return std::pair<std::string, KeyValues>{"broker", cfg_.BrokerEntries(host, tenant, *row)};
}

Result<bool> Reconciler::IsImportTrial(const Context& ctx, const db::Tenant& tenant) {
  auto inst = q_.GetSnapshotInstance(ctx, tenant.ID);
  if (!inst) {
    if (inst.error().Is(ErrorKind::kNoRows)) return false;
    return Wrap(inst.error(), "load snapshot instance");
  }
  return inst->Purpose == "import";
}

Result<bool> Reconciler::Frozen(const Context& ctx, const db::Tenant& tenant) {
  auto n = q_.CountLiveImportTrialsBySource(ctx, tenant.ID);
  if (!n) return Wrap(n.error(), "count import trials");
  return *n > 0;
}

Result<TenantSpec> Reconciler::SpecForTenant(const Context& ctx, const std::string& image,
                                             const std::string& ai_key, const db::Tenant& tenant,
                                             const TenantDB& tdb) {
  TenantSpec spec;
  spec.Host = cfg_.HostForTenant(tenant);
  auto auth = AuthRuntime(ctx, spec.Host, tenant);
  if (!auth) return Wrap(auth.error(), "resolve auth runtime");
  spec.AuthMode = auth->first;
  spec.AuthConfig = std::move(auth->second);
  spec.AuthConfig.emplace_back("mail_oauth.redirect_url", cfg_.BrokerURLFor("/mail/callback"));
  if (dbmgr_) spec.AccessSigningKey = dbmgr_->AccessSigningKey(tenant.ID);

  spec.TenantID = tenant.ID;
  spec.Slug = tenant.Slug;
  spec.Kind = tenant.Kind;
  spec.DesiredImage = image;
  spec.AppDSN = tdb.AppDSN;
  spec.DirectDSN = tdb.DirectDSN;
  spec.BlobRef = cfg_.BlobRefFor(tenant.Slug);
  spec.PublicHost = cfg_.PublicHostFor(spec.Host);

  if (tenant.Kind == "snapshot") {
    // A copy is a view of someone else's data: it calls nothing back, mints
    // no tokens and gets no AI access.
    auto trial = IsImportTrial(ctx, tenant);
    if (!trial) return Fail(trial.error());
    spec.Copy = *trial;
    spec.ReadOnly = !*trial;
    if (auto inst = q_.GetSnapshotInstance(ctx, tenant.ID)) {
      auto backup = q_.GetBackup(ctx, inst->BackupID);
      if (!backup) return Wrap(backup.error(), fmt::format("load backup {}", inst->BackupID));
      spec.RestoreDigest = backup->Digest;
    }
    return spec;
  }

  spec.MCPURL = cfg_.MCPPublicURL;
  spec.OpenAIAPIKey = ai_key;
  spec.AnthropicAPIKey = cfg_.AnthropicAPIKey;
  spec.FeedbackURL = cfg_.FeedbackURL;
  spec.FeedbackToken = cfg_.FeedbackToken(tenant.ID);
  auto frozen = Frozen(ctx, tenant);
  if (!frozen) return Fail(frozen.error());
  if (*frozen) {
    spec.ReadOnly = true;
    spec.ReadOnlyReason = "import";
  }
  ControlEndpoint control = cfg_.ControlChannel(tenant);
  spec.ControlURL = control.URL;
  spec.ControlToken = control.Token;
  return spec;
}

}  // namespace steerd::reconcile
