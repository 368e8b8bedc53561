// The units of a node as its systemctl prints them: in the node's own time
// zone, with the workload metadata only in the descriptions of the units
// launched with it.

#include "fleet/units.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::fleet {
namespace {

constexpr std::string_view kLaunched =
    R"(vyr-workload {"tenant":"t-1","slug":"acme","kind":"tenant","revision":"r7",)"
    R"("version":"1.2.3","port":8101,"started":1700000000000})";

std::string Block(std::string_view id, std::string_view description, std::string_view active,
                  int64_t monotonic, std::string_view entered) {
  return fmt::format(
      "Id={}\nDescription={}\nActiveState={}\nSubState=running\nNRestarts=2\n"
      "ActiveEnterTimestampMonotonic={}\nActiveEnterTimestamp={}\n",
      id, description, active, monotonic, entered);
}

// The record of a unit described by kLaunched, active since the instant.
ManagedUnit Launched(std::string name, int64_t since) {
  return {.Name = std::move(name),
          .Kind = "tenant",
          .ActiveState = "active",
          .SubState = "running",
          .Running = true,
          .Restarts = 2,
          .TenantID = "t-1",
          .Slug = "acme",
          .Revision = "r7",
          .Version = "1.2.3",
          .Endpoint = "127.0.0.1:8101",
          .Since = since};
}

TEST(ParseManagedUnits, EveryUnitOfTheNodeWithItsKindAndSince) {
  constexpr int64_t kEntered = 1765720800000;  // 2025-12-14 14:00:00 UTC
  constexpr int64_t kStarted = 1700000000000;  // the metadata's start
  struct Case {
    std::string name;
    std::string block;
    ManagedUnit want;
  } cases[] = {
      {"a launched tenant unit",
       Block("vyr-tenant-a@acme.service", kLaunched, "active", 5000, "Sun 2025-12-14 14:00:00 UTC"),
       Launched("vyr-tenant-a@acme.service", kEntered)},
      {"a launched service unit",
       Block(
           "vyr-service-a@mcp.service",
           R"(vyr-workload {"slug":"mcp","kind":"service","service":"mcp","started":1700000000000})",
           "activating", 0, ""),
       {.Name = "vyr-service-a@mcp.service",
        .Kind = "service",
        .ActiveState = "activating",
        .SubState = "running",
        .Running = true,
        .Restarts = 2,
        .Slug = "mcp",
        .Service = "mcp",
        .Since = kStarted}},
      {"a unit installed without metadata",
       Block("vyr-caddy.service", "vyr edge", "active", 5000, "Sun 2025-12-14 16:00:00 +0200"),
       {.Name = "vyr-caddy.service",
        .Kind = "tenant",
        .ActiveState = "active",
        .SubState = "running",
        .Running = true,
        .Restarts = 2,
        .Since = kEntered}},
      // A zone abbreviation names no offset that can be relied on.
      {"an ambiguous zone, with metadata",
       Block("vyr-tenant-b@acme.service", kLaunched, "active", 5000, "Sun 2025-12-14 15:00:00 CET"),
       Launched("vyr-tenant-b@acme.service", kStarted)},
      {"an ambiguous zone, without metadata",
       Block("vyr-grafana.service", "Grafana", "failed", 5000, "Sun 2025-12-14 15:00:00 CET"),
       {.Name = "vyr-grafana.service",
        .Kind = "tenant",
        .ActiveState = "failed",
        .SubState = "running",
        .Restarts = 2}},
  };
  std::string all;
  std::vector<ManagedUnit> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseManagedUnits(c.block);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    all += c.block + "\n";
    want.push_back(c.want);
  }
  // The whole listing, in the node's order; a block without an id is none.
  all += "Description=no id\n";
  EXPECT_EQ(ParseManagedUnits(all), want);
}

}  // namespace
}  // namespace steerd::fleet
