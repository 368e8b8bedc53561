#pragma once

// The statements of the broker rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/broker.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class BrokerQueries {
 public:
  explicit BrokerQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // A claim without ConsumedAt is refused (kValidation) and changes nothing.
  Result<BrokerCode> ConsumeBrokerCode(const Context& ctx, const ConsumeBrokerCodeParams& arg);
  Result<BrokerFlow> ConsumeBrokerFlow(const Context& ctx, const ConsumeBrokerFlowParams& arg);
  Status CreateBrokerCode(const Context& ctx, const CreateBrokerCodeParams& arg);
  Status CreateBrokerFlow(const Context& ctx, const CreateBrokerFlowParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
