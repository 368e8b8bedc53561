#include "dbx/statement.h"

#include <fmt/core.h>

namespace steerd::dbx {

Context StatementContext(const Context& caller) {
  auto timeout = caller.StatementTimeout();
  if (!timeout) return caller;
  return Context::WithTimeout(caller, *timeout);
}

Error StatementError(const Context& caller, const Context& bounded, Error err) {
  auto timeout = caller.StatementTimeout();
  if (!timeout || caller.Done() || !bounded.Done() || !err.Is(ErrorKind::kDeadline)) return err;
  return err.Wrap(fmt::format("statement timeout ({} ms)", timeout->count()));
}

}  // namespace steerd::dbx
