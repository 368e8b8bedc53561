#pragma once

// What each operation may take of the control plane: the bytes of its request
// body, whether it may hold its handler for many seconds, and how long each
// of its database statements may run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/routes.h"
#include "http/message.h"

namespace steerd::api {

// A JSON request body.
inline constexpr uint64_t kJsonBodyLimit = 1 << 20;
// The body of the feedback intake: 5 MiB and 128 KiB.
inline constexpr uint64_t kFeedbackBodyLimit = 5'373'952;
// A pushed backup archive, which goes to its spool as it arrives.
inline constexpr uint64_t kPushedArchiveLimit = 32ull << 20;
// The statement timeout of an operation's database work unless it has one of
// its own: row reads and writes take milliseconds, so this only ends a
// statement stuck behind a lock or a database that stopped answering.
inline constexpr std::chrono::milliseconds kStatementTimeout{15'000};

// How the body sent to the route is read, and whether the operation is one
// of those that may wait up to a minute for a tenant's work lock or erase a
// tenant, and so run long.
http::BodyPlan BodyPlanOf(const RouteSpec& route);

// The bound on each database statement the operation runs; empty for the
// probes, whose ping has no deadline of its own.
std::optional<std::chrono::milliseconds> StatementTimeoutOf(std::string_view operation);

}  // namespace steerd::api
