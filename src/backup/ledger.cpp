// The erasure ledger's check. A ledger may hold 16 MiB, and decoded whole it
// would take some forty times that in memory; it is read as a stream of
// events instead, holding only the open containers and the highest sequence.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"

namespace steerd::backup {
namespace {

using Json = nlohmann::json;

// Where a value stands: a member of the ledger object, an element of its
// items list, a member of one item, or anywhere else.
enum class At : uint8_t { kLedger, kItems, kItem, kOther };
enum class Value : uint8_t { kNull, kWhole, kScalar, kObject, kArray };

// What one "items" member said. A later member of the same name replaces an
// earlier one, as it would in a decoded object.
struct Items {
  bool present = false;  // neither missing nor null
  std::optional<std::string> error;
  int64_t top = 0;
};

class LedgerScan final : public nlohmann::json_sax<Json> {
 public:
  bool ledger_is_object = false;
  Items items;
  std::string syntax_error;

  bool null() override { return Put(Value::kNull); }
  bool boolean(bool) override { return Put(Value::kScalar); }
  bool number_integer(number_integer_t v) override { return Put(Value::kWhole, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return Put(Value::kScalar);
    }
    return Put(Value::kWhole, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Put(Value::kScalar); }
  bool string(string_t&) override { return Put(Value::kScalar); }
  bool binary(binary_t&) override { return Put(Value::kScalar); }
  bool start_object(std::size_t) override {
    open_.push_back(Place(Value::kObject, 0));
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(Place(Value::kArray, 0));
    return true;
  }
  bool key(string_t& k) override {
    if (open_.back() == At::kLedger) ledger_key_ = k;
    if (open_.back() == At::kItem) item_key_ = k;
    return true;
  }
  bool end_object() override {
    if (open_.back() == At::kItem) EndItem();
    open_.pop_back();
    return true;
  }
  bool end_array() override {
    if (open_.back() == At::kItems) items = current_;
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = e.what();
    return false;
  }

 private:
  bool Put(Value v, int64_t n = 0) {
    Place(v, n);
    return true;
  }

  // Takes in one value and says what a container starting here is.
  At Place(Value v, int64_t n) {
    if (open_.empty()) {
      ledger_is_object = v == Value::kObject;
      return ledger_is_object ? At::kLedger : At::kOther;
    }
    switch (open_.back()) {
      case At::kLedger:
        if (ledger_key_ != "items") return At::kOther;
        current_ = Items{.present = v != Value::kNull};
        if (v == Value::kArray) return At::kItems;
        if (v != Value::kNull) current_.error = "\"items\" is not a list";
        items = current_;
        return At::kOther;
      case At::kItems:
        if (v == Value::kNull) return At::kOther;
        if (v != Value::kObject) {
          Refuse("an item is not an object");
          return At::kOther;
        }
        seq_.reset();
        seq_bad_ = false;
        return At::kItem;
      case At::kItem:
        if (item_key_ == "seq") {
          seq_bad_ = v != Value::kNull && v != Value::kWhole;
          seq_ = v == Value::kWhole ? std::optional<int64_t>(n) : std::nullopt;
        }
        return At::kOther;
      case At::kOther:
        return At::kOther;
    }
    return At::kOther;
  }

  void EndItem() {
    if (seq_bad_) {
      Refuse("\"seq\" is not a whole number");
    } else if (seq_) {
      current_.top = std::max(current_.top, *seq_);
    }
  }

  // Items are judged in order; the first bad one is the one reported.
  void Refuse(const char* why) {
    if (!current_.error) current_.error = why;
  }

  std::vector<At> open_;
  std::string ledger_key_, item_key_;
  Items current_;
  std::optional<int64_t> seq_;  // the "seq" of the item being read
  bool seq_bad_ = false;
};

}  // namespace

Status CheckLedger(std::string_view bytes, int64_t want) {
  LedgerScan scan;
  const auto bad = [](std::string_view why) {
    return Fail(fmt::format("parse {}: {}", kLedgerName, why));
  };
  if (!Json::sax_parse(bytes, &scan, Json::input_format_t::json, /*strict=*/true)) {
    return bad(scan.syntax_error);
  }
  if (!scan.ledger_is_object) return bad("ledger is not a JSON object");
  if (!scan.items.present) return Fail(fmt::format("{} has no items", kLedgerName));
  if (scan.items.error) return bad(*scan.items.error);
  if (scan.items.top != want) {
    return Fail(
        fmt::format("{} ends at seq {}, the manifest says {}", kLedgerName, scan.items.top, want));
  }
  return {};
}

}  // namespace steerd::backup
