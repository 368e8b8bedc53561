// A tenant's mail address and its default sign-in settings: rows of the
// tenant that operators manage by hand.

#include "core/id.h"
#include "tenant/service.h"

namespace steerd::tenant {
namespace {

constexpr std::string_view kActive = "active";

}  // namespace

db::CreateTenantMailParams NewMailRow(const std::string& tenant_id, std::string_view slug,
                                      std::string_view domain, const MailInput& in) {
  const int64_t now = NowMillis();
  db::CreateTenantMailParams p;
  p.ID = NewID();
  p.TenantID = tenant_id;
  p.Address = std::string(slug) + "@" + std::string(domain);
  p.ForwardTo = in.ForwardTo;
  p.IngestEnabled = in.IngestEnabled ? 1 : 0;
  p.Status = std::string(kActive);
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

// The tenant is read first, both to report an unknown one and because its slug is needed for the
// address.
Result<db::TenantMail> Service::AllocateMail(const Context& ctx, const std::string& tenant_id,
                                             const MailInput& in) {
  auto tenant = Get(ctx, tenant_id);
  if (!tenant) return Fail(tenant.error());
  auto existing = q_.mail.GetTenantMailByTenant(ctx, tenant_id);
  if (existing) return Fail(ErrorKind::kConflict, "mail already allocated");
  // Only a no-rows answer means the tenant has no mail yet; any other read error must not lead on
  // to the insert.
  if (!IsNoRows(existing.error())) return Fail(existing.error());
  return q_.mail.CreateTenantMail(ctx, NewMailRow(tenant_id, tenant->Slug, mail_domain_, in));
}

Result<db::TenantMail> Service::Mail(const Context& ctx, const std::string& tenant_id) {
  auto row = q_.mail.GetTenantMailByTenant(ctx, tenant_id);
  if (!row && IsNoRows(row.error())) return Fail(ErrorKind::kNotFound, "mail not allocated");
  return row;
}

// Merges the request into the stored row: the parameters carry a value for each setting, so
// whatever the request leaves out is filled in from the row read here.
Result<db::TenantMail> Service::UpdateMail(const Context& ctx, const std::string& tenant_id,
                                           const MailUpdate& in) {
  auto row = Mail(ctx, tenant_id);
  if (!row) return row;
  db::UpdateTenantMailParams p;
  p.TenantID = tenant_id;
  p.ForwardTo = in.ForwardTo ? in.ForwardTo : row->ForwardTo;
  // The outer test asks whether the flag was given, the inner one what it says: an explicit false
  // stores 0, an absent flag keeps the stored value.
  p.IngestEnabled = in.IngestEnabled ? (*in.IngestEnabled ? 1 : 0) : row->IngestEnabled;
  // An empty status counts as not given.
  p.Status = in.Status && !in.Status->empty() ? *in.Status : row->Status;
  p.UpdatedAt = NowMillis();
  return q_.mail.UpdateTenantMail(ctx, p);
}

// Repeatable: a tenant that already has an auth row keeps it unchanged, even when the providers or
// email passed here differ from it.
Status Service::EnsureDefaultBrokerAuth(const Context& ctx, const std::string& tenant_id,
                                        const std::string& providers_json,
                                        const std::string& email) {
  auto existing = q_.auth.GetTenantAuth(ctx, tenant_id);
  if (existing) return {};
  if (!IsNoRows(existing.error())) return Fail(existing.error());
  const int64_t now = NowMillis();
  db::CreateTenantAuthParams p;
  p.ID = NewID();
  p.TenantID = tenant_id;
  p.Mode = "broker";
  p.Audience = tenant_id;
  p.Providers = providers_json;
  p.SignupAdminEmail = email;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  if (auto created = q_.auth.CreateTenantAuth(ctx, p); !created) return Fail(created.error());
  return {};
}

}  // namespace steerd::tenant
