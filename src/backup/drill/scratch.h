#pragma once

// The restore drill on a scratch node: over one SSH session the node is
// cleared, the backup's snapshot restored from the repository, a database
// created, the release the backup pins uploaded and booted, the archive
// loaded into it by the daemon's own restore endpoint, and the result walked
// against the live tenant; the node is cleared again on every path.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/drill/runner.h"
#include "backup/drill/walker.h"
#include "core/context.h"
#include "core/error.h"
#include "dbx/dbtx.h"
#include "ssh/session.h"

namespace steerd::httpclient {
class Client;
}
namespace steerd::backup::instances {
class Restorer;
}

namespace steerd::backup::drill {

// Fixed names on the scratch node; one drill runs at a time, so they never
// collide.
inline constexpr std::string_view kWorkRoot = "/srv/vyr/drill";
inline constexpr std::string_view kUnit = "vyr-drill.service";
inline constexpr std::string_view kPurgeUnit = "vyr-drill-purge.service";
inline constexpr std::string_view kUnitEnv = "/var/lib/vyr/private/credentials/vyr-drill.env";
inline constexpr std::string_view kUnitINI = "/var/lib/vyr/private/credentials/vyr-drill.ini";
inline constexpr std::string_view kBlobDir = "/var/lib/vyr-drill/blobs";
inline constexpr std::string_view kUnitConfig = "/run/credentials/vyr-drill.service/config.ini";
inline constexpr std::string_view kMetricsListen = "127.0.0.1:8091";
inline constexpr int kListenPort = 8090;

// The node's tunnel address and the drill port, IPv6 in brackets.
std::string DrillListenAddress(std::string_view wg_ip);
// Where restic puts the tenant's backup spool below the work root.
std::string DrillSpoolDir(std::string_view storage_root, std::string_view slug);
// An SQL literal, quoted, for statements that reach psql as text.
std::string PgLiteral(std::string_view text);
// The command that runs SQL as the node's PostgreSQL superuser.
std::string SuperuserSQL(std::string_view sql);
// The commands that leave nothing of a drill on the node, in order.
std::vector<std::string> TeardownCommands(std::string_view database, std::string_view role);

// curl's output with "\n<status>" written after the body.
struct CurlAnswer {
  int status = 0;
  std::string body;
};
Result<CurlAnswer> SplitStatus(std::string_view out);

class NodeDrill final : public ScratchDrill {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Replace the host's file install and the HTTP health wait.
  using Installer =
      std::function<Status(const Context&, ssh::Runner& session, const std::string& path,
                           const std::string& body, const std::string& mode)>;
  using HealthProbe = std::function<Status(const Context&, const std::string& url)>;

  struct Options {
    std::shared_ptr<dbx::DBTX> db;  // the control database
    std::shared_ptr<ssh::NodeDialer> dialer;
    // Installs the release a backup pins, by its digest.
    std::shared_ptr<const backup::instances::Restorer> releases;
    // The live tenant's access signing key, by tenant ID.
    std::function<std::string(const std::string&)> live_key;
    std::vector<std::string> extensions;  // empty: the tenant databases' own list
    // The repository and its password as the node's restic reads them.
    std::vector<std::string> restic_env;
    std::shared_ptr<const Walker> walker;  // null: the drill ends after the report check
    std::string storage_root;              // blank: /srv/tenants
    std::string mcp_url;
    std::shared_ptr<const httpclient::Client> http;  // the health probe's; null: 5 s per try
    std::chrono::nanoseconds health_timeout{0};      // 0 or less: 120 s
    // How long a restore waits for a repository held exclusively, and the
    // pause between its tries; 0 or less: 10 minutes and 15 s.
    std::chrono::nanoseconds repository_wait{0};
    std::chrono::nanoseconds repository_retry{0};
    std::function<void(std::string_view)> log;
    Clock now;
    Installer install;
    HealthProbe health;
  };

  explicit NodeDrill(Options options);

  DrillOutcome Run(const Context& ctx, const db::Node& node, const Candidate& c) override;

 private:
  struct Drill;
  void Log(const std::string& line) const;

  Options o_;
};

}  // namespace steerd::backup::drill
