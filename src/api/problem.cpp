/*
 * Turns errors into problem answers and writes them to the HTTP response. ProblemFromError tries
 * the kinds meant for the caller first, then a unique violation, and hands the rest to
 * InternalProblem, which gives a 503 for an outage or falls through to FailureProblem's 500.
 * WriteProblem sends the result, and the void functions here that call it drop its status.
 */
#include "api/problem.h"

#include <string>

#include "api/json_writer.h"
#include "core/id.h"
#include "core/log.h"

namespace steerd::api {

Status WriteProblem(http::ResponseWriter& w, const Problem& p) {
  JsonWriter j;
  j.Reserve(256);
  j.BeginObject();
  j.Optional("code", p.code);
  j.Optional("detail", p.detail);
  j.Field("status", int64_t{p.status});
  j.Field("title", p.title);
  j.Field("type", p.type);
  j.EndObject();
  auto body = std::move(j).FinishLine();  // a problem holds no instant; cannot fail
  // Headers are set before WriteHeader, since HTTP sends them ahead of the body.
  w.Header().Set("Content-Type", "application/problem+json");
  if (p.retry_after) {
    w.Header().Set("Retry-After", std::to_string(p.retry_after->count()));
  }
  w.WriteHeader(p.status);
  return w.WriteOwned(std::move(*body));
}

Problem FailureProblem(const Error& err) {
  std::string id = NewID();
  // The same id goes into the log line and the detail, so an id quoted by a caller leads to the
  // logged text.
  Logf("api: internal error, request {}: {}", id, err.Message());
  return Problem{"internal_error", fmt::format("internal error (request {})", id), 500,
                 "Internal server error"};
}

Problem InternalProblem(const Error& err) {
  // No fault of the request nor of this host: the caller is asked back.
  struct Outage {
    ErrorKind kind;
    const char* code;
    const char* logged;
    const char* detail;
  };
  static constexpr Outage kOutages[] = {
      {ErrorKind::kOverloaded, "overloaded", "overloaded",
       "the control database is busy with other requests"},
      {ErrorKind::kUnavailable, "database_unavailable", "database unavailable",
       "a database this request needs cannot be reached"},
  };
  // The first match wins, so an error carrying both kinds is reported as overloaded.
  for (const Outage& o : kOutages) {
    if (!err.Is(o.kind)) continue;
    std::string id = NewID();
    Logf("api: {}, request {}: {}", o.logged, id, err.Message());
    Problem p{o.code, fmt::format("{}; try again later (request {})", o.detail, id), 503,
              "Service unavailable"};
    p.retry_after = kOverloadRetryAfter;
    return p;
  }
  return FailureProblem(err);
}

bool IsNoRows(const Error* err) { return err != nullptr && steerd::IsNoRows(*err); }

Problem ProblemFromError(const Error& err) {
  struct Kind {
    ErrorKind kind;
    int status;
    const char* code;
    const char* title;
  };
  static constexpr Kind kKinds[] = {
      {ErrorKind::kNotFound, 404, "not_found", "Not found"},
      {ErrorKind::kConflict, 409, "conflict", "Conflict"},
      {ErrorKind::kValidation, 400, "validation_failed", "Validation failed"},
      {ErrorKind::kForbidden, 403, "forbidden", "Forbidden"},
  };
  for (const auto& k : kKinds) {
    // The error's own text becomes the detail, so wording put into these four kinds reaches the
    // caller.
    if (err.Is(k.kind)) return Problem{k.code, err.Message(), k.status, k.title};
  }
  // Tested after the kinds, so an error marked as a validation failure stays a 400 even with a
  // duplicate key beneath it. The fixed detail keeps the error's text out of the answer.
  if (IsUniqueViolation(err)) {
    return Problem{"conflict", "unique constraint violated", 409, "Conflict"};
  }
  return InternalProblem(err);
}

void WriteRequestValidationProblem(http::ResponseWriter& w, http::Request&, const Error& err) {
  (void)WriteProblem(w, Problem{"validation_failed", err.Message(), 400, "Validation failed"});
}

void WriteResponseInternalProblem(http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (w.HeaderWritten()) {
    // The success status is already out: a problem body behind it would read
    // as part of that answer, so the exchange ends broken instead.
    Logf("api: {} {} failed after its answer began: {}", r.method, r.path, err.Message());
    w.Abort();
    return;
  }
  (void)WriteProblem(w, InternalProblem(err));
}

ProblemResponse NotConfigured(std::string_view operation) {
  std::string detail(operation);
  detail += " is not configured on this control plane";
  return ProblemAnswer(501, "not_configured", "Not configured", std::move(detail));
}

// Leaves retry_after unset, so WriteProblem does not touch the Retry-After header.
void WriteOverloaded(http::ResponseWriter& w, http::Request&, std::string_view reason) {
  (void)WriteProblem(w, Problem{"overloaded", fmt::format("{}; try again later", reason), 503,
                                "Service unavailable"});
}

}  // namespace steerd::api
