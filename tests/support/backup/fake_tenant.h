#pragma once

// A stand-in for the tenant daemon's admin API on loopback: it accepts only
// an HS256 service token signed with the tenant's access signing key (the
// subject, audience, expiry, token id and claims the control plane sends for
// that call), serves a tenant archive from a file, streamed, and its erasure
// ledger, and keeps what is handed to it: an archive to load, a ledger to
// replay.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"

namespace steerd::backuptest {

class FakeTenant {
 public:
  // key_hex: the tenant's access signing key as the control plane holds it;
  // listen: where it listens, a free loopback port unless given.
  explicit FakeTenant(std::string key_hex, const std::string& listen = "127.0.0.1:0");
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

  // What GET /v1/admin/erasures answers after the token check.
  void ServeLedger(std::string body, int status = 200);
  // What POST /v1/admin/restore and /v1/admin/erasures/replay answer; 200
  // with an empty body unless set.
  void AnswerRestore(int status, std::string body);
  void AnswerReplay(int status, std::string body);
  // The bodies received by the accepted hand-overs and replays, in order.
  std::vector<std::string> restored() const;
  std::vector<std::string> replayed() const;
  // The Content-Type of the last accepted hand-over or replay.
  std::string last_content_type() const;
  int ledger_requests() const { return ledger_requests_; }

  int requests() const { return requests_; }
  int refused() const { return refused_; }

 private:
  void Handle(http::ResponseWriter& w, http::Request& r);
  void Receive(http::ResponseWriter& w, http::Request& r, std::vector<std::string>& into,
               int status, const std::string& answer);

  std::string key_;
  std::unique_ptr<http::Server> server_;
  std::string endpoint_;
  mutable std::mutex mu_;
  std::string ledger_;
  int ledger_status_ = 404;
  int restore_status_ = 200, replay_status_ = 200;
  std::string restore_answer_, replay_answer_;
  std::vector<std::string> restored_, replayed_;
  std::string last_type_;
  std::atomic<int> ledger_requests_{0};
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
