/*
 * Runs the artifact store on a temporary directory, fed by a fake registry or by local files.
 * Ensure takes a URL and a sha256, fetches and unpacks the archive and returns the tree at
 * root/digest, while Prune deletes the trees that are not on its keep list. The tests build
 * archives in memory, compare the path or the error text, and list the root to see that no
 * temporary entry stayed behind. A tree that is already present costs no request, so a test that
 * needs the same archive fetched again has to prune first.
 */
#include "artifacts/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "artifacts/store_internal.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/runtime/temp_dir.h"

using steerd::Context;
using steerd::testing::BuildTarGz;
using steerd::testing::FakeRegistry;
using steerd::testing::Sha256Hex;
using steerd::testing::TarEntry;
using steerd::testing::TempDir;
using namespace steerd::artifacts;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// A root that does not exist yields an empty list, because the error code overload does not throw.
// An expectation of no entries therefore holds both for an empty root and for one that was never
// created. Sorting is needed since directory order is unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a symlink would show its own mode, and keeps the set-id and sticky bits in
// the mask so that a stray one fails the comparison.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The modes differ on purpose from the installed ones: 0700 and 0500 must come out as 0755, and
// 0600 as 0644. The directories share and share/doc have no entry of their own, so unpacking has
// to create them for the README.
const std::vector<TarEntry> kRelease = {
    {.name = "./", .type = '5', .mode = 0755},
    {.name = "bin/", .type = '5', .mode = 0700},
    {.name = "bin/vyrd", .mode = 0500, .content = "#!/bin/sh\necho vyrd\n"},
    {.name = "share/doc/README", .mode = 0600, .content = "read me"},
};

// An archive cut in the middle of a file's content.
std::string Truncated() {
  // Noise from a linear congruential generator hardly compresses, so cutting the gzip stream at
  // 60% lands inside the 256 KiB of content. With repetitive content the compressed file would be
  // tiny and the cut could fall elsewhere.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 256 << 10;) {
    x = x * 1103515245 + 12345;
    // Takes bits 16 to 23 of the state, since the low bits of such a generator repeat after a
    // short period.
    noise.push_back(static_cast<char>(x >> 16));
  }
  const std::string whole = BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = noise}});
  return whole.substr(0, whole.size() * 6 / 10);
}

class StoreTest : public ::testing::Test {
 protected:
  // The root is a subdirectory that does not exist yet, so the first install has to create it. The
  // short backoff keeps the retry tests fast; tests that expect a lasting failure lower attempts
  // to 1.
  Store MakeStore() {
    return Store{.root = root_.path() + "/releases", .attempts = 3, .backoff = 10ms};
  }
  // Serves the archive from the fake registry; returns its Ref.
  Ref Serve(const std::string& archive, const std::string& version = "stable-1700000000-abcdef1") {
    // The digest comes from the registry's copy of the archive, so the returned Ref passes the
    // checksum unless a test alters it.
    const std::string digest = registry_.PublishRelease("ops", "vyrd", version, archive);
    return Ref{.url = registry_.base_url() + "/api/packages/ops/generic/vyrd/" + version +
                      "/vyrd-linux-amd64.tar.gz",
               .sha256 = digest};
  }
  TempDir root_;
  FakeRegistry registry_;
};

TEST_F(StoreTest, InstallsATreeOnceWithFixedModes) {
  Store store = MakeStore();
  Ref ref = Serve(BuildTarGz(kRelease));
  // Upper case and blanks name the same tree.
  std::string shouting = ref.sha256;
  for (auto& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = store.Ensure(Context::Background(), {.url = ref.url, .sha256 = " " + shouting + " "});
  ASSERT_TRUE(path) << path.error().Message();
  // The directory name is the trimmed, lower-case digest, although the caller passed it in upper
  // case with blanks around it.
  EXPECT_EQ(*path, store.root + "/" + ref.sha256);
  EXPECT_EQ(steerd::testing::ReadWholeFile(*path + "/bin/vyrd"), "#!/bin/sh\necho vyrd\n");
  EXPECT_EQ(ModeOf(*path), 0755u);
  EXPECT_EQ(ModeOf(*path + "/bin"), 0755u);
  EXPECT_EQ(ModeOf(*path + "/bin/vyrd"), 0755u);
  EXPECT_EQ(ModeOf(*path + "/share/doc/README"), 0644u);
  // An exact match: a leftover download file or unpack directory in the root would fail here.
  EXPECT_THAT(Entries(store.root), ElementsAre(ref.sha256));
  EXPECT_TRUE(*store.Present(ref.sha256));

  // Present: no request, and the tree's own mode is repaired.
  const size_t requests = registry_.requests().size();
  ::chmod(path->c_str(), 0700);
  auto again = store.Ensure(Context::Background(), ref);
  ASSERT_TRUE(again) << again.error().Message();
  // An unchanged request count proves that the second call was answered from disk.
  EXPECT_EQ(registry_.requests().size(), requests);
  EXPECT_EQ(ModeOf(*path), 0755u);
}

TEST_F(StoreTest, PathAndPresentCheckTheDigest) {
  Store store = MakeStore();
  auto bad = store.Path("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(artifact digest must be 64 hex characters, got "abc")");
  // A well-formed digest with no tree is a plain false, not an error. The dereference reads the
  // value out of the result.
  EXPECT_FALSE(*store.Present(std::string(64, 'a')));
  EXPECT_EQ(Store{}.Root(), "/var/lib/vyr/releases");
  // A URL made of blanks counts as missing, and the digest is valid here so that only the URL can
  // be at fault.
  auto no_url = store.Ensure(Context::Background(), {.url = " ", .sha256 = std::string(64, 'a')});
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().Message(), "artifact ref has no URL");
}

// One "<length> <key>=<value>" record of a POSIX extended header.
std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is found by trying upwards from the smallest
  // candidate. For "comment" and "build 7" the body has 17 bytes: 18 fails because 2 + 17 is 19,
  // then 19 fits and the record reads "19 comment=build 7".
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) len++;
  return std::to_string(len) + body;
}

// An extended header carries its records as content and applies to the entry that follows it, so
// it has to stand directly before that entry in the list. The size is set explicitly to cover the
// records.
TarEntry Pax(const std::string& records) {
  return {.name = "PaxHeader/x", .type = 'x', .content = records, .header_size = records.size()};
}

// Formats a 12-byte tar number field: eleven octal digits, padded with zeros, and the terminating
// NUL, which the explicit length keeps. For example 1 << 20 becomes "00004000000" and a NUL.
// Values of 8 GiB and more need a twelfth digit and lose the NUL.
std::string Octal12(uint64_t v) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(v));
  return std::string(buf, 12);
}

// A GNU sparse header: the map (offset, length pairs) in the header itself,
// the file's full size after it.
TarEntry GnuSparse(const std::string& name, uint64_t real_size,
                   const std::vector<std::pair<uint64_t, uint64_t>>& map, const std::string& data) {
  TarEntry e{.name = name, .type = 'S', .content = data, .header_size = data.size()};
  // GNU magic and version fill eight bytes, "ustar", two blanks and a NUL. The explicit length is
  // needed because a plain string literal would end before the NUL.
  e.raw.push_back({257, std::string("ustar  \0", 8)});
  for (size_t i = 0; i < map.size(); ++i) {
    // Each pair takes 24 bytes, the offset at 386 + 24 * i and the length 12 bytes later. The
    // header has room for four pairs; a fifth would start at 482 and run into the full size at
    // 483.
    e.raw.push_back({386 + 24 * i, Octal12(map[i].first)});
    e.raw.push_back({398 + 24 * i, Octal12(map[i].second)});
  }
  e.raw.push_back({483, Octal12(real_size)});
  return e;
}

// Each archive must fail on its own rule, and the root must be empty afterwards. "./bin/vyrd" and
// "bin/vyrd" count as duplicates because they name the same path. The oversized file holds one
// byte but declares 536870913, one over the limit, so the declared size is what gets refused.
TEST_F(StoreTest, RefusesCraftedArchivesLeavingNothingBehind) {
  struct Case {
    std::string what;
    std::string archive;
    std::string message;  // a part of the failure's text
  } cases[] = {
      {"symlink", BuildTarGz({{.name = "bin/vyrd", .type = '2', .link = "/bin/sh"}}),
       R"(archive entry "bin/vyrd" has unsupported type "2")"},
      {"hard link",
       BuildTarGz({{.name = "a", .content = "x"}, {.name = "b", .type = '1', .link = "a"}}),
       R"(archive entry "b" has unsupported type "1")"},
      {"fifo", BuildTarGz({{.name = "p", .type = '6'}}),
       R"(archive entry "p" has unsupported type "6")"},
      {"device", BuildTarGz({{.name = "d", .type = '3'}}),
       R"(archive entry "d" has unsupported type "3")"},
      {"climbing out", BuildTarGz({{.name = "bin/../../x", .content = "x"}}),
       R"(archive entry "bin/../../x" escapes the destination)"},
      {"parent", BuildTarGz({{.name = "../x", .content = "x"}}),
       R"(archive entry "../x" escapes the destination)"},
      {"absolute", BuildTarGz({{.name = "/etc/x", .content = "x"}}),
       R"(archive entry "/etc/x" is an absolute path)"},
      {"empty name", BuildTarGz({{.name = "", .content = "x"}}), "archive entry has an empty name"},
      {"duplicate",
       BuildTarGz({{.name = "./bin/vyrd", .content = "a"}, {.name = "bin/vyrd", .content = "b"}}),
       "File exists"},
      {"truncated", Truncated(), "read archive: "},
      {"not gzip", steerd::testing::BuildTar(kRelease), "open archive: "},
      {"file over the unpacked limit",
       BuildTarGz({{.name = "big", .content = "x", .header_size = (512ull << 20) + 1}}),
       "archive exceeds 536870912 bytes unpacked"},
      // Types a general tar reader turns into regular files, expands or
      // passes over must each fail on their own flag.
      {"sparse file with a hole",
       BuildTarGz(
           {GnuSparse("bin/vyrd", 1 << 20, {{(1 << 20) - 512, 512}}, std::string(512, 'x'))}),
       R"(archive entry "bin/vyrd" has unsupported type "S")"},
      {"sparse file that is all hole", BuildTarGz({GnuSparse("bin/vyrd", 1 << 20, {}, "")}),
       R"(archive entry "bin/vyrd" has unsupported type "S")"},
      {"contiguous file",
       BuildTarGz({{.name = "bin/vyrd", .type = '7', .content = "x", .header_size = 1}}),
       R"(archive entry "bin/vyrd" has unsupported type "7")"},
      {"global extended header",
       BuildTarGz({{.name = "pax_global_header",
                    .type = 'g',
                    .content = PaxRecord("comment", "build 7"),
                    .header_size = PaxRecord("comment", "build 7").size()},
                   {.name = "bin/vyrd", .content = "x"}}),
       R"(archive entry "pax_global_header" has unsupported type "g")"},
      {"sparse map in an extended header",
       BuildTarGz(
           {Pax(PaxRecord("GNU.sparse.size", "1048576") + PaxRecord("GNU.sparse.numblocks", "1") +
                PaxRecord("GNU.sparse.map", "1048575,1")),
            {.name = "bin/vyrd", .content = "x"}}),
       R"(archive entry "bin/vyrd" is a sparse file)"},
      {"volume label", BuildTarGz({{.name = "release", .type = 'V'}}),
       R"(archive entry "release" has unsupported type "V")"},
      {"long link name",
       BuildTarGz({{.name = "././@LongLink", .type = 'K', .content = "target", .header_size = 6}}),
       R"(archive entry "././@LongLink" has unsupported type "K")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store = MakeStore();
    // The same archive would be refused on every attempt, so retrying would only add waits.
    store.attempts = 1;
    // The digest is correct for the crafted archive, so the checksum passes and the failure has to
    // come from reading the archive itself.
    const std::string digest = Sha256Hex(c.archive);
    // The sources lie in a sibling directory, "releases-src", so that listing the root shows only
    // what the store itself put there.
    const std::string file = store.root + "-src/" + c.what + ".tar.gz";
    fs::create_directories(store.root + "-src");
    // The temporary stream is closed at the end of this statement, so the whole archive is on disk
    // before Ensure opens it.
    std::ofstream(file, std::ios::binary) << c.archive;
    auto r = store.Ensure(Context::Background(), {.url = "file://" + file, .sha256 = digest});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(Entries(store.root), ElementsAre()) << r.error().Message();
  }
}

// Names too long for the header's own field arrive in a POSIX extended
// header, a GNU long-name header or the POSIX prefix field.
TEST_F(StoreTest, ReadsNamesAndSizesFromExtendedAndLongNameHeaders) {
  // At 132 and 122 bytes, both paths exceed the 100-byte name field of a tar header.
  const std::string deep = "share/" + std::string(120, 'd') + "/notes";
  const std::string gnu = "share/" + std::string(110, 'g') + "/notes";
  TarEntry prefixed{.name = "README", .content = "prefixed"};
  // Offset 345 is the POSIX prefix field. A reader joins it to the name with a slash, giving
  // "share/doc/README".
  prefixed.raw.push_back({345, "share/doc"});
  // A NUL type flag is the old mark for a regular file. With a trailing slash in the name, as in
  // "share/dir-by-slash/" below, the same flag means a directory.
  TarEntry old_style{.name = "share/old", .type = '\0', .content = "old", .header_size = 3};
  Store store = MakeStore();
  auto path = store.Ensure(
      Context::Background(),
      Serve(BuildTarGz({Pax(PaxRecord("path", deep) + PaxRecord("mtime", "1700000000.5")),
                        {.name = "truncated-name", .content = "pax"},
                        {.name = "././@LongLink",
                         .type = 'L',
                         .content = gnu + std::string(1, '\0'),
                         .header_size = gnu.size() + 1},
                        {.name = "cut", .content = "gnu"},
                        Pax(PaxRecord("size", "4")),
                        {.name = "sized", .content = "four", .header_size = 0},
                        prefixed,
                        old_style,
                        {.name = "share/dir-by-slash/", .type = '\0'}})));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(steerd::testing::ReadWholeFile(*path + "/" + deep), "pax");
  EXPECT_EQ(steerd::testing::ReadWholeFile(*path + "/" + gnu), "gnu");
  // The entry's own header declares size 0, so its four bytes are found only if the size record
  // from the extended header takes precedence.
  EXPECT_EQ(steerd::testing::ReadWholeFile(*path + "/sized"), "four");
  EXPECT_EQ(steerd::testing::ReadWholeFile(*path + "/share/doc/README"), "prefixed");
  EXPECT_EQ(steerd::testing::ReadWholeFile(*path + "/share/old"), "old");
  EXPECT_TRUE(fs::is_directory(*path + "/share/dir-by-slash"));
  EXPECT_FALSE(fs::exists(*path + "/truncated-name"));
  EXPECT_FALSE(fs::exists(*path + "/cut"));
}

TEST_F(StoreTest, RefusesMoreThanTwentyThousandEntries) {
  std::vector<TarEntry> many;
  // The destination itself, named over and over: cheap to unpack.
  for (int i = 0; i < 20001; i++) many.push_back({.name = "./", .type = '5'});
  Store store = MakeStore();
  Ref ref = Serve(BuildTarGz(many));
  auto r = store.Ensure(Context::Background(), ref);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("archive has more than 20000 entries"));
  EXPECT_THAT(Entries(store.root), ElementsAre());
  // Leaves exactly 20000 entries, which must pass: the limit is inclusive. The second archive goes
  // under another version and so has its own URL.
  many.pop_back();
  ASSERT_TRUE(
      store.Ensure(Context::Background(), Serve(BuildTarGz(many), "stable-1700000001-abcdef1")));
}

TEST_F(StoreTest, RetriesEveryFailureAndNamesTheLast) {
  Store store = MakeStore();
  Ref ref = Serve(BuildTarGz(kRelease));
  // Three queued failures use up all three attempts. The line break in the body shows up as a
  // single blank in the expected message, which keeps the error on one line.
  registry_.FailNext("/vyrd-linux-amd64.tar.gz", 3, 404, "{\"message\":\n \"gone\"}");
  const auto start = std::chrono::steady_clock::now();
  auto r = store.Ensure(Context::Background(), ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "download " + ref.url + " after 3 attempts: 404 Not Found: {\"message\": \"gone\"}");
  // Three attempts have two waits between them, each at least the 10ms backoff. There is no upper
  // bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_THAT(Entries(store.root), ElementsAre());

  // A digest mismatch is retried like any failure; the third attempt works.
  Ref wrong = ref;
  // The registry serves the good archive, so only the comparison with this digest can fail, and
  // the message names both values.
  wrong.sha256 = std::string(64, 'f');
  auto mismatch = store.Ensure(Context::Background(), wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Message(), HasSubstr("after 3 attempts: sha256 mismatch: got " +
                                                    ref.sha256 + ", want " + wrong.sha256));
  EXPECT_THAT(Entries(store.root), ElementsAre());

  // Two failures are one fewer than the attempts allowed.
  registry_.FailNext("/vyrd-linux-amd64.tar.gz", 2, 503);
  ASSERT_TRUE(store.Ensure(Context::Background(), ref));
}

TEST_F(StoreTest, ACancelledWaitEndsWithTheContextsError) {
  Store store = MakeStore();
  // The wait is far longer than the 10s bound checked below, so the test passes only if cancelling
  // interrupts the wait. The first attempt fails at once, and the cancel after 200ms is meant to
  // fall into the wait that follows.
  store.backoff = 30s;
  Ref ref = Serve(BuildTarGz(kRelease));
  registry_.FailNext("/vyrd-linux-amd64.tar.gz", 3, 500);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = store.Ensure(ctx, ref);
  // Joined before the first fatal assertion, because an early return would destroy a joinable
  // thread and end the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(steerd::ErrorKind::kCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(StoreTest, FileUrlsMustNameThisHost) {
  Store store = MakeStore();
  store.attempts = 1;
  const std::string archive = BuildTarGz(kRelease);
  fs::create_directories(root_ / "src dir");
  std::ofstream(root_ / "src dir/a.tar.gz", std::ios::binary) << archive;
  // Covers two points at once: "localhost" is accepted as this host, and "%20" is decoded to the
  // blank in the directory name.
  auto local = store.Ensure(Context::Background(),
                            {.url = "file://localhost" + root_.path() + "/src%20dir/a.tar.gz",
                             .sha256 = Sha256Hex(archive)});
  ASSERT_TRUE(local) << local.error().Message();
  auto other = store.Ensure(Context::Background(), {.url = "file://build.example.test/a.tar.gz",
                                                    .sha256 = std::string(64, 'b')});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(),
              HasSubstr("file://build.example.test/a.tar.gz names another host"));
}

TEST_F(StoreTest, TheTokenGoesOnlyToTheForge) {
  FakeRegistry elsewhere;
  Store store = MakeStore();
  // The blanks around the token and the slash after the origin must not matter: the header sent is
  // exactly "token forge-token".
  store.token = " forge-token ";
  store.token_origin = registry_.base_url() + "/";
  const std::string archive = BuildTarGz(kRelease);
  ASSERT_TRUE(store.Ensure(Context::Background(), Serve(archive)));
  EXPECT_THAT(registry_.authorizations(), ElementsAre("token forge-token"));

  // Empties the store. The next Ensure has the same digest and would otherwise find the tree and
  // send no request at all.
  ASSERT_TRUE(store.Prune({}).status);
  const std::string digest =
      elsewhere.PublishRelease("ops", "vyrd", "stable-1700000000-abcdef1", archive);
  ASSERT_TRUE(store.Ensure(
      Context::Background(),
      {.url = elsewhere.base_url() + "/api/packages/ops/generic/vyrd/"
                                     "stable-1700000000-abcdef1/vyrd-linux-amd64.tar.gz",
       .sha256 = digest}));
  // One request arrived, and it carried no authorization.
  EXPECT_THAT(elsewhere.authorizations(), ElementsAre(""));

  // Nor does it follow a redirect, even through a client that would.
  ASSERT_TRUE(store.Prune({}).status);
  store.http = std::make_shared<steerd::httpclient::Client>(
      steerd::httpclient::Options{.follow_redirects = true});
  // Only one redirect is queued, so a second attempt would get the archive and hide the refusal.
  store.attempts = 1;
  Ref ref = Serve(archive);
  registry_.FailNext("/vyrd-linux-amd64.tar.gz", 1, 302, "",
                     elsewhere.base_url() +
                         "/api/packages/ops/generic/vyrd/"
                         "stable-1700000000-abcdef1/vyrd-linux-amd64.tar.gz");
  auto redirected = store.Ensure(Context::Background(), ref);
  ASSERT_FALSE(redirected);
  EXPECT_THAT(redirected.error().Message(), HasSubstr("302 Found"));
  // The count is still the one from the earlier install. The redirect target does serve the
  // archive, so following it would have shown up here as a second request.
  EXPECT_EQ(elsewhere.authorizations().size(), 1u);
}

TEST_F(StoreTest, PruneRemovesUnkeptTreesAndIdleLeftoversOnly) {
  Store store = MakeStore();
  EXPECT_TRUE(store.Prune({}).removed.empty());  // no root yet
  EXPECT_TRUE(store.Prune({}).status);

  // Names of 64 lower-case hex digits are what the store treats as its trees. The 64 letters "A"
  // and "operator-notes" created below do not have that form and must survive.
  const std::string keep(64, 'a'), drop1(64, 'b'), drop2(64, 'c');
  for (const auto& d : {keep, drop1, drop2}) fs::create_directories(store.root + "/" + d + "/bin");
  fs::create_directories(store.root + "/.tmp-bbbbbbbbbbbb-old/x");
  std::ofstream(store.root + "/.download-old") << "x";
  fs::create_directories(store.root + "/operator-notes");
  fs::create_directories(store.root + "/" + std::string(64, 'A'));
  // An install under way holds its entries; a prune passes them by.
  auto busy_dir = internal::CreateUnpackDir(store.root, drop1);
  ASSERT_TRUE(busy_dir);
  auto busy_file = internal::CreateDownloadFile(store.root);
  ASSERT_TRUE(busy_file);

  auto pruned = store.Prune({keep});
  ASSERT_TRUE(pruned.status) << pruned.status.error().Message();
  // Only trees are reported. The old ".tmp-" and ".download-" entries go as well, as the listing
  // below shows, but are not named here. The tree drop1 goes although an unpack directory for the
  // same digest is held.
  EXPECT_THAT(pruned.removed, ElementsAre(drop1, drop2));
  std::vector<std::string> left = {std::string(64, 'A'), fs::path(busy_file->path).filename(),
                                   fs::path(busy_dir->path).filename(), keep, "operator-notes"};
  // The held entries have generated names, so the order has to be worked out at run time to match
  // the sorted listing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Entries(store.root), left);

  // Once the install is over its leftovers go with the next prune.
  busy_dir = steerd::Result<internal::TempEntry>(steerd::Fail("released"));
  // Assigning a failure destroys the held entry, which ends the claim that made the first prune
  // pass it by.
  busy_file = steerd::Result<internal::TempEntry>(steerd::Fail("released"));
  EXPECT_TRUE(store.Prune({keep}).removed.empty());
  EXPECT_THAT(Entries(store.root), ElementsAre(std::string(64, 'A'), keep, "operator-notes"));
}

TEST_F(StoreTest, ConcurrentInstallsOfOneDigestBothSucceed) {
  Store store = MakeStore();
  Ref ref = Serve(BuildTarGz(kRelease));
  // The slots start as failures, so one that no thread filled cannot pass for a success.
  std::vector<steerd::Result<std::string>> results(4, steerd::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so the vector needs no lock, and the slots are read only after the joins.
    threads.emplace_back([&, i] { results[i] = store.Ensure(Context::Background(), ref); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, store.root + "/" + ref.sha256);
  }
  EXPECT_THAT(Entries(store.root), ElementsAre(ref.sha256));
}

}  // namespace
