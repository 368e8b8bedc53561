#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::dbx {

// The connection string whole but for its password, replaced by "xxxxx", in
// either form (postgres://user:secret@host/db, password=secret,
// ?password=secret). Text that is no connection string comes back unchanged.
// Not the start-up log's reduction (config's RedactDSN: host, port and
// database only).
std::string MaskPassword(std::string_view dsn);

// Whether the text is a connection string the driver accepts; the error
// never repeats the text.
Status CheckDSN(std::string_view dsn);

// The same connection string aimed at another database, in key=value form.
Result<std::string> WithDatabase(std::string_view dsn, std::string_view database);

// The database a connection string names, or empty when it names none.
Result<std::string> DatabaseName(std::string_view dsn);

}  // namespace steerd::dbx
