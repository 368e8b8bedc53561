#pragma once

// What every table's statements of the control database stand on: the handle
// they run on and the cipher of the secret-bearing values, held by value.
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
#include <utility>

#include "core/error.h"
#include "db/secret.h"
#include "dbx/dbtx.h"

namespace steerd::db {

// What a statement needs of a pool or of an open transaction.
using DBTX = dbx::DBTX;

class QueryHandle {
 public:
  // A handle on a pool or a transaction, which must outlive it. The cipher
  // seals and opens the secret-bearing values; without one, sealing fails and
  // only unmarked values can be read.
  explicit QueryHandle(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr)
      : db_(&db), cipher_(std::move(cipher)) {}

  DBTX& db() const { return *db_; }

  // The same cipher on another handle, typically a transaction begun on the
  // pool; it serves only until that transaction ends.
  QueryHandle WithTx(DBTX& tx) const { return QueryHandle(tx, cipher_); }

  // Secret-bearing values: the stored form of a plain value, and the plain
  // value of a stored one (an unmarked stored value comes back unchanged).
  Result<std::string> SealSecret(std::string_view plain, std::string_view associated_data) const;
  Result<std::string> OpenSecret(std::string_view stored, std::string_view associated_data) const;

 private:
  // Copies share the pool or transaction and the cipher, which none of them
  // changes: every table's statements hold their own copy.
  DBTX* db_ = nullptr;
  std::shared_ptr<const SecretCipher> cipher_;
};

}  // namespace steerd::db
