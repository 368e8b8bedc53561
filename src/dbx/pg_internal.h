#pragma once

// Private to the dbx module: the driver's types stay out of public headers.

#include <libpq-fe.h>

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace steerd::dbx {

struct ResultData {
  explicit ResultData(PGresult* r) : res(r) {}
  ~ResultData() { PQclear(res); }
  ResultData(const ResultData&) = delete;
  ResultData& operator=(const ResultData&) = delete;
  PGresult* res;
};

// The server's error of a failed statement, with its SQLSTATE.
Error ResultError(const PGresult* res, PGconn* conn);

// The error of a failed connection attempt. The attempt runs with verbose
// errors so the server's SQLSTATE can be lifted out of the text libpq builds;
// the code then leaves the message and is kept on the error instead.
Error ConnectError(PGconn* conn);

// Waits until the socket is ready for events or the context ends.
Status WaitSocket(const Context& ctx, int fd, short events);
// Waits for at most one short slice; fails only when the context ended.
Status WaitSocketSlice(const Context& ctx, int fd, short events);

}  // namespace steerd::dbx
