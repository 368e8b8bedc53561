#pragma once

// What a console statement does to the tenant's role and database, read from
// its leading words with the server's own lexical rules (comments, quoted
// names and strings), so no value or comment can trigger or hide it.

#include <optional>
#include <string>
#include <string_view>

namespace steerd::tenantdb {

// The command ("ALTER ROLE", "DROP DATABASE", "GRANT ON DATABASE", "GRANT
// ROLE", ...) when the statement changes a role, a role's membership or a
// database as a whole; nullopt for anything else. It reads the statement
// itself only: a function or a DO block that runs such a command is not seen.
std::optional<std::string> RoleOrDatabaseCommand(std::string_view sql);

}  // namespace steerd::tenantdb
