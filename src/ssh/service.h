#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ssh/session.h"
#include "ssh/signer.h"
#include "ssh/target.h"

namespace steerd::ssh {

// What a probe learned of a node.
struct Info {
  std::string HostKey;  // as presented, authorized_keys form
  std::string Version;  // "<pretty name> (<kernel> <release>)"
};

struct ProbeOutcome {
  Info info;
  Status status;
};

class Client;

// Opens SSH connections to nodes, directly or through one jump host, signed
// in with the node key. A pinned host key must match what the host presents;
// a target without a pin is accepted and its key reported for the caller to
// pin. A jump host must be pinned: its key cannot be recorded by the caller,
// so an unpinned one would be trusted anew on every connection. Read-only
// after construction; dials from any number of threads at once.
class Service final : public NodeDialer {
 public:
  // A dial timeout of 0 or less means 15 seconds.
  Service(std::shared_ptr<const Signer> signer, std::chrono::nanoseconds dial_timeout);

  // The node key's public half in authorized_keys form, for operators to
  // install on nodes.
  std::string PublicKey() const { return signer_->PublicKey(); }

  // Establishing the connection, jump host included, is bounded by the dial
  // timeout and by the context; the connection does not depend on the
  // context afterwards.
  Result<std::unique_ptr<Client>> DialClient(const Context& ctx, const Target& target);
  Result<std::unique_ptr<NodeSession>> Dial(const Context& ctx, const Target& target) override;

  // Dials, identifies the operating system and kernel, and closes. A failed
  // command still reports the presented host key.
  ProbeOutcome Probe(const Context& ctx, const Target& target);

 private:
  Result<std::unique_ptr<Client>> DialJumped(const Context& ctx, const Target& target);

  std::shared_ptr<const Signer> signer_;
  std::chrono::nanoseconds dial_timeout_;
};

// One open connection to a node.
class Client final : public NodeSession {
 public:
  struct Conn;
  explicit Client(std::unique_ptr<Conn> conn);
  ~Client() override;

  // Runs one command, without standard input, through the node user's login
  // shell. A non-zero exit is the error "remote command exit <n>: <output>".
  RunOutcome Run(const Context& ctx, const std::string& command) override;
  Status UploadFS(const Context& ctx, const FileTree& tree, const std::string& dir) override;
  std::string PresentedHostKey() const override;
  Status Close() override;

 private:
  std::unique_ptr<Conn> conn_;
};

}  // namespace steerd::ssh
