#pragma once

// What every statement class of the control database stands on: the handle
// it runs on and the cipher of the secret-bearing values.
//
// Conventions every statement follows (and every statement file adds to):
// - Each statement's text is one constant whose first line is
//   "-- name: <Name> :one|:many|:exec"; the whole text is sent.
// - A method takes the context first, then nothing, the one parameter value,
//   or the statement's <Name>Params record (fields in placeholder order).
// - :one returns Result<record or number>; when no row matches the error is of
//   kind ErrorKind::kNoRows (test with err.Is(ErrorKind::kNoRows)). Rows after
//   the first are ignored.
// - :many returns Result<std::vector<...>>: empty when nothing matched, and
//   never a partial list on failure.
// - :exec returns Status; matching no row is success.
// - Database errors reach the caller unchanged (SqlState(), IsUniqueViolation
//   work on them); no statement retries, logs, begins or ends a transaction.
// - Secret-bearing values are sealed with SealSecret before they are written
//   and opened with OpenSecret after they are read (see db/secret.h).

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/secret.h"
#include "dbx/dbtx.h"

namespace steerd::db {

// What a statement needs of a pool or of an open transaction.
using DBTX = dbx::DBTX;

class QueryHandle {
 public:
  DBTX& db() const { return *db_; }

  // Secret-bearing values: the stored form of a plain value, and the plain
  // value of a stored one (an unmarked stored value comes back unchanged).
  Result<std::string> SealSecret(std::string_view plain, std::string_view associated_data) const;
  Result<std::string> OpenSecret(std::string_view stored, std::string_view associated_data) const;

 protected:
  // The statement classes are only ever parts of Queries, which names the
  // handle; they never make one of their own.
  QueryHandle() = default;
  QueryHandle(DBTX& db, std::shared_ptr<const SecretCipher> cipher)
      : db_(&db), cipher_(std::move(cipher)) {}
  // Copies only: every statement class shares this one handle as a virtual
  // base, and an assignment of the whole may assign it once per class; a
  // move would leave the later assignments an emptied cipher.
  QueryHandle(const QueryHandle&) = default;
  QueryHandle& operator=(const QueryHandle&) = default;

  DBTX* db_ = nullptr;
  std::shared_ptr<const SecretCipher> cipher_;
};

}  // namespace steerd::db
