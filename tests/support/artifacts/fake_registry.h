#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace steerd::testing {

// A forge generic-package registry on a loopback port, answering the two
// request forms the release code uses: the owner's package listing
// (searched by name, paged) and file downloads by owner, package, version
// and file name.
class FakeRegistry {
 public:
  // token: when set, every request must carry "Authorization: token <it>".
  explicit FakeRegistry(std::string token = "");
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Publishes one file under a package version; the listing shows the
  // version once any file of it is published.
  void Publish(const std::string& owner, const std::string& package, const std::string& version,
               const std::string& file, const std::string& bytes);
  // Publishes an archive and its ".sha256" beside it in the usual tool form.
  // Returns the archive's digest.
  std::string PublishRelease(const std::string& owner, const std::string& package,
                             const std::string& version, const std::string& archive,
                             const std::string& platform = "linux-amd64");
  // A listing entry of the version with no files at all.
  void ListOnly(const std::string& owner, const std::string& package, const std::string& version);

  // The next n requests whose path contains the text answer this status
  // (with a Location header when one is given).
  void FailNext(const std::string& path_part, int n, int status, std::string body = "",
                std::string location = "");

  // Paths (with query) requested so far, in order.
  std::vector<std::string> requests() const;
  // The Authorization header of every request, in order.
  std::vector<std::string> authorizations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace steerd::testing
