/*
 * Sends two success answers that need more than a small body held in memory: a JSON record
 * streamed in pieces, and a file passed to the server.
 */
#include "api/writers.h"

namespace steerd::api {

Status VisitResponse(http::ResponseWriter& w, const RunTenantSql200JSONResponse& v) {
  constexpr size_t kPieceBytes = 64 * 1024;
  w.Header().Set("Content-Type", "application/json");
  // Has to come before Write, which can already send full pieces through the callback; Finish then
  // returns the text not yet sent.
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
  // Tested before a header is set. A negative length would become a huge one in the unsigned cast
  // below.
  if (!v.body || v.content_length < 0) return Fail("archive answer without a file");
  w.Header().Set("Content-Type", "application/zip");
  return w.SendFile(v.body, static_cast<uint64_t>(v.content_length));
}

}  // namespace steerd::api
