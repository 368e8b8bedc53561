#include "dbx/statement.h"

#include <fmt/core.h>

namespace steerd::dbx {

Context StatementContext(const Context& caller) {
  auto timeout = caller.StatementTimeout();
  if (!timeout) return caller;
  // Already bounded as tightly (the pool's bound seen again by the
  // connection): no context of its own.
  auto until = Context::Clock::now() + *timeout;
  if (auto deadline = caller.Deadline(); deadline && *deadline <= until) return caller;
  return Context::WithDeadline(caller, until);
}

Error StatementError(const Context& caller, const Context& bounded, Error err) {
  auto timeout = caller.StatementTimeout();
  if (!timeout || caller.Done() || !bounded.Done() || !err.Is(ErrorKind::kDeadline)) return err;
  return err.Wrap(fmt::format("statement timeout ({} ms)", timeout->count()));
}

}  // namespace steerd::dbx
