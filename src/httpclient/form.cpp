/*
 * Writes and reads form-encoded text, for query strings and form bodies alike. EncodeForm sorts
 * and escapes the pairs, and AppendQuery puts its result behind a URL. In the other direction
 * EachPair does the splitting and decoding for both readers, which differ only in what they do
 * with a bad pair: ParseForm fails, ParseQueryLenient ignores it.
 */
#include "httpclient/form.h"

#include <algorithm>
#include <optional>

#include "core/percent.h"

namespace steerd::httpclient {

std::string QueryEscape(std::string_view text) { return PercentEncode(text, PlusAs::kSpace); }

std::string EncodeForm(FormValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    // Works as a first-pair test because every pair writes at least its "=", even with an empty
    // key and value.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::string AppendQuery(std::string_view url, FormValues values) {
  std::string out(url);
  out.push_back(url.find('?') == std::string_view::npos ? '?' : '&');
  out += EncodeForm(std::move(values));
  return out;
}

namespace {

// Calls take(key, value) per decodable pair and bad(pair) per other one.
template <typename Take, typename Bad>
void EachPair(std::string_view text, Take take, Bad bad) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Checked before decoding, so only a literal ";" is refused; an escaped "%3B" passes.
    if (pair.find(';') != std::string_view::npos) {
      bad(pair);
      continue;
    }
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". A pair without one, such
    // as "a", is all key with an empty value.
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), PlusAs::kSpace);
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                              : PercentDecode(pair.substr(eq + 1), PlusAs::kSpace);
    if (!key || !value) {
      bad(pair);
      continue;
    }
    take(std::move(*key), std::move(*value));
  }
}

}  // namespace

Result<FormValues> ParseForm(std::string_view text) {
  FormValues out;
  std::optional<std::string> failed;
  EachPair(
      text, [&](std::string k, std::string v) { out.emplace_back(std::move(k), std::move(v)); },
      [&](std::string_view pair) {
        // Only the first bad pair is kept for the message, though the scan runs on to the end.
        if (!failed) failed = std::string(pair);
      });
  if (failed) return Fail("invalid form pair \"" + *failed + "\"");
  return out;
}

FormValues ParseQueryLenient(std::string_view text) {
  FormValues out;
  EachPair(
      text, [&](std::string k, std::string v) { out.emplace_back(std::move(k), std::move(v)); },
      [](std::string_view) {});
  return out;
}

std::string FirstValue(const FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace steerd::httpclient
