/*
 * Runs the daemon inside the test's own process behind a real Caddy edge, and gives tests clients
 * that reach it through the edge over TLS or directly over plain HTTP. Start builds the stage in a
 * fixed order: database, private network, Caddy, fake upstreams, configuration, daemon, then a
 * tenant and its tokens. The resulting addresses and tokens live in Impl, and every probe reads
 * them from there. Probes report a status and a time, where 0 stands for no answer. Load threads
 * run beside them, share one stop flag and count what they got in one table.
 */
#include "cmd/front_stage.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "auth/signed.h"
#include "broker/store.h"
#include "broker/tokens.h"
#include "cmd/daemon.h"
#include "cmd/in_process.h"
#include "core/id.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "db/queries.h"
#include "db/secret.h"
#include "dbx/dsn.h"
#include "dbx/open.h"
#include "dbx/pool_config.h"
#include "dbx/value.h"
#include "edge/blocks.h"
#include "httpclient/client.h"
#include "httpclient/form.h"
#include "runtime/systemd/command.h"
#include "support/api/raw_client.h"
#include "support/backup/zip_writer.h"
#include "support/broker/upstream.h"
#include "support/cmd/substitutes.h"
#include "support/edge/caddy_server.h"
#include "support/edge/packaged_admin.h"
#include "support/net/private_network.h"
#include "support/net/tls_connection.h"
#include "support/pg/test_database.h"
#include "support/reconcile/fakes.h"
#include "support/runtime/fake_mcp_database.h"
#include "support/tenant/rows.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kBrokerHost[] = "auth.vyr.test";
constexpr char kControlHost[] = "control.vyr.test";
// Has to be the same text in the stored code record, the authorize query and the token form, since
// a code is exchanged for the redirect address it was issued to. Its host is the one Start routes
// to the tenant when Options::logins is set.
constexpr char kCallback[] = "https://acme.vyr.test/v1/auth/callback";
// Used twice: in the daemon's environment, and in Start to open the settings the daemon stored
// encrypted. The two must agree or no tenant token can be made.
constexpr char kTenantDbSecret[] = "front-stage-tenant-db-secret";
// Shared by the daemon's backups and by Restic(), so both open the same repository.
constexpr char kResticPassword[] = "front-stage-restic";
// The operators' session secret, stored as given in a new control database.
constexpr char kSessionSecret[] = "front-stage-session-secret-0123456789abcdef";
// What a token form may hold (the broker's limit).
constexpr uint64_t kTokenForm = 8 << 10;

using Link = FrontStage::Link;

// TLS to the edge from an IPv4 source.
class TlsLink final : public Link {
 public:
  // An empty source leaves the choice of the local address to the system, as Open and FormApart
  // do.
  TlsLink(const std::string& edge, const std::string& source, const std::string& host,
          const std::string& ca)
      : c_(edge, source, host, ca) {}
  bool Ok() const override { return c_.Ok(); }
  bool Send(std::string_view bytes) override { return c_.Send(bytes); }
  int Status(int timeout_ms) override { return c_.Status(timeout_ms); }
  long Read(char* dst, size_t n, int timeout_ms) override { return c_.Read(dst, n, timeout_ms); }

 private:
  TlsConnection c_;
};

// A TCP connection to "ip:port" ("[ip]:port" for IPv6), from the source
// address when one is given; -1 when none could be made.
int ConnectFrom(const std::string& address, const std::string& source) {
  // The last colon divides address and port, because an IPv6 address holds colons itself:
  // "[::1]:8080" gives "[::1]" and 8080.
  size_t colon = address.rfind(':');
  sockaddr_storage to, from;
  socklen_t to_len, from_len;
  // Port 0 for the source lets the kernel pick a free one, so many connections can come from one
  // address. Without a source, from stays unset and the bind below is passed over.
  if (!SocketAddress(address.substr(0, colon), std::atoi(address.c_str() + colon + 1), &to,
                     &to_len) ||
      (!source.empty() && !SocketAddress(source, 0, &from, &from_len))) {
    return -1;
  }
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The bind comes before the connect, as the source address is settled by then. A failure of
  // either closes the socket, so the caller gets a connected descriptor that it owns, or -1.
  if (fd >= 0 &&
      ((!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) ||
       ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Plain TCP to one of the daemon's listeners; with no_delay, each send
// leaves at once as a segment of its own.
class TcpLink final : public Link {
 public:
  TcpLink(const std::string& address, const std::string& source, bool no_delay = false)
      : fd_(ConnectFrom(address, source)), ok_(fd_ >= 0) {
    // A peer that stops reading fails a send after ten seconds instead of blocking the thread for
    // good, which would also hold up whoever joins it.
    timeval tv{10, 0};
    if (ok_) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    if (ok_ && no_delay) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpLink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const override { return ok_; }
  // Repeats until all bytes are taken, as send may accept only some of them. MSG_NOSIGNAL makes a
  // closed peer an error rather than a SIGPIPE that ends the test process. After one failure ok_
  // stays false, so later sends and reads fail at once.
  bool Send(std::string_view bytes) override {
    while (ok_ && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) ok_ = false;
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_;
  }
  // Gives 0 when nothing came in time, -1 when the peer closed or sent under twelve bytes, and the
  // code otherwise. In "HTTP/1.1 200" the code begins at byte 9 and ends at byte 12. The bytes
  // read here are consumed, so a later Read does not see them.
  int Status(int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    char buf[64];
    ssize_t n = ::recv(fd_, buf, sizeof buf - 1, 0);
    if (n < 12) return -1;
    // atoi needs an end to stop at; the recv above leaves one byte of buf free for it.
    buf[n] = '\0';
    return std::atoi(buf + 9);
  }
  // Here 0 means that nothing came yet, unlike recv, where it means the peer has closed. A close
  // and an error both give -1, so callers can loop on 0 and stop on a negative result.
  long Read(char* dst, size_t n, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (!ok_) return -1;
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    ssize_t got = ::recv(fd_, dst, std::max<size_t>(n, 1), 0);
    return got > 0 ? static_cast<long>(got) : -1;
  }

 private:
  // Declared before ok_, because the constructor works ok_ out from fd_ and members are
  // initialised in the order of declaration.
  int fd_ = -1;
  bool ok_ = false;
};

std::string Form(const httpclient::FormValues& values) { return httpclient::EncodeForm(values); }

// The edge as documents left it before they bounded its waits on clients.
class UnboundedEdgeAdmin final : public edge::CaddyAdmin {
 public:
  using CaddyAdmin::CaddyAdmin;
  // Edits the document on its way to Caddy, so the daemon builds its usual one and only what the
  // edge loads differs.
  Status Load(const Context& ctx, const std::string& document) override {
    return CaddyAdmin::Load(
        ctx, edge::testing::WithoutClientBounds(edge::testing::WithoutMissingModules(document)));
  }
};

// The status of an answer that begins the bytes, -1 when they are none.
int StatusOf(std::string_view got) {
  // Twelve bytes are the least that hold a code: nine for "HTTP/1.1 " and three digits. Anything
  // shorter, or not HTTP, such as a TLS alert, gives -1.
  return got.size() >= 12 && got.starts_with("HTTP/") ? std::atoi(got.data() + 9) : -1;
}

// A stalled client over plain TCP, from an address of 127.0.0.0/8.
class PlainStall final : public FrontStage::Stalled {
 public:
  PlainStall(const std::string& address, const std::string& source)
      : fd_(ConnectFrom(address, source)) {}
  ~PlainStall() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const override { return fd_ >= 0; }
  // Tells how the wait ended: 0 while the server still holds the connection, -1 when it closed
  // without an HTTP answer, and otherwise the status it sent first. This class sends nothing, so
  // whatever arrives is the server's own doing.
  int End(int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0) return 0;
    char buf[64];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return StatusOf(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }

 private:
  int fd_ = -1;
};

// A stalled client of the edge's HTTPS port once TLS is up.
class TlsStall final : public FrontStage::Stalled {
 public:
  TlsStall(const std::string& edge, const std::string& source, const std::string& ca,
           FrontStage::Stall kind)
      : c_(edge, source, kind == FrontStage::Stall::kAnnouncedBody ? kBrokerHost : kControlHost,
           ca) {
    using Stall = FrontStage::Stall;
    // Each case brings the connection to the point where the client falls silent. ok_ says whether
    // that point was reached, so a test should look at Ok() before it reads anything into End().
    switch (kind) {
      case Stall::kKeptAlive:
        // The connection counts as kept alive only after one request was answered with 200. What
        // remains of that answer has to be gone before End, which would otherwise take leftover
        // bytes for the edge's closing words.
        ok_ = c_.Send(std::string("GET /livez HTTP/1.1\r\nHost: ") + kControlHost + "\r\n\r\n") &&
              c_.Status(10'000) == 200;
        c_.Drain(200);
        break;
      case Stall::kEndlessHeader:
        // Breaks off inside a field's value, with no line end and no blank line, so the server
        // goes on waiting for the rest of the header.
        ok_ = c_.Send(std::string("GET /livez HTTP/1.1\r\nHost: ") + kControlHost + "\r\nX-Pad: p");
        break;
      case Stall::kAnnouncedBody:
        // The header is complete and announces 8192 bytes of form, of which none follow.
        ok_ = c_.Send(std::string("POST /token HTTP/1.1\r\nHost: ") + kBrokerHost +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(kTokenForm) + "\r\n\r\n");
        break;
      default:
        // The remaining kinds stop right after the TLS handshake, without a byte of HTTP.
        ok_ = c_.Ok();
    }
  }
  bool Ok() const override { return ok_; }
  // Gives 0 both when nothing came in time and when the stall was never set up; Ok() tells the two
  // apart.
  int End(int timeout_ms) override { return ok_ ? c_.Status(timeout_ms) : 0; }

 private:
  TlsConnection c_;
  bool ok_ = false;
};

// The cookies a browser keeps from one site's answers, whatever their
// paths.
class CookieJar {
 public:
  // Takes only the part before the first semicolon: "sid=abc; Path=/; HttpOnly" stores sid with
  // the value abc. A later cookie of the same name replaces the earlier one, and a line without
  // "=" is passed over.
  void Keep(const httpclient::Response& r) {
    for (std::string_view line : r.headers.Values("Set-Cookie")) {
      std::string_view pair = line.substr(0, line.find(';'));
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(pair.substr(0, eq));
      std::string_view value = pair.substr(eq + 1);
      // A server drops a cookie by sending it empty or already expired. Keeping it would send the
      // browser's next request with a cookie it no longer has.
      if (value.empty() || line.find("Max-Age=0") != std::string_view::npos) {
        jar_.erase(name);
      } else {
        jar_[name] = std::string(value);
      }
    }
  }
  // Joins the jar into one line such as "a=1; b=2", in order of name. An empty jar gives no Cookie
  // header at all rather than an empty one.
  http::Headers Headers() const {
    http::Headers h;
    std::string line;
    for (const auto& [name, value] : jar_) line += (line.empty() ? "" : "; ") + name + "=" + value;
    if (!line.empty()) h.Set("Cookie", line);
    return h;
  }

 private:
  std::map<std::string, std::string> jar_;
};

// Where a provider that approves at once sends the browser back: the
// target (path and query) of its redirect, empty when it did not.
std::string ApprovedAt(const std::optional<httpclient::Response>& to_provider) {
  // Plays the browser's visit to the provider: it asks for the Location of the first redirect and
  // reads the Location of the second. Either answer being something other than 302 ends the walk
  // with an empty string.
  if (!to_provider || to_provider->status != 302) return {};
  auto r = httpclient::Client().Do(
      Context::Background(),
      httpclient::Request{.url = std::string(to_provider->headers.Get("Location"))});
  if (!r || r->status != 302) return {};
  std::string back(r->headers.Get("Location"));
  const size_t host = back.find("://");
  const size_t path = host == std::string::npos ? host : back.find('/', host + 3);
  return path == std::string::npos ? std::string() : back.substr(path);
}

}  // namespace

// Owns all that a stage runs on, and the state its load threads share. Members go in reverse order
// of declaration, so db, the first, is the last to go. Start fills them one by one and may give up
// at any step, which is why the destructor copes with members that are still null or empty.
struct FrontStage::Impl {
  // Pushes an archive of about that many bytes with the control token; the
  // status it got, when it got one.
  Result<Archive> PushOf(const std::string& token, uint64_t bytes, int* status = nullptr) const;

  // Dropped last, from the host's network namespace again.
  std::unique_ptr<testpg::TestDatabase> db;
  std::unique_ptr<PrivateNetwork> net;
  std::string dir;
  std::unique_ptr<edge::testing::CaddyServer> caddy;
  std::unique_ptr<FakeUpstreams> up;
  std::unique_ptr<FakeOidcProvider> idp;  // the operators' (Options::logins)
  std::unique_ptr<CapturedLog> log;
  std::unique_ptr<InProcessDaemon> daemon;
  std::shared_ptr<dbx::Pool> pool;
  // Listener addresses in the "ip:port" form that ConnectFrom takes, with brackets for IPv6. TLS
  // clients check the edge's certificate against the root in ca_file.
  std::string direct, direct_v6, edge, edge_http, ca_file;
  std::string tenant, control_token, feedback_token, operator_token;
  // The decoded signing key, kept so that ControlTokenOf can also make tokens for tenants added
  // after Start.
  std::string control_secret;
  std::vector<std::string> other_tokens;

  // Load threads look at this between waits. It is set to end them, and StopAttacks clears it
  // again once they are joined.
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  // Guards answers, which the load threads write while a test may be reading.
  mutable std::mutex mu;
  // Number of connections by the status they ended with; 0 gathers those that got no readable
  // answer.
  std::map<int, int> answers;

  // The order counts. The load threads use this object, so they are joined first. The daemon stops
  // before the environment and its directory are taken away, and the pool closes before db goes,
  // as PostgreSQL does not drop a database with open sessions unless forced.
  ~Impl() {
    stop = true;
    for (auto& t : attackers) t.join();
    if (daemon) (void)daemon->Stop();
    daemon.reset();
    if (pool) pool->Close();
    UnsetWalkEnvironment();
    // The environment belongs to the whole process, so a variable left behind would reach the next
    // stage started in the same test binary.
    for (const char* name : {"VYR_GOOGLE_CLIENT_SECRET", "VYR_MS_CLIENT_SECRET",
                             "STEERD_OIDC_SECRET", "STEERD_SESSION_SECRET", "VYR_BACKUP_PASSWORD",
                             "VYR_BACKUP_ENV_RESTIC_CACHE_DIR", "VYR_CONTROL_DB_MAX_IDLE_CONNS"}) {
      ::unsetenv(name);
    }
    caddy.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One request to the daemon, through the edge or directly; the host
  // names the site.
  Answer Send(const std::string& probe, bool via_edge, const std::string& host,
              const std::string& method, const std::string& path, http::Headers headers,
              const std::string& body, std::chrono::milliseconds timeout = 10s) const {
    return Ask(probe, via_edge, host, method, path, std::move(headers), body, timeout).first;
  }

  // The same, with the answer itself when one came.
  std::pair<Answer, std::optional<httpclient::Response>> Ask(
      const std::string& probe, bool via_edge, const std::string& host, const std::string& method,
      const std::string& path, http::Headers headers, const std::string& body,
      std::chrono::milliseconds timeout = 10s) const {
    // Makes a new client for each request, so the time measured below takes in making the
    // connection and, at the edge, the TLS handshake.
    httpclient::Options o;
    o.timeout = timeout;
    httpclient::Request req{.method = method, .headers = std::move(headers), .body = body};
    // Connects to the edge's address while the URL keeps the site's name, so server name,
    // certificate check and Host are those of a real visitor. The direct way has an IP address in
    // its URL and therefore sets Host by hand.
    if (via_edge) {
      o.connect_to = edge;
      o.ca_file = ca_file;
      req.url = "https://" + host + path;
    } else {
      req.url = "http://" + direct + path;
      req.headers.Set("Host", host);
    }
    auto begin = Clock::now();
    auto r = httpclient::Client(o).Do(Context::Background(), req);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // A timeout and a failed connection both become status 0, which no HTTP answer can have.
    Answer a{probe + (via_edge ? " (edge)" : " (direct)"), r ? r->status : 0, ms};
    if (!r) return {a, std::nullopt};
    return {a, std::move(*r)};
  }

  // A fresh one-time code of the tenant's, as the broker's callback saves
  // it, exchanged at "POST /token"; with the form sent a moment after the
  // header when apart (long enough for the edge to pass the header on
  // alone).
  Answer TokenExchange(bool via_edge, bool apart = false) const {
    // Writes the code straight into the database the daemon reads, so an exchange can be probed
    // without a login first. Each call makes its own code, because a code can be used once only.
    db::Queries q(*pool);
    broker::DBStore store(q.broker);
    std::string code = broker::RandomToken(broker::kTokenBytes).value();
    std::string verifier = broker::RandomToken(broker::kTokenBytes).value();
    int64_t now = NowMillis();
    // The record holds the challenge made from the verifier, while the form below carries the
    // verifier itself; the broker can match the two only if both come from the same value. The
    // code gets 120'000 ms, two minutes, from now.
    broker::CodeRecord record{code,
                              tenant,
                              kCallback,
                              broker::PkceChallenge(verifier),
                              broker::Identity{.Provider = "google", .Subject = "user-1"},
                              now + 120'000,
                              now};
    std::string probe = apart ? "token exchange, form apart" : "token exchange";
    // -1 marks a probe whose code could not be saved and whose request was never sent, as opposed
    // to 0 for a request without an answer.
    if (!store.SaveCode(Context::Background(), record)) return {probe, -1, 0};
    std::string form = Form({{"grant_type", "authorization_code"},
                             {"code", code},
                             {"code_verifier", verifier},
                             {"redirect_uri", kCallback}});
    if (apart) return FormApart(probe, via_edge, form);
    http::Headers h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return Send(probe, via_edge, kBrokerHost, "POST", "/token", std::move(h), form);
  }

  // Writes the request by hand on a Link, because an ordinary client would give no say over when
  // header and body leave. The time reported includes the 300 ms pause, so it is not to be set
  // beside that of a plain exchange without taking the pause off.
  Answer FormApart(const std::string& probe, bool via_edge, const std::string& form) const {
    auto begin = Clock::now();
    std::unique_ptr<Link> link;
    if (via_edge) {
      link = std::make_unique<TlsLink>(edge, "", kBrokerHost, ca_file);
    } else {
      link = std::make_unique<TcpLink>(direct, "");
    }
    std::string head = std::string("POST /token HTTP/1.1\r\nHost: ") + kBrokerHost +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       std::to_string(form.size()) + "\r\n\r\n";
    int status = 0;
    if (link->Ok() && link->Send(head)) {
      std::this_thread::sleep_for(300ms);
      // A connection cut without an answer gives -1 from Status and is reported as 0, the same as
      // in Ask.
      if (link->Send(form)) status = std::max(link->Status(10'000), 0);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    return {probe + (via_edge ? " (edge)" : " (direct)"), status, ms};
  }

  // Folds -1 into 0, so a closed connection and one without an answer share one entry.
  void Tally(int status) {
    std::lock_guard lock(mu);
    ++answers[std::max(status, 0)];
  }

  // All of a source's connections, each sending its header a piece at a
  // time and never its end, anew once the daemon answers or ends it.
  void TrickledHeaders(const std::string& source, int connections) {
    // One thread serves all the connections, so no call on a socket may block. Each round sends at
    // most one piece per connection, looks for an answer, and sleeps 50 ms.
    const std::string head =
        std::string("GET /v1/tenants HTTP/1.1\r\nHost: ") + kControlHost + "\r\nX-Pad: ";
    // Pads the last field until the header measures 31 KiB, 31744 bytes, and leaves out the blank
    // line that would end it. At 2 KiB a round that takes 16 rounds, a little under a second;
    // after that the connection is held in silence.
    const std::string header = head + std::string((31 << 10) - head.size(), 'p');
    constexpr size_t kPiece = 2 << 10;
    // A colon marks an IPv6 source. Both kinds go to the daemon's own listeners, not through the
    // edge.
    const std::string& to = source.find(':') != std::string::npos ? direct_v6 : direct;
    struct Held {
      int fd = -1;
      size_t sent = 0;
    };
    std::vector<Held> held(static_cast<size_t>(connections));
    while (!stop) {
      for (Held& c : held) {
        // Opens a slot again as soon as it is free. When the connection cannot be made the slot
        // stays empty and is tried again in the next round.
        if (c.fd < 0) c = {ConnectFrom(to, source), 0};
        if (c.fd < 0) continue;
        if (c.sent < header.size()) {
          // MSG_DONTWAIT keeps one full socket buffer from holding up all the other connections. A
          // partial or refused send is made good later, since sent counts only what was taken.
          ssize_t n = ::send(c.fd, header.data() + c.sent, std::min(kPiece, header.size() - c.sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.sent += static_cast<size_t>(n);
        }
        char buf[64];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        // No data yet means the daemon still holds the connection. All other outcomes end it:
        // bytes are read as an answer, while a close or an error counts as 0.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Answered, or ended without an answer.
        Tally(got > 0 ? StatusOf(std::string_view(buf, static_cast<size_t>(got))) : 0);
        ::close(c.fd);
        c.fd = -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    for (Held& c : held) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  // Body of one load thread: it holds one connection at a time with a request whose body does not
  // end, and opens the next one when the daemon answers, cuts it off, or the time to renew comes.
  void Hostile(Upload kind, const std::string& source, const std::vector<std::string>& fields) {
    const bool v6 = source.find(':') != std::string::npos;
    const bool tenants = kind == Upload::kTenantHeld;
    const char* host = tenants ? kControlHost : kBrokerHost;
    std::string head = std::string("POST ") + (tenants ? "/v1/self/version" : "/token") +
                       " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " +
                       (tenants ? "application/json" : "application/x-www-form-urlencoded") +
                       "\r\n";
    for (const auto& f : fields) head += f + "\r\n";
    uint64_t declared = 0;
    // Sets the size the header announces: 8192 bytes at the form's limit, 262144 for a tenant's
    // report, 1048576 for the rest. kSilent leaves it at 0, which selects a chunked body below.
    switch (kind) {
      case Upload::kAtLimit:
        declared = kTokenForm;
        break;
      case Upload::kTenantHeld:
        declared = 256 << 10;
        break;
      case Upload::kSilent:
        break;
      default:
        declared = 1 << 20;
    }
    head += declared == 0 ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                          : "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
    const std::string prefix = tenants ? "{\"version\":\"" : "code=";
    // Leaves exactly one byte of the body unsent, so the receiver has nearly all of it and still
    // must wait. At the limit that is "code=" and 8186 further characters, 8191 of the 8192
    // announced. A chunked body gets nothing at all.
    const std::string all_but_one =
        declared == 0 ? "" : prefix + std::string(declared - 1 - prefix.size(), 'c');
    // Anew before the daemon's own deadline for a body ends it.
    const auto renew = kind == Upload::kTrickled ? 50s
                       : kind == Upload::kSilent ? 55s
                                                 : Clock::duration::max();
    while (!stop) {
      std::unique_ptr<Link> link;
      // IPv6 sources go straight to the daemon, where it sees their own address; IPv4 sources come
      // over TLS through the edge.
      if (v6) {
        link = std::make_unique<TcpLink>(direct_v6, source);
      } else {
        link = std::make_unique<TlsLink>(edge, source, host, ca_file);
      }
      // A connection that could not be opened is not tallied. The short sleep keeps the thread
      // from spinning while the server takes no more.
      if (!link->Ok() || !link->Send(head)) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      // The result can be ignored: if the server has already answered or closed, the Status calls
      // below find out.
      if (kind != Upload::kTrickled) (void)link->Send(all_but_one);
      auto opened = Clock::now();
      int status = 0;
      // Ends on an answer, on a cut, on stop or when it is time to renew. For kinds that are not
      // renewed the limit is the clock's greatest duration, which is never reached.
      while (!stop && status == 0 && Clock::now() - opened < renew) {
        if (kind == Upload::kTrickled) {
          // The wait for an answer also sets the pace: one byte goes out about every 800 ms, some
          // sixty in the 50 seconds before the connection is renewed. A failed send counts as
          // being cut off.
          status = link->Status(800);
          if (status == 0 && !link->Send("c")) status = -1;
        } else {
          status = link->Status(200);
        }
      }
      // Connections still held when the time to renew or the stop came are counted too, under 0,
      // so that entry does not stand for cut connections alone.
      Tally(status);
      // Answered or cut off: again after a pause, as a client set on
      // holding room would.
      if (status != 0) std::this_thread::sleep_for(1s);
    }
  }
};

FrontStage::FrontStage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
FrontStage::~FrontStage() = default;

const std::string& FrontStage::direct() const { return impl_->direct; }
const std::string& FrontStage::direct_v6() const { return impl_->direct_v6; }
const std::string& FrontStage::edge() const { return impl_->edge; }
int FrontStage::edge_pid() const { return impl_->caddy->Pid(); }
std::string FrontStage::edge_admin_socket() const { return impl_->caddy->AdminSocket(); }
// Empty rather than a failure when the log was never set up.
std::string FrontStage::Log() const { return impl_->log ? impl_->log->Text() : ""; }

const std::vector<std::string>& FrontStage::Slash64() {
  // The three differ only in the last group, so they share the network fd7e:5e:0:1::/64, and a
  // limit counted by /64 sees them as one client.
  static const std::vector<std::string> addresses = {"fd7e:5e:0:1::a", "fd7e:5e:0:1::b",
                                                     "fd7e:5e:0:1::c"};
  return addresses;
}

const std::vector<std::string>& FrontStage::ManyV4() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> out;
    for (int i = 1; i <= 64; ++i) out.push_back("127.0.1." + std::to_string(i));
    return out;
  }();
  return addresses;
}

const std::vector<std::string>& FrontStage::ManySlash64s() {
  // The counter goes into the fourth group, from fd7e:5e:0:100::a for 0 to fd7e:5e:0:13f::a for
  // 63. Each address thus has a /64 to itself, and none falls into that of Slash64.
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) out.push_back(fmt::format("fd7e:5e:0:1{:02x}::a", i));
    return out;
  }();
  return addresses;
}

const std::vector<std::string>& FrontStage::OtherTenantTokens() const {
  return impl_->other_tokens;
}

const char* FrontStage::ControlHost() { return kControlHost; }
const char* FrontStage::BrokerHost() { return kBrokerHost; }

// The link comes back even when the connection failed, so callers ask Ok() before they use it.
std::unique_ptr<FrontStage::Link> FrontStage::Open(bool via_edge) const {
  if (via_edge) return std::make_unique<TlsLink>(impl_->edge, "", kControlHost, impl_->ca_file);
  return std::make_unique<TcpLink>(impl_->direct, "");
}

const std::vector<FrontStage::Framing>& FrontStage::BodyFramings() {
  // Each entry holds a name, header fields, the body sent at once and, where given, how many bytes
  // follow singly. In the last, the one "x" and 7 more make up the 8 bytes announced.
  static const std::vector<Framing> framings = {
      {"no body", "", ""},
      {"a declared byte", "Content-Length: 1\r\n", "x"},
      {"an empty chunked body", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"a body that trickles", "Content-Length: 8\r\n", "x", 7},
  };
  return framings;
}

FrontStage::Answer FrontStage::Framed(bool via_edge, const std::string& head,
                                      const Framing& framing,
                                      std::chrono::milliseconds timeout) const {
  auto begin = Clock::now();
  auto link = Open(via_edge);
  int status = 0;
  // The head must end with its last field's line end and without the blank line, because the
  // framing's own fields come next and the "\r\n" here closes the header.
  if (link->Ok() && link->Send(head + framing.fields + "\r\n") && link->Send(framing.body)) {
    int left = framing.trickled;
    for (auto until = begin + timeout; status == 0 && Clock::now() < until;) {
      // While bytes are left, a second without an answer sends the next one, so a body of seven
      // trickled bytes is complete about seven seconds in. After that there is nothing more to
      // send, and the wait for the answer is one long one.
      status = link->Status(left > 0 ? 1000 : static_cast<int>(timeout.count()));
      if (status == 0 && left-- > 0 && !link->Send("x")) status = -1;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return {framing.name + (via_edge ? " (edge)" : " (direct)"), status, ms};
}

std::string FrontStage::OperatorsRequest(size_t header_bytes) const {
  std::string head = std::string("GET /v1/tenants HTTP/1.1\r\nHost: ") + kControlHost +
                     "\r\nAuthorization: Bearer " + impl_->operator_token +
                     "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101"
                     " Firefox/128.0\r\nAccept: application/json\r\nAccept-Language: en-GB,en;q=0.7"
                     "\r\nAccept-Encoding: gzip, deflate, br\r\nReferer: https://" +
                     kControlHost +
                     "/tenants\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\n"
                     "Sec-Fetch-Site: same-origin\r\nCookie: theme=dark; consent=";
  // Pads the cookie so that the request has header_bytes in all, the 4 of the closing blank line
  // included. With a head of 600 bytes and 4096 asked for, that is 3492 characters. If the head is
  // already longer, the padding is empty and the request exceeds the size asked for.
  return head + std::string(header_bytes - std::min(header_bytes, head.size() + 4), 'c') +
         "\r\n\r\n";
}

FrontStage::Answer FrontStage::Segmented(bool via_edge, const std::string& request, size_t segment,
                                         const std::string& source) const {
  auto begin = Clock::now();
  std::unique_ptr<Link> link;
  if (via_edge) {
    link = std::make_unique<TlsLink>(impl_->edge, source, kControlHost, impl_->ca_file);
  } else {
    // Without no_delay the kernel could join small sends into one segment, and the daemon would
    // not see the pieces as they were cut.
    link = std::make_unique<TcpLink>(impl_->direct, source, /*no_delay=*/true);
  }
  // A segment of 0 sends the request in one piece. Otherwise 1000 bytes in segments of 400 go out
  // as 400, 400 and 200, with 10 ms between them.
  const size_t step = segment == 0 ? request.size() : segment;
  bool sent = link->Ok();
  for (size_t at = 0; sent && at < request.size(); at += step) {
    if (at > 0) std::this_thread::sleep_for(10ms);
    sent = link->Send(std::string_view(request).substr(at, step));
  }
  // -1 also covers a connection that failed or broke before the whole request was sent; 0 means it
  // was sent and no answer came within ten seconds.
  int status = sent ? link->Status(10'000) : -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return {via_edge ? "edge" : "direct", status, ms};
}

// Returns what Read returns, so 0 is a wait without data and a negative value the end. The buffer
// has at least one byte because a Read may ask for one even when n is 0.
long Link::Drop(size_t n, int timeout_ms) {
  std::string sink(std::max<size_t>(n, 1), '\0');
  return Read(sink.data(), sink.size(), timeout_ms);
}

// The thread keeps a reference to the stage, so the stage must outlive the Reader; the request is
// copied. The destructor joins the thread.
FrontStage::Reader::Reader(const FrontStage& stage, bool via_edge, const std::string& request,
                           double pace)
    : thread_([this, &stage, via_edge, request, pace] { Run(stage, via_edge, request, pace); }) {}

FrontStage::Reader::~Reader() { Stop(); }

// May be called more than once: a thread already joined is no longer joinable, so the destructor
// passes over it. Once reading, Run looks at the flag after waits of 250 ms at most.
void FrontStage::Reader::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// True means that Run is over, for whatever reason. Whether the answer came whole has to be judged
// from the status, the byte count and the digest.
bool FrontStage::Reader::Wait(std::chrono::milliseconds timeout) const {
  for (auto until = Clock::now() + timeout; !finished_ && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  return finished_;
}

// Stays empty until the thread has finished reading, and for good when the head never came whole
// or the status was not 200.
std::string FrontStage::Reader::digest() const {
  std::lock_guard lock(mu_);
  return digest_;
}

void FrontStage::Reader::Run(const FrontStage& stage, bool via_edge, const std::string& request,
                             double pace) {
  // Sets finished_ on every way out of Run. As the first local it is destroyed last, after digest_
  // is written and its lock released, so a caller whose Wait returned true finds the digest in
  // place.
  struct Finish {
    std::atomic<bool>& finished;
    ~Finish() { finished = true; }
  } finish{finished_};
  auto link = stage.Open(via_edge);
  if (!link->Ok() || !link->Send(request)) {
    ended_ = true;
    return;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  // Only body bytes pass through here, so got_ can be compared with the declared length and the
  // digest with that of the archive pushed.
  auto take = [&](std::string_view bytes) {
    EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
    got_ += bytes.size();
  };
  std::string buf(64 << 10, '\0');
  // The head, whole, before the pace counts.
  std::string head;
  size_t end = std::string::npos;
  // Collects the head at full speed for up to 30 seconds. A read of 0 bytes is a wait that ran
  // out, and the loop goes on; a negative one means the server ended the connection.
  for (auto until = Clock::now() + 30s; (end = head.find("\r\n\r\n")) == std::string::npos;) {
    long n = stop_ || Clock::now() > until ? 0 : link->Read(buf.data(), 4096, 250);
    if (n < 0) ended_ = true;
    if (n < 0 || stop_ || Clock::now() > until) return;
    head.append(buf.data(), static_cast<size_t>(n));
  }
  status_ = StatusOf(head);
  // The body of a refusal is neither read nor hashed.
  if (status_ != 200) return;
  // Looks for both spellings, and only before the blank line, so that body bytes read along with
  // the head cannot pass for a header. Without a length the loop below reads until the connection
  // ends or it is told to stop.
  for (std::string_view name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    if (auto at = head.find(name); at != std::string::npos && at < end) {
      declared_ = std::atoll(head.c_str() + at + name.size());
    }
  }
  // The last read of the head may have brought the start of the body with it; those bytes belong
  // in the digest.
  take(std::string_view(head).substr(end + 4));
  // A pace is in bytes a second. One below 1 selects a fixed trickle instead: 3 bytes, then 12
  // pauses of 250 ms, or about a byte a second.
  const bool trickle = pace < 1;
  const auto begin = Clock::now();
  // Bytes that came with the head are taken off, so they do not use up the allowance.
  const uint64_t before = got_;
  while (!stop_ && (declared_ < 0 || got_ < static_cast<uint64_t>(declared_))) {
    size_t want = buf.size();
    if (!hurry_ && trickle) {
      want = 3;
    } else if (!hurry_) {
      // The allowance grows with the time since the head: at 1000 bytes a second, half a second
      // allows 500, and with 200 already read the next read asks for 300. While less than one
      // whole byte is due it sleeps. hurry_ lifts the limit, and reads then ask for the full 64
      // KiB.
      const double allowed = pace * std::chrono::duration<double>(Clock::now() - begin).count();
      if (allowed < static_cast<double>(got_ - before) + 1) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      want = std::min(want, static_cast<size_t>(allowed - static_cast<double>(got_ - before)));
    }
    long n = link->Read(buf.data(), want, 250);
    if (n < 0) {
      ended_ = true;
      break;
    }
    take(std::string_view(buf.data(), static_cast<size_t>(n)));
    // Sleeps in twelve slices rather than one stretch of three seconds, so that a stop or a hurry
    // is noticed within 250 ms.
    for (int i = 0; trickle && i < 12 && !stop_ && !hurry_; ++i) std::this_thread::sleep_for(250ms);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Reached after a cut or a stop as well, so the digest covers whatever came; it matches the
  // whole body only if all of it was read.
  EVP_DigestFinal_ex(sha.get(), md, &len);
  std::lock_guard lock(mu_);
  digest_ = crypto::HexEncode(std::string(reinterpret_cast<char*>(md), len));
}

Result<FrontStage::HeldCopy> FrontStage::CopyHeldByAPass(const std::string& slug) const {
  auto backup = testrows::Backup(*impl_->pool, impl_->tenant);
  if (!backup) return Fail(backup.error());
  auto copy = testrows::Copy(*impl_->pool, slug, impl_->tenant, *backup);
  if (!copy) return Fail(copy.error());
  // The hold is moved into the result, so it lasts as long as the caller keeps the HeldCopy.
  auto held = tenant::TenantWorkHold::Take(*impl_->pool, Context::Background(), *copy);
  if (!held) return Fail(held.error());
  return HeldCopy{*copy, std::move(*held)};
}

std::string FrontStage::ControlTokenOf(const std::string& tenant_id) const {
  return token::control::Token(impl_->control_secret, tenant_id);
}

Result<FrontStage::Archive> FrontStage::Impl::PushOf(const std::string& token, uint64_t bytes,
                                                     int* status) const {
  // A new id in the name keeps pushes running at the same time from writing to one file. The
  // archive is read whole into memory, so the file can go before anything is sent.
  const std::string path = dir + "/push-" + NewID() + ".zip";
  backuptest::WriteTenantArchive(path, static_cast<int64_t>(bytes));
  std::ifstream in(path, std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  // Size and digest come from the real bytes, as the archive is only about as large as asked. The
  // tenant and backup fields stay empty here, and PushedArchive fills them in.
  Archive out{"", token, "", zip.size(), crypto::HexEncode(crypto::Sha256(zip))};
  httpclient::Request req{.method = "POST", .url = "http://" + direct + "/v1/self/backups/archive"};
  req.headers.Set("Host", kControlHost);
  req.headers.Set("X-Vyr-Control-Token", token);
  req.headers.Set("Content-Type", "application/zip");
  req.body = std::move(zip);
  auto r =
      httpclient::Client({.timeout = std::chrono::seconds(120)}).Do(Context::Background(), req);
  if (!r) return Fail(r.error());
  // Set before the check for 201, so a caller learns the status of a refusal too. Without any
  // answer it keeps the caller's value, which Push has set to 0.
  if (status != nullptr) *status = r->status;
  if (r->status != 201) return Fail(fmt::format("the push answered {}: {}", r->status, r->body));
  return out;
}

FrontStage::Answer FrontStage::Push(const std::string& token, uint64_t bytes) const {
  // The clock starts before the archive is written, so the time covers making and hashing it as
  // well as sending it.
  const auto begin = Clock::now();
  int status = 0;
  (void)impl_->PushOf(token, bytes, &status);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return {"push", status, ms};
}

Result<std::string> FrontStage::Restic(const std::vector<std::string>& args) const {
  // Uses the repository path and password given to the daemon, so a test sees the same snapshots.
  // The cache lies in the stage's directory and is removed with it.
  runtime::systemd::Command cmd{
      "restic", args,
      runtime::systemd::MergeEnv(runtime::systemd::ProcessEnv(),
                                 {"RESTIC_REPOSITORY=" + impl_->dir + "/repo",
                                  std::string("RESTIC_PASSWORD=") + kResticPassword,
                                  "RESTIC_CACHE_DIR=" + impl_->dir + "/restic-cache"}),
      nullptr};
  return runtime::systemd::ExecCommander().Run(Context::Background(), cmd);
}

Result<FrontStage::Archive> FrontStage::PushedArchive(const std::string& slug,
                                                      uint64_t bytes) const {
  // Makes a tenant of its own for each call, so the slug has to be new. Start sets up a repository
  // only with Options::backups, so the stage must have been started with it.
  auto id = testrows::Tenant(*impl_->pool, slug);
  if (!id) return Fail(id.error());
  if (auto st = impl_->pool->ExecContext(
          Context::Background(), "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
          dbx::Args(*id));
      !st) {
    return Fail(st.error());
  }
  // The daemon's first backup sweep makes the repository.
  if (!Eventually(
          [&] {
            // One finished backup job of whatever outcome is enough. A failed query counts as not
            // yet, and the wait goes on.
            auto swept = impl_->pool->QueryRowContext(
                Context::Background(),
                "SELECT count(*) FROM job WHERE kind = 'backup' AND finalized_at IS NOT NULL");
            return swept && swept->Text(0) != "0";
          },
          120s)) {
    return Fail("the daemon's first backup sweep never ended");
  }
  auto out = impl_->PushOf(ControlTokenOf(*id), bytes);
  if (!out) return Fail(out.error());
  out->tenant = *id;
  // The tenant was made a moment ago, so its one successful backup is the archive just pushed.
  auto row = impl_->pool->QueryRowContext(
      Context::Background(), "SELECT id FROM backup WHERE tenant_id = $1 AND status = 'ok'",
      dbx::Args(*id));
  if (!row) return Fail(row.error());
  out->backup = row->Text(0);
  return out;
}

const std::string& FrontStage::tenant() const { return impl_->tenant; }
const std::string& FrontStage::control_token() const { return impl_->control_token; }
const std::string& FrontStage::operator_token() const { return impl_->operator_token; }
dbx::Pool& FrontStage::pool() const { return *impl_->pool; }

FrontStage::Answer FrontStage::Call(bool via_edge, const std::string& method,
                                    const std::string& path, const std::vector<std::string>& fields,
                                    bool as_operator, std::chrono::milliseconds timeout) const {
  // Each field is written "Name: value" and needs both a colon and a value. The first colon
  // divides it, so values may hold more of them, and Add keeps repeated names apart.
  http::Headers h;
  for (const auto& f : fields) {
    size_t colon = f.find(':');
    h.Add(f.substr(0, colon), f.substr(f.find_first_not_of(' ', colon + 1)));
  }
  // A token exists only with Options::operator_sign_in; without it the daemon runs with sign-in
  // off and the request carries none. Set replaces an Authorization given in the fields.
  if (as_operator && !impl_->operator_token.empty()) {
    h.Set("Authorization", "Bearer " + impl_->operator_token);
  }
  return impl_->Send(method + " " + path, via_edge, kControlHost, method, path, std::move(h), "",
                     timeout);
}

std::vector<FrontStage::Answer> FrontStage::OperatorSignIn(bool via_edge) const {
  const Impl& s = *impl_;
  std::vector<Answer> out;
  CookieJar cookies;
  // Records every answer but hands the response on only when the status was the expected one. The
  // list therefore shows how far the sign-in came: one entry if it stopped at the login, three if
  // it reached the last step. The cookies link the steps, as the callback is checked against what
  // the login set.
  auto step = [&](const std::string& name, const std::string& path, int expected) {
    auto [a, r] =
        s.Ask("sign-in: " + name, via_edge, kControlHost, "GET", path, cookies.Headers(), "");
    out.push_back(a);
    if (r) cookies.Keep(*r);
    return a.status == expected ? std::move(r) : std::nullopt;
  };
  auto login = step("login", "/v1/auth/login", 302);
  // The provider is visited directly, and only its way back to the daemon goes through the edge
  // when via_edge is set.
  const std::string back = ApprovedAt(login);
  if (back.empty() || !step("callback", back, 302)) return out;
  step("me", "/v1/auth/me", 200);
  return out;
}

std::vector<FrontStage::Answer> FrontStage::BrokerLogin(bool via_edge) const {
  const Impl& s = *impl_;
  std::vector<Answer> out;
  auto step = [&](const std::string& name, const std::string& method, const std::string& path,
                  const std::string& form, int expected) {
    http::Headers h;
    if (!form.empty()) h.Set("Content-Type", "application/x-www-form-urlencoded");
    auto [a, r] = s.Ask("login: " + name, via_edge, kBrokerHost, method, path, std::move(h), form);
    out.push_back(a);
    return a.status == expected ? std::move(r) : std::nullopt;
  };
  // The authorize request carries the challenge and the token request the verifier behind it, so
  // both steps must use this one value.
  const std::string verifier = broker::RandomToken(broker::kTokenBytes).value();
  auto to_provider = step(
      "authorize", "GET",
      httpclient::AppendQuery("/authorize", {{"provider", "google"},
                                             {"tenant", s.tenant},
                                             {"redirect_uri", kCallback},
                                             {"state", "user-state"},
                                             {"code_challenge", broker::PkceChallenge(verifier)},
                                             {"code_challenge_method", "S256"}}),
      "", 302);
  const std::string back = ApprovedAt(to_provider);
  if (back.empty()) return out;
  auto to_tenant = step("callback", "GET", back, "", 302);
  if (!to_tenant) return out;
  // The tenant's callback is never visited; its address is read for the code alone. A query of
  // "code=abc&state=user-state" yields "abc", which the last step exchanges.
  const std::string location(to_tenant->headers.Get("Location"));
  const std::string code = httpclient::FirstValue(
      httpclient::ParseQueryLenient(location.substr(location.find('?') + 1)), "code");
  step("token", "POST", "/token",
       Form({{"grant_type", "authorization_code"},
             {"code", code},
             {"code_verifier", verifier},
             {"redirect_uri", kCallback}}),
       200);
  return out;
}

std::string FrontStage::Wire(Asked what) const {
  // Gives whole requests as bytes for clients that write to the socket themselves. This shared
  // part ends after the Host line, so each case adds its own fields and the blank line.
  const std::string control = std::string(" HTTP/1.1\r\nHost: ") + kControlHost + "\r\n";
  switch (what) {
    case Asked::kOperatorsReading:
      return "GET /v1/tenants/" + impl_->tenant + control + "Authorization: Bearer " +
             impl_->operator_token + "\r\n\r\n";
    case Asked::kTenantsListing:
      return "GET /v1/self/backups" + control + "X-Vyr-Control-Token: " + impl_->control_token +
             "\r\n\r\n";
    case Asked::kStrangersMe:
      return "GET /v1/auth/me" + control + "\r\n";
    // The state in the query equals the one in the cookie, so it is the invented code, not a state
    // that differs, that is wrong with this request.
    case Asked::kMadeUpCallback:
      return "GET /v1/auth/callback?state=abc&code=bogus" + control +
             "Cookie: steerd_oidc_state=abc; steerd_oidc_nonce=n; steerd_oidc_verifier=v\r\n\r\n";
    case Asked::kMadeUpCode:
      break;
  }
  // Well formed in every respect, with a matching Content-Length, but the code was never issued.
  const std::string form = Form({{"grant_type", "authorization_code"},
                                 {"code", "made-up"},
                                 {"code_verifier", "made-up-verifier"},
                                 {"redirect_uri", kCallback}});
  return std::string("POST /token HTTP/1.1\r\nHost: ") + kBrokerHost +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

std::map<int, int> FrontStage::Throughput(const std::string& request, int clients,
                                          std::chrono::milliseconds duration) const {
  // Each thread counts in a map of its own and adds it to the shared one at the end, so the
  // clients do not wait for each other's lock while the rate is taken.
  std::mutex mu;
  std::map<int, int> by_status;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + duration;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::map<int, int> mine;
      while (Clock::now() < until) {
        RawConnection c(impl_->direct, "127.0.0.1");
        RawResponse r;
        // Sends the next request on the same connection as soon as an answer is in. A failure or
        // "Connection: close" leads to a new connection, and requests that failed are not counted.
        while (Clock::now() < until && c.Send(request) && c.ReadResponse(&r)) {
          ++mine[r.status];
          if (r.Header("Connection") == "close") break;
        }
      }
      std::lock_guard lock(mu);
      for (auto [status, n] : mine) by_status[status] += n;
    });
  }
  for (auto& t : threads) t.join();
  return by_status;
}

std::vector<FrontStage::Answer> FrontStage::OperatorsLongOperations(
    const std::string& round) const {
  struct Work {
    std::string name, slug, kind, method, path;
  };
  // The round becomes part of each slug, so repeated calls do not clash: round "2" gives arch-2,
  // pr-2 and del-2. The confirmSlug in a path has to equal the slug of the same row.
  std::vector<Work> work = {
      {"archive", "arch-" + round, "tenant", "POST", "/archive"},
      {"reseed", "pr-" + round, "preview", "POST", "/reseed?confirmSlug=pr-" + round},
      {"deletion", "del-" + round, "tenant", "DELETE", "/deployment?confirmSlug=del-" + round},
  };
  std::vector<std::future<Answer>> asked;
  for (const Work& w : work) {
    auto id = testrows::Tenant(*impl_->pool, w.slug, w.kind);
    if (!id) {
      // A deferred answer of -1 takes the place of a request that could not be set up, which keeps
      // the results in the order of work.
      asked.push_back(std::async(std::launch::deferred, [w] { return Answer{w.name, -1, 0}; }));
      continue;
    }
    // All requests run at the same time on threads of their own, each with up to 60 seconds. Work
    // and id are copied, as the loop's variables are gone by the time they are used.
    asked.push_back(std::async(std::launch::async, [this, w, id = *id] {
      Answer a = Call(true, w.method, "/v1/tenants/" + id + w.path, {}, true, 60s);
      a.probe = w.name;
      return a;
    }));
  }
  std::vector<Answer> out;
  for (auto& a : asked) out.push_back(a.get());
  return out;
}

FrontStage::Repeating::Repeating(int clients, std::function<Answer()> ask) {
  for (int i = 0; i < clients; ++i) {
    // Every thread calls its own copy of ask, but they do so at the same time, so whatever ask
    // refers to must bear concurrent use.
    threads_.emplace_back([this, ask] {
      while (!stop_) {
        // Called without the lock, so a slow answer does not hold up the other threads or a reader
        // of the counts.
        Answer a = ask();
        {
          std::lock_guard lock(mu_);
          ++by_status_[std::max(a.status, 0)];
          // Only 401 and 503 count as refusals; how long other answers took is not recorded.
          if (a.status == 401 || a.status == 503) {
            slowest_refusal_ms_ = std::max(slowest_refusal_ms_, a.ms);
          }
        }
        // A client turned away for lack of room waits a little, so that the refusals do not become
        // a busy loop of their own.
        if (a.status == 503) std::this_thread::sleep_for(250ms);
      }
    });
  }
}

FrontStage::Repeating::~Repeating() { Stop(); }

// Waits for each call of ask still under way, so it can take as long as the slowest of them.
// Afterwards the counts no longer change.
void FrontStage::Repeating::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::map<int, int> FrontStage::Repeating::ByStatus() const {
  std::lock_guard lock(mu_);
  return by_status_;
}

double FrontStage::Repeating::SlowestRefusalMs() const {
  std::lock_guard lock(mu_);
  return slowest_refusal_ms_;
}

Result<std::unique_ptr<FrontStage>> FrontStage::Start() { return Start(Options{}); }

Result<std::unique_ptr<FrontStage>> FrontStage::Start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  // Created before the private network is entered, while the database server can still be reached
  // the usual way.
  auto db = testpg::TestDatabase::Create(testpg::kEmpty);
  if (!db) return Fail(db.error());
  impl->db = std::move(*db);
  auto server = testpg::ServerDSN();
  if (!server) return Fail(server.error());
  auto admin_dsn = dbx::WithDatabase(*server, "postgres");
  if (!admin_dsn) return Fail(admin_dsn.error());

  impl->net = std::make_unique<PrivateNetwork>();
  if (!impl->net->status()) return Fail(impl->net->status().error());
  // IPv6 loopback holds only ::1, so every other source address has to be added before a client
  // can bind to it.
  for (const auto* list : {&Slash64(), &ManySlash64s()}) {
    for (const auto& a : *list) {
      if (auto st = impl->net->AddLoopbackAddress(a, 64); !st) return Fail(st.error());
    }
  }
  char tmpl[] = "/tmp/steerd-front-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  impl->dir = tmpl;
  impl->caddy = std::make_unique<edge::testing::CaddyServer>();
  auto& caddy = *impl->caddy;
  // Caddy starts with little more than its admin socket and storage; the sites come later, when
  // the daemon loads its own document.
  if (auto st = caddy.Start(edge::CaddyBootstrap(caddy.AdminSocket(), caddy.StorageDir())); !st) {
    return Fail(st.error());
  }
  impl->up = std::make_unique<FakeUpstreams>();
  if (options.logins) {
    // The client id and secret must match the ini file and STEERD_OIDC_SECRET below, and the user
    // olga its operator_allow, or the sign-in is refused.
    impl->idp = std::make_unique<FakeOidcProvider>(
        FakeOidcOptions{.client_id = "steerd", .client_secret = "oidc-secret"});
    impl->idp->SetUser({.preferred_username = "olga"});
    impl->idp->SetSwitches({.token_delay = 100ms});
  }
  // In place before the configuration is read, because a refused configuration is reported from
  // this log and the wait for the edge reads it.
  impl->log = std::make_unique<CapturedLog>();

  // The ports are picked ahead because the ini file must name them before anything listens on
  // them.
  const int api = edge::testing::FreeLoopbackPort();
  const int api6 = edge::testing::FreeLoopbackPort();
  const int https = edge::testing::FreeLoopbackPort();
  const int http = edge::testing::FreeLoopbackPort();
  impl->direct = "127.0.0.1:" + std::to_string(api);
  impl->direct_v6 = "[::1]:" + std::to_string(api6);
  impl->edge = "127.0.0.1:" + std::to_string(https);
  impl->edge_http = "127.0.0.1:" + std::to_string(http);
  impl->ca_file = caddy.RootCertificate();
  const std::string path = impl->dir + "/steerd.ini";
  // The temporary stream closes at the end of the statement, so the file is complete when
  // ResolveConfig reads it. The edge settings of the options come last and so fall into the [edge]
  // section.
  std::ofstream(path) << DaemonIni(
      impl->dir, impl->direct + "," + impl->direct_v6, "127.0.0.1:0",
      (options.operator_sign_in
           ? "[auth]\nmode = oidc\nissuer = " +
                 (impl->idp ? impl->idp->issuer() : std::string("https://idp.vyr.test")) +
                 "\nclient_id = steerd\nredirect_url = https://control.vyr.test/v1/auth/callback\n"
                 "operator_allow = olga\n"
           : std::string("[auth]\nmode = off\n")) +
          (options.destructive ? "[deployment]\nallow_destructive = true\n" : "") +
          (options.backups
               ? "[backup]\nrepository = " + impl->dir + "/repo\nsecrets_dir = " + impl->dir +
                     "/secrets\n[deployment]\ntenant_storage_root = " + impl->dir + "/tenants\n"
               : "") +
          "[reconcile]\ninterval = 2s\n"
          "[broker]\nkey_path = " +
          impl->dir +
          "/broker_key.pem\nmicrosoft_client_id = ms-client\ngoogle_client_id = google-client\n"
          "[edge]\nadmin_socket = " +
          caddy.AdminSocket() + "\nstorage_dir = " + caddy.StorageDir() +
          "\nbind = 127.0.0.1\nhttp_port = " + std::to_string(http) +
          "\nhttps_port = " + std::to_string(https) +
          "\nissuer = internal\ncontrol_upstream = " + impl->direct + "\n" + options.edge_settings);
  // The daemon runs in the private network, where the server's TCP port is out of reach. A Unix
  // socket is found by its path in the file system, which a network namespace does not change.
  auto env =
      WalkEnvironment(UnixSocketDSN(impl->db->DSN()), UnixSocketDSN(*admin_dsn), kTenantDbSecret);
  env.emplace_back("VYR_GOOGLE_CLIENT_SECRET", "google-secret");
  env.emplace_back("VYR_MS_CLIENT_SECRET", "ms-secret");
  if (options.backups) {
    std::filesystem::create_directories(impl->dir + "/secrets");
    env.emplace_back("VYR_BACKUP_PASSWORD", kResticPassword);
    env.emplace_back("VYR_BACKUP_ENV_RESTIC_CACHE_DIR", impl->dir + "/restic-cache");
  }
  if (options.operator_sign_in) {
    env.emplace_back("STEERD_OIDC_SECRET", "oidc-secret");
    env.emplace_back("STEERD_SESSION_SECRET", kSessionSecret);
    // Signed with the secret the daemon is given, so tests can act as an operator without a
    // sign-in first. The expiry is in seconds, hence the division: one hour from now.
    impl->operator_token = auth::SignSession(
        {"olga", "", "operator", NowMillis() / 1000 + 3600, "cli"}, kSessionSecret);
  }
  auto cfg = ResolveConfig(path, env);
  if (!cfg) return Fail("configuration refused: " + impl->log->Text());
  // The pool reads its limits from the process's environment as it opens.
  if (options.idle_as_open) {
    ::setenv("VYR_CONTROL_DB_MAX_IDLE_CONNS",
             std::to_string(dbx::kControlPoolDefaults.MaxOpenConns).c_str(), 1);
  }

  // Both fakes below write to this one log, so their calls fall into a single order.
  auto calls = std::make_shared<reconcile::testing::CallLog>();
  // Puts fakes in place of what would touch the host: workloads, tenant databases and the MCP
  // database. The edge is real Caddy, with only the client that loads its documents exchanged.
  cmd::Collaborators given;
  given.workload =
      cmd::testing::RuntimeInstead(std::make_shared<reconcile::testing::FakeNodeRunner>(calls));
  given.tenant_db =
      cmd::testing::Instead(std::make_shared<reconcile::testing::FakeTenantDBManager>(calls));
  given.edge_admin = cmd::testing::Instead(
      options.unbounded_edge
          ? std::shared_ptr<edge::CaddyAdmin>(
                std::make_shared<UnboundedEdgeAdmin>(caddy.AdminSocket()))
          : std::make_shared<edge::testing::PackagedEdgeAdmin>(caddy.AdminSocket()));
  given.mcp_database = cmd::testing::Instead(std::make_shared<FakeMCPDatabase>());
  impl->daemon = std::make_unique<InProcessDaemon>(*cfg, given, impl->up->Endpoints());
  // Has to come before the pool below: the database was created empty and that pool does not
  // migrate it, so the tables must be the daemon's work. A later step would otherwise insert into
  // tables that are not there yet.
  if (!Eventually(
          [&] { return impl->log->Text().find("reconcile: loaded caddy") != std::string::npos; },
          60s)) {
    return Fail("the daemon never loaded the edge: " + impl->log->Text());
  }

  auto pool =
      dbx::OpenUnmigrated(Context::Background(), UnixSocketDSN(impl->db->DSN()), {4, 1, {}, {}});
  if (!pool) return Fail(pool.error());
  impl->pool = *pool;
  auto tenant = testrows::Tenant(*impl->pool, "acme");
  if (!tenant) return Fail(tenant.error());
  impl->tenant = *tenant;
  // The broker sends the tenant's users back only to a host of its own.
  if (options.logins) {
    if (auto route = testrows::Route(*impl->pool, impl->tenant, "acme.vyr.test"); !route) {
      return Fail(route.error());
    }
  }
  // The tokens of the tenant, made with the daemon's stored secrets.
  auto cipher = db::SecretCipher::FromSecret(kTenantDbSecret);
  if (!cipher) return Fail(cipher.error());
  // Both tokens are made alike: read the setting, open it with the cipher under its own name,
  // decode the Base64, and sign the tenant's id with the resulting key. The daemon has stored
  // these keys itself, so its checks accept the tokens.
  for (auto [setting, out, make] :
       {std::tuple{"control.hmacSecret", &impl->control_token, &token::control::Token},
        std::tuple{"feedback.hmacSecret", &impl->feedback_token, &token::feedback::Token}}) {
    auto row = impl->pool->QueryRowContext(Context::Background(),
                                           "SELECT value FROM control_setting WHERE key = $1",
                                           dbx::Args(std::string(setting)));
    if (!row) return Fail(row.error());
    auto stored = (*cipher)->Open(row->Text(0), setting);
    if (!stored) return Fail(stored.error());
    auto secret = crypto::Base64Decode(*stored);
    if (!secret) return Fail(secret.error());
    *out = make(*secret, impl->tenant);
    // Only the control key is kept, and only it signs tokens for the other tenants.
    if (out == &impl->control_token) {
      impl->control_secret = *secret;
      for (int i = 0; i < kOtherTenants; ++i) {
        auto other = testrows::Tenant(*impl->pool, "other-" + std::to_string(i));
        if (!other) return Fail(other.error());
        impl->other_tokens.push_back(make(*secret, *other));
      }
    }
  }
  // The edge serves the control host once its certificate is issued.
  if (!Eventually([&] {
        // Asks over TLS with the real certificate check, so a 200 shows that certificate, route
        // and daemon all work together.
        return impl->Send("", true, kControlHost, "GET", "/livez", {}, "").status == 200;
      })) {
    return Fail("the edge never served the control host: " + caddy.Log());
  }
  return std::unique_ptr<FrontStage>(new FrontStage(std::move(impl)));
}

std::vector<FrontStage::Answer> FrontStage::Probe() {
  const Impl& s = *impl_;
  // Goes through the probes one after another, so they do not compete with each other. The answers
  // always come in the same order: four token exchanges, two version reports, one feedback upload,
  // two operator changes.
  std::vector<Answer> out;
  for (bool apart : {false, true}) {
    for (bool via_edge : {true, false}) out.push_back(s.TokenExchange(via_edge, apart));
  }
  for (bool via_edge : {true, false}) {
    http::Headers h;
    h.Set("X-Vyr-Control-Token", s.control_token);
    h.Set("Content-Type", "application/json");
    out.push_back(s.Send("version report", via_edge, kControlHost, "POST", "/v1/self/version",
                         std::move(h), R"({"version":"1.4.2"})"));
  }
  {
    http::Headers h;
    h.Set("X-Vyr-Feedback-Token", s.feedback_token);
    h.Set("Content-Type", "multipart/form-data; boundary=b");
    out.push_back(s.Send("feedback upload", true, kControlHost, "POST", "/v1/feedback/intake",
                         std::move(h),
                         "--b\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nbug\r\n"
                         "--b\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\n"
                         "it broke\r\n--b--\r\n"));
  }
  for (bool via_edge : {true, false}) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    // With sign-in off there is no token, and the request goes out without one.
    if (!s.operator_token.empty()) h.Set("Authorization", "Bearer " + s.operator_token);
    out.push_back(s.Send("operator change", via_edge, kControlHost, "PATCH",
                         "/v1/tenants/" + s.tenant, std::move(h), R"({"displayName":"Acme"})"));
  }
  return out;
}

void FrontStage::Attack(Upload kind, const std::string& source, int connections,
                        const std::vector<std::string>& fields) {
  // Starts one thread for each connection, as these links wait for their answers. The arguments
  // are captured by value, because the threads outlive this call.
  for (int i = 0; i < connections; ++i) {
    impl_->attackers.emplace_back(
        [this, kind, source, fields] { impl_->Hostile(kind, source, fields); });
  }
}

void FrontStage::TrickleHeaders(const std::string& source, int connections) {
  // One thread is enough for all the connections here, since TrickledHeaders does not block on
  // them.
  impl_->attackers.emplace_back(
      [this, source, connections] { impl_->TrickledHeaders(source, connections); });
}

// Clears the flag only after every thread is joined, so that none misses it and a new load can be
// started afterwards. The tallies are kept and go on growing. The list of threads has no lock, so
// this must not run at the same time as Attack or TrickleHeaders.
void FrontStage::StopAttacks() {
  impl_->stop = true;
  for (auto& t : impl_->attackers) t.join();
  impl_->attackers.clear();
  impl_->stop = false;
}

std::unique_ptr<FrontStage::Stalled> FrontStage::OpenStalled(Stall kind,
                                                             const std::string& source) const {
  // The first two kinds are bare TCP connections that send nothing, one to the HTTPS port and one
  // to the HTTP port. The others need a finished handshake first.
  switch (kind) {
    case Stall::kNoHandshake:
      return std::make_unique<PlainStall>(impl_->edge, source);
    case Stall::kIdleHttp:
      return std::make_unique<PlainStall>(impl_->edge_http, source);
    default:
      return std::make_unique<TlsStall>(impl_->edge, source, impl_->ca_file, kind);
  }
}

std::vector<std::pair<int, int>> FrontStage::AttackAnswers() const {
  // Copies the table under the lock, so it can be called while the load still runs. The pairs are
  // in order of status, with 0 first.
  std::lock_guard lock(impl_->mu);
  return {impl_->answers.begin(), impl_->answers.end()};
}

}  // namespace steerd::testing
