/*
 * Reads bodies within a bound, copies a file that may still be filling into an answer, and splits
 * request targets. A passed body limit travels as an error with the kBodyTooLarge text: ReadAll
 * and StringBody raise it, and IsBodyTooLarge finds it by comparing that text through causes and
 * parts, so wrapping must keep the original error reachable.
 */
#include "http/message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace steerd::http {

bool IsBodyTooLarge(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kBodyTooLarge) return true;
    for (const Error& part : e->Parts()) {
      if (IsBodyTooLarge(part)) return true;
    }
  }
  return false;
}

Result<std::string> ReadAll(BodyReader& body, uint64_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, so out never grows past max_bytes; a body of exactly max_bytes
    // passes.
    if (out.size() + *n > max_bytes) return Fail(std::string(kBodyTooLarge));
    out.append(buf, *n);
  }
}

Result<size_t> StringBody::Read(char* dst, size_t n) {
  // The end is tested before the limit: 10 bytes under a limit of 10 end with 0, while 11 bytes
  // give 10 and then fail.
  if (pos_ >= data_.size()) return size_t{0};
  if (pos_ >= limit_) return Fail(std::string(kBodyTooLarge));
  size_t take = std::min<uint64_t>({n, data_.size() - pos_, limit_ - pos_});
  std::memcpy(dst, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Status ResponseWriter::SendFile(std::shared_ptr<FileBody> body, uint64_t length) {
  Header().Set("Content-Length", std::to_string(length));
  WriteHeader(200);
  std::string buf(64 << 10, '\0');
  for (uint64_t sent = 0; sent < length;) {
    const FileBody::Filled filled = body->Ready();
    if (filled.failed) {
      Abort();
      return Fail("http: the answer's file was never filled");
    }
    const uint64_t ready = std::min(filled.bytes, length);
    if (ready <= sent) {
      std::promise<void> woken;
      auto more = woken.get_future();
      // Bytes that came after Ready was asked make this wake at once, so the wait cannot miss
      // them.
      body->OnFilled(sent, [&woken] { woken.set_value(); });
      more.wait();
      continue;
    }
    ssize_t n = ::pread(body->fd(), buf.data(), std::min<uint64_t>(buf.size(), ready - sent),
                        static_cast<off_t>(sent));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends short of what was reported ready; the length is already declared,
    // so the answer is cut off.
    if (n <= 0) {
      Abort();
      return Fail("http: reading the answer's file failed");
    }
    if (auto st = Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    sent += static_cast<uint64_t>(n);
  }
  return {};
}

void SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme_end = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", scheme_end);
    // A query may follow the host directly: host?a=1 leaves ?a=1, whose empty path becomes /
    // below.
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path->assign(target);
    raw_query->clear();
  } else {
    path->assign(target.substr(0, q));
    raw_query->assign(target.substr(q + 1));
  }
  if (path->empty()) path->assign("/");
}

}  // namespace steerd::http
