/*
 * Presents a spooled archive as a file body the HTTP server can send, passing the descriptor, the
 * fill progress and the wake callback straight through. Shared ownership keeps the archive alive
 * as long as the body exists.
 */
#include "handlers/archive_file.h"

#include <functional>
#include <utility>

namespace steerd::handlers {
namespace {

class SpooledFile final : public http::FileBody {
 public:
  explicit SpooledFile(std::shared_ptr<backup::SpooledArchive> archive)
      : archive_(std::move(archive)) {}
  int fd() const override { return archive_->fd(); }
  Filled Ready() const override {
    auto ready = archive_->Ready();
    return {ready.bytes, ready.failed};
  }
  void OnFilled(uint64_t seen, std::function<void()> wake) override {
    archive_->OnFilled(seen, std::move(wake));
  }

 private:
  std::shared_ptr<backup::SpooledArchive> archive_;
};

}  // namespace

std::shared_ptr<http::FileBody> ArchiveFile(std::shared_ptr<backup::SpooledArchive> archive) {
  return std::make_shared<SpooledFile>(std::move(archive));
}

}  // namespace steerd::handlers
