/*
 * Checks how backup archives are read, judged and unpacked, using ZIP and JSON files written on
 * the spot into a directory private to the test. Archives mostly pass through ReadArchiveManifest
 * first; the manifest then goes to Restorable, and the second member goes through ExtractLedger,
 * whose sequence check is also exercised directly on strings through CheckLedger. The release pin
 * and the file digest are covered separately. Refusals are compared by message text and sometimes
 * by error kind, so rewording a message breaks these tests. The memory-bound cases run in a child
 * process with a lowered address-space limit and report back through its exit code.
 */
#include "backup/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "backup/file_io.h"
#include "support/backup/zip_writer.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;
using ::steerd::backuptest::GoodManifest;
using ::steerd::backuptest::Ledger;
using ::steerd::backuptest::WriteZip;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test works in a private directory of its own. A death test's child
// runs the test again from SetUp, in a process of its own, and ends before
// TearDown: it finds its parent's directory in the environment and works
// there, and the parent removes it.
class ArchiveTest : public ::testing::Test {
 protected:
  // Set by the parent and inherited by the child it starts, so the variable being present is what
  // tells SetUp that it runs inside a death test's child.
  static constexpr const char* kParentDir = "STEERD_ARCHIVE_TEST_DIR";

  void SetUp() override {
    if (const char* parent = std::getenv(kParentDir)) {
      dir_ = parent;
      return;
    }
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // ending in them; afterwards it holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "steerd-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    // Set only once the directory exists, so a failed mkdtemp leaves TearDown with nothing to
    // delete.
    owned_ = true;
    ::setenv(kParentDir, tmpl.c_str(), 1);
  }
  // The variable has to go before the next test in this process runs; otherwise its SetUp would
  // take itself for a child and reuse a directory that has been removed.
  void TearDown() override {
    if (!owned_) return;
    ::unsetenv(kParentDir);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  // True only in the process that created dir_, which is the one that may remove it.
  bool owned_ = false;
};

TEST_F(ArchiveTest, ReadsTheManifestAndRefusesMisplacedOrBrokenOnes) {
  // The two arguments come back below as erasure_max_seq 7 and retention_years 12.
  WriteZip(Path("good.zip"), {{"manifest.json", GoodManifest(7, 12)}, {"erasures.json", "{}"}});
  auto m = ReadArchiveManifest(Path("good.zip"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->format_version, 1);
  EXPECT_EQ(m->tenant_slug, "acme");
  EXPECT_EQ(m->goose_version, 42);
  EXPECT_EQ(m->payloads, (std::vector<std::string>{"db.dump", "blobs"}));
  EXPECT_EQ(m->table_counts.at("employee"), 3);
  EXPECT_EQ(m->erasure_max_seq, 7);
  EXPECT_EQ(m->retention_years, 12);

  struct Case {
    std::string name;
    std::vector<backuptest::Member> members;
    // A prefix of the message, so that a JSON parser's own wording after "parse manifest.json: "
    // is left open.
    std::string want;
  };
  std::vector<Case> cases = {
      {"ledger_first",
       {{"erasures.json", "{}"}, {"manifest.json", "{}"}},
       "archive starts with \"erasures.json\", want manifest.json"},
      {"empty", {}, "archive is empty"},
      {"bad_json", {{"manifest.json", "{nope"}}, "parse manifest.json: "},
      {"wrong_type",
       {{"manifest.json", "{\"retention_years\":\"ten\"}"}},
       "parse manifest.json: key \"retention_years\" is not a whole number"},
      {"fraction",
       {{"manifest.json", "{\"blobs_missing\":1.5}"}},
       "parse manifest.json: key \"blobs_missing\" is not a whole number"},
  };
  for (const auto& c : cases) {
    WriteZip(Path(c.name + ".zip"), c.members);
    auto got = ReadArchiveManifest(Path(c.name + ".zip"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Message(), StartsWith(c.want)) << c.name;
  }

  // Text that is no ZIP and a path that does not exist share the "read archive: " prefix; only the
  // error kind tells them apart, as the last test checks.
  ASSERT_TRUE(WritePrivateFile(Path("not.zip"), "this is not a zip file at all"));
  auto notzip = ReadArchiveManifest(Path("not.zip"));
  ASSERT_FALSE(notzip);
  EXPECT_THAT(notzip.error().Message(), StartsWith("read archive: "));
  auto missing = ReadArchiveManifest(Path("absent.zip"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("read archive: "));
}

TEST_F(ArchiveTest, ManifestDecodingIsLenientAndReadsOnlyTheFirstValue) {
  // Three things must be tolerated at once: an unknown key holding an array, keys that are absent,
  // and text after the closing brace.
  WriteZip(Path("a.zip"), {{"manifest.json", "{\"unknown\":[1,2],\"pg_major\":16} trailing"}});
  auto m = ReadArchiveManifest(Path("a.zip"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->pg_major, 16);
  // An absent key leaves zero rather than failing the read. Refusing a retention of 0 is left to
  // Restorable.
  EXPECT_EQ(m->retention_years, 0);
  EXPECT_TRUE(m->payloads.empty());
}

TEST_F(ArchiveTest, RestorableChecksPayloadBlobsAndRetentionInOrder) {
  Manifest base;
  // The dump is deliberately not first, so it has to be found anywhere in the list.
  base.payloads = {"blobs", "db.dump"};
  base.retention_years = 10;
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string want;  // empty: restorable
  };
  std::vector<Case> cases = {
      {"ok", [](Manifest&) {}, ""},
      {"negative_missing", [](Manifest& m) { m.blobs_missing = -1; }, ""},
      {"thirty_years", [](Manifest& m) { m.retention_years = 30; }, ""},
      {"one_year", [](Manifest& m) { m.retention_years = 1; }, ""},
      {"no_dump",
       [](Manifest& m) {
         // "db.dump.old" begins with the wanted name, so this fails if payloads are matched by
         // prefix instead of by whole name.
         m.payloads = {"blobs", "db.dump.old"};
       },
       "archive carries payloads [blobs db.dump.old] and no db.dump, so it cannot be restored"},
      {"missing_blobs",
       [](Manifest& m) {
         m.blobs_missing = 2;
         m.blobs_referenced = 9;
         // Retention is broken here too; getting the blob message shows that missing blobs are
         // checked before retention.
         m.retention_years = 0;
       },
       "archive is missing 2 of 9 referenced blobs"},
      {"no_retention", [](Manifest& m) { m.retention_years = 0; },
       "archive asks for 0 years of retention, want 1 to 30"},
      {"too_long", [](Manifest& m) { m.retention_years = 31; },
       "archive asks for 31 years of retention, want 1 to 30"},
  };
  for (const auto& c : cases) {
    // Each case alters a fresh copy, so one case's damage does not leak into the next.
    Manifest m = base;
    c.change(m);
    auto s = Restorable(m);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(ArchiveTest, LedgerChecks) {
  struct Case {
    std::string ledger;
    // The highest sequence number the manifest claims, passed as CheckLedger's second argument.
    int64_t want_seq;
    std::string want;  // empty: passes
  };
  // The highest seq counts, not the last: 3, 9, 7 ends at 9, so a manifest saying 8 is refused.
  // With no positive seq the result is 0, as for an empty list or for -4 and 0. Null items, null
  // seqs and a seq nested in another object add nothing, which is why 99 is ignored. The first bad
  // item decides the message: 7 is reported before the later 1.5. 18446744073709551615 is 2^64 -
  // 1, too large for the signed 64-bit sequence.
  std::vector<Case> cases = {
      {"{\"items\": []}", 0, ""},
      {Ledger({-4, 0}), 0, ""},
      {Ledger({3, 9, 7}), 9, ""},
      {Ledger({3, 9, 7}), 8, "erasures.json ends at seq 9, the manifest says 8"},
      {"{\"items\": null}", 0, "erasures.json has no items"},
      {"{}", 0, "erasures.json has no items"},
      {"{\"items\": {}}", 0, "parse erasures.json: "},
      {"{\"items\": [{\"seq\": \"1\"}]}", 1, "parse erasures.json: "},
      {"{\"items\": []} {}", 0, "parse erasures.json: "},
      {"[]", 0, "parse erasures.json: "},
      // The last of two members of one name counts, as in a decoded object.
      {"{\"items\": {}, \"items\": [{\"seq\": 4}]}", 4, ""},
      {"{\"items\": [{\"seq\": 4}], \"items\": null}", 0, "erasures.json has no items"},
      {"{\"items\": [{\"seq\": \"x\", \"seq\": 6}]}", 6, ""},
      {"{\"items\": [null, {\"seq\": null}, {\"other\": {\"seq\": 99}}]}", 0, ""},
      {"{\"items\": [{\"seq\": 2}, 7, {\"seq\": 1.5}]}", 2,
       "parse erasures.json: an item is not an object"},
      {"{\"items\": [{\"seq\": 18446744073709551615}]}", 0,
       "parse erasures.json: \"seq\" is not a whole number"},
      {"{\"nested\": {\"items\": 5}, \"items\": [{\"seq\": 1}]}", 1, ""},
  };
  for (const auto& c : cases) {
    auto s = CheckLedger(c.ledger, c.want_seq);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.ledger << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.ledger;
      EXPECT_THAT(s.error().Message(), StartsWith(c.want)) << c.ledger;
    }
  }
}

TEST_F(ArchiveTest, ExtractLedgerCopiesTheExactBytesPrivately) {
  // The odd spacing, the extra keys and the trailing newlines would be lost if the ledger were
  // parsed and written out again instead of copied.
  const std::string ledger =
      "{ \"items\" : [ {\"seq\": 5, \"who\": \"x\"} ] ,\n \"extra\": 1 }\n\n";
  WriteZip(Path("a.zip"), {{"manifest.json", GoodManifest(5)}, {"erasures.json", ledger}});
  ASSERT_TRUE(ExtractLedger(Path("a.zip"), Path("out.json"), 5));
  EXPECT_EQ(*ReadWholeFile(Path("out.json")), ledger);
  struct stat st {};
  ASSERT_EQ(::stat(Path("out.json").c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto wrong = ExtractLedger(Path("a.zip"), Path("out2.json"), 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "erasures.json ends at seq 5, the manifest says 4");
  // A refused ledger must leave no output behind, or a later step could pick it up as if it had
  // passed.
  EXPECT_FALSE(fs::exists(Path("out2.json")));

  const std::string no_ledger =
      "archive carries no erasures.json as its second member, so erasures cannot be replayed "
      "onto it";
  WriteZip(Path("only.zip"), {{"manifest.json", GoodManifest()}});
  WriteZip(Path("other.zip"), {{"manifest.json", GoodManifest()}, {"db.dump", "x"}});
  // The base name matches but the path does not; a member inside a folder does not count as the
  // ledger.
  WriteZip(Path("nested.zip"), {{"manifest.json", GoodManifest()}, {"x/erasures.json", "{}"}});
  for (const char* name : {"only.zip", "other.zip", "nested.zip"}) {
    // The manifest of each archive reads well, so the refusal below comes from the second member
    // alone.
    ASSERT_TRUE(ReadArchiveManifest(Path(name))) << name;
    auto s = ExtractLedger(Path(name), Path("x.json"), 2);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().Message(), no_ledger) << name;
  }
}

TEST_F(ArchiveTest, ADamagedLedgerMemberFailsItsExtraction) {
  const std::string ledger = "{\"items\": [{\"seq\": 2, \"note\": \"MARKER\"}]}";
  WriteZip(Path("a.zip"), {{"manifest.json", GoodManifest(2)}, {"erasures.json", ledger}});
  auto bytes = *ReadWholeFile(Path("a.zip"));
  // Searching the raw archive works only while WriteZip stores this member uncompressed; the
  // assertion below stops the test if the text cannot be found.
  auto at = bytes.find("MARKER");
  ASSERT_NE(at, std::string::npos);
  // The altered text is still valid JSON with seq 2, so neither parsing nor the sequence check
  // could catch it; only the member's checksum can.
  bytes[at] = 'N';  // same length, wrong checksum
  ASSERT_TRUE(WritePrivateFile(Path("a.zip"), bytes));
  auto s = ExtractLedger(Path("a.zip"), Path("out.json"), 2);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("extract erasures.json: "));
  EXPECT_FALSE(fs::exists(Path("out.json")));
}

TEST_F(ArchiveTest, ExtractLedgerSizeLimitIsInclusive) {
  // A ledger padded with trailing white space to exactly the limit.
  std::string base = "{\"items\": []}";
  // The base is 13 bytes long, so 16777216 - 13 = 16777203 spaces bring it to the limit exactly.
  // One more space, in the second archive, must be refused.
  std::string at_limit = base + std::string(kLedgerLimit - base.size(), ' ');
  WriteZip(Path("at.zip"), {{"manifest.json", "{}"}, {"erasures.json", at_limit}});
  EXPECT_TRUE(ExtractLedger(Path("at.zip"), Path("at.json"), 0));
  WriteZip(Path("over.zip"), {{"manifest.json", "{}"}, {"erasures.json", at_limit + " "}});
  auto s = ExtractLedger(Path("over.zip"), Path("over.json"), 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "erasures.json is larger than 16777216 bytes");
}

TEST_F(ArchiveTest, ReleasePinRoundTripsInItsFixedLayout) {
  ASSERT_TRUE(WriteRelease(Path("r.json"), "", ""));
  // The comparison is byte for byte: two-space indent, image_ref before digest, and no newline at
  // the end.
  EXPECT_EQ(*ReadWholeFile(Path("r.json")), "{\n  \"image_ref\": \"\",\n  \"digest\": \"\"\n}");
  // Writes over the existing file, and the quotes in the reference must be escaped on writing to
  // come back unchanged from ReadRelease.
  ASSERT_TRUE(WriteRelease(Path("r.json"), "reg.example/app:\"v1\"", "sha256:ab"));
  auto pin = ReadRelease(Path("r.json"));
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->image_ref, "reg.example/app:\"v1\"");
  EXPECT_EQ(pin->digest, "sha256:ab");

  // Absent keys are read as empty strings, not as an error.
  auto empty = ParseRelease("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->image_ref, "");
  auto bad = ParseRelease("nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("parse release.json: "));
  EXPECT_FALSE(ReadRelease(Path("absent.json")));
}

TEST_F(ArchiveTest, FileDigestIsTheSha256OfTheWholeFile) {
  ASSERT_TRUE(WritePrivateFile(Path("f"), "abc"));
  // The digest is expected as bare lowercase hex, without the "sha256:" prefix that the release
  // pin carries.
  EXPECT_EQ(*FileDigest(Path("f")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileDigest(Path("absent")));
}

}  // namespace
}  // namespace steerd::backup

namespace steerd::backup {
namespace {

// A manifest that passes every check, padded with white space to size bytes.
std::string PaddedManifest(size_t size) {
  std::string m = backuptest::GoodManifest();
  // The size must be at least the manifest's own length; the subtraction is unsigned and would
  // wrap to a huge count below that. Trailing spaces do not change what is decoded.
  m.append(size - m.size(), ' ');
  return m;
}

// Every member the daemon holds in memory is refused past a fixed size: by
// the size the directory declares before anything is inflated, and by what
// comes out when the declaration lies, as a zip bomb's does.
TEST_F(ArchiveTest, MembersHeldInMemoryAreBoundedWhateverTheirHeadersSay) {
  using backuptest::DeflatedMember;
  using backuptest::WriteDeflatedZip;
  const std::string ledger = backuptest::Ledger({1, 2});
  // A manifest of exactly kManifestLimit bytes is accepted, so this limit is inclusive like the
  // ledger's.
  WriteDeflatedZip(Path("at.zip"),
                   {{"manifest.json", PaddedManifest(kManifestLimit)}, {"erasures.json", ledger}});
  auto at = ReadArchiveManifest(Path("at.zip"));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->retention_years, 10);
  EXPECT_TRUE(ExtractLedger(Path("at.zip"), Path("at.json"), 2));

  const std::string too_large = "manifest.json is larger than 1048576 bytes";
  // Inflates to 8388608 bytes, eight times the limit, yet is nearly all spaces and so deflates to
  // very little.
  const std::string bomb = PaddedManifest(8 * kManifestLimit);
  // A member's third value is the size its headers declare; without it the true size stands. The
  // first case is one byte over and says so. The other two declare 200 and 0 bytes, so only
  // counting the inflated output can stop them.
  struct Case {
    std::string name;
    std::vector<DeflatedMember> members;
    std::string want;
  } cases[] = {
      {"declared", {{"manifest.json", PaddedManifest(kManifestLimit + 1)}}, too_large},
      {"bomb", {{"manifest.json", bomb, 200}}, too_large},
      {"bomb declaring nothing", {{"manifest.json", bomb, 0}}, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDeflatedZip(Path(c.name + ".zip"), c.members);
    auto m = ReadArchiveManifest(Path(c.name + ".zip"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
    EXPECT_TRUE(m.error().Is(ErrorKind::kValidation));
  }

  const std::string big_ledger =
      "{\"items\": []}" + std::string(static_cast<size_t>(2 * kLedgerLimit), ' ');
  // First the honest size, then 13, the length of the JSON without its padding, which makes the
  // false declaration look plausible.
  for (std::optional<uint32_t> declared :
       {std::optional<uint32_t>(), std::optional<uint32_t>(13)}) {
    WriteDeflatedZip(Path("ledger.zip"), {{"manifest.json", backuptest::GoodManifest(0)},
                                          {"erasures.json", big_ledger, declared}});
    auto s = ExtractLedger(Path("ledger.zip"), Path("ledger.json"), 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "erasures.json is larger than 16777216 bytes");
    // With the false size the excess shows only while inflating, so this also checks that no
    // partly written output remains.
    EXPECT_FALSE(fs::exists(Path("ledger.json")));
  }

  const std::string pin = "{\"image_ref\": \"img:1\", \"digest\": \"sha256:00\"}";
  ASSERT_TRUE(
      WritePrivateFile(Path("pin.json"), pin + std::string(kReleaseLimit - pin.size(), ' ')));
  EXPECT_TRUE(ReadRelease(Path("pin.json")));
  ASSERT_TRUE(WritePrivateFile(Path("pin.json"), pin + std::string(kReleaseLimit, ' ')));
  auto big_pin = ReadRelease(Path("pin.json"));
  ASSERT_FALSE(big_pin);
  EXPECT_EQ(big_pin.error().Message(), "release.json is larger than 65536 bytes");
}

// A file that is no ZIP is looked at for the members-less form by its last
// bytes only: a sparse file of 3 GiB costs no disk, and reading it whole
// would take more memory than the child is allowed.
TEST_F(ArchiveTest, AFileThatIsNoZipIsNeverReadWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  const std::string path = Path("huge.zip");
  ASSERT_TRUE(WritePrivateFile(path, "garbage"));
  // Extends the file with a hole to 3221225472 bytes. The ull suffix matters, as 3 << 30 does not
  // fit in an int.
  fs::resize_file(path, 3ull << 30);
  // This style starts the test program anew and runs this test from the top, so the child repeats
  // the steps above in the parent's directory, which SetUp finds for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto read_within_two_gib = [&path] {
    rlimit limit{};
    // 2147483648 bytes, below the file's 3 GiB, so neither a buffer nor a mapping of the whole
    // file can fit. The limit is set within the child and leaves the test process alone.
    limit.rlim_cur = limit.rlim_max = 2ull << 30;
    ::setrlimit(RLIMIT_AS, &limit);
    auto m = ReadArchiveManifest(path);
    // Ends the child at once, without running destructors or TearDown. Status 0 stands for the
    // expected refusal; a success or any other message gives 1.
    std::_Exit(!m && m.error().Message().starts_with("read archive: ") ? 0 : 1);
  };
  EXPECT_EXIT(read_within_two_gib(), ::testing::ExitedWithCode(0), "");
#endif
}

// A ledger at its size limit made of empty items would take some forty
// times its size decoded whole; it is checked within a fraction of that.
TEST_F(ArchiveTest, ALedgerIsCheckedWithoutDecodingItWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  // Filled with about 5.6 million empty items of three bytes each. The loop stops at most 30 bytes
  // short of the limit and the ending takes 12, so the ledger stays within it. The only seq comes
  // last, so the check has to reach the end to find 3.
  std::string ledger = "{\"items\": [";
  while (ledger.size() < static_cast<size_t>(kLedgerLimit) - 32) ledger += "{},";
  ledger += "{\"seq\": 3}]}";
  // The address space of this process now, in bytes.
  auto address_space = []() -> size_t {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // The kernel gives this figure in kB, padded with blanks: stoull skips the blanks and stops
      // at the unit, so "VmSize: 2048 kB" yields 2097152.
      if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check_within_256_mib_more = [&ledger, &address_space] {
    rlimit limit{};
    // The limit is relative because the program and the ledger already occupy address space. The
    // extra 268435456 bytes are about 16 times the ledger, well under the forty times that full
    // decoding would take.
    limit.rlim_cur = limit.rlim_max = address_space() + (256u << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    std::_Exit(CheckLedger(ledger, 3) ? 0 : 1);
  };
  EXPECT_EXIT(check_within_256_mib_more(), ::testing::ExitedWithCode(0), "");
#endif
}

// The refusals of what an archive holds are the sender's fault and say so by
// their kind; a file this host cannot read is its own.
TEST_F(ArchiveTest, RefusalsOfTheContentCarryTheValidationKind) {
  WriteZip(Path("empty.zip"), {});
  WriteZip(Path("first.zip"), {{"erasures.json", "{}"}});
  // The manifest itself reads well and its retention is in range, but it lists no payloads, so it
  // is Restorable that refuses this one.
  WriteZip(Path("nodump.zip"), {{"manifest.json", "{\"retention_years\":3}"}});
  WriteZip(Path("seq.zip"), {{"manifest.json", GoodManifest(5)}, {"erasures.json", Ledger({1})}});
  ASSERT_TRUE(WritePrivateFile(Path("garbage.zip"), "PK this is no zip"));
  ASSERT_TRUE(WritePrivateFile(Path("nothing.zip"), ""));
  backuptest::WriteTenantArchive(Path("whole.zip"));
  auto whole = *ReadWholeFile(Path("whole.zip"));
  // A ZIP keeps its directory at the end, so the first half alone has lost it, as after an
  // interrupted upload.
  ASSERT_TRUE(WritePrivateFile(Path("cut.zip"), whole.substr(0, whole.size() / 2)));
  for (const char* name :
       {"empty.zip", "first.zip", "garbage.zip", "nothing.zip", "cut.zip", "nodump.zip"}) {
    SCOPED_TRACE(name);
    auto m = ReadArchiveManifest(Path(name));
    // Brings both places of refusal into one status: the read error if the manifest could not be
    // read, otherwise the verdict of Restorable.
    Status s = m ? Restorable(*m) : Status(std::unexpected(m.error()));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrorKind::kValidation)) << s.error().Message();
  }
  auto seq = ExtractLedger(Path("seq.zip"), Path("seq.json"), 5);
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().Message(), "erasures.json ends at seq 1, the manifest says 5");
  EXPECT_TRUE(seq.error().Is(ErrorKind::kValidation));

  auto absent = ReadArchiveManifest(Path("absent.zip"));
  ASSERT_FALSE(absent);
  EXPECT_FALSE(absent.error().Is(ErrorKind::kValidation)) << absent.error().Message();
  // The output's directory does not exist, so the failure lies with this host's file system and
  // must not be blamed on the archive.
  auto unwritable = ExtractLedger(Path("whole.zip"), Path("no-such-dir/erasures.json"), 2);
  ASSERT_FALSE(unwritable);
  EXPECT_FALSE(unwritable.error().Is(ErrorKind::kValidation)) << unwritable.error().Message();
}

}  // namespace
}  // namespace steerd::backup
