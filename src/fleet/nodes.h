#pragma once

// The node records operators keep: listed, created, probed, pointed through a
// jump host, drained and deleted. Database errors come back unchanged, so a
// missing node is the kNoRows error.

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"
#include "ssh/target.h"

namespace steerd::fleet {

// A node as an operator registers it, already validated.
struct NewNode {
  std::string Name;
  std::string Address;
  std::string SshUser;
  int32_t SshPort = 22;
  std::string Roles;
  std::string JumpNodeID;  // empty for none
};

class Nodes {
 public:
  // The query object must outlive the service.
  explicit Nodes(db::Queries& q) : q_(q) {}

  Result<std::vector<db::Node>> List(const Context& ctx);
  Result<db::Node> Get(const Context& ctx, const std::string& id);
  Result<db::Node> GetByName(const Context& ctx, const std::string& name);
  // A new node in status "pending".
  Result<db::Node> Create(const Context& ctx, const NewNode& in);
  // Where and as whom the node is reached, through its jump host if any.
  Result<ssh::Target> Target(const Context& ctx, const db::Node& node);
  // The failure of the last contact, on the node's record.
  Result<db::Node> RecordError(const Context& ctx, const std::string& id,
                               const std::string& message);
  // The host key the first contact found, trusted from then on.
  Status PinHostKey(const Context& ctx, const std::string& id, const std::string& key);
  // The node answered: its version (when it told one), and it is active.
  Result<db::Node> RecordReachable(const Context& ctx, const std::string& id,
                                   const std::optional<std::string>& version);
  // An empty jump node id clears the jump host.
  Result<db::Node> SetJumpHost(const Context& ctx, const std::string& id,
                               const std::string& jump_id);
  Result<db::Node> Drain(const Context& ctx, const std::string& id);
  Status Delete(const Context& ctx, const std::string& id);

 private:
  db::Queries& q_;
};

}  // namespace steerd::fleet
