#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http/server.h"

namespace steerd::http {

// A server on a loopback port, serving from construction on.
struct Running {
  explicit Running(Handler h, ServerOptions opts = {}) : server(std::move(h), std::move(opts)) {
    auto st = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    server.Start();
    address = server.Addresses().at(0);
  }
  Server server;
  std::string address;
};

}  // namespace steerd::http
