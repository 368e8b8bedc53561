#include "dbx/value.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "core/hex.h"
#include "core/quote.h"
#include "dbx/pg_internal.h"

namespace steerd::dbx {
namespace {

// A decimal integer as PostgreSQL writes one: an optional minus, then digits,
// within the target's range. A plain loop, since instants and counts are most
// of the numbers a listing holds.
template <typename T>
bool ReadInt(std::string_view text, T& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  T v = 0;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return false;
    // Accumulated on the negative side, which holds the one value more.
    if (__builtin_mul_overflow(v, T{10}, &v) ||
        __builtin_sub_overflow(v, static_cast<T>(digit), &v)) {
      return false;
    }
  }
  if (!negative && __builtin_mul_overflow(v, T{-1}, &v)) return false;
  out = v;
  return true;
}

// Where the 16 bytes of a UUID's canonical text (8-4-4-4-12 hex digits)
// start, two characters each.
constexpr std::array<uint8_t, 16> kUuidByteAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                 19, 21, 24, 26, 28, 30, 32, 34};

// Writes the 16 bytes of the UUID to out; false when the text is not one.
bool UuidBytes(std::string_view text, char* out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  int bad = 0;
  for (int i = 0; i < 16; ++i) {
    const int hi = HexValue(text[kUuidByteAt[i]]);
    const int lo = HexValue(text[kUuidByteAt[i] + 1]);
    bad |= hi | lo;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return bad >= 0;
}

char* Put32(char* out, uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
  return out + 4;
}

// The uuid type's object id, which the binary form of an array names.
constexpr uint32_t kUuidOid = 2950;
constexpr uint32_t kUuidBytes = 16;

}  // namespace

std::optional<Param> UuidList(const std::vector<std::string>& ids) {
  // The array's binary form: dimensions, a no-nulls flag and the element
  // type, then for the one dimension its length and lower bound, then each
  // element's length and bytes, all integers in network order.
  const size_t header = ids.empty() ? 12 : 20;
  std::string out(header + ids.size() * (4 + kUuidBytes), '\0');
  char* at = out.data();
  at = Put32(at, ids.empty() ? 0 : 1);
  at = Put32(at, 0);
  at = Put32(at, kUuidOid);
  if (!ids.empty()) {
    at = Put32(at, static_cast<uint32_t>(ids.size()));
    at = Put32(at, 1);
  }
  for (const std::string& id : ids) {
    at = Put32(at, kUuidBytes);
    if (!UuidBytes(id, at)) return std::nullopt;
    at += kUuidBytes;
  }
  Param p(std::move(out));
  p.binary_ = true;
  p.planned_with_value_ = ids.size() >= kLongList;
  return p;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

int Row::Columns() const { return data_ ? PQnfields(data_->res) : 0; }

std::string_view Row::ColumnName(int col) const {
  const char* name = PQfname(data_->res, col);
  return name ? name : "";
}

bool Row::IsNull(int col) const { return PQgetisnull(data_->res, index_, col) != 0; }

std::string_view Row::Text(int col) const {
  return std::string_view(PQgetvalue(data_->res, index_, col),
                          static_cast<size_t>(PQgetlength(data_->res, index_, col)));
}

Status Row::Get(int col, std::string& out) const {
  if (IsNull(col)) return Fail(fmt::format("column {}: unexpected NULL", ColumnName(col)));
  out.assign(Text(col));
  return {};
}

Status Row::Get(int col, std::optional<std::string>& out) const {
  if (IsNull(col)) {
    out.reset();
  } else {
    out.emplace(Text(col));
  }
  return {};
}

Status Row::Get(int col, int64_t& out) const {
  if (IsNull(col)) return Fail(fmt::format("column {}: unexpected NULL", ColumnName(col)));
  if (!ReadInt(Text(col), out)) return IntError(col);
  return {};
}

Status Row::Get(int col, std::optional<int64_t>& out) const {
  if (IsNull(col)) {
    out.reset();
    return {};
  }
  int64_t v = 0;
  if (auto st = Get(col, v); !st) return st;
  out = v;
  return {};
}

Status Row::Get(int col, int32_t& out) const {
  if (IsNull(col)) return Fail(fmt::format("column {}: unexpected NULL", ColumnName(col)));
  if (!ReadInt(Text(col), out)) return IntError(col);
  return {};
}

Status Row::Get(int col, bool& out) const {
  if (IsNull(col)) return Fail(fmt::format("column {}: unexpected NULL", ColumnName(col)));
  auto t = Text(col);
  if (t == "t" || t == "true") {
    out = true;
  } else if (t == "f" || t == "false") {
    out = false;
  } else {
    return Fail(fmt::format("column {}: cannot read {} as a boolean", ColumnName(col), Quote(t)));
  }
  return {};
}

namespace {

// One cell as the quick readers see it: NULL, or its text. Results come in
// text form, whose values are NUL-terminated and hold no NUL (PostgreSQL's
// text cannot), so a value's length is where it ends; libpq hands a NULL out
// as an empty value, so only empty cells are asked whether they are NULL.
struct Cell {
  std::string_view text;
  bool null = false;
};

Cell CellAt(const PGresult* res, int row, int col) {
  const char* v = PQgetvalue(res, row, col);
  if (v == nullptr || *v == '\0') return Cell{{}, PQgetisnull(res, row, col) != 0};
  return Cell{std::string_view(v), false};
}

}  // namespace

bool Row::Read(int col, std::string& out) const {
  Cell c = CellAt(data_->res, index_, col);
  if (c.null) return false;
  out.assign(c.text);
  return true;
}

bool Row::Read(int col, std::optional<std::string>& out) const {
  Cell c = CellAt(data_->res, index_, col);
  if (c.null) {
    out.reset();
  } else if (out) {
    out->assign(c.text);
  } else {
    out.emplace(c.text);
  }
  return true;
}

bool Row::Read(int col, int64_t& out) const {
  Cell c = CellAt(data_->res, index_, col);
  return !c.null && ReadInt(c.text, out);
}

bool Row::Read(int col, std::optional<int64_t>& out) const {
  Cell c = CellAt(data_->res, index_, col);
  if (c.null) {
    out.reset();
    return true;
  }
  int64_t v = 0;
  if (!ReadInt(c.text, v)) return false;
  out = v;
  return true;
}

bool Row::Read(int col, int32_t& out) const {
  Cell c = CellAt(data_->res, index_, col);
  return !c.null && ReadInt(c.text, out);
}

bool Row::Read(int col, bool& out) const {
  Cell c = CellAt(data_->res, index_, col);
  if (c.null) return false;
  if (c.text == "t" || c.text == "true") {
    out = true;
  } else if (c.text == "f" || c.text == "false") {
    out = false;
  } else {
    return false;
  }
  return true;
}

Status Row::IntError(int col) const {
  return Fail(
      fmt::format("column {}: cannot read {} as an integer", ColumnName(col), Quote(Text(col))));
}

Status Row::ScanCountError(size_t targets) const {
  return Fail(fmt::format("scan: {} targets for {} columns", targets, Columns()));
}

int Rows::Size() const { return data_ ? PQntuples(data_->res) : 0; }

}  // namespace steerd::dbx
