#pragma once

// Texts that go into DDL statements, which take no parameters: literals
// quoted by the driver's own escaping (identifiers by dbx::QuoteIdentifier),
// and role passwords as SCRAM-SHA-256 verifiers so the clear password never
// reaches the server's statement log.

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::tenantdb {

std::string QuoteLiteral(std::string_view text);

// The SCRAM-SHA-256 verifier of the password for the role, with a fresh salt.
Result<std::string> ScramVerifier(std::string_view password, std::string_view role);

}  // namespace steerd::tenantdb
