/*
 * Picks the answer format for a scrape from the request headers, writes metric families as text
 * and can gzip the result. Negotiate and AcceptsGzip both read their header through
 * ForEachElement, which splits the list and its parameters. The format Negotiate returns must go
 * to both ContentType and Serialize, because the two formats differ in counter names, help
 * escaping and the closing line.
 */
#include "metrics/exposition.h"

#include <fmt/core.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/ascii.h"
#include "http/headers.h"

namespace steerd::metrics {
namespace {

// One element of an Accept or Accept-Encoding list: its value, its q weight
// (1 unless given) and its version parameter.
struct Element {
  std::string_view value;
  double q = 1;
  std::string_view version;
};

// The views in an Element point into list, so f must not keep them beyond its life. For
// "gzip;q=0.5, br" f gets gzip with 0.5, then br with 1. Elements without a value, as between two
// commas, are skipped.
template <typename F>
void ForEachElement(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    Element e;
    auto semi = item.find(';');
    e.value = TrimBlanks(item.substr(0, semi));
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = TrimBlanks(item.substr(0, semi));
      auto eq = param.find('=');
      // Both item and semi have already moved on, so continue goes to the next parameter.
      if (eq == std::string_view::npos) continue;
      auto key = TrimBlanks(param.substr(0, eq));
      auto val = TrimBlanks(param.substr(eq + 1));
      if (http::EqualFold(key, "q")) {
        // strtod gives 0 for text that is not a number, the same as an explicit q=0.
        e.q = std::strtod(std::string(val).c_str(), nullptr);
      } else if (http::EqualFold(key, "version")) {
        e.version = val;
      }
    }
    if (!e.value.empty()) f(e);
  }
}

std::string Number(double v) {
  // fmt would print nan and inf in lower case and without the plus sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Backslashes and line breaks are escaped everywhere; double quotes in
// label values, and in OpenMetrics help texts too.
std::string Escape(std::string_view s, bool quotes) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The extra pair goes last and carries le or quantile, as in {method="get",le="0.5"}. With neither
// labels nor an extra pair there are no braces at all.
std::string Labels(const std::vector<prometheus::ClientMetric::Label>& labels,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}=\"{}\"", l.name, Escape(l.value, true));
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += fmt::format("{}=\"{}\"", extra_name, Escape(extra_value, true));
  }
  return out + "}";
}

std::string_view TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Summary:
      return "summary";
    default:
      return "untyped";
  }
}

}  // namespace

std::string_view ContentType(Format format) {
  return format == Format::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

// Each format keeps the highest weight found for it. Weights of 0.5 for OpenMetrics and 0.3 for
// text/plain give OpenMetrics, as does a tie above 0; an empty header leaves both at 0 and gives
// plain text.
Format Negotiate(std::string_view accept) {
  double q_open = 0;
  double q_text = 0;
  ForEachElement(accept, [&](const Element& e) {
    if (http::EqualFold(e.value, "application/openmetrics-text")) {
      // Only version 1.0.0 can be written, so an element asking for another one does not count; no
      // version means no demand.
      if (e.version.empty() || e.version == "1.0.0") q_open = std::max(q_open, e.q);
    } else if (http::EqualFold(e.value, "text/plain")) {
      if (e.version.empty() || e.version == "0.0.4") q_text = std::max(q_text, e.q);
    } else if (http::EqualFold(e.value, "text/*") || e.value == "*/*") {
      q_text = std::max(q_text, e.q);
    }
  });
  // OpenMetrics only when named: a scraper that takes anything gets plain text.
  return q_open > 0 && q_open >= q_text ? Format::kOpenMetrics : Format::kText;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip = false;
  ForEachElement(accept_encoding, [&](const Element& e) {
    // Naming gzip is not enough: "gzip;q=0" is a refusal.
    if (http::EqualFold(e.value, "gzip") || e.value == "*") gzip = gzip || e.q > 0;
  });
  return gzip;
}

std::string Serialize(const std::vector<prometheus::MetricFamily>& families, Format format) {
  const bool om = format == Format::kOpenMetrics;
  std::string out;
  for (const auto& f : families) {
    // A family without samples gets no HELP or TYPE lines either.
    if (f.metric.empty()) continue;
    // OpenMetrics names a counter family without its _total suffix.
    std::string family = f.name;
    bool counter = f.type == prometheus::MetricType::Counter;
    // Cuts the 6 characters of _total, and the sample line puts them back: jobs_total is declared
    // as jobs and sampled as jobs_total. In OpenMetrics a counter named plain jobs is sampled as
    // jobs_total too.
    if (om && counter && family.ends_with("_total")) family.resize(family.size() - 6);
    out += fmt::format("# HELP {} {}\n", family, Escape(f.help, om));
    out += fmt::format("# TYPE {} {}\n", family,
                       om && f.type == prometheus::MetricType::Untyped ? std::string_view("unknown")
                                                                       : TypeName(f.type));
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter:
          out += fmt::format("{}{} {}\n", om ? family + "_total" : family, Labels(m.label),
                             Number(m.counter.value));
          break;
        case prometheus::MetricType::Gauge:
          out += fmt::format("{}{} {}\n", family, Labels(m.label), Number(m.gauge.value));
          break;
        case prometheus::MetricType::Histogram:
          // Bucket counts are written as they come, already cumulative; no +Inf bucket is added
          // here.
          for (const auto& b : m.histogram.bucket) {
            out += fmt::format("{}_bucket{} {}\n", family,
                               Labels(m.label, "le", Number(b.upper_bound)), b.cumulative_count);
          }
          out +=
              fmt::format("{}_sum{} {}\n", family, Labels(m.label), Number(m.histogram.sample_sum));
          out += fmt::format("{}_count{} {}\n", family, Labels(m.label), m.histogram.sample_count);
          break;
        case prometheus::MetricType::Summary:
          for (const auto& q : m.summary.quantile) {
            out += fmt::format("{}{} {}\n", family, Labels(m.label, "quantile", Number(q.quantile)),
                               Number(q.value));
          }
          out +=
              fmt::format("{}_sum{} {}\n", family, Labels(m.label), Number(m.summary.sample_sum));
          out += fmt::format("{}_count{} {}\n", family, Labels(m.label), m.summary.sample_count);
          break;
        default:
          out += fmt::format("{}{} {}\n", family, Labels(m.label), Number(m.untyped.value));
          break;
      }
    }
  }
  // OpenMetrics requires this closing line, by which a reader can tell a cut-off answer.
  if (om) out += "# EOF\n";
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 16 + 15 window bits: a gzip wrapper around deflate.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // deflateBound must come after deflateInit2, whose settings it uses. The single deflate call
  // below needs room for the whole result, or it would not return Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Frees zlib's state before the throw, so both outcomes release it; total_out is a plain field
  // and stays readable.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  out.resize(zs.total_out);
  return out;
}

}  // namespace steerd::metrics
