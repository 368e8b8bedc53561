#pragma once

// A stand-in for the tenant daemon's admin API on loopback: it accepts only
// an HS256 service token signed with the tenant's access signing key (the
// subject, audience, expiry, token id and claim the control plane sends) and
// serves a tenant archive from a file, streamed.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"

namespace steerd::backuptest {

class FakeTenant {
 public:
  // key_hex: the tenant's access signing key as the control plane holds it.
  explicit FakeTenant(std::string key_hex);
  ~FakeTenant();

  // "127.0.0.1:port", the workload revision's endpoint.
  const std::string& endpoint() const { return endpoint_; }

  // What GET /v1/admin/backup answers after the token check.
  void ServeArchive(std::string path, std::string content_type = "application/zip");
  void ServeProblem(int status, std::string body,
                    std::string content_type = "application/problem+json");
  // Holds the next request that passes the token check until Release (or
  // the stand-in's end), so a test can act while a backup is under way.
  void HoldNext();
  // Waits until a held request has arrived.
  void WaitHeld();
  void Release();

  int requests() const { return requests_; }
  int refused() const { return refused_; }

 private:
  void Handle(http::ResponseWriter& w, http::Request& r);
  // Empty when the token is acceptable, else why not.
  std::string CheckToken(std::string_view authorization) const;

  std::string key_;
  std::unique_ptr<http::Server> server_;
  std::string endpoint_;
  std::mutex mu_;
  std::string archive_path_;
  std::string content_type_ = "application/zip";
  int status_ = 200;
  std::string body_;
  std::condition_variable cv_;
  bool hold_next_ = false;
  bool holding_ = false;
  bool released_ = false;
  std::atomic<int> requests_{0};
  std::atomic<int> refused_{0};
};

}  // namespace steerd::backuptest
