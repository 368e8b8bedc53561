#include "http/message.h"

#include <cstring>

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
    if (out.size() + *n > max_bytes) return Fail(std::string(kBodyTooLarge));
    out.append(buf, *n);
  }
}

Result<size_t> StringBody::Read(char* dst, size_t n) {
  if (pos_ >= data_.size()) return size_t{0};
  if (pos_ >= limit_) return Fail(std::string(kBodyTooLarge));
  size_t take = std::min<uint64_t>({n, data_.size() - pos_, limit_ - pos_});
  std::memcpy(dst, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

void SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme_end = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", scheme_end);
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
