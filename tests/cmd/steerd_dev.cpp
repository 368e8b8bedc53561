// The daemon as scripts/dev runs it on a machine whose only caddy is
// Debian's package: steerd's own start-up and serving, except that the edge
// reloader loads every document without the rate-limit handler and the DNS
// provider that package lacks. Development set-up only; it never ships.

#include <string>
#include <utility>
#include <vector>

#include "cmd/steerd/entry.h"
#include "cmd/steerd/serve.h"
#include "core/text.h"
#include "support/cmd/substitutes.h"
#include "support/edge/packaged_admin.h"

int main(int argc, char** argv) {
  using namespace steerd;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cfg = cmd::Configure(args);
  if (!cfg) return cfg.error().code;
  cmd::ServeOptions options;
  if (const auto socket = TrimSpace(cfg->edge.admin_socket); !socket.empty()) {
    options.collaborators.edge_admin = cmd::testing::Instead(
        std::make_shared<edge::testing::PackagedEdgeAdmin>(std::string(socket)));
  }
  return cmd::Serve(std::move(*cfg), std::move(options));
}
