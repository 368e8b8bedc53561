#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace steerd::dbx {

// Statement arguments travel as text in placeholder order; an absent value is
// SQL NULL. The server converts each text to the placeholder's column type.
// The one exception is a list of ids made by UuidList, which travels in the
// server's binary form.
class Param : public std::optional<std::string> {
 public:
  using std::optional<std::string>::optional;
  Param(std::optional<std::string> v) : std::optional<std::string>(std::move(v)) {}  // NOLINT

  bool Binary() const { return binary_; }
  // A statement given a long list is planned for that list each time it
  // runs, never from a prepared form: the server's plan for a prepared
  // statement, once it settles on one for any values, assumes a short list
  // and searches an index once per id, which for thousands of ids costs more
  // than reading the whole table.
  bool PlannedWithValue() const { return planned_with_value_; }

 private:
  friend std::optional<Param> UuidList(const std::vector<std::string>& ids);
  bool binary_ = false;
  bool planned_with_value_ = false;
};

// From this many ids on, a list is planned with its value.
inline constexpr size_t kLongList = 1000;
using Params = std::vector<Param>;

// A list of UUIDs for a uuid[] placeholder. Reading ten thousand of them from
// array text costs the server milliseconds, their binary form next to
// nothing. Nothing when an id is not a UUID in canonical text (the caller
// then sends the list as text, and the server judges it as before).
std::optional<Param> UuidList(const std::vector<std::string>& ids);

inline Param ToParam(std::string_view v) { return std::string(v); }
inline Param ToParam(const std::string& v) { return v; }
inline Param ToParam(const char* v) { return std::string(v); }
inline Param ToParam(bool v) { return std::string(v ? "true" : "false"); }
inline Param ToParam(std::nullopt_t) { return std::nullopt; }
template <typename T>
requires std::is_integral_v<T> Param ToParam(T v) { return std::to_string(v); }
inline Param ToParam(const Param& v) { return v; }
template <typename T>
Param ToParam(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return ToParam(*v);
}

// Args("a", int64_t{5}, std::optional<std::string>{}) -> {"a", "5", NULL}.
template <typename... A>
Params Args(const A&... a) {
  return Params{ToParam(a)...};
}

// An identifier (a database, role or table name) quoted for SQL text, for the
// few statements that cannot take it as a parameter (CREATE DATABASE).
std::string QuoteIdentifier(std::string_view name);

struct ResultData;  // the driver's result, kept private to the module

// One row of a result. Copies share the result they point into.
class Row {
 public:
  Row(std::shared_ptr<const ResultData> data, int index) : data_(std::move(data)), index_(index) {}

  int Columns() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const;
  // The column's text; empty for NULL.
  std::string_view Text(int col) const;

  // Reads column col into out; fails on NULL (for non-optional targets) or on
  // text that is not a value of the target's type.
  Status Get(int col, std::string& out) const;
  Status Get(int col, std::optional<std::string>& out) const;
  Status Get(int col, int64_t& out) const;
  Status Get(int col, std::optional<int64_t>& out) const;
  Status Get(int col, int32_t& out) const;
  Status Get(int col, bool& out) const;

  // Reads the row's columns, in order, into the targets; the number of targets
  // must equal the number of columns. A failure leaves the targets before the
  // failing column filled and the rest untouched.
  template <typename... T>
  Status Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) != Columns()) return ScanCountError(sizeof...(T));
    // Rows are scanned by the thousand: the quick readers only answer whether
    // a cell fits, and the error is built by reading the failing cell again.
    int col = 0;
    if ((Read(col++, out) && ...)) return {};
    const int failed = col - 1;
    int at = 0;
    Status st;
    ((at++ == failed ? (st = Get(failed, out), false) : true) && ...);
    return st;
  }

 private:
  Status ScanCountError(size_t targets) const;
  Status IntError(int col) const;

  // Get without an error: false where Get fails, leaving out as Get does.
  bool Read(int col, std::string& out) const;
  bool Read(int col, std::optional<std::string>& out) const;
  bool Read(int col, int64_t& out) const;
  bool Read(int col, std::optional<int64_t>& out) const;
  bool Read(int col, int32_t& out) const;
  bool Read(int col, bool& out) const;

  std::shared_ptr<const ResultData> data_;
  int index_;
};

// The rows a statement returned, all in memory.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const ResultData> data) : data_(std::move(data)) {}

  int Size() const;
  bool Empty() const { return Size() == 0; }
  Row At(int i) const { return Row(data_, i); }

 private:
  std::shared_ptr<const ResultData> data_;
};

}  // namespace steerd::dbx
