#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::reconcile {

// The failure text without secrets: URL user information (user and password
// before "@") is dropped, and the value after any "password=" (connection
// strings, query parameters, environment assignments such as PGPASSWORD=) is
// replaced by "xxxxx". Failure texts pass through it before they are written
// to rows that the API shows or leave a pass to be logged and recorded.
std::string StripSecrets(std::string_view text);

// The failure's text as it is written to a row the API shows (a deployment's
// last error, a snapshot instance's error): stripped, valid UTF-8, absent
// when empty.
std::optional<std::string> ShownFailure(const Error& err);

// The same error with its message stripped; an error that held a secret
// keeps only its SQLSTATE, since its cause chain would repeat the text.
Error StripSecrets(const Error& err);

}  // namespace steerd::reconcile
