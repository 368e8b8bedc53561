/*
 * Splits a multipart body into parts while reading it in chunks. OpenMultipart checks the content
 * type and takes the boundary from it without touching the body; NextPart then calls Fill whenever
 * buf_ holds too little to decide. Between calls buf_ starts at a delimiter, which each call
 * consumes together with the part behind it. A part's data is gathered whole in memory before it
 * is returned.
 */
#include <algorithm>

#include "api/streams.h"
#include "core/ascii.h"
#include "core/text.h"

namespace steerd::api {
namespace {

// A parameter of a header value such as `form-data; name="x"`; empty when
// absent. Quoted values lose their quotes and backslash escapes.
std::string Param(std::string_view value, std::string_view key, bool* found = nullptr) {
  if (found) *found = false;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    value.remove_prefix(pos + 1);
    size_t eq = value.find('=');
    size_t next = value.find(';');
    // A segment without its own "=" is skipped; otherwise the "=" of a later segment would be
    // taken for this one's.
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      pos = next;
      continue;
    }
    std::string name = ToLower(TrimBlanks(value.substr(0, eq)));
    std::string_view rest = TrimBlanks(value.substr(eq + 1));
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      // A semicolon inside the quotes does not end the parameter, so the search resumes at the
      // closing quote: in `name="a;b"; filename="c"` it finds the one before filename.
      next = value.find(';', static_cast<size_t>(rest.data() - value.data()) + i);
    } else {
      v = std::string(TrimBlanks(rest.substr(0, rest.find(';'))));
    }
    // The name was lowercased above, so the key has to be given in lower case.
    if (name == key) {
      if (found) *found = true;
      return v;
    }
    pos = next;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<MultipartReader>> OpenMultipart(http::Request& r) {
  std::string_view ct = r.headers.Get("Content-Type");
  std::string media = ToLower(TrimBlanks(ct.substr(0, ct.find(';'))));
  if (ct.empty() || (media != "multipart/form-data" && media != "multipart/mixed")) {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  bool found = false;
  std::string boundary = Param(ct, "boundary", &found);
  if (!found || boundary.empty()) return Fail("no multipart boundary param in Content-Type");
  return std::make_shared<MultipartReader>(r.body, std::move(boundary));
}

MultipartReader::MultipartReader(std::shared_ptr<http::BodyReader> body, std::string boundary)
    : body_(std::move(body)), delimiter_("--" + boundary) {}

Status MultipartReader::Fill() {
  char tmp[16384];
  auto n = body_->Read(tmp, sizeof(tmp));
  if (!n) return Fail(n.error());
  // A read of zero bytes marks the end. The loops in NextPart test eof_ only after searching the
  // buffer, so the last bytes are still looked at.
  if (*n == 0) {
    eof_ = true;
  } else {
    buf_.append(tmp, *n);
  }
  return {};
}

Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (done_) return std::optional<MultipartPart>();
  if (!started_) {
    // Skip the preamble up to the first delimiter line.
    for (;;) {
      size_t at = buf_.find(delimiter_);
      if (at != std::string::npos && (at == 0 || buf_.compare(at - 2, 2, "\r\n") == 0)) {
        buf_.erase(0, at);
        break;
      }
      if (eof_) return Fail("multipart: no opening boundary");
      if (auto st = Fill(); !st) return Fail(st.error());
    }
    started_ = true;
  }
  // buf_ starts at a delimiter.
  while (buf_.size() < delimiter_.size() + 2) {
    if (eof_) return Fail("multipart: unexpected end of body");
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  // Two bytes past the delimiter tell the closing "--" from the start of another part, which is
  // why the loop above waits for them. What follows the closing delimiter is left unread.
  if (buf_.compare(delimiter_.size(), 2, "--") == 0) {
    done_ = true;
    return std::optional<MultipartPart>();
  }
  // Headers end at the first empty line.
  size_t header_end;
  // The line break ending the delimiter line counts too, so a part without headers matches at once
  // and the loop below runs zero times.
  while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (eof_) return Fail("multipart: unexpected end of part headers");
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  MultipartPart part;
  size_t line_start = buf_.find("\r\n") + 2;
  while (line_start < header_end + 2) {
    size_t line_end = buf_.find("\r\n", line_start);
    std::string_view line(buf_.data() + line_start, line_end - line_start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      part.headers.Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    }
    line_start = line_end + 2;
  }
  buf_.erase(0, header_end + 4);
  std::string_view disposition = part.headers.Get("Content-Disposition");
  part.name = Param(disposition, "name");
  part.filename = Param(disposition, "filename");
  // The data runs to the next "\r\n" + delimiter.
  std::string end = "\r\n" + delimiter_;
  size_t at;
  size_t from = 0;
  // With an end marker of 6 bytes and 100 bytes searched in vain, the next search starts at 95, as
  // the last 5 bytes may begin a marker.
  while ((at = buf_.find(end, from)) == std::string::npos) {
    if (eof_) return Fail("multipart: unexpected end of part");
    // Only the tail can still start a delimiter.
    from = buf_.size() >= end.size() ? buf_.size() - end.size() + 1 : 0;
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  part.data = buf_.substr(0, at);
  // Drops the data and its line break but keeps the delimiter, where the next call has to start.
  buf_.erase(0, at + 2);
  return std::optional<MultipartPart>(std::move(part));
}

}  // namespace steerd::api
