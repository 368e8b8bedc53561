#pragma once

// A browser for the login broker's tests. Requests for the broker host go to
// the listener that serves it, as the edge would send them: plain HTTP to the
// control plane's address, the Host header kept. Everything else (the fake
// providers on loopback) is reached directly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "httpclient/client.h"
#include "httpclient/form.h"

namespace steerd::testing {

struct BrokerAnswer {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string body;
};

// The query values of a URL.
inline httpclient::FormValues QueryOf(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? httpclient::FormValues()
                                : httpclient::ParseQueryLenient(url.substr(q + 1));
}
inline std::string QueryValue(const std::string& url, std::string_view key) {
  return httpclient::FirstValue(QueryOf(url), key);
}

class EdgeBrowser {
 public:
  EdgeBrowser(std::string broker_host, std::string address)
      : host_(std::move(broker_host)), address_(std::move(address)) {}

  // Where the broker host is served from now on (a restarted daemon).
  void set_address(std::string address) { address_ = std::move(address); }

  // One request; a POST sends the form.
  BrokerAnswer Send(const std::string& url, const std::string& method = "GET",
                    const std::string& form = "", const std::string& host = "") const {
    httpclient::Request req{.method = method, .url = url};
    const std::string origin = "https://" + host_;
    if (url.starts_with(origin)) {
      req.url = "http://" + address_ + url.substr(origin.size());
      req.headers.Set("Host", host.empty() ? host_ : host);
    }
    if (method == "POST") {
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    auto r = httpclient::Client().Do(Context::Background(), req);
    EXPECT_TRUE(r) << url << ": " << r.error().Message();
    if (!r) return {};
    return {r->status, std::string(r->headers.Get("Location")),
            std::string(r->headers.Get("Content-Type")), r->body};
  }

  // Follows redirects through the broker and the providers and stops at the
  // first answer that is not a redirect or that leaves them (a tenant's
  // callback). hops() holds the URLs visited.
  BrokerAnswer Browse(std::string url) {
    hops_.clear();
    for (int i = 0; i < 10; ++i) {
      hops_.push_back(url);
      BrokerAnswer a = Send(url);
      const bool ours =
          a.location.starts_with("https://" + host_) || a.location.starts_with("http://127.0.0.1:");
      if (a.status != 302 || !ours) return a;
      url = a.location;
    }
    ADD_FAILURE() << "too many redirects";
    return {};
  }

  const std::vector<std::string>& hops() const { return hops_; }

 private:
  std::string host_;
  std::string address_;
  std::vector<std::string> hops_;
};

}  // namespace steerd::testing
