/*
 * Builds the text of a status from its number by scanning a fixed table of reason phrases. The
 * number and a space come first in either case, so 404 gives "404 Not Found", while a code missing
 * from the table, such as 299, gives "299 " with the space kept.
 */
#include "httpclient/status_text.h"

#include <string_view>
#include <utility>

namespace steerd::httpclient {
namespace {

// Each code appears once, and the scan stops at the first match, so a second entry for a code
// would never be reached. Ascending order is for the reader; the lookup does not depend on it.
constexpr std::pair<int, std::string_view> kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string StatusText(int status) {
  std::string out = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return out + " " + std::string(reason);
  }
  return out + " ";
}

}  // namespace steerd::httpclient
