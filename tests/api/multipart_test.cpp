/*
 * Feeds whole multipart bodies to a MultipartReader and compares what comes out with a list of
 * strings. Parts drains the reader into name=data entries and ends the list with the error text
 * when reading fails, so a single vector comparison covers the parts, their order and how the
 * reading ended.
 */
#include <gtest/gtest.h>

#include <memory>

#include "api/streams.h"

namespace steerd::api {
namespace {

// The parts' names, "!" + the error when reading failed.
std::vector<std::string> Parts(std::string body) {
  MultipartReader reader(std::make_shared<http::StringBody>(std::move(body)), "XB");
  std::vector<std::string> out;
  for (;;) {
    // The outer result tells failure and the inner value tells the end of the parts, so the error
    // is tested before *part is looked at.
    auto part = reader.NextPart();
    if (!part) {
      out.push_back("!" + part.error().Message());
      break;
    }
    if (!*part) break;
    out.push_back((*part)->name + "=" + (*part)->data);
  }
  return out;
}

TEST(MultipartReaderTest, PreambleAndBrokenBodies) {
  const std::string form =
      "--XB\r\nContent-Disposition: form-data; name=\"m\"\r\n\r\nhi\r\n--XB--\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", form, {"m=hi"}},
      {"preamble", "ignored\r\n" + form, {"m=hi"}},
      // A delimiter inside a preamble line is text; the real one follows.
      {"delimiter inside the preamble", "text --XB more\r\n" + form, {"m=hi"}},
      {"delimiter after one byte", "\n--XB", {"!multipart: no opening boundary"}},
      {"no boundary", "nothing here", {"!multipart: no opening boundary"}},
      {"cut in the headers",
       "--XB\r\nContent-Disposition: form-data",
       {"!multipart: unexpected end of part headers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parts(c.body), c.want);
  }
}

}  // namespace
}  // namespace steerd::api
