#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"
#include "http/message.h"

namespace steerd::api {

// The record of every failure answer (application/problem+json).
struct Problem {
  std::optional<std::string> code;
  std::optional<std::string> detail;
  int status = 0;
  std::string title;
  std::string type = "about:blank";
  // When a refusal expects the caller back: sent as the Retry-After header
  // (whole seconds), never in the body.
  std::optional<std::chrono::seconds> retry_after;
};

// A problem in place of an operation's typed answer; every operation's
// answer may be one.
struct ProblemResponse {
  Problem problem;
};

inline ProblemResponse ProblemAnswer(int status, std::string code, std::string title,
                                     std::string detail) {
  return ProblemResponse{Problem{std::move(code), std::move(detail), status, std::move(title)}};
}

// Writes the problem as the whole answer: its status, the content type
// application/problem+json (and Retry-After when the problem has one), one
// JSON object and a line feed.
Status WriteProblem(http::ResponseWriter& w, const Problem& p);

// The problem of a failure: 500 "internal_error", whatever caused it. The
// error's text goes to the log under a fresh request id; the detail names
// only that id, so internals never reach the client.
Problem FailureProblem(const Error& err);

// The problem of an unexpected failure: FailureProblem, except for an outage
// the caller waits out, which is no fault of the request nor of this host:
// an overload (kOverloaded in the chain: no control-database connection came
// free in time) is 503 "overloaded", a database out of reach (kUnavailable:
// nothing answers, or it turns connections away for the moment) 503
// "database_unavailable", each with Retry-After and logged the same way.
Problem InternalProblem(const Error& err);

// How long a caller refused for an overload or an outage is asked to wait,
// as the HTTP server's own overload answers ask.
inline constexpr std::chrono::seconds kOverloadRetryAfter{5};

// Classifies a service error: not found 404, conflict 409, validation 400,
// forbidden 403 (wrapped anywhere in the chain, in that order), then a
// duplicate key 409 "unique constraint violated", else InternalProblem.
Problem ProblemFromError(const Error& err);

// Whether a single-row read found nothing.
bool IsNoRows(const Error* err);

// The typed layer's hooks: a body that cannot be decoded (400
// "validation_failed"), and an operation or writer that failed (500).
void WriteRequestValidationProblem(http::ResponseWriter& w, http::Request& r, const Error& err);
void WriteResponseInternalProblem(http::ResponseWriter& w, http::Request& r, const Error& err);

// 501 "not_configured": the answer of an operation whose implementation or
// collaborator is absent.
ProblemResponse NotConfigured(std::string_view operation);

// 503 "overloaded": the answer of a request the server refused for want of a
// handler or of memory; `reason` says which. The server has set Retry-After.
void WriteOverloaded(http::ResponseWriter& w, http::Request& r, std::string_view reason);

}  // namespace steerd::api
