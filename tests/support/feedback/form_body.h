#pragma once

// Builds multipart/form-data bodies part by part, as a tenant instance
// relays them.

#include <string>
#include <string_view>

namespace steerd::testing {

class FormBody {
 public:
  static constexpr std::string_view kBoundary = "relay-boundary-7";

  FormBody& Field(std::string_view name, std::string_view value) {
    return Part("form-data; name=\"" + std::string(name) + "\"", value);
  }
  FormBody& File(std::string_view name, std::string_view data) {
    return Part("form-data; name=\"" + std::string(name) + "\"; filename=\"shot.jpg\"", data);
  }
  // A part with any disposition.
  FormBody& Part(const std::string& disposition, std::string_view data) {
    body_ += "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + disposition +
             "\r\n\r\n" + std::string(data) + "\r\n";
    return *this;
  }

  std::string Text() const { return body_ + "--" + std::string(kBoundary) + "--\r\n"; }
  static std::string ContentType() {
    return "multipart/form-data; boundary=" + std::string(kBoundary);
  }

 private:
  std::string body_;
};

// A JPEG start followed by filler, n bytes in all.
inline std::string Jpeg(size_t n) {
  std::string out = "\xFF\xD8\xFF\xE0";
  out.resize(n, 'j');
  return out;
}

}  // namespace steerd::testing
