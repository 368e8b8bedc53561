/*
 * Checks how a scrape's format and compression are chosen from the request headers, and the exact
 * text written for metric families. Compressed output is unpacked again with zlib directly, so the
 * round trip does not rely on the code under test to read its own result. The serialized text is
 * compared as a whole, so order, escaping and line ends all count.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace steerd::metrics {
namespace {

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept the gzip wrapper only, so a bare
  // zlib stream fails.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // inflate moves next_in on by itself; only the output buffer is reset. 10000 bytes take three
  // rounds: 4096, 4096 and 1808. Truncated input ends the loop with an error code and gives the
  // marker text.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(ExpositionTest, NegotiatesTheFormatFromAccept) {
  // OpenMetrics needs a supported version and must not rank below plain text: 0.2 against 0.5
  // loses, and q=0 refuses it.
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"application/openmetrics-text; version=0.0.1, text/plain;q=0.5", Format::kText},
      {"application/openmetrics-text;q=0.2, text/plain;q=0.5", Format::kText},
      {"APPLICATION/OpenMetrics-Text", Format::kOpenMetrics},
      {"application/openmetrics-text;q=0, */*", Format::kText},
      {"application/json", Format::kText},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;
}

TEST(ExpositionTest, GzipOnlyWhenAccepted) {
  struct Case {
    std::string header;
    bool gzip;
  } cases[] = {{"", false},         {"gzip", true},        {"deflate, gzip;q=0.5", true},
               {"gzip;q=0", false}, {"identity", false},   {"*", true},
               {"GZIP", true},      {"br, deflate", false}};
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
  std::string text(10000, 'x');
  EXPECT_EQ(Gunzip(Gzip(text)), text);
  EXPECT_EQ(Gunzip(Gzip("")), "");
}

TEST(ExpositionTest, SerializesBothFormats) {
  prometheus::MetricFamily counter{
      "vyr_x_total", "Help with \\ and\nline.", prometheus::MetricType::Counter, {}};
  prometheus::ClientMetric c;
  c.label = {{"result", "o\"k\\\n"}};
  c.counter.value = 2;
  counter.metric.push_back(c);
  prometheus::MetricFamily hist{"vyr_h_seconds", "H.", prometheus::MetricType::Histogram, {}};
  prometheus::ClientMetric h;
  h.histogram.sample_count = 3;
  h.histogram.sample_sum = 1.5;
  // Bucket counts are cumulative, so the +Inf bucket equals sample_count.
  h.histogram.bucket = {{1, 0.1}, {3, std::numeric_limits<double>::infinity()}};
  hist.metric.push_back(h);
  // A family without metrics must leave no HELP or TYPE line.
  prometheus::MetricFamily empty{"vyr_empty", "E.", prometheus::MetricType::Gauge, {}};

  std::string text = Serialize({counter, hist, empty}, Format::kText);
  EXPECT_EQ(text,
            "# HELP vyr_x_total Help with \\\\ and\\nline.\n"
            "# TYPE vyr_x_total counter\n"
            "vyr_x_total{result=\"o\\\"k\\\\\\n\"} 2\n"
            "# HELP vyr_h_seconds H.\n"
            "# TYPE vyr_h_seconds histogram\n"
            "vyr_h_seconds_bucket{le=\"0.1\"} 1\n"
            "vyr_h_seconds_bucket{le=\"+Inf\"} 3\n"
            "vyr_h_seconds_sum 1.5\n"
            "vyr_h_seconds_count 3\n");
  // OpenMetrics names the family without _total, keeps the suffix on the sample and closes with an
  // EOF line.
  std::string om = Serialize({counter}, Format::kOpenMetrics);
  EXPECT_EQ(om,
            "# HELP vyr_x Help with \\\\ and\\nline.\n"
            "# TYPE vyr_x counter\n"
            "vyr_x_total{result=\"o\\\"k\\\\\\n\"} 2\n"
            "# EOF\n");
}

}  // namespace
}  // namespace steerd::metrics
