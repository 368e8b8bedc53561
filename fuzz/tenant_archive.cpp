// The tenant archive reader the daemon runs on every pulled or pushed archive,
// over arbitrary bytes taken as the archive file: the manifest, its judgement,
// the digest and the ledger's extraction. The same bytes also go to the
// ledger check and to the release pin's reader, so JSON seeds reach them.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "backup/archive.h"

namespace {

// The files of one run, removed when the fuzzer ends normally (its time or
// its runs are up); a crash leaves them.
class WorkDir {
 public:
  WorkDir() {
    char tmpl[] = "/tmp/fuzz-tenant-archive-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& WorkPath() {
  static const WorkDir dir;
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace backup = steerd::backup;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string zip = WorkPath() + "/backup.zip";
  const std::string ledger = WorkPath() + "/erasures.json";
  std::ofstream(zip, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());

  auto manifest = backup::ReadArchiveManifest(zip);
  int64_t top = 0;
  if (manifest) {
    (void)backup::Restorable(*manifest);
    top = manifest->erasure_max_seq;
  }
  (void)backup::FileDigest(zip);
  (void)backup::ExtractLedger(zip, ledger, top);
  (void)backup::CheckLedger(bytes, 0);
  (void)backup::ParseRelease(bytes);
  std::string created_at;
  (void)backup::ParseManifestJSON(bytes, backup::ManifestKeys::kCamelCase, &created_at);
  return 0;
}
