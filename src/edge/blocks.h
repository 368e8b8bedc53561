#pragma once

// The fixed blocks of the edge document: certificates, logging, the offline
// page and the bootstrap document.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "edge/json.h"
#include "edge/plan.h"
#include "hostfiles/bundle.h"

namespace steerd::edge {

// "unix/" and the trimmed socket path: the admin endpoint's listen address.
std::string CaddyAdminListen(std::string_view socket);

// The admin endpoint on the socket; loaded documents are never saved by the
// edge itself.
Json AdminConfig(std::string_view socket);
// Certificate storage below the trimmed directory.
Json StorageConfig(std::string_view dir);

// The names the edge keeps certificates for: the wildcard, the base host,
// the backup-instance wildcard and the profile-sign host.
std::vector<std::string> Subjects(std::string_view base_host);

// Whether one of the automated certificates covers the host: the base host
// itself or exactly one label below it or below "bak." and it.
bool CoveredByWildcard(std::string_view base_host, std::string_view host);

// The "tls" app for the issuer.
Json TlsApp(const CaddyEdge& edge);
// The "pki" app of the internal issuer: its CA is never installed anywhere.
Json PkiApp();

// The "logging" block: access entries in a log of their own, without client
// addresses, headers or query strings.
Json AccessLogging();

// The error route that answers failed upstreams (502 to 504) with the page.
Json OfflineRoute(std::string_view page);

// The offline page of the host bundle, refused when it holds braces (the
// edge would read them as placeholders).
Result<std::string> OfflinePage();
Result<std::string> OfflinePage(const hostfiles::Tree& bundle);

// The document an edge starts with before its first full configuration: the
// admin endpoint and the storage only.
std::string CaddyBootstrap(std::string_view socket, std::string_view dir);

}  // namespace steerd::edge
