#include "broker/url.h"

// Boost.URL is compiled here, its one user, so its headers reach no other
// file.
#include <boost/url/src.hpp>

#include "core/text.h"

namespace steerd::broker {

std::optional<Url> ParseUrl(std::string_view text) {
  // An absolute URI of RFC 3986 carries no fragment.
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.has_userinfo() || u.encoded_host().empty()) return std::nullopt;
  Url out;
  out.scheme = ToLower(std::string_view(u.scheme().data(), u.scheme().size()));
  auto host = u.encoded_host_and_port();
  out.host.assign(host.data(), host.size());
  auto path = u.encoded_path();
  out.path.assign(path.data(), path.size());
  if (u.has_query()) {
    auto query = u.encoded_query();
    out.raw_query.assign(query.data(), query.size());
  }
  return out;
}

std::string Url::WithQuery(std::string_view query) const {
  std::string out = scheme + "://" + host + path;
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

}  // namespace steerd::broker
