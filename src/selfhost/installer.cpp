/*
 * Checks that a tenant can be self-hosted, gathers its tunnel, authentication, control-channel and
 * package settings, and renders them as one text. Render drives it: the tenant checks, the edge
 * lookup, the fresh keys and the image reference come first, and a failure in one of them ends the
 * call before an entry is built. The entries then grow in a single list, broker ones last, and are
 * rendered in one step. Nothing is kept between calls but the options. The new private key leaves
 * only inside the text, while its public half is returned beside it.
 */
#include "selfhost/installer.h"

#include "artifacts/refs.h"
#include "conf/ini_text.h"
#include "core/tenant_kind.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "fleet/roles.h"
#include "ssh/target.h"

namespace steerd::selfhost {
namespace {

constexpr std::string_view kBlobDir = "/opt/vyr/blobs";
constexpr std::string_view kAuthBroker = "broker";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Removes every slash at the end, so "pkgs//" becomes "pkgs" and a text of slashes alone becomes
// empty.
std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<WireGuardKeys> WireGuardKeyPair() {
  auto priv = crypto::NewX25519PrivateKey();
  if (!priv) return Fail(priv.error());
  // The public key is computed from the private one, so the halves belong together only when taken
  // from the same call.
  auto pub = crypto::X25519Base(*priv);
  if (!pub) return Fail(pub.error());
  return WireGuardKeys{crypto::Base64Encode(*priv), crypto::Base64Encode(*pub)};
}

Result<std::string> RandomKey() {
  // 32 bytes come out as 44 base64 characters, padding included.
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return crypto::Base64Encode(*bytes);
}

Result<EdgeTunnel> SelfHostInstaller::FindEdgeTunnel(const Context& ctx) const {
  db::Queries q = o_.Q;
  auto nodes = q.nodes.ListNodes(ctx);
  if (!nodes) return Fail(nodes.error());
  const int port =
      o_.TenantWireGuardPort > 0 ? o_.TenantWireGuardPort : kDefaultTenantWireGuardPort;
  // The first node that passes all three tests wins, in the order ListNodes returns them. A node
  // whose key is absent or blank is skipped, not treated as an error, so a later edge can still
  // serve.
  for (const auto& node : *nodes) {
    if (node.Status != "active") continue;
    if (!fleet::ExpandRoles(node.Roles).contains(fleet::kRoleEdge)) continue;
    if (!node.TenantWgPublicKey || TrimSpace(*node.TenantWgPublicKey).empty()) continue;
    return EdgeTunnel{*node.TenantWgPublicKey,
                      ssh::DialAddress(ssh::Target{.Address = node.Address, .Port = port})};
  }
  // An empty node list ends here as well. It is a conflict because the same request can succeed
  // once an edge has a tunnel key.
  return Fail(ErrorKind::kConflict, "the edge has not brought its tenant tunnel up yet");
}

Result<SelfHostInstall> SelfHostInstaller::Render(const Context& ctx,
                                                  const db::Tenant& tenant) const {
  if (ParseHostingKind(tenant.HostingKind) != HostingKind::kSelfHost) {
    return Fail(ErrorKind::kValidation, "tenant " + tenant.Slug + " is not self-hosted");
  }
  if (!tenant.TunnelIp || TrimSpace(*tenant.TunnelIp).empty()) {
    return Fail(ErrorKind::kConflict, "tenant " + tenant.Slug + " holds no tunnel address");
  }
  // The edge is looked up before keys are made, so a tenant that cannot connect yet costs no key
  // material.
  auto edge = FindEdgeTunnel(ctx);
  if (!edge) return Fail(edge.error());
  auto keys = WireGuardKeyPair();
  if (!keys) return Fail(keys.error());
  auto secret = RandomKey();
  if (!secret) return Fail(secret.error());
  auto image = artifacts::ParsePackageRef(o_.TenantImage);
  if (!image) return Fail(image.error());

  // Authentication stays "off" unless the stored row names the broker; any other stored mode is
  // written as "off" too.
  std::string mode = "off";
  db::GetTenantAuthRow auth;
  db::Queries q = o_.Q;
  // Only a missing row counts as "no authentication set". Another database error must stop the
  // call, or a failed read would produce a text with authentication switched off.
  if (auto row = q.auth.GetTenantAuth(ctx, tenant.ID); row) {
    auth = *row;
    mode = row->Mode == kAuthBroker ? std::string(kAuthBroker) : "off";
  } else if (!row.error().Is(ErrorKind::kNoRows)) {
    return Fail(row.error());
  }

  const auto [control_url, control_token] = o_.Rules->ControlChannel(tenant);
  // Without a URL the tenant could not report, so the call fails here. The token is not examined.
  if (control_url.empty()) {
    return Fail("this control plane has no public URL for tenants to report to");
  }
  const std::string host = o_.Rules->HostForTenant(tenant);
  reconcile::KeyValues pairs = {
      {"server.public_host", host},
      {"database.dsn", ""},
      {"storage.blob_dir", std::string(kBlobDir)},
      {"security.secret_key", *secret},
      {"server.auth", mode},
  };
  // A blank URL leaves the entry out altogether, unlike the package entries below, which are
  // written even when their value is empty.
  if (auto mcp = Trimmed(o_.MCPPublicURL); !mcp.empty()) {
    pairs.emplace_back("services.mcp_url", mcp);
  }
  pairs.insert(pairs.end(), {
                                {"services.control_url", control_url},
                                {"services.control_token", control_token},
                                {"services.packages_base_url",
                                 WithoutTrailingSlashes(Trimmed(o_.PackagesBaseURL))},
                                {"services.packages_owner", Trimmed(o_.PackagesOwner)},
                                {"services.release_channel", image->channel},
                                {"tunnel.private_key", keys->Private},
                                {"tunnel.edge_public_key", edge->PublicKey},
                                {"tunnel.edge_endpoint", edge->Endpoint},
                                {"tunnel.address", Trimmed(*tenant.TunnelIp) + "/24"},
                            });
  // auth holds a real row here, because mode becomes the broker only after GetTenantAuth has
  // succeeded.
  if (mode == kAuthBroker) {
    auto broker = o_.Rules->BrokerEntries(host, tenant, auth);
    pairs.insert(pairs.end(), broker.begin(), broker.end());
    // An empty std::function tests false; calling it would throw, so this check has to come first.
    if (o_.AccessSigningKey) {
      pairs.emplace_back("auth_broker.access_signing_key", o_.AccessSigningKey(tenant.ID));
    }
  }
  auto text = conf::RenderINI(pairs);
  if (!text) return Fail(text.error());
  return SelfHostInstall{std::move(*text), std::move(keys->Public)};
}

}  // namespace steerd::selfhost
