#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/headers.h"

namespace steerd::http {

// The text of the error a body read returns once the body limit is passed.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Whether the error, or any error it wraps, is the body-limit failure.
bool IsBodyTooLarge(const Error& err);

// The request body as a stream. Reads block the calling task until bytes
// arrive, the body ends, or the read fails.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into dst; 0 means the body has ended.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // Bounds the bytes this body delivers; a read past the bound fails with
  // kBodyTooLarge and the connection closes after the answer.
  virtual void SetLimit(uint64_t max_bytes) = 0;
};

// Reads the whole body, failing with kBodyTooLarge past max_bytes.
Result<std::string> ReadAll(BodyReader& body, uint64_t max_bytes);

// A body held in memory, for requests built by hand.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* dst, size_t n) override;
  void SetLimit(uint64_t max_bytes) override { limit_ = max_bytes; }

 private:
  std::string data_;
  size_t pos_ = 0;
  uint64_t limit_ = UINT64_MAX;
};

// One request as handlers see it.
struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent
  std::string path;       // the target's path, still percent-encoded
  std::string raw_query;  // what follows "?", without it; empty when none
  Headers headers;
  int version = 11;                         // 10 or 11
  std::string remote_address;               // "ip:port" of the peer (a trusted front's)
  Context context = Context::Background();  // cancelled when the server gives up on it
  std::shared_ptr<BodyReader> body;         // never null when served
};

// Splits a request target into path and query; an absolute-form target
// ("http://host/p?q") keeps only its path and query.
void SplitTarget(std::string_view target, std::string* path, std::string* raw_query);

// The body of a file answer (see ResponseWriter::SendFile): a file of known
// length that its writer may still be filling while the answer goes out.
class FileBody {
 public:
  virtual ~FileBody() = default;
  // Open for reading at any offset for as long as the body lives.
  virtual int fd() const = 0;
  struct Filled {
    uint64_t bytes = 0;   // what may be sent, from the start of the file
    bool failed = false;  // the file will never be whole
  };
  virtual Filled Ready() const = 0;
  // Calls wake once, on any thread, when more than `seen` bytes may be sent
  // or the filling failed (at once when so already). A body destroyed
  // before then never calls it.
  virtual void OnFilled(uint64_t seen, std::function<void()> wake) = 0;
};

// How a handler answers. The status and headers are committed by the first
// WriteHeader or Write; later changes to Header() are ignored. Body bytes are
// buffered and sent when the handler returns, or streamed once they pass a
// bound or Flush is called.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Commits the status with the headers set so far; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, committing 200 first when nothing was committed.
  virtual Status Write(std::string_view bytes) = 0;
  // The same for bytes the writer may keep: a large answer built in memory
  // is sent from where it is instead of being copied.
  virtual Status WriteOwned(std::string bytes) { return Write(std::string_view(bytes)); }
  // Sends what is buffered now.
  virtual Status Flush() = 0;
  // Answers with the first `length` bytes of the file as the body, its
  // length declared (Content-Length); nothing may have been written before.
  // The server sends them as the client takes them and as the file fills,
  // once the handler has returned, holding neither the handler nor memory
  // for them. A file whose filling fails cuts the answer off short of its
  // length. This default copies the file through Write before returning.
  virtual Status SendFile(std::shared_ptr<FileBody> body, uint64_t length);
  virtual bool HeaderWritten() const = 0;
  // The committed status, 0 before.
  virtual int StatusCode() const = 0;
  // Ends the exchange as broken: the connection closes without completing the
  // body (no final chunk), so the client cannot take it for a whole answer.
  virtual void Abort() = 0;
  // Closes the connection once the answer is complete.
  virtual void CloseAfterResponse() = 0;
};

// A handler runs on a worker task and may block.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// What the server does with a request's body, decided from the request line
// and header alone, before any byte of the body is read.
struct BodyPlan {
  // The most the body may hold. A declared length past it is never read:
  // the handler runs at once and its first read fails as too large; a
  // chunked body is cut off there. Either way the connection closes after
  // the answer.
  uint64_t max_bytes = 0;
  // The handler reads the body as it arrives (to write it elsewhere) and
  // starts before it has arrived; otherwise the body arrives whole in memory
  // before the handler starts.
  bool streamed = false;
  // The handler may hold its thread for many seconds (waiting for a lock,
  // erasing what a tenant left), body or not: only a share of the handlers
  // run such requests at once (ServerOptions::max_long_requests).
  bool long_running = false;
};

// Plans a request from its request line and header, whether or not it has
// a body; it sees no body and no context, and runs on an I/O task, so it
// must not block.
using BodyPlanner = std::function<BodyPlan(const Request&)>;

// Who sent a request, judged from its header alone before it takes a
// handler: every credential travels in a header field, so a request with a
// body to read or a long-running one without a valid credential is answered
// before a byte of its body is read, room is taken for it, or it takes a
// handler or a place to wait for one; any other is left to its handler to
// refuse, and counts meanwhile as its sender's without a credential.
struct Admission {
  enum class Standing {
    kRefused,  // answered by `refusal`, the body never read
    kBounded,  // held within the room all but operators share, and its party's bound
    // No credential in its header (one in its body, if any): held within
    // the smaller room all such requests share, and its sender's bound there.
    kAnonymous,
    kOperator,  // an operator: may take the room kept for operators
  };
  Standing standing = Standing::kOperator;
  // Whose credential it is (a tenant); empty: the sender's (the client's
  // address, see SenderOf).
  std::string party;
  // Writes the answer to a refused request; it runs on an I/O task.
  std::function<void(ResponseWriter&)> refusal;
};

// Admits a request from its header; runs on an I/O task, so it must not
// block.
using Admitter = std::function<Admission(const Request&)>;

}  // namespace steerd::http
