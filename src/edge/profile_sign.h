#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edge/probe.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::edge {

// The supplementary group of every tenant workload's user.
inline constexpr std::string_view kSignGroup = "vyr-sign";

struct ProfileSignOptions {
  std::string StorageDir;  // the edge's storage root
  std::string SignDir;     // where tenant workloads read the signing pair
  std::string BaseHost;
  LineLogger Logger;
  // The group that may read the key; blank means kSignGroup. Without such a
  // group on the host the files keep the group they are made with.
  std::string SignGroup;
};

// The certificate and key the edge obtained for the profile-sign host.
struct IssuedPair {
  std::string Certificate;
  std::string Key;
};

// Hands the certificate the edge obtained for the profile-sign host on to
// the tenant workloads, which sign the configuration profiles they serve
// with it.
class ProfileSignSync final : public reconcile::AuxiliaryReconciler {
 public:
  explicit ProfileSignSync(ProfileSignOptions options) : o_(std::move(options)) {}

  // Copies the pair into the sign directory as "cert.pem" (0644) and
  // "key.pem" (0640), both of the signing group, when it changed, and puts
  // modes and group back on every pass; does nothing while the edge holds no
  // such certificate.
  Status Reconcile(const Context& ctx) override;
  // Nothing is left to make final after an edge sync.
  Status Commit(const Context&) override { return {}; }

  // The newest currently valid certificate for the host, whichever issuer's
  // directory holds it, with its key beside it.
  std::optional<IssuedPair> Issued() const;

 private:
  ProfileSignOptions o_;
};

}  // namespace steerd::edge
