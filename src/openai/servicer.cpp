/*
 * Issues, reads and revokes the OpenAI keys of tenants, keeping the accounts at the API in step
 * with the rows in the control database. EnsureCredential reads what is stored and mints only when
 * that is empty; Mint works at the API alone, and its callers store the result. Revocation goes by
 * the IDs in the stored row, or by names rebuilt from the slug when the credential was not
 * recorded. A configured shared key bypasses all of this.
 */
#include "openai/servicer.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/quote.h"
#include "core/tenant_kind.h"
#include "core/text.h"

namespace steerd::openai {
namespace {

using json = nlohmann::json;

// Mint finds a leftover account by this name, so after a change it would no longer see one made
// under the old name.
constexpr std::string_view kPreviewsAccount = "vyr-previews";

Error Cause(const Failure& f) { return f.error; }

// RevokeUnrecorded finds by this name what EnsureCredential created, so both must build it the
// same way. Slug "acme" gives "vyr-acme", whatever ProjectPrefix says.
std::string AccountName(std::string_view slug) { return "vyr-" + std::string(slug); }

}  // namespace

Servicer::Servicer(ServicerSettings settings) : s_(std::move(settings)) {
  if (!s_.Now) {
    s_.Now = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

void Servicer::Log(const std::string& line) const {
  if (s_.Logger) s_.Logger(line);
}

bool Servicer::Off() const { return !s_.client || !s_.queries; }

// Blanks around the prefix and one trailing hyphen are dropped: prefix " acme- " and name "shop"
// give "acme-shop", and a blank prefix gives "vyr-shop". Mint and RevokeUnrecorded find projects
// by this name, so a changed prefix hides the earlier ones from them; RevokeCredential uses stored
// IDs and is not affected.
std::string Servicer::ProjectName(std::string_view name) const {
  std::string prefix(TrimSpace(s_.ProjectPrefix));
  if (prefix.empty()) prefix = "vyr";
  if (prefix.ends_with('-')) prefix.pop_back();
  return prefix + "-" + std::string(name);
}

// Can be run again after a failure at any step: an existing project is reused, and an account left
// behind is replaced. Nothing is stored here, so the caller must save the key it gets. It must not
// be called for a tenant whose key is stored, because the recorded account bears the same name and
// would be deleted as a leftover.
Result<Servicer::Minted> Servicer::Mint(const Context& ctx, const std::string& project_name,
                                        const std::string& account_name) {
  Client& c = *s_.client;
  auto found = c.FindProjectByName(ctx, project_name);
  if (!found) {
    return Wrap(Cause(found.error()), "look up OpenAI project " + Quote(project_name));
  }
  Project project;
  if (*found) {
    project = **found;
  } else {
    auto created = c.CreateProject(ctx, project_name);
    if (!created) {
      return Wrap(Cause(created.error()), "create OpenAI project " + Quote(project_name));
    }
    project = *created;
  }
  // An account of this name without a stored record is left from a pass
  // that failed after minting. Its key cannot be read back, so it goes
  // before a new one is made: a tenant never has two live keys.
  auto stale = c.FindServiceAccountByName(ctx, project.ID, account_name);
  if (!stale) {
    return Wrap(Cause(stale.error()), fmt::format("look up OpenAI service account {} in project {}",
                                                  Quote(account_name), project.ID));
  }
  if (*stale) {
    auto deleted = c.DeleteServiceAccount(ctx, project.ID, (*stale)->ID);
    if (!deleted && !IsNotFound(deleted.error())) {
      return Wrap(Cause(deleted.error()),
                  fmt::format("delete unrecorded OpenAI service account {} in project {}",
                              (*stale)->ID, project.ID));
    }
    Log(fmt::format("openai: deleted unrecorded service account {} in project {}", (*stale)->ID,
                    project.ID));
  }
  auto account = c.CreateServiceAccount(ctx, project.ID, account_name);
  if (!account) {
    return Wrap(Cause(account.error()),
                fmt::format("create OpenAI service account {} in project {}", Quote(account_name),
                            project.ID));
  }
  return Minted{project.ID, account->ID, account->Key};
}

// A missing entry, or one without a string "api_key", reads as no key, upon which EnsureCredential
// mints a new one; text that is not a JSON object is an error and stops it.
Result<std::string> Servicer::PreviewKey(const Context& ctx) {
  auto row = s_.queries->settings.GetControlSetting(ctx, std::string(kPreviewCredentialKey));
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return std::string();
    return Wrap(row.error(), "read shared preview OpenAI credential");
  }
  auto j = json::parse(row->Value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail("decode shared preview OpenAI credential: not a JSON object");
  }
  auto key = j.find("api_key");
  if (key == j.end() || !key->is_string()) return std::string();
  return key->get<std::string>();
}

Result<std::string> Servicer::CredentialFor(const Context& ctx, const std::string& tenant_id,
                                            const std::string&, const std::string& kind) {
  if (std::string_view shared = TrimSpace(s_.SharedKey); !shared.empty()) {
    return std::string(shared);
  }
  if (Off()) return std::string();
  if (ParseTenantKind(kind) == TenantKind::kPreview) return PreviewKey(ctx);
  auto row = s_.queries->openai.GetOpenAICredential(ctx, tenant_id);
  if (row) return row->ApiKey;
  if (row.error().Is(ErrorKind::kNoRows)) return std::string();
  return Wrap(row.error(), "read stored OpenAI credential");
}

reconcile::CredentialKeys Servicer::StoredCredentials(
    const Context& ctx, const std::vector<reconcile::CredentialHolder>& holders) {
  reconcile::CredentialKeys keys;
  keys.reserve(holders.size());
  std::string_view shared = TrimSpace(s_.SharedKey);
  if (!shared.empty() || Off()) {
    // With minting off and no shared key, shared is empty here, so each holder gets an empty
    // entry, the same answer as CredentialFor gives.
    for (const auto& h : holders) keys[h.TenantID] = std::string(shared);
    return keys;
  }
  std::vector<std::string> previews;
  std::vector<std::string> tenants;
  for (const auto& h : holders)
    (ParseTenantKind(h.Kind) == TenantKind::kPreview ? previews : tenants).push_back(h.TenantID);
  if (!previews.empty()) {
    if (auto key = PreviewKey(ctx)) {
      for (const auto& id : previews) keys[id] = *key;
    }
  }
  if (!tenants.empty()) {
    if (auto rows = s_.queries->openai.ListOpenAICredentialsByTenants(ctx, tenants)) {
      // Without a stored row a tenant has no key, as its own read answers.
      for (const auto& id : tenants) keys[id];
      for (auto& row : *rows) keys[row.TenantID] = std::move(row.ApiKey);
    }
  }
  return keys;
}

Result<std::string> Servicer::MintPreviewCredential(const Context& ctx) {
  auto m = Mint(ctx, ProjectName("previews"), std::string(kPreviewsAccount));
  if (!m) return Fail(m.error());
  json stored = {
      {"project_id", m->project_id}, {"service_account_id", m->account_id}, {"api_key", m->key}};
  int64_t now = s_.Now();
  auto st = s_.queries->settings.UpsertControlSetting(
      ctx, {std::string(kPreviewCredentialKey), stored.dump(), now, now});
  // The account exists at the API by now but its key was not saved, so the error names the account
  // and its project.
  if (!st) {
    return Wrap(st.error(), fmt::format("store shared preview OpenAI credential (service account "
                                        "{} in project {} is now orphaned and must be deleted by "
                                        "hand)",
                                        m->account_id, m->project_id));
  }
  Log(fmt::format("openai: issued the shared preview credential (project {}, service account {})",
                  m->project_id, m->account_id));
  return m->key;
}

Result<std::string> Servicer::EnsureCredential(const Context& ctx, const std::string& tenant_id,
                                               const std::string& slug, const std::string& kind) {
  if (std::string_view shared = TrimSpace(s_.SharedKey); !shared.empty()) {
    return std::string(shared);
  }
  // Must stop here: CredentialFor answers empty when off, and going on to Mint could dereference a
  // missing client.
  if (Off()) return std::string();
  auto current = CredentialFor(ctx, tenant_id, slug, kind);
  // A read error is returned as well as a found key. Minting after a failed read could delete the
  // account whose key is in use, since Mint clears away an account of that name.
  if (!current || !current->empty()) return current;
  if (ParseTenantKind(kind) == TenantKind::kPreview) return MintPreviewCredential(ctx);

  auto m = Mint(ctx, ProjectName(slug), AccountName(slug));
  if (!m) return Fail(m.error());
  int64_t now = s_.Now();
  auto st = s_.queries->openai.UpsertOpenAICredential(
      ctx, {tenant_id, m->project_id, m->account_id, m->key, now, now});
  if (!st) {
    return Wrap(st.error(), fmt::format("store OpenAI credential for {} (service account {} in "
                                        "project {} is now orphaned and must be deleted by hand)",
                                        slug, m->account_id, m->project_id));
  }
  Log(fmt::format("openai: issued credential for tenant {} (project {}, service account {})", slug,
                  m->project_id, m->account_id));
  return m->key;
}

Status Servicer::RevokeCredential(const Context& ctx, const std::string& tenant_id,
                                  const std::string& slug, const std::string& kind) {
  // Previews are skipped because their one key serves other previews too.
  if (Off() || !TrimSpace(s_.SharedKey).empty() || ParseTenantKind(kind) == TenantKind::kPreview)
    return {};
  auto row = s_.queries->openai.GetOpenAICredential(ctx, tenant_id);
  if (!row) {
    // Without a row there are no IDs to go by; RevokeUnrecorded covers accounts that were minted
    // but not stored.
    if (row.error().Is(ErrorKind::kNoRows)) return {};
    return Wrap(row.error(), "read stored OpenAI credential");
  }
  Client& c = *s_.client;
  // A 404 counts as done in both API steps, so a repeat gets past what an earlier run finished. If
  // archiving failed after the deletion, the row is still there, a 404 for the account is passed
  // over and the archiving is tried again.
  if (auto st = c.DeleteServiceAccount(ctx, row->ProjectID, row->ServiceAccountID);
      !st && !IsNotFound(st.error())) {
    return Wrap(Cause(st.error()), "delete OpenAI service account");
  }
  if (auto st = c.ArchiveProject(ctx, row->ProjectID); !st && !IsNotFound(st.error())) {
    return Wrap(Cause(st.error()), "archive OpenAI project");
  }
  if (auto st = s_.queries->openai.DeleteOpenAICredential(ctx, tenant_id); !st) {
    return Wrap(st.error(), "drop stored OpenAI credential");
  }
  Log(fmt::format("openai: revoked credential for tenant {} (project {} archived)", slug,
                  row->ProjectID));
  return {};
}

Status Servicer::RevokeUnrecorded(const Context& ctx, const std::string& slug,
                                  const std::string& kind) {
  if (Off() || !TrimSpace(s_.SharedKey).empty() || ParseTenantKind(kind) == TenantKind::kPreview)
    return {};
  Client& c = *s_.client;
  const std::string name = ProjectName(slug);
  auto project = c.FindProjectByName(ctx, name);
  if (!project) return Wrap(Cause(project.error()), "look up OpenAI project " + Quote(name));
  if (!*project) return {};
  const std::string& id = (*project)->ID;
  auto account = c.FindServiceAccountByName(ctx, id, AccountName(slug));
  if (!account) {
    return Wrap(Cause(account.error()),
                fmt::format("look up OpenAI service account {} in project {}",
                            Quote(AccountName(slug)), id));
  }
  // A project may be there without an account, since Mint creates the project first; it is
  // archived all the same.
  if (*account) {
    if (auto st = c.DeleteServiceAccount(ctx, id, (*account)->ID); !st && !IsNotFound(st.error())) {
      return Wrap(Cause(st.error()), "delete OpenAI service account");
    }
  }
  // Must follow the account's deletion: the lookup above asks for unarchived projects only, so
  // once archived the project is not found again and a remaining account would be out of reach. A
  // repeat after success ends at that lookup for the same reason.
  if (auto st = c.ArchiveProject(ctx, id); !st && !IsNotFound(st.error())) {
    return Wrap(Cause(st.error()), "archive OpenAI project");
  }
  Log(fmt::format("openai: revoked the unrecorded credential of {} (project {} archived)", slug,
                  id));
  return {};
}

}  // namespace steerd::openai
