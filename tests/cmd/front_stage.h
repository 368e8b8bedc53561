#pragma once

// The daemon's serving sequence in this process behind the edge it plans
// and loads itself: Debian's caddy, loading each document without the
// rate-limit handler and DNS provider it lacks, as the walks do; the login
// broker on, at fake providers; one tenant and its tokens. Everything lives
// in a network namespace of the calling thread's own, whose loopback also
// holds three addresses of one IPv6 /64 (the host's has none such); the
// test server's database is reached through its unix socket.
//
// Beside it, the requests that must be answered as ever (the probes) and the
// hostile uploads that try to keep them out: to the broker's token
// endpoint, which anyone may call, through the edge and directly.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "dbx/pool.h"
#include "tenant/work_lock.h"

namespace steerd::testing {

class FrontStage {
 public:
  struct Options {
    // Lines added to the daemon's [edge] section.
    std::string edge_settings;
    // Each document the daemon plans is loaded without the bounds of the
    // edge's waits on its clients and without the HTTP port's server that
    // carries them there, as documents were before they had them.
    bool unbounded_edge = false;
    // Operators sign in (mode "oidc", at a provider nobody asks): an
    // operator's request carries OperatorToken, and one without a session
    // is refused as a stranger's. Otherwise every request but a tenant's is
    // an operator's.
    bool operator_sign_in = false;
    // Permanent deletions are allowed.
    bool destructive = false;
    // A restic repository keeps the tenants' backups (see PushedArchive).
    bool backups = false;
    // With operator_sign_in: operators sign in at an identity provider of
    // the stage's own, whose token endpoint answers in 0.1 to 0.2 s, and
    // the probes' tenant takes its users' logins through the broker (see
    // OperatorSignIn, BrokerLogin).
    bool logins = false;
    // The control pool keeps idle as many connections as it opens
    // (VYR_CONTROL_DB_MAX_IDLE_CONNS), as the README advises under
    // sustained load: with the default two, each connection closed past
    // them is a new server process at the next request, which costs more
    // than the requests it serves.
    bool idle_as_open = false;
  };

  // Starts everything from the calling thread, which stays in the stage's
  // network namespace until the stage ends; needs root, caddy and
  // STEERD_TEST_PG_DSN with STEERD_TEST_PG_HOST.
  static Result<std::unique_ptr<FrontStage>> Start();
  static Result<std::unique_ptr<FrontStage>> Start(const Options& options);
  ~FrontStage();
  FrontStage(const FrontStage&) = delete;
  FrontStage& operator=(const FrontStage&) = delete;

  // Where the daemon's API listens, over IPv4 and IPv6, and the edge's HTTPS
  // port.
  const std::string& direct() const;
  const std::string& direct_v6() const;
  const std::string& edge() const;
  // The edge's process and its admin endpoint.
  int edge_pid() const;
  std::string edge_admin_socket() const;
  // Three addresses of one /64 on loopback.
  static const std::vector<std::string>& Slash64();
  // Many senders: 64 IPv4 addresses of loopback's range (127.0.1.1 to
  // .64), and one address in each of 64 /64s of one /56 on loopback.
  static const std::vector<std::string>& ManyV4();
  static const std::vector<std::string>& ManySlash64s();
  // The control tokens of tenants besides the probes' own, as many as
  // FrontStage::kOtherTenants.
  static constexpr int kOtherTenants = 8;
  const std::vector<std::string>& OtherTenantTokens() const;

  // The host names of the control site and of the login broker.
  static const char* ControlHost();
  static const char* BrokerHost();

  // A connection of the test's own to the control host, through the edge
  // (TLS) or to the daemon directly, that sends bytes exactly as given:
  // requests framed by hand, answers read at the test's own pace.
  class Link {
   public:
    virtual ~Link() = default;
    virtual bool Ok() const = 0;
    virtual bool Send(std::string_view bytes) = 0;
    // The status of an answer that came within the time; 0: none yet; -1:
    // the connection ended without one.
    virtual int Status(int timeout_ms) = 0;
    // Reads at most n bytes (at least one) that arrive within the time into
    // dst: how many came, 0 when none did, -1 once the connection ended.
    virtual long Read(char* dst, size_t n, int timeout_ms) = 0;
    // The same, dropping what came.
    long Drop(size_t n, int timeout_ms);
  };
  std::unique_ptr<Link> Open(bool via_edge) const;

  // A backup instance of the probes' tenant, of the slug, whose work lock
  // the caller holds as a pass would: the instance, and the hold.
  struct HeldCopy {
    std::string id;
    tenant::TenantWorkHold hold;
  };
  Result<HeldCopy> CopyHeldByAPass(const std::string& slug) const;

  // The control token of a tenant, made with the daemon's stored secret.
  std::string ControlTokenOf(const std::string& tenant_id) const;
  // A self-hosted tenant of the slug that pushed a backup of itself through
  // the API (Options::backups), holding an archive of about that many bytes:
  // the tenant, its control token, the backup, and the archive's length and
  // SHA-256 (hex).
  struct Archive {
    std::string tenant, token, backup;
    uint64_t bytes = 0;
    std::string digest;
  };
  Result<Archive> PushedArchive(const std::string& slug, uint64_t bytes) const;
  // One run of restic on the repository of Options::backups, as the daemon
  // runs it: its output.
  Result<std::string> Restic(const std::vector<std::string>& args) const;

  // One answer to a probe: its status (0: none) and how long it took.
  struct Answer {
    std::string probe;
    int status = 0;
    double ms = 0;
  };
  // A push of another archive of about that many bytes by the tenant of the
  // control token, directly: its status and how long it took.
  Answer Push(const std::string& token, uint64_t bytes) const;

  // How a request's body is framed: its header fields and what is sent of
  // it with the header, then the bytes it trickles, a second apart.
  struct Framing {
    std::string name, fields, body;
    int trickled = 0;
  };
  // The framings of a body sent to an operation that reads none: none at
  // all, a declared byte, an empty chunked body and a body that trickles.
  static const std::vector<Framing>& BodyFramings();
  // A request of the header lines given (the request line, Host and the
  // others, without the blank line that ends them), framed so, through the
  // edge or directly: its status (0: none in time, -1: the connection ended
  // without one) and how long it took.
  Answer Framed(bool via_edge, const std::string& head, const Framing& framing,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // An operator's "GET /v1/tenants" as a browser sends it: the bearer token
  // of the operator's session, cookies and the browser's own fields, the
  // cookies padded to make about that many bytes of header.
  std::string OperatorsRequest(size_t header_bytes) const;
  // A request sent on a fresh connection as given, through the edge or
  // directly, from the source address (127.0.0.1 when empty): whole, or in
  // segments of that many bytes a moment apart, as over a long way (each
  // its own TCP segment directly, its own TLS record through the edge). Its
  // status (0: none in time, -1: the connection ended without one) and how
  // long it took.
  Answer Segmented(bool via_edge, const std::string& request, size_t segment = 0,
                   const std::string& source = "") const;

  // A reader of a download through the edge or directly, taking about
  // `pace` bytes a second of its answer (below 1: three bytes every three
  // seconds), on a thread of its own until stopped or its connection ends;
  // once hurried, as fast as the bytes come.
  class Reader {
   public:
    Reader(const FrontStage& stage, bool via_edge, const std::string& request, double pace);
    ~Reader();
    void Stop();
    void Hurry() { hurry_ = true; }
    // Whether it is done within the time: its connection ended, or its whole
    // answer came.
    bool Wait(std::chrono::milliseconds timeout) const;
    // The status it got (0: none yet), and whether its connection ended
    // before it was stopped.
    int status() const { return status_; }
    bool ended() const { return ended_; }
    // Once it is done (its connection ended, or its whole answer came): the
    // answer's declared length (-1: none), the bytes of its body that came,
    // whether they are all it declared, and their SHA-256 (hex).
    int64_t declared() const { return declared_; }
    uint64_t got() const { return got_; }
    bool whole() const { return declared_ >= 0 && got_ == static_cast<uint64_t>(declared_); }
    std::string digest() const;

   private:
    void Run(const FrontStage& stage, bool via_edge, const std::string& request, double pace);
    std::atomic<bool> stop_{false};
    std::atomic<bool> hurry_{false};
    std::atomic<int> status_{0};
    std::atomic<bool> ended_{false};
    std::atomic<int64_t> declared_{-1};
    std::atomic<uint64_t> got_{0};
    std::atomic<bool> finished_{false};
    mutable std::mutex mu_;
    std::string digest_;
    std::thread thread_;
  };

  // The probes' tenant and its control token; the bearer token of an
  // operator's session (with Options::operator_sign_in; empty otherwise).
  const std::string& tenant() const;
  const std::string& control_token() const;
  const std::string& operator_token() const;
  // A connection of the test's own to the daemon's control database.
  dbx::Pool& pool() const;
  // One request to the control host from 127.0.0.1 (the edge's client, or
  // the peer), with the header lines given ("Name: value"); an operator's
  // session goes with it when `as_operator`.
  Answer Call(bool via_edge, const std::string& method, const std::string& path,
              const std::vector<std::string>& fields = {}, bool as_operator = false,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // An operator's browser sign-in (Options::logins), through the edge or
  // directly, from its start to its session: the login's redirect to the
  // provider ("sign-in: login", 302), the callback once the provider
  // approved ("sign-in: callback", 302) and the session's "GET
  // /v1/auth/me" ("sign-in: me", 200). A step that fails ends the walk.
  std::vector<Answer> OperatorSignIn(bool via_edge) const;
  // An end user's login through the broker for the probes' tenant at its
  // "Google" (Options::logins), the same way: the broker's authorize
  // ("login: authorize", 302), its callback once the provider approved
  // ("login: callback", 302) and the tenant's token exchange ("login:
  // token", 200).
  std::vector<Answer> BrokerLogin(bool via_edge) const;
  // Requests framed by hand, for clients that send them as they are: an
  // operator's reading of the probes' tenant, the tenant's listing of its
  // backups, "GET /v1/auth/me" without a credential, a made-up sign-in
  // callback whose state matches its own made-up cookies (the daemon asks
  // the operators' provider for a token before it answers 502), and a
  // made-up code exchanged at the broker.
  enum class Asked {
    kOperatorsReading,
    kTenantsListing,
    kStrangersMe,
    kMadeUpCallback,
    kMadeUpCode
  };
  std::string Wire(Asked what) const;
  // Clients on keep-alive connections to the daemon, directly from
  // 127.0.0.1, each sending the request again as soon as it is answered
  // (on a new connection once one closes), for the time: their answers by
  // status.
  std::map<int, int> Throughput(const std::string& request, int clients,
                                std::chrono::milliseconds duration) const;
  // An operator's long operations, asked at once through the edge, each of
  // a tenant made for it under the round's name: the archive of an active
  // tenant, the reseed of a preview and the deletion of a tenant (which
  // needs Options::destructive); their answers, named "archive", "reseed"
  // and "deletion".
  std::vector<Answer> OperatorsLongOperations(const std::string& round) const;

  // Clients that each ask again as soon as they are answered (a moment
  // later when told to come back with 503), on threads of their own, from
  // the calling thread's network namespace, until stopped.
  class Repeating {
   public:
    Repeating(int clients, std::function<Answer()> ask);
    ~Repeating();
    void Stop();
    // Their answers by status (0: none in time), and the slowest 401 or 503.
    std::map<int, int> ByStatus() const;
    double SlowestRefusalMs() const;

   private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<int, int> by_status_;
    double slowest_refusal_ms_ = 0;
    std::vector<std::thread> threads_;
  };
  // Each probe once, from 127.0.0.1: a broker token exchange with a fresh
  // code (through the edge and directly; and again with its form sent a
  // moment after its header, as a client may), the tenant's version report with
  // its control token (both ways), a feedback upload with its feedback
  // token (through the edge; with no forge configured the intake answers
  // 401 once the body has arrived) and an operator's change of the tenant
  // (both ways).
  std::vector<Answer> Probe();

  // Hostile uploads to the broker's "POST /token", and one of a tenant's.
  enum class Upload {
    kHeld,      // declares 1 MiB, sends all but its last byte and holds
    kTrickled,  // declares 1 MiB and sends a byte every 0.8 s, anew every 50 s
    kAtLimit,   // declares what a token form may hold, sends all but a byte, holds
    kSilent,    // a chunked form of which no byte comes, anew every 55 s
    // A version report with the tenant's control token (among the extra
    // header lines) declaring 256 KiB, all but a byte sent, held.
    kTenantHeld,
  };
  // Connections from the source address (an IPv4 one through the edge, an
  // IPv6 one directly), each on a thread of its own, reopened after an
  // answer, until StopAttacks; each request carries the extra header lines.
  void Attack(Upload kind, const std::string& source, int connections,
              const std::vector<std::string>& fields = {});
  // Senders holding the room for headers still arriving: that many
  // connections from the source address straight to the daemon, each
  // sending a header of 31 KiB a piece at a time within two seconds, never
  // its end, anew once the daemon answers or ends it, until StopAttacks
  // (their answers count among AttackAnswers). One thread drives them all.
  void TrickleHeaders(const std::string& source, int connections);
  void StopAttacks();
  // Answers the hostile uploads got, by status (0: none before they were
  // given up).
  std::vector<std::pair<int, int>> AttackAnswers() const;

  // Clients of the edge that stall, each as one set on holding its
  // connection would.
  enum class Stall {
    kNoHandshake,    // connects to the HTTPS port and never starts TLS
    kIdleTls,        // completes TLS and sends nothing
    kKeptAlive,      // gets one answer from the control host, then sends nothing
    kEndlessHeader,  // sends a request header that never ends
    kAnnouncedBody,  // announces a token form to the broker and sends none of it
    kIdleHttp,       // connects to the HTTP port and sends nothing
  };
  class Stalled {
   public:
    virtual ~Stalled() = default;
    // Whether it got as far as stalling.
    virtual bool Ok() const = 0;
    // The status of an answer that came within the time; 0: none yet and
    // still open; -1: the edge closed the connection without one.
    virtual int End(int timeout_ms) = 0;
  };
  // One stalled client from the source address (of 127.0.0.0/8).
  std::unique_ptr<Stalled> OpenStalled(Stall kind, const std::string& source) const;

  // The daemon's log so far.
  std::string Log() const;

  struct Impl;

 private:
  explicit FrontStage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace steerd::testing
