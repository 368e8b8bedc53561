#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "http/server.h"

namespace steerd::edge::testing {

// A tenant workload on loopback: its root page answers with the given
// status, every other path with 200; the body is "workload <path>".
class LiveUpstream {
 public:
  explicit LiveUpstream(int root_status = 200)
      : server_([root_status](http::ResponseWriter& w, http::Request& r) {
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(r.path == "/" ? root_status : 200);
          (void)w.Write("workload " + r.path);
        }) {
    if (!server_.Listen("127.0.0.1:0")) std::abort();
    server_.Start();
  }
  ~LiveUpstream() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  std::string Address() const { return server_.Addresses().at(0); }

 private:
  http::Server server_;
};

}  // namespace steerd::edge::testing
