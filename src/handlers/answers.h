#pragma once

// Shorthands for the answers of the operations.

#include <string>
#include <utility>

#include "api/problem.h"
#include "api/uuid.h"
#include "core/error.h"

namespace steerd::handlers {

inline api::ProblemResponse Refusal(int status, std::string code, std::string title,
                                    std::string detail) {
  return api::ProblemAnswer(status, std::move(code), std::move(title), std::move(detail));
}
inline api::ProblemResponse ValidationRefusal(std::string detail) {
  return Refusal(400, "validation_failed", "Validation failed", std::move(detail));
}
inline api::ProblemResponse NotFoundRefusal(std::string detail) {
  return Refusal(404, "not_found", "Not found", std::move(detail));
}
inline api::ProblemResponse ConflictRefusal(std::string detail) {
  return Refusal(409, "conflict", "Conflict", std::move(detail));
}
// A collaborator missing from the configuration, named by its key.
inline api::ProblemResponse NotConfiguredKey(const std::string& key) {
  return Refusal(501, "not_configured", "Not configured",
                 key + " is not set in steerd's configuration");
}
inline api::ProblemResponse FromError(const Error& err) {
  return api::ProblemResponse{api::ProblemFromError(err)};
}
inline api::ProblemResponse Internal(const Error& err) {
  return api::ProblemResponse{api::InternalProblem(err)};
}


// The id of a path parameter as it is stored.
inline std::string IdText(const api::Uuid& id) { return id.ToString(); }

}  // namespace steerd::handlers
