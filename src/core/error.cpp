/*
 * Builds errors and answers questions about them. An Error is a node that may point to a cause or
 * hold joined parts; Wrap, Append and As put a new node on top of a copy of the old one, so
 * nothing below is lost. Is, IsSentinel, SqlState and HasSqlState search that structure in the
 * same order: the node itself, its parts, then its cause.
 */
#include "core/error.h"

namespace steerd::inline core {

std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kValidation:
      return "validation failed";
    case ErrorKind::kForbidden:
      return "forbidden";
    case ErrorKind::kNoRows:
      return "no rows in result set";
    case ErrorKind::kCanceled:
      return "context canceled";
    case ErrorKind::kDeadline:
      return "context deadline exceeded";
    case ErrorKind::kOverloaded:
      return "overloaded";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kNone:
      break;
  }
  return {};
}

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Of(ErrorKind kind, std::string_view detail) {
  Error e;
  e.kind_ = kind;
  e.message_ = std::string(KindText(kind));
  if (!detail.empty()) {
    e.message_ += ": ";
    e.message_ += detail;
  }
  return e;
}

Error Error::Db(std::string message, std::string sqlstate) {
  Error e(std::move(message));
  e.sqlstate_ = std::move(sqlstate);
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned as it is, so its own kind, SQLSTATE and identity stay on the top
  // node.
  if (errors.size() == 1) return std::move(errors.front());
  Error e;
  for (const auto& part : errors) {
    if (!e.message_.empty()) e.message_ += "\n";
    e.message_ += part.message_;
  }
  // The parts are moved only after their messages have been read above.
  e.parts_ = std::move(errors);
  return e;
}

// The new node has no kind of its own: wrapping a "not found" error gives Kind() kNone, while
// Is(kNotFound) is still true through the cause.
Error Error::Wrap(std::string_view context) const {
  Error e;
  e.message_.reserve(context.size() + 2 + message_.size());
  e.message_ += context;
  e.message_ += ": ";
  e.message_ += message_;
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::Append(std::string_view detail) const {
  Error e;
  e.message_ = message_ + ": " + std::string(detail);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::As(ErrorKind kind) const {
  Error e;
  e.message_ = message_;
  // Only the new node gets this kind; an earlier kind stays on the cause, so Is() answers true for
  // both.
  e.kind_ = kind;
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Sentinel(std::string message) {
  Error e(std::move(message));
  // The identity is the address of this allocation, not the number in it. Two sentinels with equal
  // text therefore differ, while copies share the pointer.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

bool Error::IsSentinel(const Error& sentinel) const {
  // Without the null test, two ordinary errors would match, since neither has an identity.
  if (sentinel.identity_ && identity_ == sentinel.identity_) return true;
  for (const auto& part : parts_) {
    if (part.IsSentinel(sentinel)) return true;
  }
  return cause_ && cause_->IsSentinel(sentinel);
}

bool Error::Is(ErrorKind kind) const {
  if (kind_ == kind) return true;
  for (const auto& part : parts_) {
    if (part.Is(kind)) return true;
  }
  return cause_ && cause_->Is(kind);
}

// Returns just the first code found; HasSqlState looks further, so it also finds the second code
// of a joined error.
std::string Error::SqlState() const {
  if (!sqlstate_.empty()) return sqlstate_;
  for (const auto& part : parts_) {
    if (auto s = part.SqlState(); !s.empty()) return s;
  }
  return cause_ ? cause_->SqlState() : std::string();
}

bool Error::HasSqlState(std::string_view code) const {
  if (sqlstate_ == code) return true;
  for (const auto& part : parts_) {
    if (part.HasSqlState(code)) return true;
  }
  return cause_ && cause_->HasSqlState(code);
}

Status ErrorList::Result() const {
  if (errors_.empty()) return {};
  // Joins a copy, so the list keeps its errors and can be asked again.
  return std::unexpected<Error>(Error::Join(errors_));
}

bool IsUniqueViolation(const Error* err) { return err != nullptr && err->HasSqlState("23505"); }

bool IsNoRows(const Error& err) {
  // Wrapping keeps the inner text in the outer message, so searching the top message also covers
  // wrapped driver errors. The match is case-sensitive.
  return err.Is(ErrorKind::kNoRows) || err.Message().find("no rows") != std::string::npos;
}

}  // namespace steerd::core
