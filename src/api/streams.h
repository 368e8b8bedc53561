#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "http/headers.h"
#include "http/message.h"

namespace steerd::api {

// A readable byte stream that may hold a resource until closed (an archive
// that a producing task writes into a pipe).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to n bytes; 0 means the stream ended.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // Tells the producer nobody reads any more; later reads may fail.
  virtual void Close() {}
};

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
