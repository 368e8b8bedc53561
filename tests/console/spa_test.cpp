// The console behind the real front door and HTTP server, over a small tree
// shaped like the console's build output.

#include "console/spa.h"

#include <gtest/gtest.h>

#include "support/api/api_server.h"

namespace steerd::console {
namespace {

using steerd::testing::ApiServer;
using steerd::testing::RawResponse;

constexpr std::string_view kPage =
    "<!doctype html><html data-bs-theme=\"dark\"><title>t</title><div id=\"app\"></div></html>\n";
// Twenty-seven bytes with the newline; the range cases further down count on the text being longer
// than 12 bytes and far shorter than 1000.
constexpr std::string_view kScript = "console.log('0123456789');\n";

// Built once on first use and alive until the program ends, so the returned reference stays good
// for every test. Paths are kept without a leading slash.
const hostfiles::Tree& Built() {
  static const hostfiles::Tree tree{{
      {"assets/index-abc123.css", "body{}\n"},
      {"assets/index-abc123.js", kScript},
      {"favicon.svg", "<svg/>"},
      {"index.html", kPage},
  }};
  return tree;
}

class SpaTest : public ::testing::Test {
 protected:
  SpaTest() : server_(ops_, Options(Built())) {}
  static api::FrontDoorOptions Options(const hostfiles::Tree& tree) {
    api::FrontDoorOptions o;
    o.console = SpaHandler(tree);
    return o;
  }
  RawResponse Get(std::string_view target, std::vector<std::string> headers = {},
                  std::string_view method = "GET") {
    return server_.Call(method, target, std::move(headers));
  }

  // Must stay above server_: members are built in the order of declaration, and the server is
  // constructed from ops_.
  api::Operations ops_;
  ApiServer server_;
};

TEST(TagOfTest, IsQuotedHalfDigestAndFollowsEveryByte) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(TagOf("abc"), "\"ba7816bf8f01cfea414140de5dae2223\"");
  // Half of a SHA-256 digest is 16 bytes, or 32 hex digits; the two quotation marks that belong to
  // an ETag make 34.
  EXPECT_EQ(TagOf("abc").size(), 34u);
  EXPECT_NE(TagOf("abc"), TagOf("abd"));
  auto tags = ContentTagsOf(Built());
  EXPECT_EQ(tags.size(), Built().files.size());
  EXPECT_EQ(tags.at("assets/index-abc123.js"), TagOf(kScript));
}

// Every address that names no file answers the page, so the console's router
// shows the screen; real files are served by path with their cache rules.
TEST_F(SpaTest, AnswersFilesByPathAndThePageElsewhere) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
    std::string cache;
  };
  const std::string page(kPage);
  // 31536000 seconds are 365 days. The long lifetime is expected for files found under assets/.
  // The missing /assets/index-old999.js gets the page with no-cache instead, so a browser does not
  // hold on to the page under a script's address.
  const std::string year = "public, max-age=31536000, immutable";
  // Some addresses are odd on purpose: %zz is no valid escape and still gets the page, while %2D
  // decodes to '-' and finds the stylesheet.
  const Case cases[] = {
      {"/", page, "text/html; charset=utf-8", "no-cache"},
      {"/index.html", page, "text/html; charset=utf-8", "no-cache"},
      {"/tenants/0190f5a2-7c3e-7a11-8b2c-0123456789ab", page, "text/html; charset=utf-8",
       "no-cache"},
      {"/audit?x=1", page, "text/html; charset=utf-8", "no-cache"},
      {"/assets/index-old999.js", page, "text/html; charset=utf-8", "no-cache"},
      {"/bad%zzpath", page, "text/html; charset=utf-8", "no-cache"},
      {"/assets/index-abc123.js", std::string(kScript), "text/javascript; charset=utf-8", year},
      {"/assets/index-abc123.css", "body{}\n", "text/css; charset=utf-8", year},
      {"/assets/index%2Dabc123.css", "body{}\n", "text/css; charset=utf-8", year},
      {"/favicon.svg", "<svg/>", "image/svg+xml", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("Cache-Control"), c.cache);
    // The tag follows from the content alone, so all addresses that answer with the page carry the
    // same one.
    EXPECT_EQ(res.Header("ETag"), TagOf(c.body));
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(res.HasHeader("Last-Modified"));
    EXPECT_FALSE(res.HasHeader("Location"));
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(res.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
  }
}

TEST_F(SpaTest, ConditionalRequestsAgainstTheTag) {
  for (std::string target : {"/", "/tenants", "/assets/index-abc123.js"}) {
    SCOPED_TRACE(target);
    auto first = Get(target);
    std::string tag = first.Header("ETag");
    // The cases below build their headers from this tag, and an empty one would make them
    // meaningless.
    ASSERT_FALSE(tag.empty());
    struct Case {
      std::string if_none_match;
      int status;
    };
    // If-None-Match compares weakly, so a W/ prefix still matches. In a list one matching member
    // is enough, and "*" matches whatever exists.
    const Case cases[] = {
        {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"*", 304}, {"\"other\"", 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.if_none_match);
      auto res = Get(target, {"If-None-Match: " + c.if_none_match});
      EXPECT_EQ(res.status, c.status);
      if (c.status == 304) {
        // A 304 carries no body but repeats the tag, which tells the client that its stored copy
        // is still current.
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.Header("ETag"), tag);
      } else {
        EXPECT_EQ(res.body, first.body);
      }
    }
    // No modification time is carried, so a date never answers 304.
    auto dated = Get(target, {"If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT"});
    EXPECT_EQ(dated.status, 200);
    // If-Match works the other way round: the request goes ahead only if the tag matches, so a
    // foreign tag gives 412.
    EXPECT_EQ(Get(target, {"If-Match: \"other\""}).status, 412);
  }
}

TEST_F(SpaTest, ByteRangesAndHead) {
  const std::string script(kScript);
  const std::string size = std::to_string(script.size());
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range are included, so 0-6 is seven bytes. With 27 bytes in the script, "-3"
  // means the last three and answers "bytes 24-26/27", while 5-1000 is cut to 5-26. A start beyond
  // the end gives 416 with just the size. Several ranges at once, an unknown unit or a start above
  // its end are ignored, and the whole file comes back with 200.
  const Case cases[] = {
      {"bytes=0-6", 206, script.substr(0, 7), "bytes 0-6/" + size},
      {"bytes=12-", 206, script.substr(12),
       "bytes 12-" + std::to_string(script.size() - 1) + "/" + size},
      {"bytes=-3", 206, script.substr(script.size() - 3),
       "bytes " + std::to_string(script.size() - 3) + "-" + std::to_string(script.size() - 1) +
           "/" + size},
      {"bytes=5-1000", 206, script.substr(5),
       "bytes 5-" + std::to_string(script.size() - 1) + "/" + size},
      {"bytes=1000-", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"bytes=0-1,4-5", 200, script, ""},
      {"lines=1-2", 200, script, ""},
      {"bytes=5-1", 200, script, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = Get("/assets/index-abc123.js", {"Range: " + c.range});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Range"), c.content_range);
  }
  // The page honours ranges as well; a stale If-Range gets the whole file.
  auto page = Get("/", {"Range: bytes=0-14"});
  EXPECT_EQ(page.status, 206);
  EXPECT_EQ(page.body, std::string(kPage).substr(0, 15));
  auto stale = Get("/assets/index-abc123.js", {"Range: bytes=0-1", "If-Range: \"old\""});
  EXPECT_EQ(stale.status, 200);
  // With the current tag in If-Range the client's part still fits the file, so the range is
  // honoured.
  auto fresh = Get("/assets/index-abc123.js", {"Range: bytes=0-1", "If-Range: " + TagOf(kScript)});
  EXPECT_EQ(fresh.status, 206);

  for (std::string target : {"/", "/assets/index-abc123.js", "/somewhere"}) {
    SCOPED_TRACE(target);
    auto get = Get(target);
    // HEAD must announce the same length and tag as GET while sending no body; "/somewhere" covers
    // an address that falls back to the page.
    auto head = Get(target, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length"));
    EXPECT_EQ(head.Header("ETag"), get.Header("ETag"));
  }
}

TEST_F(SpaTest, FoldersAreRedirectedAndListed) {
  // The redirect adds the slash and keeps the query.
  auto bare = Get("/assets?q=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/assets/?q=1");
  auto listing = Get("/assets/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(listing.HasHeader("ETag"));
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  // The links are relative, so they resolve to files in the folder only when the address ends in a
  // slash, which is why the bare form is redirected.
  EXPECT_NE(listing.body.find("<a href=\"index-abc123.js\">index-abc123.js</a>"),
            std::string::npos);
  // The opposite correction: a file asked for with a trailing slash is sent to its address without
  // one.
  auto slash = Get("/favicon.svg/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/favicon.svg");
}

// The API keeps its own answers; only paths outside it reach the console.
TEST_F(SpaTest, ApiPathsNeverFallThroughToThePage) {
  EXPECT_EQ(Get("/v1/nothing-here").status, 404);
  // ops_ is left as built by default, so this known API path answers 501, whereas the unknown one
  // above is a 404.
  EXPECT_EQ(Get("/v1/tenants").status, 501);
  // The console's pages carry this header, so its absence shows that the answer did not come from
  // the console.
  EXPECT_FALSE(Get("/v1/tenants").HasHeader("Content-Security-Policy"));
}

TEST(SpaMissingBuildTest, EveryPageAddressAnswersUiBuildMissing) {
  static const hostfiles::Tree empty;
  // Holds a script but no index.html, which counts as a missing build just as the empty tree does.
  static const hostfiles::Tree assets_only{{{"assets/index-1.js", "x"}}};
  for (const auto* tree : {&empty, &assets_only}) {
    api::Operations ops;
    api::FrontDoorOptions o;
    o.console = SpaHandler(*tree);
    ApiServer server(ops, std::move(o));
    for (std::string target : {"/", "/index.html", "/tenants"}) {
      auto res = server.Call("GET", target);
      EXPECT_EQ(res.status, 500);
      EXPECT_EQ(res.body, "ui build missing\n");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  api::Operations ops;
  api::FrontDoorOptions o;
  o.console = SpaHandler(assets_only);
  ApiServer server(ops, std::move(o));
  // Files that do exist are still served by path; the 500 is for addresses that would need the
  // page.
  EXPECT_EQ(server.Call("GET", "/assets/index-1.js").body, "x");
}

}  // namespace
}  // namespace steerd::console
