#include "api/writers.h"

#include <fmt/format.h>

namespace steerd::api {

Status VisitResponse(http::ResponseWriter& w, const RunTenantSql200JSONResponse& v) {
  constexpr size_t kPieceBytes = 64 * 1024;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  JsonWriter json;
  json.StreamTo([&w](std::string piece) { return w.WriteOwned(std::move(piece)); }, kPieceBytes);
  Write(json, static_cast<const TenantSqlResult&>(v));
  auto rest = std::move(json).Finish();
  if (!rest) return Fail(rest.error());
  rest->push_back('\n');
  return w.WriteOwned(std::move(*rest));
}

Status VisitResponse(http::ResponseWriter& w,
                     const GetSelfBackupArchive200ApplicationzipResponse& v) {
  struct Closer {
    ByteStream* s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{v.body.get()};
  if (!v.body) return Fail("archive answer without a body");
  std::string piece(32 * 1024, '\0');
  auto n = v.body->Read(piece.data(), piece.size());
  if (!n) return Fail(n.error().Wrap("reading archive"));
  w.Header().Set("Content-Type", "application/zip");
  if (v.content_length != 0) w.Header().Set("Content-Length", fmt::format("{}", v.content_length));
  w.WriteHeader(200);
  // Streamed from the first byte: the archive is never held whole.
  if (auto st = w.Flush(); !st) return st;
  while (*n > 0) {
    if (auto st = w.Write(std::string_view(piece.data(), *n)); !st) return st;
    n = v.body->Read(piece.data(), piece.size());
    if (!n) return Fail(n.error().Wrap("reading archive"));
  }
  return {};
}

}  // namespace steerd::api
