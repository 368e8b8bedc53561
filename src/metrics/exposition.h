#pragma once

// Private to the metrics module: the scrape answer in its formats.

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

namespace steerd::metrics {

enum class Format {
  kText,         // the Prometheus text format 0.0.4
  kOpenMetrics,  // OpenMetrics text 1.0.0
};

// The Content-Type of a format.
std::string_view ContentType(Format format);

// The format a scraper asks for in its Accept header: OpenMetrics when it
// accepts it at least as much as the plain text format, else plain text.
Format Negotiate(std::string_view accept);

// Whether an Accept-Encoding header accepts gzip.
bool AcceptsGzip(std::string_view accept_encoding);

// The families in the given format.
std::string Serialize(const std::vector<prometheus::MetricFamily>& families, Format format);

// The bytes gzip-compressed.
std::string Gzip(std::string_view data);

}  // namespace steerd::metrics
