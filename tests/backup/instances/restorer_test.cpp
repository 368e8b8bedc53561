/*
 * Restores real restic snapshots through the Restorer and checks both the archive it unpacks and
 * the release it pins and installs. A test stores a snapshot with Snapshot, builds a Restorer with
 * Make and runs it through Restore; wrappers around restic and the release channel count the
 * calls, which shows when a step was skipped. The repository and the release tarball are shared by
 * the suite, while SetUp gives fresh counters, a fresh channel and an unused release store. SetUp
 * must therefore come before Make, also where a test calls it again by hand.
 */
#include "backup/instances/restorer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "backup/archive.h"
#include "backup/file_io.h"
#include "backup/restic.h"
#include "runtime/systemd/command.h"
#include "support/artifacts/tarball.h"

namespace steerd::backup::instances {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Real restic; counts the restores asked for.
class CountingRestic final : public ResticRestorer {
 public:
  explicit CountingRestic(Restic& r) : restic_(r) {}
  Status ResticRestore(const Context& ctx, const std::string& ref,
                       const std::string& target) override {
    // Counted before restic runs, so a restore that fails counts as well.
    ++calls;
    return restic_.Restore(ctx, ref, target);
  }
  std::atomic<int> calls{0};

 private:
  // Not owned: the suite's Restic is reset only after the last test, so it outlives the wrappers.
  Restic& restic_;
};

// A channel that publishes one release, which a test may replace.
class OneRelease final : public artifacts::ReleaseResolver {
 public:
  forge::Release release;
  // Mutable because Resolve is const yet has to count.
  mutable std::atomic<int> calls{0};
  Result<forge::Release> Resolve(const Context&, std::string_view component,
                                 std::string_view channel) const override {
    ++calls;
    // The references used in the tests end in vyrd:stable, so a component or channel taken wrongly
    // from one fails here.
    if (component != "vyrd" || channel != "stable") return Fail("unknown channel");
    return release;
  }
};

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One repository for the suite: creating one costs seconds.
class RestorerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running side by side apart; a directory left under a
    // reused id is removed next.
    root_ = fs::temp_directory_path() / ("steerd-restorer-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Repository and cache both lie under root_, so removing that one directory cleans up
    // everything.
    restic_ = std::make_unique<Restic>(
        std::make_shared<runtime::systemd::ExecCommander>(),
        ResticSettings{.repository = (root_ / "repo").string(),
                       .password = "suite-password",
                       .env = {"RESTIC_CACHE_DIR=" + (root_ / "cache").string()},
                       .retry_lock = std::nullopt});
    ASSERT_TRUE(restic_->EnsureRepository(Context::Background()));
    release_archive_ = steerd::testing::BuildTarGz(
        {{.name = "bin/vyrd", .mode = 0755, .content = "#!/bin/sh\necho release\n"}});
    // Taken from the very bytes written below, so a download that matches the pin is the real
    // release.
    release_digest_ = steerd::testing::Sha256Hex(release_archive_);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test fetches it by its file URL.
    std::ofstream(root_ / "vyrd.tar.gz", std::ios::binary) << release_archive_;
  }
  static void TearDownTestSuite() {
    restic_.reset();
    fs::remove_all(root_);
  }

  void SetUp() override {
    counting_ = std::make_shared<CountingRestic>(*restic_);
    resolver_ = std::make_shared<OneRelease>();
    resolver_->release = {.component = "vyrd",
                          .channel = "stable",
                          .version = "1",
                          .file = "vyrd.tar.gz",
                          .url = "file://" + (root_ / "vyrd.tar.gz").string(),
                          .sha256 = release_digest_};
    // Only a new name is made, so no release can be found there until a restore installs one.
    store_root_ = root_ / ("releases-" + std::to_string(++round_));
  }

  // The Restorer shares the counters and the channel with the fixture, so a test may change
  // resolver_->release after this call. After another SetUp, an earlier Restorer still holds the
  // old ones.
  Restorer Make(bool with_resolver = true) {
    Restorer::Settings s;
    s.restic = counting_;
    s.artifacts.root = store_root_.string();
    if (with_resolver) s.releases = resolver_;
    s.storage_root = (root_ / "tenants").string();
    return Restorer(s);
  }

  // A snapshot of the files as a backup stores them; a null pin leaves
  // release.json out.
  std::string Snapshot(const std::string& archive_bytes, const std::string* image_ref,
                       const std::string& digest) {
    // The same counter numbers the release stores; the prefixes keep the two kinds of directory
    // apart.
    const fs::path dir = root_ / ("snap-" + std::to_string(++round_));
    fs::create_directories(dir);
    std::vector<std::string> paths{(dir / kArchiveName).string()};
    EXPECT_TRUE(WritePrivateFile(paths[0], archive_bytes));
    // A null pointer and an empty reference are different backups: the first has no release.json,
    // the second has one that names no release.
    if (image_ref != nullptr) {
      paths.push_back((dir / kReleaseName).string());
      EXPECT_TRUE(WriteRelease(paths[1], *image_ref, digest));
    }
    auto sum = restic_->Backup(Context::Background(), paths, {"tenant=t1"});
    EXPECT_TRUE(sum) << sum.error().Message();
    // A failed backup gives an empty id, which the Restorer refuses. ASSERT is no choice here,
    // since it needs a function returning void.
    return sum ? sum->snapshot_id : "";
  }

  Result<reconcile::SnapshotRestoreResult> Restore(Restorer& r, const std::string& ref,
                                                   const std::string& slug = "acme") {
    return r.RestoreSnapshot(Context::Background(), {.Slug = slug, .SnapshotRef = ref});
  }

  static inline fs::path root_;
  static inline std::unique_ptr<Restic> restic_;
  static inline std::string release_archive_, release_digest_;
  // Static because each test gets a new fixture object; a count per object would start again and
  // reuse directory names.
  static inline int round_ = 0;
  std::shared_ptr<CountingRestic> counting_;
  std::shared_ptr<OneRelease> resolver_;
  fs::path store_root_;
};

TEST_F(RestorerTest, RestoresTheArchiveAndInstallsItsPinnedRelease) {
  const std::string ref = "forge.test/ops/vyrd:stable";
  // The digest is stored in upper case and with blanks around it, yet the pin expected below has
  // it in plain lower case.
  const std::string snap = Snapshot("zip bytes", &ref, " " + Upper(release_digest_) + " ");
  const fs::path spool = root_ / "tenants" / ".snapshot" / "acme";
  // Leftovers of an earlier restore for the same slug must be gone afterwards, or an old archive
  // could be taken for the new one.
  fs::create_directories(spool / "old");
  std::ofstream(spool / "old" / kArchiveName) << "an earlier restore";

  // Not in the store: fetched from the channel, whose digest differs only in
  // letter case and blanks.
  resolver_->release.sha256 = "  " + Upper(release_digest_) + "\n";
  Restorer r = Make();
  // The snapshot id is accepted in upper case too.
  auto got = Restore(r, Upper(snap));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ImagePin, ref + "@" + release_digest_);
  EXPECT_EQ(got->Spool, spool.string());
  // Only the start of the path is checked, as the archive may lie deeper inside the spool.
  EXPECT_THAT(got->ArchivePath, ::testing::StartsWith(spool.string() + "/"));
  EXPECT_EQ(*ReadWholeFile(got->ArchivePath), "zip bytes");
  EXPECT_FALSE(fs::exists(spool / "old"));
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the spool holds tenant data and
  // is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto binary = r.ReleaseBinary(Context::Background(), ref, release_digest_);
  ASSERT_TRUE(binary) << binary.error().Message();
  EXPECT_EQ(*binary, store_root_.string() + "/" + release_digest_ + "/bin/vyrd");
  EXPECT_TRUE(fs::exists(*binary));
  // One call covers the restore and the ReleaseBinary lookup, so the lookup was answered from the
  // store.
  EXPECT_EQ(resolver_->calls, 1);

  // Once stored, the release needs no channel, even one that moved on.
  resolver_->release.sha256 = std::string(64, 'e');
  // This Restorer has no resolver but the same store directory, so success means the stored
  // release was used.
  Restorer offline = Make(false);
  auto again = Restore(offline, snap);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ImagePin, got->ImagePin);
  EXPECT_EQ(resolver_->calls, 1);

  // A backup of a copy names the release it was pinned to, digest and all:
  // the same release, pinned once.
  const std::string pinned = ref + "@" + Upper(release_digest_);
  // The reference already ends in the digest, in upper case. Appending it again would give two
  // digests, so the result must equal the first pin.
  auto copy = Restore(offline, Snapshot("zip bytes", &pinned, release_digest_));
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->ImagePin, got->ImagePin);
}

TEST_F(RestorerTest, UnbootableBackupsAndBadReferencesFailWithTheReason) {
  const std::string ref = "forge.test/ops/vyrd:stable";
  const std::string empty;
  const std::string pinned = "forge.test/ops/vyrd:stable@" + std::string(64, 'd');
  const std::string good = Snapshot("zip", &ref, release_digest_);
  const std::string pushed = Snapshot("zip", &empty, "");
  const std::string no_pin = Snapshot("zip", nullptr, "");
  const std::string digest_ref = Snapshot("zip", &pinned, release_digest_);
  // Six characters cannot be a SHA-256 digest, which takes 64 in hex.
  const std::string short_digest = Snapshot("zip", &ref, "abc123");

  struct Case {
    std::string name, snapshot;
    bool resolver;
    std::string moved_to;  // what the channel publishes now; empty: the pin
    // Empty accepts any message; the case then only has to fail.
    std::string want;
  };
  // The first two differ in what was stored: a release.json without a release, and none at all.
  // The next two restore the same good snapshot and fail only because of what the resolver can
  // offer.
  const std::vector<Case> cases = {
      {"pushed", pushed, true, "", "the archive pins no release; this backup cannot be booted"},
      {"no pin file", no_pin, true, "", "restored snapshot has no backup.zip/release.json pair"},
      {"no resolver", good, false, "",
       "release vyrd@" + release_digest_ + " is not cached and no resolver is configured"},
      {"moved on", good, true, std::string(64, 'e'),
       "release vyrd@" + release_digest_ +
           " is neither cached nor still published on channel stable; this backup cannot be "
           "booted"},
      {"another digest in the reference", digest_ref, true, "",
       "the archive's release " + pinned + " contradicts its digest " + release_digest_},
      {"short digest", short_digest, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // an empty release store each time
    resolver_->release.sha256 = c.moved_to.empty() ? release_digest_ : c.moved_to;
    Restorer r = Make(c.resolver);
    auto got = Restore(r, c.snapshot);
    ASSERT_FALSE(got);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    // The pin lies inside the snapshot, so restic has to run once before any of these can be
    // judged. SetUp made the counter new, so earlier cases do not add to it.
    EXPECT_EQ(counting_->calls, 1);
  }

  // Refused before anything is removed or run.
  const fs::path kept = root_ / "tenants" / ".snapshot" / "keep" / "file";
  // A file in the spool of slug "keep": if a bad reference were checked only after clearing the
  // spool, it would be gone.
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "x";
  // Sets the restore count back to zero for the check that restic was not run.
  SetUp();
  Restorer r = Make();
  // "latest" means something to restic but names no fixed snapshot, "-abc" could be read as an
  // option, and "0a1g" has one letter that is not hex.
  for (const std::string bad : {"latest", "", "ab cd", "-abc", "abc-def", "0a1g"}) {
    auto got = Restore(r, bad, "keep");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(),
              fmt::format("snapshot ref {:?} is not a restic snapshot id", bad));
  }
  // As part of a path these would lead to the spool root itself, to its parent or into a nested
  // directory, so clearing the spool could hit other tenants' files.
  for (const std::string slug : {"", "..", "a/b"}) {
    EXPECT_FALSE(Restore(r, good, slug)) << slug;
  }
  EXPECT_EQ(counting_->calls, 0);
  EXPECT_TRUE(fs::exists(kept));

  // Default settings hold no restic, which is reported as an error even for a good snapshot.
  Restorer none{Restorer::Settings{}};
  auto off = Restore(none, good);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "snapshot restore has no restic repository configured");
  // A well-formed id passes the check, so this failure comes from restic. It runs after the count
  // was checked because it does call restic.
  auto missing = Restore(r, std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              HasSubstr("restic restore " + std::string(64, 'a') + ": "));
}

}  // namespace
}  // namespace steerd::backup::instances
