/*
 * Maps login flows and one-time codes to database rows and back. Saving replaces the secret lookup
 * value with its digest, and consuming hashes the presented value the same way to find the row.
 * Both kinds of record follow the same pattern, and a query that finds no row becomes the single
 * "state not found" failure. Other database errors pass through unchanged, so callers can tell a
 * refused login from a failing database.
 */
#include "broker/store.h"

#include "broker/tokens.h"
#include "core/id.h"

namespace steerd::broker {
namespace {

// Lets the optional identity columns hold NULL for a missing value; ConsumeCode turns NULL back
// into an empty string, so the round trip preserves the Identity.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Error ErrStateNotFound() { return Error(std::string(kStateNotFound)); }

// Compares the whole message, so an error that has gained any context text on its way up no longer
// matches. Test it before wrapping.
bool IsStateNotFound(const Error& err) { return err.Message() == kStateNotFound; }

// Only the correlation value is hashed. The verifier, the nonce and the tenant's own values are
// stored as given, because the callback needs them back in their original form.
Status DBStore::SaveFlow(const Context& ctx, const FlowRecord& f) {
  return q_.CreateBrokerFlow(ctx, db::CreateBrokerFlowParams{
                                      .ID = NewID(),
                                      .BrokerStateHash = HashToken(f.BrokerState),
                                      .Provider = f.Provider,
                                      .Tenant = f.Tenant,
                                      .RedirectUri = f.RedirectURI,
                                      .VyrState = f.VyrState,
                                      .VyrCodeChallenge = f.VyrCodeChallenge,
                                      .UpstreamVerifier = f.UpstreamVerifier,
                                      .Nonce = f.Nonce,
                                      .ExpiresAt = f.ExpiresAt,
                                      .CreatedAt = f.CreatedAt,
                                  });
}

// The caller's time is used twice, as the moment of consumption and as the bound for expiry, so
// both are judged against one instant. It must be Unix milliseconds, like the ExpiresAt that was
// saved.
Result<FlowRecord> DBStore::ConsumeFlow(const Context& ctx, const std::string& state,
                                        int64_t now_ms) {
  auto row = q_.ConsumeBrokerFlow(
      ctx, db::ConsumeBrokerFlowParams{
               .BrokerStateHash = HashToken(state), .ConsumedAt = now_ms, .ExpiresAt = now_ms});
  if (!row) {
    // No row covers an unknown, used or expired state alike; the caller is not told which.
    if (row.error().Is(ErrorKind::kNoRows)) return Fail(ErrStateNotFound());
    return Fail(row.error());
  }
  // The row holds only the digest of the state, so the plain value is taken from the argument.
  return FlowRecord{.BrokerState = state,
                    .Provider = row->Provider,
                    .Tenant = row->Tenant,
                    .RedirectURI = row->RedirectUri,
                    .VyrState = row->VyrState,
                    .VyrCodeChallenge = row->VyrCodeChallenge,
                    .UpstreamVerifier = row->UpstreamVerifier,
                    .Nonce = row->Nonce,
                    .ExpiresAt = row->ExpiresAt,
                    .CreatedAt = row->CreatedAt};
}

// The identity is flattened into columns of the code's row, so redeeming the code needs no second
// lookup. Provider and Subject are stored even when empty; the optional texts go through
// NullIfEmpty and the flag becomes 1 or 0.
Status DBStore::SaveCode(const Context& ctx, const CodeRecord& c) {
  const Identity& id = c.Identity;
  return q_.CreateBrokerCode(ctx, db::CreateBrokerCodeParams{
                                      .ID = NewID(),
                                      .CodeHash = HashToken(c.Code),
                                      .Tenant = c.Tenant,
                                      .RedirectUri = c.RedirectURI,
                                      .VyrCodeChallenge = c.VyrCodeChallenge,
                                      .Provider = id.Provider,
                                      .Subject = id.Subject,
                                      .Email = NullIfEmpty(id.Email),
                                      .EmailVerified = id.EmailVerified ? 1 : 0,
                                      .Name = NullIfEmpty(id.Name),
                                      .EntraTenantID = NullIfEmpty(id.EntraTenantID),
                                      .HostedDomain = NullIfEmpty(id.HostedDomain),
                                      .ExpiresAt = c.ExpiresAt,
                                      .CreatedAt = c.CreatedAt,
                                  });
}

// Works like ConsumeFlow, with the code's digest as the key. The tenant, redirect URI and
// challenge are returned but not compared with anything here; that is left to the caller.
Result<CodeRecord> DBStore::ConsumeCode(const Context& ctx, const std::string& code,
                                        int64_t now_ms) {
  auto row = q_.ConsumeBrokerCode(
      ctx, db::ConsumeBrokerCodeParams{
               .CodeHash = HashToken(code), .ConsumedAt = now_ms, .ExpiresAt = now_ms});
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return Fail(ErrStateNotFound());
    return Fail(row.error());
  }
  // The plain code comes from the argument, and the integer flag reads as true for any nonzero
  // value.
  return CodeRecord{.Code = code,
                    .Tenant = row->Tenant,
                    .RedirectURI = row->RedirectUri,
                    .VyrCodeChallenge = row->VyrCodeChallenge,
                    .Identity = Identity{.Provider = row->Provider,
                                         .Subject = row->Subject,
                                         .Email = row->Email.value_or(""),
                                         .EmailVerified = row->EmailVerified != 0,
                                         .Name = row->Name.value_or(""),
                                         .EntraTenantID = row->EntraTenantID.value_or(""),
                                         .HostedDomain = row->HostedDomain.value_or("")},
                    .ExpiresAt = row->ExpiresAt,
                    .CreatedAt = row->CreatedAt};
}

}  // namespace steerd::broker
