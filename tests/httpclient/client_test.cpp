#include "httpclient/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "http/server.h"

namespace steerd::httpclient {
namespace {

using namespace std::chrono_literals;

struct Running {
  explicit Running(http::Handler h) : server(std::move(h)) {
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
  auto body = http::ReadAll(*r.body, 1 << 20);
  w.Header().Add("Set-Cookie", "a=1");
  w.Header().Add("Set-Cookie", "b=2");
  w.Header().Set("X-Seen-Type", r.headers.Get("Content-Type"));
  w.Header().Set("X-Seen-Host", r.headers.Get("Host"));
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
  EXPECT_EQ(r->body, "POST /a/b?q=1 x=v body=hello");
  EXPECT_EQ(r->headers.Values("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // No Content-Type is made up for a body that did not name one.
  EXPECT_EQ(r->headers.Get("X-Seen-Type"), "");
  EXPECT_EQ(r->headers.Get("X-Seen-Host"), s.address);

  // Other methods and error statuses are answers too.
  for (std::string method : {"GET", "PUT", "DELETE", "PATCH"}) {
    auto a = client.Do(Context::Background(), {.method = method, .url = s.base + "/missing"});
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->body, method + " /missing x= body=");
  }
  auto head = client.Do(Context::Background(), {.method = "HEAD", .url = s.base + "/h"});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->body, "");
}

TEST(HttpClientTest, RedirectsAreAnswersUnlessFollowingIsAsked) {
  Running s([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/from") {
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
    auto exact = Client({.max_body_bytes = 4000}).Do(Context::Background(), {.url = s.base + path});
    ASSERT_TRUE(exact) << exact.error().Message();
    EXPECT_EQ(exact->body.size(), 4000u);
    auto over = Client({.max_body_bytes = 3999}).Do(Context::Background(), {.url = s.base + path});
    ASSERT_FALSE(over) << path;
    EXPECT_TRUE(IsResponseTooLarge(over.error())) << over.error().Message();
    EXPECT_EQ(over.error().Message(), "GET " + s.base + path + ": http: response body too large");
  }
}

TEST(HttpClientTest, TimeoutAndCancellationEndASlowRequestPromptly) {
  std::atomic<bool> stop{false};
  Running s([&](http::ResponseWriter& w, http::Request&) {
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(20ms);
    (void)w.Write("late");
  });
  auto started = std::chrono::steady_clock::now();
  auto timed = Client({.timeout = 200ms}).Do(Context::Background(), {.url = s.base + "/"});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorKind::kDeadline)) << timed.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  started = std::chrono::steady_clock::now();
  auto short_ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto deadline = Client().Do(short_ctx, {.url = s.base + "/?secret=abc"});
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(deadline.error().Is(ErrorKind::kDeadline)) << deadline.error().Message();
  // The query never shows in the error.
  EXPECT_EQ(deadline.error().Message().find("secret"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  started = std::chrono::steady_clock::now();
  auto cancel_ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel_ctx.Cancel();
  });
  auto canceled = Client().Do(cancel_ctx, {.url = s.base + "/"});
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
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      std::string line = in.substr(0, in.find("\r\n"));
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                        "\r\nConnection: close\r\n\r\n" + line;
      (void)!write(c, out.data(), out.size());
      close(c);
    });
  }
  ~UnixServer() {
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

}  // namespace
}  // namespace steerd::httpclient
