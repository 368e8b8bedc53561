#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace steerd::inline core {

// What kind of failure an error is, independent of its wording. The first
// four are the service kinds the API maps to statuses; the rest tag failures
// that callers branch on.
enum class ErrorKind {
  kNone,
  kNotFound,     // "not found"
  kConflict,     // "conflict"
  kValidation,   // "validation failed"
  kForbidden,    // "forbidden"
  kNoRows,       // a query that must return one row returned none
  kCanceled,     // "context canceled"
  kDeadline,     // "context deadline exceeded"
  kOverloaded,   // "overloaded": a shared resource (a pooled database
                 // connection) did not come free in time
  kUnavailable,  // "unavailable": a database could not be reached, or
                 // turned the connection away for the moment
};

// The fixed text of a kind ("not found", ...); empty for kNone.
std::string_view KindText(ErrorKind kind);

// The one error type of the program: a message, an optional kind, an optional
// SQLSTATE (set when PostgreSQL reported the failure), an optional cause and,
// for joined errors, the independent failures it stands for. Wrapping keeps the
// cause reachable, so kind and SQLSTATE stay testable through every layer.
class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);

  // An error of a kind: "<kind text>: <detail>", or the kind text alone when
  // the detail is empty.
  static Error Of(ErrorKind kind, std::string_view detail = {});

  // A failure reported by the database with its SQLSTATE.
  static Error Db(std::string message, std::string sqlstate);

  // Independent failures as one error: their messages joined by line breaks.
  // Every part stays testable.
  static Error Join(std::vector<Error> errors);

  // "context: cause", with this error kept as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // "cause: detail", with this error kept as the cause: for a sentinel that
  // leads its message and is told apart by identity.
  [[nodiscard]] Error Append(std::string_view detail) const;
  // The same failure in the same words, also of the given kind, with this
  // error kept as the cause: for a failure whose text is fixed but whose
  // callers must tell who caused it.
  [[nodiscard]] Error As(ErrorKind kind) const;
  // Whether this error or one it wraps or joins is a copy of the sentinel.
  // A sentinel is created once; its copies share its identity.
  bool IsSentinel(const Error& sentinel) const;

  // The whole message, as it is logged or answered.
  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // This node's own kind; Is() looks through the whole chain.
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const;

  // The first SQLSTATE found along the chain, or empty.
  std::string SqlState() const;
  bool HasSqlState(std::string_view code) const;

  // The wrapped cause, or null.
  const Error* Cause() const { return cause_.get(); }
  // The parts of a joined error; empty otherwise.
  const std::vector<Error>& Parts() const { return parts_; }

 private:
  friend Error Sentinel(std::string message);
  Error() = default;

  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::string sqlstate_;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> parts_;
  std::shared_ptr<const int> identity_;  // set on sentinels only
};

// A sentinel error: one object whose copies are recognised by IsSentinel
// through any wrapping, whatever their wording.
Error Sentinel(std::string message);

// A value or the error that kept it from being made. Marked [[nodiscard]]:
// a dropped result is a dropped failure, so ignoring one must be written out
// as a (void) cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Success, or the error that stopped the work; [[nodiscard]] like Result.
using Status = Result<void>;

// Whether a single-row read found nothing: the kind kNoRows anywhere in the
// chain, or a driver text saying so.
bool IsNoRows(const Error& err);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string_view detail) {
  return std::unexpected<Error>(Error::Of(kind, detail));
}
inline std::unexpected<Error> Wrap(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(cause.Wrap(context));
}

// Collects independent failures and joins them at the end.
class ErrorList {
 public:
  void Add(Error e) { errors_.push_back(std::move(e)); }
  void Add(const Status& s) {
    if (!s) errors_.push_back(s.error());
  }
  bool Empty() const { return errors_.empty(); }
  Status Result() const;

 private:
  std::vector<Error> errors_;
};

// Whether the failure is a duplicate-key violation (SQLSTATE 23505) anywhere in
// its chain. Decided by the code, never by the wording.
bool IsUniqueViolation(const Error* err);
inline bool IsUniqueViolation(const Error& err) { return IsUniqueViolation(&err); }

}  // namespace steerd::core
