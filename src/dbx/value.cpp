#include "dbx/value.h"

#include <fmt/core.h>

#include <charconv>
#include <limits>

#include "core/quote.h"
#include "dbx/pg_internal.h"

namespace steerd::dbx {
namespace {

template <typename T>
Result<T> ParseInt(std::string_view text, std::string_view column) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(fmt::format("column {}: cannot read {} as an integer", column, Quote(text)));
  }
  return v;
}

}  // namespace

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
  auto v = ParseInt<int64_t>(Text(col), ColumnName(col));
  if (!v) return Fail(v.error());
  out = *v;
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
  auto v = ParseInt<int32_t>(Text(col), ColumnName(col));
  if (!v) return Fail(v.error());
  out = *v;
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

Status Row::ScanCountError(size_t targets) const {
  return Fail(fmt::format("scan: {} targets for {} columns", targets, Columns()));
}

int Rows::Size() const { return data_ ? PQntuples(data_->res) : 0; }

}  // namespace steerd::dbx
