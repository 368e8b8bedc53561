/*
 * Turns a postgres URL into what a PostgreSQL command-line client needs: connection options as
 * arguments, the password and SSL mode as environment variables. The scheme is checked first, then
 * the authority, path and query are split and percent-decoded one by one. The first part that
 * fails to decode ends the parse with an error, so no half-filled result is returned.
 */
#include <fmt/format.h>

#include "backup/service.h"
#include "core/host_port.h"
#include "core/percent.h"
#include "core/text.h"
#include "dbx/url.h"

namespace steerd::backup {

Result<PgConn> ParsePgConn(std::string_view dsn) {
  const auto bad = [](const std::string& why) {
    return Fail(Error(why).Wrap("parse database dsn"));
  };
  std::string scheme;
  // The text before "://" counts as a scheme only if it holds none of "/?#= ", so a keyword=value
  // string with a URL inside one of its values is not mistaken for a URL.
  if (auto colon = dsn.find("://");
      colon != std::string_view::npos &&
      dsn.substr(0, colon).find_first_of("/?#= ") == std::string_view::npos) {
    scheme = ToLower(dsn.substr(0, colon));
  } else if (dsn.find_first_of(" =") != std::string_view::npos) {
    // keyword=value form has no scheme at all
  } else if (auto c = dsn.find(':'); c != std::string_view::npos && c > 0) {
    scheme = ToLower(dsn.substr(0, c));
  }
  if (scheme != "postgres" && scheme != "postgresql") {
    return Fail(fmt::format("database dsn scheme {:?} is not postgres", scheme));
  }
  // "postgres:" without "//" names nothing: every part stays empty.
  const std::optional<dbx::URLParts> url = dbx::SplitURL(dsn);
  std::string_view authority = url ? url->authority : std::string_view();
  std::string_view path = url ? url->path : std::string_view();
  std::string_view query = url ? url->query : std::string_view();

  std::optional<std::string> user, password;
  // Splitting at the last '@' keeps an unescaped '@' inside the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    auto u = PercentDecode(info.substr(0, colon));
    if (!u) return bad(u.error().Message());
    user = *u;
    if (colon != std::string_view::npos) {
      auto p = PercentDecode(info.substr(colon + 1));
      if (!p) return bad(p.error().Message());
      password = *p;
    }
  }
  auto host_port = SplitHostOptionalPort(authority);
  if (!host_port) return bad(host_port.error().Message());
  std::string host = std::move(host_port->host);
  // An IPv6 address in brackets is taken as written.
  if (!authority.starts_with('[')) {
    auto h = PercentDecode(host);
    if (!h) return bad(h.error().Message());
    host = *h;
  }
  const std::string& port = host_port->port;
  if (path.starts_with('/')) path.remove_prefix(1);
  auto dbname = PercentDecode(path);
  if (!dbname) return bad(dbname.error().Message());

  std::string sslmode;
  bool found_sslmode = false;
  while (!query.empty() && !found_sslmode) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no '&' after it; the min keeps the cut within the text.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), PlusAs::kSpace);
    if (!key) return bad(key.error().Message());
    // Other parameters are dropped, and the first sslmode ends the loop, so later pairs are not
    // even decoded.
    if (*key != "sslmode") continue;
    found_sslmode = true;
    auto v = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), PlusAs::kSpace);
    if (!v) return bad(v.error().Message());
    sslmode = *v;
  }

  PgConn c;
  if (!host.empty()) c.args.push_back("--host=" + host);
  if (!port.empty()) c.args.push_back("--port=" + port);
  if (user && !user->empty()) c.args.push_back("--username=" + *user);
  if (!dbname->empty()) c.args.push_back("--dbname=" + *dbname);
  // "bob:@db" sets an empty password and "bob@db" sets none.
  if (password) c.env.push_back("PGPASSWORD=" + *password);
  if (!sslmode.empty()) c.env.push_back("PGSSLMODE=" + sslmode);
  return c;
}

}  // namespace steerd::backup
