#pragma once

// The writers of the success answers, in four shapes. Each sets its headers,
// commits its status, then writes the body; a JSON record is encoded in full
// before the status is committed, so an encoding failure still gets a 500.

#include "api/operations.h"
#include "api/records_json.h"
#include "http/message.h"

namespace steerd::api {

template <typename Record, int Code, typename Tag>
Status VisitResponse(http::ResponseWriter& w, const JsonResponse<Record, Code, Tag>& v) {
  auto body = EncodeAnswerBody(static_cast<const Record&>(v));
  if (!body) return Fail(body.error());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(Code);
  return w.WriteOwned(std::move(*body));
}

// A console answer may run to tens of megabytes: it is encoded into the
// connection piece by piece instead of being held a second time as text. Its
// encoding cannot fail, so committing the status first loses nothing.
Status VisitResponse(http::ResponseWriter& w, const RunTenantSql200JSONResponse& v);

template <typename Tag>
Status VisitResponse(http::ResponseWriter& w, const TextResponse<Tag>& v) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (v.text.empty()) return {};
  return w.Write(v.text);
}

template <typename Tag>
Status VisitResponse(http::ResponseWriter& w, const NoContentResponse<Tag>&) {
  w.WriteHeader(204);
  return {};
}

// Hands the archive's file to the server with its length, to be sent as its
// client takes it; a file that fails to fill cuts the answer short of that
// length.
Status VisitResponse(http::ResponseWriter& w,
                     const GetSelfBackupArchive200ApplicationzipResponse& v);

}  // namespace steerd::api
