#include "httpclient/client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ascii.h"

namespace steerd::httpclient {
namespace {

// libcurl's process-wide set-up is not safe to race with handle creation, so
// it runs once, before the first handle of any client.
std::once_flag curl_init_once;

void EnsureCurlInit() {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

// What the callbacks fill while the transfer runs.
struct Client::Transfer {
  CURL* handle = nullptr;
  size_t max_body = 0;
  bool too_large = false;
  Response response;
  // Set for a streamed answer: the body goes here instead of into response.
  BodySink sink;
  // Set by a request that takes its body itself, with the answer's headers.
  const httpclient::BodySink* request_sink = nullptr;
  bool sink_stopped = false;
  std::optional<Error> sink_error;
  // Set by a request whose body is read piece by piece.
  const httpclient::BodySource* source = nullptr;
  uint64_t source_left = 0;
};

namespace {

// libcurl opens its connections without close-on-exec; a program the daemon
// runs meanwhile must not inherit them.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Client::Transfer*>(user);
  const size_t len = size * count;
  if (t->request_sink != nullptr) {
    if (auto s = (*t->request_sink)(t->response.status, t->response.headers,
                                    std::string_view(data, len));
        !s) {
      t->sink_error = s.error();
      return 0;
    }
    return len;
  }
  if (t->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    auto more = t->sink(static_cast<int>(status), std::string_view(data, len));
    if (!more) {
      t->sink_error = more.error();
      return 0;
    }
    if (!*more) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Client::Transfer*>(user);
  const size_t want = std::min<uint64_t>(size * count, t->source_left);
  if (want == 0) return 0;
  auto n = (*t->source)(buf, want);
  if (!n) {
    t->sink_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0 || *n > want) {
    // A body shorter than announced would leave the peer waiting for the rest.
    t->sink_error = Error("request body ended before its announced size");
    return CURL_READFUNC_ABORT;
  }
  t->source_left -= *n;
  return *n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Client::Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (100) and followed-redirect answers do not
    // leave their headers behind.
    t->response.headers = http::Headers();
    // The status is known before the body, for a sink that needs it.
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(line.data() + sp + 1);
    auto rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    t->response.reason =
        sp2 == std::string_view::npos
            ? std::string()
            : std::string(TrimRight(TrimLeft(rest.substr(sp2), kBlanks), " \t\r\n"));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->response.headers.Add(TrimBlanks(line.substr(0, colon)),
                          TrimRight(TrimLeft(line.substr(colon + 1), kBlanks), " \t\r\n"));
  return len;
}

// The URL without its query and fragment: errors are logged and answered,
// and a query may carry a code or token.
std::string UrlForMessage(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

long Millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

}  // namespace

bool IsResponseTooLarge(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kResponseTooLarge) return true;
  }
  return false;
}

Client::Client(Options options) : options_(std::move(options)) { EnsureCurlInit(); }

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  Transfer transfer;
  return Perform(ctx, request, transfer);
}

Result<Response> Client::Stream(const Context& ctx, const Request& request, BodySink sink) const {
  Transfer transfer;
  transfer.sink = std::move(sink);
  return Perform(ctx, request, transfer);
}

Result<Response> Client::Perform(const Context& ctx, const Request& request,
                                 Transfer& transfer) const {
  const std::string what = fmt::format("{} {}", request.method, UrlForMessage(request.url));
  if (auto err = ctx.Err()) return Wrap(*err, what);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(fmt::format("{}: cannot create a transfer", what));
  CURL* h = easy.get();

  transfer.handle = h;
  transfer.max_body = options_.max_body_bytes;
  if (request.body_sink) transfer.request_sink = &request.body_sink;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (!options_.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));

  // The transfer is bounded by the earlier of the client's timeout and the
  // context's deadline; the loop below also watches the context itself.
  std::optional<std::chrono::nanoseconds> limit;
  if (options_.timeout.count() > 0) limit = options_.timeout;
  if (auto left = ctx.Remaining(); left && (!limit || *left < *limit)) limit = *left;
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(*limit));

  if (!options_.unix_socket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
  SlistPtr connect_to;
  if (!options_.connect_to.empty()) {
    const std::string rule = "::" + options_.connect_to;
    connect_to.reset(curl_slist_append(nullptr, rule.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (options_.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Header lines exactly as given; libcurl's own additions that would change
  // the request are switched off.
  SlistPtr header_list;
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return;
    (void)header_list.release();  // the list's head stays the same node
    header_list.reset(next);
  };
  for (const auto& f : request.headers.Fields()) {
    add_line(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  add_line("Expect:");
  if (!request.headers.Has("Content-Type")) add_line("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const std::string& m = request.method;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.body_source) {
    transfer.source = &request.body_source;
    transfer.source_left = request.body_size;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_multi_add_handle(multi.get(), h);
  bool context_ended = false;
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Fail(fmt::format("{}: {}", what, curl_multi_strerror(mc)));
    }
    if (running == 0) break;
    if (ctx.Done()) {
      context_ended = true;
      break;
    }
    // Short waits keep cancellation prompt without a wake-up channel.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }

  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);

  if (context_ended || (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
    return Wrap(ctx.Err().value_or(Error::Of(ErrorKind::kCanceled)), what);
  }
  if (transfer.sink_error) return Wrap(*transfer.sink_error, what);
  if (transfer.too_large) return Wrap(Error(std::string(kResponseTooLarge)), what);
  if (transfer.sink_stopped && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Wrap(Error::Of(ErrorKind::kDeadline, error_text[0] ? error_text : "timed out"), what);
  }
  if (rc != CURLE_OK) {
    return Fail(fmt::format("{}: {}", what, error_text[0] ? error_text : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace steerd::httpclient
