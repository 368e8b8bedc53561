#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ssh/file_tree.h"
#include "ssh/runner.h"
#include "ssh/target.h"

namespace steerd::ssh {

// One open connection to a node, closed by its user on every path. Callers
// run one command at a time on it.
class NodeSession : public Runner {
 public:
  virtual Status Close() = 0;
  // The host key the node presented, in authorized_keys form; the caller
  // pins it on first contact.
  virtual std::string PresentedHostKey() const = 0;
  // Unpacks the tree's directories and regular files under the directory.
  virtual Status UploadFS(const Context& ctx, const FileTree& tree, const std::string& dir) = 0;
};

class NodeDialer {
 public:
  virtual ~NodeDialer() = default;
  virtual Result<std::unique_ptr<NodeSession>> Dial(const Context& ctx, const Target& target) = 0;
};

}  // namespace steerd::ssh
