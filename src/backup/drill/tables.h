#pragma once

// What a restore drill reads of the tenant daemon's API and how each answer
// is shaped. Fixed program data, built on first use and never changed, so any
// thread may read it without locking.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace steerd::backup::drill {

// One compared GET path of the tenant API.
struct Endpoint {
  std::string path;         // a dependent holds the placeholder "{id}" once
  std::string resource;     // name under which table changes excuse it; may be empty
  std::string id_source;    // a dependent's root path; empty for a root
  std::string items_field;  // member holding the item list; "." = the answer itself
  bool has_id = false;      // items carry "id": harvested and compared one by one
  bool binary = false;      // compared by SHA-256 of the bytes
  bool paged = false;       // fetched with limit and offset
  std::vector<std::string> volatile_members;  // removed at every depth first

  bool IsRoot() const { return id_source.empty(); }
};

// Every compared endpoint, sorted by path in byte order.
std::span<const Endpoint> Endpoints();

// The resources and paths whose answers a change in the tenant table can
// alter; empty for a table the map does not know.
std::span<const std::string> ExcusedBy(std::string_view table);

// The tenant table names the map knows, in byte order.
std::vector<std::string> MappedTables();

// One path of the tenant API that is deliberately not compared.
struct SkippedPath {
  std::string_view path;
  std::string_view reason;
};
std::span<const SkippedPath> SkippedPaths();

// Items per page of a paged endpoint.
inline constexpr int kPageSize = 500;

}  // namespace steerd::backup::drill
