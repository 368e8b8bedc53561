#pragma once

// The install text of a self-hosted tenant: the daemon's settings, its
// control-channel credentials, its release source, a fresh tunnel identity
// and the edge it tunnels to. The text carries secrets and is only ever
// handed to the operator who asked for it; nothing of it is kept here.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "db/auth.h"
#include "db/models.h"
#include "db/queries.h"
#include "reconcile/ports/key_values.h"

namespace steerd::selfhost {

// The tunnel port of a self-hosted tenant's edge when none is set.
inline constexpr int kDefaultTenantWireGuardPort = 51821;

struct SelfHostInstall {
  std::string INI;
  std::string PublicKey;  // the new tunnel public key, standard base64
};

// A WireGuard key pair, both halves in standard base64.
struct WireGuardKeys {
  std::string Private;
  std::string Public;
};

// The edge a self-hosted tenant tunnels to.
struct EdgeTunnel {
  std::string PublicKey;
  std::string Endpoint;  // host:port, IPv6 literals in brackets
};

// The reconciler's rules for a tenant's host name, control channel and
// broker settings, so the install text says what a hosted daemon is told.
class TenantRules {
 public:
  virtual ~TenantRules() = default;
  virtual std::string HostForTenant(const db::Tenant& tenant) const = 0;
  // The control URL and the tenant's token; both empty when the channel is
  // off.
  virtual std::pair<std::string, std::string> ControlChannel(const db::Tenant& tenant) const = 0;
  virtual reconcile::KeyValues BrokerEntries(std::string_view tenant_host, const db::Tenant& tenant,
                                             const db::GetTenantAuthRow& row) const = 0;
};

class SelfHostInstaller {
 public:
  struct Options {
    db::Queries Q;
    std::shared_ptr<const TenantRules> Rules;
    std::string MCPPublicURL;
    // The tenant's access signing key; absent leaves it out of broker text.
    std::function<std::string(const std::string& tenant_id)> AccessSigningKey;
    std::string PackagesBaseURL;
    std::string PackagesOwner;
    std::string TenantImage;
    int TenantWireGuardPort = 0;  // not positive: kDefaultTenantWireGuardPort
  };

  explicit SelfHostInstaller(Options options) : o_(std::move(options)) {}

  // A new install text with a new tunnel key pair and secret key. Refuses
  // (kValidation) a tenant that is not self-hosted and (kConflict) one
  // without a tunnel address or when no edge has its tenant tunnel up.
  // Stores nothing: the caller keeps the returned public key.
  Result<SelfHostInstall> Render(const Context& ctx, const db::Tenant& tenant) const;

  // The first active edge node by name holding a tenant-tunnel key.
  Result<EdgeTunnel> FindEdgeTunnel(const Context& ctx) const;

 private:
  Options o_;
};

// A clamped Curve25519 private key and its public key.
Result<WireGuardKeys> WireGuardKeyPair();
// 32 random bytes in standard base64.
Result<std::string> RandomKey();

}  // namespace steerd::selfhost
