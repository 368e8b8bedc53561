/*
 * Serves package listings and file downloads from memory over a real HTTP server. Publish,
 * ListOnly and FailNext change the maps and the failure list in Impl, and Handle reads them on the
 * server's side, with one mutex between the two. Handle logs each request first, then tries
 * scripted failures, then the token, then the two routes, and ends in a 404. The listing and the
 * files are kept apart, which is how a version can be listed without having files.
 */
#include "support/artifacts/fake_registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/server.h"
#include "support/artifacts/tarball.h"

namespace steerd::testing {
namespace {

std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // An escape needs two characters after the '%'; one cut off at the end of the text is copied
    // as it stands.
    if (s[i] == '%' && i + 2 < s.size() + 0) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> Query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    // A key without '=' gets an empty value, and a repeated key keeps its last value.
    out[Decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c"
    // gives "a/b" and "c". Empty segments are dropped, so doubled slashes do not shift the
    // positions Handle checks.
    out.push_back(Decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

}  // namespace

struct FakeRegistry::Impl {
  std::string token;
  // Guards the versions, files, failures and both request logs. token and base are set in the
  // constructor and only read afterwards.
  mutable std::mutex mu;
  // owner -> (package, version) in publication order
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> versions;
  std::map<std::string, std::string> files;  // owner/package/version/file -> bytes
  struct Failure {
    std::string part;
    int left;
    int status;
    std::string body;
    std::string location;
  };
  std::vector<Failure> failures;
  std::vector<std::string> requests;
  std::vector<std::string> authorizations;
  std::unique_ptr<http::Server> server;
  std::string base;

  void Handle(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(mu);
    // Both logs grow together before any answer is chosen, so entry i of one belongs to entry i of
    // the other, and failed or refused requests are recorded too.
    requests.push_back(r.target);
    authorizations.emplace_back(r.headers.Get("Authorization"));
    // The first rule with uses left that matches the target wins, and only that rule is counted
    // down. As this precedes the token check, a scripted failure also answers a request without a
    // token.
    for (auto& f : failures) {
      if (f.left > 0 && r.target.find(f.part) != std::string::npos) {
        f.left--;
        if (!f.location.empty()) w.Header().Set("Location", f.location);
        w.WriteHeader(f.status);
        (void)w.Write(f.body);
        return;
      }
    }
    if (!token.empty() && r.headers.Get("Authorization") != "token " + token) {
      w.WriteHeader(401);
      (void)w.Write("{\"message\":\"token is required\"}");
      return;
    }
    auto seg = Segments(r.path);
    // /api/v1/packages/{owner}?type=generic&q=..&page=..&limit=..
    if (seg.size() == 4 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "packages") {
      auto q = Query(r.raw_query);
      const size_t page = std::stoul(q.count("page") ? q["page"] : "1");
      const size_t limit = std::stoul(q.count("limit") ? q["limit"] : "50");
      nlohmann::json list = nlohmann::json::array();
      std::vector<std::pair<std::string, std::string>> hits;
      // operator[] makes an empty entry for an unknown owner, so the answer is an empty list and
      // not a 404.
      for (const auto& [pkg, ver] : versions[seg[3]]) {
        if (q["type"] == "generic" && pkg.find(q["q"]) != std::string::npos) {
          hits.emplace_back(pkg, ver);
        }
      }
      // Pages count from 1. With 5 hits, page 2 and limit 2, i runs over 2 and 3, which gives ids
      // 3 and 4; a page past the end gives an empty array.
      for (size_t i = (page - 1) * limit; i < hits.size() && i < page * limit; i++) {
        list.push_back({{"id", i + 1},
                        {"owner", {{"login", seg[3]}}},
                        {"name", hits[i].first},
                        {"version", hits[i].second},
                        {"type", "generic"}});
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(list.dump());
      return;
    }
    // /api/packages/{owner}/generic/{package}/{version}/{file}
    if (seg.size() == 7 && seg[0] == "api" && seg[1] == "packages" && seg[3] == "generic") {
      auto it = files.find(seg[2] + "/" + seg[4] + "/" + seg[5] + "/" + seg[6]);
      if (it != files.end()) {
        // The bytes are copied under the lock and written after it is released, so a slow download
        // does not hold up other requests or a Publish.
        const std::string bytes = it->second;
        lock.unlock();
        w.Header().Set("Content-Type", "application/octet-stream");
        (void)w.Write(bytes);
        return;
      }
    }
    w.WriteHeader(404);
    (void)w.Write("{\"message\":\"package does not exist\"}");
  }
};

FakeRegistry::FakeRegistry(std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->token = std::move(token);
  // The handler keeps a plain pointer to Impl, which stays valid because Impl lives on the heap
  // and owns the server.
  impl_->server = std::make_unique<http::Server>(
      [impl = impl_.get()](http::ResponseWriter& w, http::Request& r) { impl->Handle(w, r); });
  if (!impl_->server->Listen("127.0.0.1:0")) throw std::runtime_error("fake registry: listen");
  impl_->server->Start();
  // Port 0 in Listen lets the system choose, so the base URL can only be built from the bound
  // address.
  impl_->base = "http://" + impl_->server->Addresses().at(0);
}

FakeRegistry::~FakeRegistry() {
  (void)impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

std::string FakeRegistry::base_url() const { return impl_->base; }

void FakeRegistry::Publish(const std::string& owner, const std::string& package,
                           const std::string& version, const std::string& file,
                           const std::string& bytes) {
  std::lock_guard lock(impl_->mu);
  auto& list = impl_->versions[owner];
  // A version is listed once however many files it gets, in the order of first publication.
  if (std::find(list.begin(), list.end(), std::pair{package, version}) == list.end()) {
    list.emplace_back(package, version);
  }
  // Publishing the same file again replaces its bytes.
  impl_->files[owner + "/" + package + "/" + version + "/" + file] = bytes;
}

std::string FakeRegistry::PublishRelease(const std::string& owner, const std::string& package,
                                         const std::string& version, const std::string& archive,
                                         const std::string& platform) {
  const std::string file = package + "-" + platform + ".tar.gz";
  const std::string digest = Sha256Hex(archive);
  Publish(owner, package, version, file, archive);
  // The checksum file holds the digest, two spaces, the file name and a newline, as sha256sum
  // prints it.
  Publish(owner, package, version, file + ".sha256", digest + "  " + file + "\n");
  return digest;
}

void FakeRegistry::ListOnly(const std::string& owner, const std::string& package,
                            const std::string& version) {
  std::lock_guard lock(impl_->mu);
  // Nothing checks for duplicates here, so listing a version twice shows it twice.
  impl_->versions[owner].emplace_back(package, version);
}

void FakeRegistry::FailNext(const std::string& path_part, int n, int status, std::string body,
                            std::string location) {
  std::lock_guard lock(impl_->mu);
  // Rules add up: a second one for the same text takes effect once the first has used up its n
  // requests.
  impl_->failures.push_back({path_part, n, status, std::move(body), std::move(location)});
}

std::vector<std::string> FakeRegistry::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> FakeRegistry::authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

}  // namespace steerd::testing
