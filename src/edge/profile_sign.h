#pragma once

#include <optional>
#include <string>

#include "edge/probe.h"
#include "reconcile/collaborators.h"

namespace steerd::edge {

struct ProfileSignOptions {
  std::string StorageDir;  // the edge's storage root
  std::string SignDir;     // where tenant workloads read the signing pair
  std::string BaseHost;
  LineLogger Logger;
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

  // Copies the pair into the sign directory as "cert.pem" and "key.pem" when
  // it changed; does nothing while the edge holds no such certificate.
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
