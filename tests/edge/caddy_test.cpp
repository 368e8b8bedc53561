// The planned document loaded into the real edge web server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "edge/blocks.h"
#include "edge/plan.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "support/edge/caddy_server.h"
#include "support/edge/route_rows.h"
#include "support/net/tls_connection.h"

namespace steerd::edge {
namespace {

using testing::CaddyServer;
using testing::RouteRow;

// A tenant workload on loopback: "/boom" fails with 500, everything else
// reads the body and answers with the path and the body's size.
class Upstream {
 public:
  Upstream()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          w.Header().Set("Content-Type", "text/plain");
          if (r.path == "/boom") {
            w.WriteHeader(500);
            (void)w.Write("workload failed on purpose");
            return;
          }
          auto body = http::ReadAll(*r.body, 64 << 20);
          if (body) largest_body_ = std::max(largest_body_.load(), body->size());
          w.WriteHeader(200);
          (void)w.Write("upstream saw " + r.path + "?" + r.raw_query);
          if (body && !body->empty()) (void)w.Write(" with " + std::to_string(body->size()));
        }) {
    if (!server_.Listen("127.0.0.1:0")) std::abort();
    server_.Start();
  }
  ~Upstream() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  std::string Address() const { return server_.Addresses().at(0); }
  size_t LargestBody() const { return largest_body_; }

 private:
  std::atomic<size_t> largest_body_{0};
  http::Server server_;
};

class EdgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = caddy_.Start(CaddyBootstrap(caddy_.AdminSocket(), caddy_.StorageDir()));
    ASSERT_TRUE(started) << started.error().Message();
    https_port_ = testing::FreeLoopbackPort();
    http_port_ = testing::FreeLoopbackPort();
  }

  // A client that reaches the edge's HTTPS listener whatever host it asks
  // for, and trusts only the edge's own authority.
  Result<httpclient::Response> Send(const httpclient::Request& request) {
    httpclient::Options o;
    o.connect_to = "127.0.0.1:" + std::to_string(https_port_);
    o.ca_file = caddy_.RootCertificate();
    o.timeout = std::chrono::seconds(10);
    return httpclient::Client(o).Do(Context::Background(), request);
  }
  Result<httpclient::Response> Get(const std::string& host, const std::string& target,
                                   http::Headers headers = {}) {
    return Send({"GET", "https://" + host + target, std::move(headers), ""});
  }

  // The first request waits for the certificates the load started issuing.
  Result<httpclient::Response> GetWhenServing(const std::string& host, const std::string& target,
                                              http::Headers headers = {}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto r = Get(host, target, headers);
      if (r || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  CaddyServer caddy_;
  int https_port_ = 0;
  int http_port_ = 0;
};

TEST_F(EdgeServerTest, ServesTenantsOverInternalTlsWithOfflinePageAndPrivateAccessLog) {
  Upstream live;
  int dead_port = testing::FreeLoopbackPort();  // nothing listens there
  auto page = OfflinePage();
  ASSERT_TRUE(page) << page.error().Message();

  CaddyEdge edge;
  edge.Ports = {http_port_, https_port_, "127.0.0.1"};
  edge.AdminSocket = caddy_.AdminSocket();
  edge.StorageDir = caddy_.StorageDir();
  edge.BaseHost = "example.test";
  edge.Issuer.Internal = true;
  edge.OfflinePage = *page;
  std::vector<db::TenantRoute> routes = {
      RouteRow("live.example.test", "hosted_internal", live.Address()),
      RouteRow("down.example.test", "hosted_internal", "127.0.0.1:" + std::to_string(dead_port)),
      RouteRow("svc.example.test", "service_proxy", live.Address()),
  };
  auto plan = PlanCaddy(routes, edge);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Selected.size(), 3u);
  auto loaded = caddy_.Load(testing::WithoutMissingModules(plan->Document));
  ASSERT_TRUE(loaded) << loaded.error().Message();

  http::Headers secret;
  secret.Set("X-Visitor-Secret", "hunter2");
  auto ok = GetWhenServing("live.example.test", "/hello?token=s3cr3t", secret);
  ASSERT_TRUE(ok) << ok.error().Message() << "\n" << caddy_.Log();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "upstream saw /hello?token=s3cr3t");

  auto svc = Get("svc.example.test", "/livez");
  ASSERT_TRUE(svc) << svc.error().Message();
  EXPECT_EQ(svc->body, "upstream saw /livez?");

  // Tenant request bodies are capped at 8 MiB before the workload sees them.
  // (How a refused body is answered differs between versions of the edge.)
  for (size_t size : {size_t{8} << 20, (size_t{8} << 20) + 1}) {
    httpclient::Request post{
        "POST", "https://live.example.test/upload", {}, std::string(size, 'x')};
    auto r = Send(post);
    if (size <= (size_t{8} << 20)) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "upstream saw /upload? with 8388608");
    } else if (r) {  // a refusal may also cut the upload short
      EXPECT_NE(r->status, 200);
      EXPECT_EQ(r->body.find("upstream saw"), std::string::npos);
    }
  }
  EXPECT_EQ(live.LargestBody(), size_t{8} << 20);

  // A running workload's own failure reaches the visitor unchanged.
  auto boom = Get("live.example.test", "/boom");
  ASSERT_TRUE(boom) << boom.error().Message();
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "workload failed on purpose");

  // A workload that is down gets the offline page with the edge's status.
  auto down = Get("down.example.test", "/anything");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, *page);
  EXPECT_EQ(down->headers.Get("Content-Type"), "text/html; charset=utf-8");

  // Hosts the document does not name get the catch-all.
  auto unknown = Get("nobody.example.test", "/");
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(unknown->status, 404);

  // Access entries carry host, path and status, but no client address,
  // header or query string.
  std::string entries;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    entries.clear();
    std::istringstream log(caddy_.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("http.log.access") != std::string::npos) entries += line + "\n";
    }
    if (entries.find("down.example.test") != std::string::npos &&
        entries.find("nobody.example.test") != std::string::npos) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << caddy_.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(entries.find(R"("uri":"/hello")"), std::string::npos) << entries;
  EXPECT_NE(entries.find(R"("status":502)"), std::string::npos) << entries;
  for (const char* leak :
       {"127.0.0.1", "remote_ip", "remote_port", "client_ip", "headers", "s3cr3t", "token",
        "hunter2", "X-Visitor-Secret", "User-Agent", "Content-Type"}) {
    EXPECT_EQ(entries.find(leak), std::string::npos) << leak << " in\n" << entries;
  }
}

// Whom a request came from, as the site behind the edge sees it: the
// fields that name the client, each line of them.
class Recorder {
 public:
  Recorder()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          std::string seen;
          for (std::string_view name : {kClientHeader, kClientKeyHeader}) {
            for (std::string_view v : r.headers.Values(name)) seen += std::string(v) + ";";
            seen += "|";
          }
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
          }
          (void)w.Write("ok");
        }) {
    if (!server_.Listen("127.0.0.1:0")) std::abort();
    server_.Start();
  }
  ~Recorder() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  std::string Address() const { return server_.Addresses().at(0); }
  std::string Last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? "" : seen_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  http::Server server_;
};

TEST_F(EdgeServerTest, TheControlPlaneLearnsEachClientFromTheEdgeAlone) {
  Recorder control, tenant;
  CaddyEdge edge;
  edge.Control = {
      "control.example.test", "auth.example.test", control.Address(), {}, "k3y-0f-edge"};
  edge.Ports = {http_port_, https_port_, "127.0.0.1"};
  edge.AdminSocket = caddy_.AdminSocket();
  edge.StorageDir = caddy_.StorageDir();
  edge.BaseHost = "example.test";
  edge.Issuer.Internal = true;
  edge.OfflinePage = "<p>offline</p>";
  auto plan = PlanCaddy({RouteRow("live.example.test", "hosted_internal", tenant.Address())}, edge);
  ASSERT_TRUE(plan) << plan.error().Message();
  auto loaded = caddy_.Load(testing::WithoutMissingModules(plan->Document));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  for (const char* host : {"control.example.test", "auth.example.test", "live.example.test"}) {
    auto r = GetWhenServing(host, "/");
    ASSERT_TRUE(r) << host << ": " << r.error().Message() << "\n" << caddy_.Log();
  }

  // A client at 127.0.0.2 that names another client and a key of its own.
  auto from_other_client = [&](const std::string& host) {
    steerd::testing::TlsConnection c("127.0.0.1:" + std::to_string(https_port_), "127.0.0.2", host,
                                     caddy_.RootCertificate());
    EXPECT_TRUE(c.Ok()) << host;
    EXPECT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: " + host +
                       "\r\nX-Vyr-Edge-Client: 192.0.2.9\r\nX-Vyr-Edge-Client: 192.0.2.10"
                       "\r\nX-Vyr-Edge-Key: a-guess\r\nX-Forwarded-For: 192.0.2.9\r\n\r\n"));
    return c.Status(10'000);
  };
  for (const char* host : {"control.example.test", "auth.example.test"}) {
    ASSERT_EQ(from_other_client(host), 200) << host;
    EXPECT_EQ(control.Last(), "127.0.0.2;|k3y-0f-edge;|") << host;
  }
  // A tenant's site passes on what the client sent, and never the key.
  ASSERT_EQ(from_other_client("live.example.test"), 200);
  EXPECT_EQ(tenant.Last(), "192.0.2.9;192.0.2.10;|a-guess;|");
  EXPECT_EQ(caddy_.Log().find("k3y-0f-edge"), std::string::npos) << caddy_.Log();
}

}  // namespace
}  // namespace steerd::edge
