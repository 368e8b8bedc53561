#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "http/headers.h"
#include "http/message.h"

namespace steerd::api {

// One part of a multipart body.
struct MultipartPart {
  http::Headers headers;
  std::string name;      // form field name from Content-Disposition
  std::string filename;  // empty when the part is no file
  std::string data;
};

// Hands out the parts of a multipart body one by one, reading the request
// body only as far as the part asked for. Each part is held in memory; the
// body's own limit bounds them.
class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<http::BodyReader> body, std::string boundary);
  // The next part, or nullopt after the closing boundary.
  Result<std::optional<MultipartPart>> NextPart();

 private:
  Status Fill();
  std::shared_ptr<http::BodyReader> body_;
  std::string delimiter_;  // "--" + boundary
  std::string buf_;
  bool eof_ = false;
  bool started_ = false;
  bool done_ = false;
};

// Checks the request's Content-Type and sets a reader up over its body:
// fails with "request Content-Type isn't multipart/form-data" or "no
// multipart boundary param in Content-Type".
Result<std::shared_ptr<MultipartReader>> OpenMultipart(http::Request& r);

}  // namespace steerd::api
