#include "dbx/open.h"

#include "dbx/conn.h"
#include "dbx/migrate.h"

namespace steerd::dbx {

Error PingReason(const Context& ctx, const std::string& dsn, const Error& ping_err) {
  if (!ping_err.SqlState().empty() || ping_err.Is(ErrorKind::kCanceled) ||
      ping_err.Is(ErrorKind::kDeadline)) {
    return ping_err;
  }
  auto conn = Conn::Connect(ctx, dsn);
  if (!conn) return conn.error();
  if (auto r = (*conn)->ExecContext(ctx, ";"); !r) return r.error();
  return ping_err;
}

Result<std::shared_ptr<Pool>> OpenUnmigrated(const Context& ctx, const std::string& dsn,
                                             const PoolConfig& config) {
  auto pool = Pool::Create(dsn, config);
  if (!pool) return Wrap(pool.error(), "open postgres");
  if (auto st = (*pool)->Ping(ctx); !st) {
    (*pool)->Close();
    return Wrap(PingReason(ctx, dsn, st.error()), "ping postgres");
  }
  return pool;
}

Result<std::shared_ptr<Pool>> Open(const Context& ctx, const std::string& dsn, const Schema& schema,
                                   const PoolConfig& config) {
  auto pool = OpenUnmigrated(ctx, dsn, config);
  if (!pool) return pool;
  if (auto st = Migrate(ctx, **pool, schema); !st) {
    (*pool)->Close();
    return Fail(st.error());
  }
  return pool;
}

}  // namespace steerd::dbx
