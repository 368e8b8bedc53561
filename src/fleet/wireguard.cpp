/*
 * Configures one WireGuard interface on a host from the VYR_WG_* settings and returns the host's
 * public key. ApplyWireGuard checks settings, unit and tools first, then renders the peers and
 * runs one remote script that creates the key if needed and replaces the configuration if it
 * differs. The script reports through marker lines on its output, which decide, with the
 * credential and the unit's state, whether a restart follows. A repeat run with nothing new leaves
 * a running tunnel alone.
 */
#include <fmt/format.h>

#include "core/quote.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "fleet/actions.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

constexpr std::string_view kWireGuardDir = "/srv/vyr/wireguard";

// Empty pieces are kept: "a||b" split on '|' gives "a", "" and "b", and empty text gives one empty
// piece. The pieces are views, so the text must outlive them.
std::vector<std::string_view> SplitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string WithoutSpace(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // SpaceAt's result is the number of bytes to skip, so a blank wider than one byte is removed
    // whole.
    if (size_t n = SpaceAt(text.substr(i)); n > 0) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A missing key and an empty value look the same to the caller, so both lead to the same default
// or refusal.
std::string Lookup(const StepEnv& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

}  // namespace

std::vector<WireGuardPeer> ParseWireGuardPeers(std::string_view list) {
  std::vector<WireGuardPeer> peers;
  if (list.empty()) return peers;
  // Entries have the form key|ip|endpoint with the endpoint optional. "K1|A1|E1;K2|A2;K3" gives
  // two peers, the second without an endpoint; K3 is skipped because it has fewer than two fields.
  for (auto entry : SplitOn(list, ';')) {
    auto parts = SplitOn(entry, '|');
    if (parts.size() < 2) continue;
    WireGuardPeer peer{WithoutSpace(parts[0]), WithoutSpace(parts[1]),
                       parts.size() > 2 ? WithoutSpace(parts[2]) : ""};
    if (peer.key.empty()) continue;
    peers.push_back(std::move(peer));
  }
  return peers;
}

// The text continues the [Interface] section whose header and private key the remote script prints
// first, so ListenPort must come before any [Peer].
std::string WireGuardPeerConfig(std::string_view listen_port,
                                const std::vector<WireGuardPeer>& peers) {
  std::string out;
  if (!listen_port.empty()) out += fmt::format("ListenPort = {}\n", listen_port);
  for (const auto& p : peers) {
    // /32 limits each peer to its single tunnel address.
    out += fmt::format("\n[Peer]\nPublicKey = {}\nAllowedIPs = {}/32\n", p.key, p.ip);
    if (!p.endpoint.empty()) {
      out += fmt::format("Endpoint = {}\nPersistentKeepalive = 25\n", p.endpoint);
    }
  }
  return out;
}

Result<std::string> ApplyWireGuard(const Context& ctx, Host& host, const NodeConfig& cfg,
                                   std::string_view node, const StepEnv& env) {
  const std::string role = Lookup(env, "VYR_WG_ROLE");
  if (role != "collector" && role != "agent") {
    return Fail(fmt::format("wireguard role must be collector or agent, not {}", Quote(role)));
  }
  const std::string self = Lookup(env, "VYR_WG_SELF_IP");
  if (self.empty()) return Fail("wireguard has no tunnel address for this host");
  std::string iface = Lookup(env, "VYR_WG_IFACE");
  if (iface.empty()) iface = "wg0";
  const std::string subnet = Lookup(env, "VYR_WG_SUBNET");
  const auto slash = subnet.find('/');
  // A subnet ending in "/20" gives "20"; an unset subnet or one without a slash gives "24".
  const std::string prefix = slash == std::string::npos ? "24" : subnet.substr(slash + 1);
  std::string port;
  if (role == "collector") {
    port = Lookup(env, "VYR_WG_PORT");
    if (port.empty()) port = std::to_string(cfg.MeshPort());
  }
  const std::string unit = "vyr-wireguard@" + iface + ".service";
  // Both checks come before the script, so a host lacking the unit or wg is left unwritten.
  if (auto s = host.RequireUnit(ctx, unit); !s) return Fail(s.error());
  if (auto s = host.RequireCommands(ctx, {"wg"}); !s) return Fail(s.error());

  const auto peers = ParseWireGuardPeers(Lookup(env, "VYR_WG_PEERS"));
  // Base64 carries the multi-line text through the remote shell as one word.
  const std::string body = crypto::Base64Encode(WireGuardPeerConfig(port, peers));
  const std::string dir = std::string(kWireGuardDir);
  const std::string key = dir + "/" + iface + ".key";
  const std::string conf = dir + "/" + iface + ".conf";
  // umask comes first so that the key and the temporary file are private from creation. An
  // existing key is kept, which keeps the public key stable between runs. The temporary file sits
  // in the target's directory, so mv is a rename and no reader sees a half-written file; "changed"
  // is printed only when the contents differ.
  const std::string script = fmt::format(
      "set -e; umask 077; mkdir -p {dir}; chmod 0700 {dir}; "
      "[ -e {key} ] || wg genkey > {key}; "
      "tmp=$(mktemp {dir}/.{name}.XXXXXX); "
      "{{ printf '[Interface]\\nPrivateKey = %s\\n' \"$(cat {key})\"; "
      "printf '%s' {body} | base64 -d; }} > \"$tmp\"; "
      "if cmp -s \"$tmp\" {conf}; then rm -f \"$tmp\"; else mv \"$tmp\" {conf}; echo changed; fi; "
      "echo \"pubkey $(wg pubkey < {key})\"",
      fmt::arg("dir", ssh::ShellQuote(dir)), fmt::arg("key", ssh::ShellQuote(key)),
      fmt::arg("name", iface + ".conf"), fmt::arg("body", ssh::ShellQuote(body)),
      fmt::arg("conf", ssh::ShellQuote(conf)));
  auto out = host.Run(ctx, script);
  if (!out.status) return Fail(out.status.error().Wrap("write " + conf));
  bool changed = false;
  std::string pubkey;
  for (auto line : SplitOn(out.result.Stdout, '\n')) {
    line = TrimSpace(line);
    if (line == "changed") changed = true;
    if (line.starts_with("pubkey ")) pubkey = std::string(TrimSpace(line.substr(7)));
  }
  if (pubkey.empty()) return Fail(key + " produced no public key");

  auto cred =
      host.InstallCredential(ctx, "wireguard-" + iface + ".env",
                             "VYR_WG_ADDRESS=" + self + "/" + prefix + "\nVYR_WG_MTU=1420\n");
  if (!cred) return Fail(cred.error());
  // Any failed run counts as not active and so leads to a restart.
  const bool active = static_cast<bool>(
      host.Run(ctx, "systemctl is-active --quiet " + ssh::ShellQuote(unit)).status);
  if (changed || *cred || !active) {
    if (auto s = host.RestartUnit(ctx, unit); !s) return Fail(s.error());
    cfg.Logf("wireguard {}: {} restarted with {} peers", node, unit, peers.size());
  }
  return pubkey;
}

}  // namespace steerd::fleet
