/*
 * Runs the HTTP client against live servers on this machine: the project's own server on a
 * loopback port, a small hand-written one on a unix socket, and openssl for TLS. Most tests start
 * a server whose handler fits the case, send requests through Do or Stream, and compare the answer
 * or the error text with what the handler wrote. Handlers run while the test waits in the client
 * call, so locals they capture by reference are declared before the server and outlive it.
 */
#include "httpclient/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "http/server.h"
#include "support/net/free_port.h"

namespace steerd::httpclient {
namespace {

using namespace std::chrono_literals;

// A server that lives for one scope. The base URL has no trailing slash, so a test appends a path
// such as /a/b to it.
struct Running {
  explicit Running(http::Handler h) : server(std::move(h)) {
    // Port 0 has the kernel pick a free port, so the real address exists only after Listen and is
    // read back from the server below.
    auto st = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    server.Start();
    address = server.Addresses().at(0);
    base = "http://" + address;
  }
  ~Running() { (void)server.Shutdown(std::chrono::steady_clock::now() + 2s); }
  http::Server server;
  std::string address;
  std::string base;
};

// Answers with what it saw, so the tests can check what the client sent.
void Echo(http::ResponseWriter& w, http::Request& r) {
  // The cap of 1 MiB is well above the largest upload here, 307207 bytes. A failed read shows up
  // as body=? in the answer.
  auto body = http::ReadAll(*r.body, 1 << 20);
  w.Header().Add("Set-Cookie", "a=1");
  w.Header().Add("Set-Cookie", "b=2");
  w.Header().Set("X-Seen-Type", r.headers.Get("Content-Type"));
  w.Header().Set("X-Seen-Host", r.headers.Get("Host"));
  // 201 differs from the usual 200, so a test that sees it knows the status came from this
  // handler.
  w.WriteHeader(r.path == "/missing" ? 404 : 201);
  (void)w.Write(r.method + " " + r.target + " x=" + std::string(r.headers.Get("X-Thing")) +
                " body=" + body.value_or("?"));
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheWholeAnswer) {
  Running s(Echo);
  Client client;
  Request req{.method = "POST", .url = s.base + "/a/b?q=1"};
  req.headers.Set("X-Thing", "v");
  req.body = "hello";
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "POST /a/b?q=1 x=v body=hello");
  // The lower-case name finds headers sent as Set-Cookie, so lookup ignores case. The two values
  // must stay apart and in order.
  EXPECT_EQ(r->headers.Values("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // No Content-Type is made up for a body that did not name one.
  EXPECT_EQ(r->headers.Get("X-Seen-Type"), "");
  EXPECT_EQ(r->headers.Get("X-Seen-Host"), s.address);

  // Other methods and error statuses are answers too.
  for (std::string method : {"GET", "PUT", "DELETE", "PATCH"}) {
    auto a = client.Do(Context::Background(), {.method = method, .url = s.base + "/missing"});
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 404);
    // These requests set neither X-Thing nor a body, so both fields come back empty, as in "PUT
    // /missing x= body=".
    EXPECT_EQ(a->body, method + " /missing x= body=");
  }
  // Echo writes a body for HEAD as well, but an HTTP answer to HEAD carries none, so the client
  // must finish without waiting for one.
  auto head = client.Do(Context::Background(), {.method = "HEAD", .url = s.base + "/h"});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->body, "");
}

TEST(HttpClientTest, AStreamedRequestBodyIsSentWhole_AndAShortOrFailingSourceFails) {
  Running s(Echo);
  Client client;
  // The extra 7 bytes make the size odd, so it does not divide evenly into power-of-two buffers
  // and the last piece is a partial one.
  const std::string data(300 * 1024 + 7, 'z');
  // Makes a body source that copies out the text piece by piece and returns 0 at its end. The
  // position is behind a shared pointer, so copies of the source continue from the same place. The
  // text is only a view, so the string behind it must outlive the source.
  auto source_of = [](std::string_view text, size_t fail_after) {
    auto pos = std::make_shared<size_t>(0);
    return [text, fail_after, pos](char* buf, size_t n) -> Result<size_t> {
      // Checked before copying: with a limit of 1024 the first call still delivers bytes, and the
      // first call that starts at or past 1024 fails. The error thus comes after part of the body
      // was handed over.
      if (*pos >= fail_after) return Fail("disk read failed");
      size_t k = std::min(n, text.size() - *pos);
      std::memcpy(buf, text.data() + *pos, k);
      *pos += k;
      return k;
    };
  };
  Request req{.method = "POST", .url = s.base + "/up"};
  req.body_source = source_of(data, SIZE_MAX);
  req.body_size = data.size();
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "POST /up x= body=" + data);

  struct Case {
    const char* name;
    size_t announced, fail_after;
    const char* want;
  };
  // The short case announces 307217 bytes but its source ends at 307207. The server would wait for
  // the last ten, so the client has to report the gap itself. The failing case must surface the
  // source's own error text.
  for (const Case& c : {Case{"short", data.size() + 10, SIZE_MAX, "before its announced size"},
                        Case{"failing", data.size(), 1024, "disk read failed"}}) {
    Request bad{.method = "POST", .url = s.base + "/up"};
    bad.body_source = source_of(data, c.fail_after);
    bad.body_size = c.announced;
    auto f = client.Do(Context::Background(), bad);
    ASSERT_FALSE(f) << c.name;
    EXPECT_NE(f.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << f.error().Message();
  }
}

TEST(HttpClientTest, RedirectsAreAnswersUnlessFollowingIsAsked) {
  Running s([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/from") {
      // A relative target, so a client that follows it has to resolve it against the URL it asked
      // for.
      w.Header().Set("Location", "/to");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("arrived");
  });
  auto r = Client().Do(Context::Background(), {.url = s.base + "/from"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/to");
  auto f = Client({.follow_redirects = true}).Do(Context::Background(), {.url = s.base + "/from"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "arrived");
  // The final answer holds the headers of the last hop only; Location belonged to the 302 before
  // it.
  EXPECT_FALSE(f->headers.Has("Location"));
}

TEST(HttpClientTest, RefusesABodyPastTheLimitWhetherItsLengthIsKnownOrNot) {
  Running s([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/stream") {
      for (int i = 0; i < 4; ++i) {
        (void)w.Write(std::string(1000, 'x'));
        (void)w.Flush();  // chunked: the length is not known in advance
      }
      return;
    }
    (void)w.Write(std::string(4000, 'x'));
  });
  for (std::string path : {"/fixed", "/stream"}) {
    // The limit is inclusive: a body of 4000 bytes passes a limit of 4000 and is refused at 3999.
    // Both paths send the same 4000 bytes, in one write or in four flushed ones.
    auto exact = Client({.max_body_bytes = 4000}).Do(Context::Background(), {.url = s.base + path});
    ASSERT_TRUE(exact) << exact.error().Message();
    EXPECT_EQ(exact->body.size(), 4000u);
    auto over = Client({.max_body_bytes = 3999}).Do(Context::Background(), {.url = s.base + path});
    ASSERT_FALSE(over) << path;
    // The error must stay recognizable by kind even though the client has put the method and URL
    // in front of its text.
    EXPECT_TRUE(IsResponseTooLarge(over.error())) << over.error().Message();
    EXPECT_EQ(over.error().Message(), "GET " + s.base + path + ": http: response body too large");
  }
}

TEST(HttpClientTest, StreamsTheBodyInPiecesAndStopsWhenTheSinkAsks) {
  const std::string big(3 << 20, 'x');  // past the default body limit of a small client
  Running s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/gone") w.WriteHeader(410);
    (void)w.Write(big);
  });
  // Stream hands the body to the callback instead of collecting it, so 3 MiB get through although
  // this limit is 1024 bytes.
  Client client({.max_body_bytes = 1024});
  std::string got;
  int pieces = 0;
  auto all = client.Stream(Context::Background(), {.url = s.base + "/big"},
                           [&](int status, std::string_view piece) -> Result<bool> {
                             EXPECT_EQ(status, 200);
                             got.append(piece);
                             pieces++;
                             return true;
                           });
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->status, 200);
  EXPECT_TRUE(all->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);

  // Stopping early is no failure; the status is known from the first piece.
  std::string head;
  auto stopped = client.Stream(Context::Background(), {.url = s.base + "/gone"},
                               [&](int status, std::string_view piece) -> Result<bool> {
                                 EXPECT_EQ(status, 410);
                                 head.append(piece);
                                 // Returning false ends the transfer. The check follows the
                                 // append, so head may run past 4096 by part of a piece, and the
                                 // test only asks that it stay below the full size.
                                 return head.size() < 4096;
                               });
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, 410);
  EXPECT_LT(head.size(), big.size());

  // An error from the callback, unlike false, fails the whole call and comes back with the request
  // named in front.
  auto failed =
      client.Stream(Context::Background(), {.url = s.base + "/big"},
                    [](int, std::string_view) -> Result<bool> { return Fail("disk full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "GET " + s.base + "/big: disk full");
}

// A program the daemon runs during a transfer must not inherit the
// connection.
TEST(HttpClientTest, ConnectionsAreCloseOnExec) {
  Running s(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(1 << 20, 'x')); });
  const int port = std::stoi(s.address.substr(s.address.rfind(':') + 1));
  int seen = 0;
  auto r = Client().Stream(
      Context::Background(), {.url = s.base + "/"}, [&](int, std::string_view) -> Result<bool> {
        // The descriptors are scanned from inside the callback because the connection is certainly
        // open there. Once it has been found, later pieces skip the scan.
        if (seen > 0) return true;
        for (int fd = 3; fd < 1024; ++fd) {
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          // The server's end of the connection is in this process too, but its peer is the
          // client's own port, so it does not match. Closed descriptors, plain files and the
          // listening socket have no peer and fail the call.
          if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
              peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
            continue;
          }
          ++seen;
          EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "client connection " << fd;
        }
        return true;
      });
  ASSERT_TRUE(r) << r.error().Message();
  // Exactly one match also proves that the flag was checked on a real connection and the scan did
  // not come up empty.
  EXPECT_EQ(seen, 1);
}

TEST(HttpClientTest, ABodySinkReceivesTheBodyPastTheLimitAndCanStopIt) {
  Running s([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/zip");
    w.WriteHeader(207);
    for (int i = 0; i < 8; ++i) {
      (void)w.Write(std::string(1000, 'x'));
      (void)w.Flush();
    }
  });
  size_t got = 0;
  Request req{.url = s.base + "/big"};
  // This sink also gets the answer's headers and returns a Status, so it stops a transfer by
  // failing.
  req.body_sink = [&](int status, const http::Headers& h, std::string_view chunk) -> Status {
    EXPECT_EQ(status, 207);
    EXPECT_EQ(h.Get("Content-Type"), "application/zip");
    got += chunk.size();
    return {};
  };
  // With a sink set, the limit of 100 does not apply: all 8 pieces of 1000 bytes arrive, and the
  // answer's own body stays empty.
  auto r = Client({.max_body_bytes = 100}).Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 207);
  EXPECT_EQ(got, 8000u);
  EXPECT_EQ(r->body, "");

  req.body_sink = [](int, const http::Headers&, std::string_view) -> Status {
    return Fail("disk full");
  };
  auto stopped = Client().Do(Context::Background(), req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "GET " + s.base + "/big: disk full");
}

TEST(HttpClientTest, TimeoutAndCancellationEndASlowRequestPromptly) {
  std::atomic<bool> stop{false};
  Running s([&](http::ResponseWriter& w, http::Request&) {
    // Waits up to 100 times 20 ms, about 2 s, before it answers. The tests' bound of 1500 ms lies
    // below that, so a client that sat out the answer would fail. The flag cuts the wait short
    // once the checks are done.
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(20ms);
    (void)w.Write("late");
  });
  auto started = std::chrono::steady_clock::now();
  auto timed = Client({.timeout = 200ms}).Do(Context::Background(), {.url = s.base + "/"});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorKind::kDeadline)) << timed.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  started = std::chrono::steady_clock::now();
  // The client has no timeout option here, so the context's deadline alone must end the request,
  // with the same error kind.
  auto short_ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto deadline = Client().Do(short_ctx, {.url = s.base + "/?secret=abc"});
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(deadline.error().Is(ErrorKind::kDeadline)) << deadline.error().Message();
  // The query never shows in the error.
  EXPECT_EQ(deadline.error().Message().find("secret"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  started = std::chrono::steady_clock::now();
  auto cancel_ctx = Context::WithCancel(Context::Background());
  // Cancels from another thread while Do is blocked on the slow answer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel_ctx.Cancel();
  });
  auto canceled = Client().Do(cancel_ctx, {.url = s.base + "/"});
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable would end the whole process.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled)) << canceled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  // A context that has already ended sends nothing.
  auto gone = Client().Do(cancel_ctx, {.url = s.base + "/"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::kCanceled));
  stop = true;
}

TEST(HttpClientTest, ConnectionFailuresNameTheRequest) {
  // A port that was just free is almost surely closed now.
  std::string address;
  {
    // Leaving this scope shuts the server down and leaves an address where nothing should be
    // listening.
    Running s(Echo);
    address = s.address;
  }
  auto r = Client().Do(Context::Background(), {.url = "http://" + address + "/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("GET http://" + address + "/x: "))
      << r.error().Message();
  auto scheme = Client().Do(Context::Background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(scheme);
}

TEST(HttpClientTest, ConnectToSendsEveryRequestToOneAddressKeepingTheUrlsHost) {
  Running s(Echo);
  // The .test domain is reserved and names no real host, so an answer can come only through the
  // address given here. The Host header still carries the URL's name and port 8080.
  Client client({.connect_to = s.address});
  auto r = client.Do(Context::Background(), {.url = "http://tenant.example.test:8080/p"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->headers.Get("X-Seen-Host"), "tenant.example.test:8080");
  EXPECT_EQ(r->body, "GET /p x= body=");
}

// A one-shot HTTP server on a unix socket: reads one request header and
// answers with its request line.
class UnixServer {
 public:
  UnixServer() {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/steerd-httpclient-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/admin.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    // Started last, once the socket listens and the members it reads are set. A client that
    // connects before accept runs waits in the backlog.
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // One read may return only part of the header, so it collects until the blank line or the
      // end of input.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      // For "POST /load HTTP/1.1" the answer is those 19 characters, with a Content-Length of 19.
      std::string line = in.substr(0, in.find("\r\n"));
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                        "\r\nConnection: close\r\n\r\n" + line;
      (void)!write(c, out.data(), out.size());
      close(c);
    });
  }
  ~UnixServer() {
    // Wakes an accept that is still waiting when no client ever came, so the join below can
    // return. The socket file goes before its directory, since rmdir removes only empty ones.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(HttpClientTest, SpeaksHttpOverAUnixSocket) {
  UnixServer server;
  Client client({.unix_socket = server.path()});
  auto r = client.Do(Context::Background(),
                     {.method = "POST", .url = "http://localhost/load", .body = "{}"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /load HTTP/1.1");
}

// A TLS server for one host name, run by the openssl tool, so the
// certificate checks meet a real handshake. Its page answers any GET.
class TlsServer {
 public:
  static constexpr const char* kHost = "tenant.example.test";

  // Failures here are not reported directly: an early return leaves pid_ at -1, and Ok() then
  // gives false.
  TlsServer() {
    char dir[] = "/tmp/steerd-tls-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    // The certificate is self-signed, so the same cert.pem serves as the server's certificate and
    // as the authority file handed to the client.
    std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout " + dir_ +
                            "/key.pem -out " + dir_ + "/cert.pem -subj /CN=" + kHost +
                            " -addext subjectAltName=DNS:" + kHost + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return;
    port_ = steerd::testing::FreeLoopbackPort();
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    const char* argv[] = {"openssl", "s_server",   "-quiet", "-www",      "-accept", accept.c_str(),
                          "-cert",   cert.c_str(), "-key",   key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // The spawn returns before openssl listens, so this polls the port for up to 100 pauses of 50
    // ms, about 5 s.
    for (int i = 0; i < 100 && !Accepting(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the ended process so it leaves no zombie, and keeps its key files in place until
      // it is gone.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool Ok() const { return pid_ > 0 && Accepting(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return dir_ + "/cert.pem"; }

 private:
  // Probes with a bare TCP connection and closes it at once, without a handshake, so it shows only
  // that the port is listening.
  bool Accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpClientTest, TlsChecksTheUrlsHostAgainstTheGivenAuthority) {
  TlsServer tls;
  ASSERT_TRUE(tls.Ok()) << "openssl s_server did not start";
  const std::string url = std::string("https://") + TlsServer::kHost + "/";

  auto trusted = Client({.connect_to = tls.address(), .ca_file = tls.ca_file()})
                     .Do(Context::Background(), {.url = url});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 200);

  // The system's authorities do not know the certificate.
  EXPECT_FALSE(Client({.connect_to = tls.address()}).Do(Context::Background(), {.url = url}));
  // Another name than the certificate's fails even with the authority.
  EXPECT_FALSE(Client({.connect_to = tls.address(), .ca_file = tls.ca_file()})
                   .Do(Context::Background(), {.url = "https://other.example.test/"}));
  // The name does not match and no authority is given, so this succeeds only if the option turns
  // off both checks.
  auto insecure = Client({.connect_to = tls.address(), .insecure_skip_verify = true})
                      .Do(Context::Background(), {.url = "https://other.example.test/"});
  ASSERT_TRUE(insecure) << insecure.error().Message();
  EXPECT_EQ(insecure->status, 200);
}

}  // namespace
}  // namespace steerd::httpclient
