#pragma once

// The feedback intake: checks a tenant instance's relayed report (token,
// form, rate), adds what the control plane knows of the tenant and files it
// with the issue creator. Nothing is stored in the control database.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "api/problem.h"
#include "api/streams.h"
#include "db/queries.h"
#include "feedback/rate.h"
#include "feedback/report.h"

namespace steerd::feedback {

class Intake {
 public:
  // Without a creator every relay is refused as unauthorised.
  Intake(db::Queries q, std::string secret, std::shared_ptr<Creator> creator,
         std::function<RateLimit::Clock::time_point()> now = RateLimit::Clock::now)
      : q_(std::move(q)),
        secret_(std::move(secret)),
        creator_(std::move(creator)),
        now_(std::move(now)) {}

  std::expected<Receipt, api::ProblemResponse> Relay(const Context& ctx, std::string_view token,
                                                     api::MultipartReader* form);

 private:
  db::Queries q_;
  std::string secret_;
  std::shared_ptr<Creator> creator_;
  std::function<RateLimit::Clock::time_point()> now_;
  RateLimit rate_;
};

}  // namespace steerd::feedback
