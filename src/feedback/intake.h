#pragma once

// The feedback intake: checks a tenant instance's relayed report (token,
// form, rate), adds what the control plane knows of the tenant and files it
// with the issue creator. Nothing is stored in the control database.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/problem.h"
#include "api/streams.h"
#include "db/deployment_queries.h"
#include "db/tenant_queries.h"
#include "feedback/rate.h"
#include "feedback/report.h"

namespace steerd::feedback {

// The answer to a relay whose feedback token is not genuine.
api::ProblemResponse InvalidTokenProblem();

class Intake {
 public:
  // Without a creator every relay is refused as unauthorised.
  Intake(db::TenantQueries tenants, db::DeploymentQueries deployments, std::string secret,
         std::shared_ptr<Creator> creator,
         std::function<RateLimit::Clock::time_point()> now = RateLimit::Clock::now)
      : tenants_(std::move(tenants)),
        deployments_(std::move(deployments)),
        secret_(std::move(secret)),
        creator_(std::move(creator)),
        now_(std::move(now)) {}

  std::expected<Receipt, api::ProblemResponse> Relay(const Context& ctx, std::string_view token,
                                                     api::MultipartReader* form);

 private:
  db::TenantQueries tenants_;
  db::DeploymentQueries deployments_;
  std::string secret_;
  std::shared_ptr<Creator> creator_;
  std::function<RateLimit::Clock::time_point()> now_;
  RateLimit rate_;
};

}  // namespace steerd::feedback
