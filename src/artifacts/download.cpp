#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "artifacts/store_internal.h"
#include "core/hex.h"
#include "core/percent.h"
#include "core/text.h"
#include "core/utf8.h"
#include "forge/fetch.h"

namespace steerd::artifacts::internal {
namespace {

constexpr size_t kErrorBodyBytes = 512;

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes the archive into the download file and the hash in one pass,
// refusing to pass the size limit.
class HashingWriter {
 public:
  // Borrows the descriptor: it must stay open while the writer is in use, and the writer does not
  // close it.
  explicit HashingWriter(int fd) : fd_(fd), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }

  // The limit is tested on the whole piece before any of it is hashed or written, so the file
  // cannot grow past it. A write may take only part of the piece; the loop then goes on with the
  // remainder.
  Status Write(std::string_view bytes) {
    if (written_ + static_cast<int64_t>(bytes.size()) > kMaxArchiveBytes) {
      return Fail(fmt::format("archive exceeds {} bytes", kMaxArchiveBytes));
    }
    EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size());
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errno("write archive", errno));
      bytes.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
    return {};
  }

  // Finalizes the hash, so call it once, after the last Write.
  std::string HexDigest() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), sum, &len);
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
      AppendHexByte(out, sum[i]);
    }
    return out;
  }

 private:
  int fd_;
  int64_t written_ = 0;
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md_;
};

Status CopyLocalFile(const std::string& url, HashingWriter& out) {
  std::string_view rest = std::string_view(url).substr(7);  // after file://
  const size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && ToLower(host) != "localhost") {
    return Fail(fmt::format("{} names another host", url));
  }
  if (slash == std::string_view::npos) return Fail(fmt::format("{} names no file", url));
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the file
  // name.
  path = path.substr(0, path.find_first_of("?#"));
  const std::string file = PercentDecodeLenient(path);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errno("open " + file, errno));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read " + file, errno));
    if (n == 0) return {};
    if (auto s = out.Write(std::string_view(buf, static_cast<size_t>(n))); !s) return s;
  }
}

Status Fetch(const Context& ctx, const Store& store, const std::string& url, HashingWriter& out) {
  httpclient::Request req{.url = url};
  // The token is a forge credential: only the forge sees it, and never in
  // the clear unless the forge is on this host.
  const std::string_view token = TrimSpace(store.token);
  // An empty origin is ruled out below, since two URLs without a usable origin would otherwise
  // compare equal and the token would be sent.
  const std::string origin = forge::UrlOrigin(url);
  bool with_token = false;
  if (!token.empty() && !origin.empty() &&
      origin == forge::UrlOrigin(TrimSpace(store.token_origin)) &&
      (origin.starts_with("https://") || forge::IsLoopbackUrl(url))) {
    req.headers.Set("Authorization", "token " + std::string(token));
    with_token = true;
  }
  const httpclient::Client client =
      forge::ClientFor(store.http.get(), {.timeout = std::chrono::seconds(300)}, with_token);

  std::string error_body;
  std::optional<Error> write_error;
  auto r = client.Stream(ctx, req, [&](int status, std::string_view piece) -> Result<bool> {
    if (status != 200) {
      // Keeps just the start of an error answer. With 500 bytes held, a piece of 100 adds 12 and
      // the callback returns false. The size never passes the limit, so the subtraction cannot
      // wrap.
      error_body.append(piece.substr(0, kErrorBodyBytes - error_body.size()));
      return error_body.size() < kErrorBodyBytes;
    }
    if (auto s = out.Write(piece); !s) {
      write_error = s.error();
      return Fail(s.error());
    }
    return true;
  });
  // Looked at before r, so that a full disk or an oversized archive is reported as itself and not
  // as a transfer failure.
  if (write_error) return Fail(*write_error);
  if (!r) return Fail(r.error());
  if (r->status != 200) {
    return Fail(fmt::format("{}: {}", forge::StatusLine(r->status),
                            FlattenLogValue(ValidUtf8(error_body))));
  }
  return {};
}

Result<TempEntry> DownloadOnce(const Context& ctx, const Store& store, const Ref& ref) {
  auto file = CreateDownloadFile(store.Root());
  if (!file) return Fail(file.error());
  // Every failure after the file is created must leave through drop, or the partial download would
  // stay on disk. On success the caller takes over the file.
  auto drop = [&](Error e) {
    ::unlink(file->path.c_str());
    return Fail(std::move(e));
  };
  HashingWriter out(file->fd.get());
  const std::string url(TrimSpace(ref.url));
  Status copied =
      url.starts_with("file://") ? CopyLocalFile(url, out) : Fetch(ctx, store, url, out);
  if (!copied) return drop(copied.error());
  const std::string got = out.HexDigest();
  // The reference's digest may carry spaces or capitals, so it is normalized before the
  // comparison. A mismatch counts as a failed attempt, and Download tries again.
  if (got != ToLower(TrimSpace(ref.sha256))) {
    return drop(Error(fmt::format("sha256 mismatch: got {}, want {}", got, ref.sha256)));
  }
  return std::move(*file);
}

}  // namespace

// Attempts or a backoff of zero or less select the defaults of 3 attempts and 2 seconds. The wait
// comes between attempts, so 3 attempts wait at most twice.
Result<TempEntry> Download(const Context& ctx, const Store& store, const Ref& ref) {
  const int attempts = store.attempts > 0 ? store.attempts : 3;
  const auto backoff = store.backoff.count() > 0 ? store.backoff : std::chrono::seconds(2);
  // At least one attempt is made, so this holds an error whenever the loop ends without returning.
  std::optional<Error> last;
  for (int n = 1; n <= attempts; n++) {
    // An interrupted wait returns the context's own error instead of the last download error.
    if (n > 1 && !ctx.SleepFor(backoff)) {
      return Fail(ctx.Err().value_or(Error::Of(ErrorKind::kCanceled)));
    }
    auto file = DownloadOnce(ctx, store, ref);
    if (file) return file;
    last = file.error();
    if (ctx.Done()) break;
  }
  return Wrap(*last, fmt::format("download {} after {} attempts", ref.url, attempts));
}

}  // namespace steerd::artifacts::internal
