#pragma once

// The real edge web server for tests: started from a bootstrap document in a
// private directory (admin API on a unix socket there, its storage and home
// there too), its log written to a file there, stopped and removed at the
// end.

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "support/net/free_port.h"

namespace steerd::edge::testing {

class CaddyServer {
 public:
  CaddyServer();
  ~CaddyServer();
  CaddyServer(const CaddyServer&) = delete;
  CaddyServer& operator=(const CaddyServer&) = delete;

  // Starts the server with the bootstrap document and waits until its admin
  // API answers. The document must name AdminSocket() and StorageDir().
  Status Start(const std::string& bootstrap);
  // Loads a full configuration through the admin API.
  Status Load(const std::string& document);

  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  std::string AdminSocket() const { return dir_ + "/admin.sock"; }
  std::string StorageDir() const { return dir_ + "/storage"; }
  // The root certificate of the server's own authority.
  std::string RootCertificate() const { return StorageDir() + "/pki/authorities/local/root.crt"; }
  // Everything the server has logged so far.
  std::string Log() const;

 private:
  Status CleanStorageFirst(const std::string& bootstrap);

  std::string dir_;
  pid_t pid_ = -1;
};

using steerd::testing::FreeLoopbackPort;

// The document without the handler and the DNS provider the packaged server
// lacks ("rate_limit" handlers, DNS challenges); everything else unchanged.
std::string WithoutMissingModules(const std::string& document);

// The document without the bounds of the edge's waits on its clients and
// without the HTTP port's server that carries them there: the edge as
// documents left it before they had them.
std::string WithoutClientBounds(const std::string& document);

}  // namespace steerd::edge::testing
