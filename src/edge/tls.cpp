#include "core/text.h"
#include "edge/blocks.h"

namespace steerd::edge {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The DNS provider reads its credentials from the edge process's own
// environment, so they never appear in the document or its stored copy.
Json DnsChallenge() {
  return Json::Obj({
      {"dns", Json::Obj({
                  {"provider", Json::Obj({
                                   {"name", "netcup"},
                                   {"customer_number", "{env.NETCUP_CUSTOMER_NUMBER}"},
                                   {"api_key", "{env.NETCUP_API_KEY}"},
                                   {"api_password", "{env.NETCUP_API_PASSWORD}"},
                               })},
                  {"propagation_timeout", "15m"},
                  {"propagation_delay", "10m"},
              })},
  });
}

Json SubjectList(const std::vector<std::string>& subjects) {
  Json::Array out;
  out.reserve(subjects.size());
  for (const auto& s : subjects) out.emplace_back(s);
  return Json(std::move(out));
}

}  // namespace

std::vector<std::string> Subjects(std::string_view base_host) {
  std::string b = ToLower(TrimSpace(base_host));
  return {"*." + b, b, "*.bak." + b, "profile-sign." + b};
}

bool CoveredByWildcard(std::string_view base_host, std::string_view host) {
  std::string_view b = TrimSpace(base_host);
  std::string_view h = TrimSpace(host);
  if (EqualFoldAscii(h, b)) return true;
  // h must be a label, ".", and b; the label may itself be a label, ".",
  // and "bak". Called once per route, so nothing is allocated.
  if (h.size() < b.size() + 2) return false;
  size_t cut = h.size() - b.size() - 1;
  if (h[cut] != '.' || !EqualFoldAscii(h.substr(cut + 1), b)) return false;
  std::string_view label = h.substr(0, cut);
  if (label.find('.') == std::string_view::npos) return true;
  constexpr std::string_view kBak = ".bak";
  if (label.size() < kBak.size() + 1) return false;
  std::string_view below = label.substr(0, label.size() - kBak.size());
  return EqualFoldAscii(label.substr(below.size()), kBak) &&
         below.find('.') == std::string_view::npos;
}

Json TlsApp(const CaddyEdge& edge) {
  std::vector<std::string> subjects = Subjects(edge.BaseHost);
  Json certificates = Json::Obj({{"automate", SubjectList(subjects)}});
  if (edge.Issuer.Internal) {
    // One policy without subjects: every name comes from the edge's own CA.
    return Json::Obj({
        {"certificates", std::move(certificates)},
        {"automation",
         Json::Obj({{"policies", Json::Arr({Json::Obj({
                                     {"issuers", Json::Arr({Json::Obj({{"module", "internal"}})})},
                                 })})}})},
    });
  }
  Json plain = Json::Obj({{"module", "acme"}});
  Json dns = Json::Obj({{"module", "acme"}, {"challenges", DnsChallenge()}});
  std::string_view email = TrimSpace(edge.Issuer.Email);
  if (!email.empty()) {
    plain.members().emplace_back("email", email);
    dns.members().emplace_back("email", email);
  }
  // Wildcards need DNS-01; any other name the edge serves (a control host
  // outside the base domain) falls to the plain issuer.
  return Json::Obj({
      {"certificates", std::move(certificates)},
      {"automation",
       Json::Obj({{"policies", Json::Arr({
                                   Json::Obj({{"subjects", SubjectList(subjects)},
                                              {"issuers", Json::Arr({std::move(dns)})}}),
                                   Json::Obj({{"issuers", Json::Arr({std::move(plain)})}}),
                               })}})},
  });
}

Json PkiApp() {
  return Json::Obj(
      {{"certificate_authorities", Json::Obj({{"local", Json::Obj({{"install_trust", false}})}})}});
}

}  // namespace steerd::edge
