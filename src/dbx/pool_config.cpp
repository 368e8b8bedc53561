/*
 * Builds pool limits from environment variables, keeping the calling config's value wherever a
 * variable is unset, blank or malformed.
 */
#include "dbx/pool_config.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/ascii.h"

namespace steerd::dbx {
namespace {

// Unset and blank both come out empty; the view points into the environment's own storage, not a
// copy.
std::string_view Env(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += suffix;
  const char* v = std::getenv(name.c_str());
  return v ? Trim(v, kAsciiSpace) : std::string_view();
}

int EnvInt(std::string_view prefix, std::string_view suffix, int fallback) {
  std::string_view v = Env(prefix, suffix);
  if (v.empty()) return fallback;
  std::string_view digits = v;
  // from_chars accepts a minus but no plus, so "+8" is read as "8".
  if (digits.front() == '+') digits.remove_prefix(1);
  int out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be a number: "8x" falls back instead of giving 8, as do a lone "+" and a
  // value too large for int.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return fallback;
  return out;
}

Duration EnvDur(std::string_view prefix, std::string_view suffix, Duration fallback) {
  std::string_view v = Env(prefix, suffix);
  if (v.empty()) return fallback;
  auto d = ParseDuration(v);
  return d ? *d : fallback;
}

}  // namespace

PoolConfig PoolConfig::FromEnv(std::string_view prefix) const {
  PoolConfig out;
  out.MaxOpenConns = EnvInt(prefix, "_MAX_OPEN_CONNS", MaxOpenConns);
  out.MaxIdleConns = EnvInt(prefix, "_MAX_IDLE_CONNS", MaxIdleConns);
  out.ConnMaxIdleTime = EnvDur(prefix, "_CONN_MAX_IDLE_TIME", ConnMaxIdleTime);
  out.ConnMaxLifetime = EnvDur(prefix, "_CONN_MAX_LIFETIME", ConnMaxLifetime);
  return out;
}

}  // namespace steerd::dbx
