#include "reconcile/redact.h"

#include <regex>

#include "core/text.h"

namespace steerd::reconcile {

std::string StripSecrets(std::string_view text) {
  static const std::regex user_info(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@?#]*@)");
  static const std::regex password(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s&#'";,]*))",
                                   std::regex::icase);
  std::string s = std::regex_replace(std::string(text), user_info, "$1");
  return std::regex_replace(s, password, "$1xxxxx");
}

std::optional<std::string> ShownFailure(const Error& err) {
  return NonEmpty(StripSecrets(err.Message()));
}

Error StripSecrets(const Error& err) {
  std::string stripped = StripSecrets(err.Message());
  if (stripped == err.Message()) return err;
  return err.SqlState().empty() ? Error(stripped) : Error::Db(stripped, err.SqlState());
}

}  // namespace steerd::reconcile
