#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/front_door.h"
#include "api/operations.h"
#include "http/server.h"
#include "support/api/raw_client.h"

namespace steerd::testing {

// The real HTTP stack with the API front door on a loopback port, its
// bodies planned and its refusals written as the daemon's are.
class ApiServer {
 public:
  explicit ApiServer(api::Operations& ops, api::FrontDoorOptions options = {},
                     http::ServerOptions server = {})
      : server_(api::FrontDoor(ops, std::move(options)), Composed(std::move(server))) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    server_.Start();
    address_ = server_.Addresses().at(0);
  }

  const std::string& Address() const { return address_; }

  RawResponse Call(std::string_view method, std::string_view target,
                   std::vector<std::string> headers = {}, std::string_view body = {}) {
    return RoundTrip(address_, MakeRequest(method, target, std::move(headers), body),
                     method == "HEAD");
  }

 private:
  static http::ServerOptions Composed(http::ServerOptions o) {
    if (!o.body_plan) o.body_plan = api::FrontDoorBodyPlan;
    if (!o.overloaded) o.overloaded = api::WriteOverloaded;
    if (!o.direct) o.direct = api::DirectRequests(o.load);
    return o;
  }

  http::Server server_;
  std::string address_;
};

}  // namespace steerd::testing
