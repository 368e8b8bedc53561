#pragma once

#include <string>
#include <utility>

#include "db/mail_queries.h"
#include "db/route_queries.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::edge {

// Publishes a tenant's route by writing its row; the next edge sync serves
// it. A host whose route belongs to another tenant is refused (kConflict):
// one tenant's host name never moves silently to another.
class DBRouteEnsurer final : public reconcile::RouteEnsurer {
 public:
  explicit DBRouteEnsurer(db::RouteQueries routes) : routes_(std::move(routes)) {}

  // Inserts an active route for a new host, or points the tenant's existing
  // route at the given upstream and makes it active again (its id, host and
  // creation instant stay). Database failures come back unchanged.
  Status EnsureRoute(const Context& ctx, const reconcile::RouteSpec& spec) override;

 private:
  db::RouteQueries routes_;
};

// Gives every tenant one mail address, once: the slug, "@", the mail domain.
class DBMailEnsurer final : public reconcile::MailEnsurer {
 public:
  DBMailEnsurer(db::MailQueries mail, std::string domain)
      : mail_(std::move(mail)), domain_(std::move(domain)) {}

  // Does nothing when the tenant has a mail row, whatever it holds. An
  // address another tenant holds fails on its unique index, unchanged.
  Status EnsureAddress(const Context& ctx, const std::string& tenant_id,
                       const std::string& slug) override;

 private:
  db::MailQueries mail_;
  std::string domain_;
};

}  // namespace steerd::edge
