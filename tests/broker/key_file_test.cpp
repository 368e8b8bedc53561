#include "broker/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace steerd::broker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kEcPkcs8[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgEJyZCdSbdMPr4h0m
9vxZdHX3C4E+ezwfsVgjEvKBsPmhRANCAASNeptIMcAFnVSxlExga5zUA4SneZ/0
yAo1ZrlVCelGEl8rfHLZK0cbXhoIZVMs9HI/Gx4d+2ovygNsjKowSasE
-----END PRIVATE KEY-----
)";

constexpr char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBczCCARmgAwIBAgIUDTiiO5V8YpN8Bu8P+gbnWgjD7rIwCgYIKoZIzj0EAwIw
DzENMAsGA1UEAwwEdGVzdDAeFw0yNjEyMTQxNDA0MzVaFw0yNjEyMTUxNDA0MzVa
MA8xDTALBgNVBAMMBHRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASNeptI
McAFnVSxlExga5zUA4SneZ/0yAo1ZrlVCelGEl8rfHLZK0cbXhoIZVMs9HI/Gx4d
+2ovygNsjKowSasEo1MwUTAdBgNVHQ4EFgQUKbgBk+JALOzzHg1Ye//2w3RqiFYw
HwYDVR0jBBgwFoAUKbgBk+JALOzzHg1Ye//2w3RqiFYwDwYDVR0TAQH/BAUwAwEB
/zAKBggqhkjOPQQDAgNIADBFAiEAheIWZ9OH8XjdvIgcoHOHPkSuo7D0fa/qN6ci
D8uDQboCIB2YBesXq18sGdvvCe5ma0YCl7MDbZSpp18+k37FuqzP
-----END CERTIFICATE-----
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The key as PKCS#8 PEM, as other tools write RSA keys.
std::string Pkcs8Pem(const jose::RsaKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key.native()), nullptr, nullptr, 0,
                                     nullptr, nullptr),
            1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "broker-key-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetLogSink([this](std::string_view line) { log_ += std::string(line) + "\n"; });
  }
  void TearDown() override {
    SetLogSink({});
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::string log_;
};

TEST_F(KeyFileTest, FirstStartCreatesTheKeyAndLaterStartsKeepIt) {
  const std::string path = dir_ + "/control/nested/broker_key.pem";
  auto created = LoadBrokerKey(path);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Bits(), 2048);
  EXPECT_EQ(Mode(dir_ + "/control"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/control/nested"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".candidate"));
  EXPECT_THAT(ReadFile(path), HasSubstr("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(log_, HasSubstr("broker: generated a signing key in " + path));

  const std::string kid = BrokerKeyID(*created);
  EXPECT_EQ(kid.size(), 16u);
  EXPECT_EQ(kid.find_first_not_of("0123456789abcdef"), std::string::npos) << kid;

  auto again = LoadBrokerKey(path);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(BrokerKeyID(*again), kid);
  EXPECT_EQ(again->Modulus(), created->Modulus());
}

TEST_F(KeyFileTest, ExistingDirectoryKeepsItsModeAndStaleCandidateIsReplaced) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string path = dir_ + "/broker_key.pem";
  std::ofstream(path + ".candidate") << "half a key";
  ASSERT_EQ(::chmod((path + ".candidate").c_str(), 0644), 0);
  auto key = CreateBrokerKey(path);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".candidate"));
}

TEST_F(KeyFileTest, Pkcs8RsaKeyLoads) {
  auto key = jose::RsaKey::Generate(2048);
  ASSERT_TRUE(key);
  const std::string path = dir_ + "/pkcs8.pem";
  std::ofstream(path) << Pkcs8Pem(*key);
  auto loaded = LoadBrokerKey(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(BrokerKeyID(*loaded), BrokerKeyID(*key));
}

TEST_F(KeyFileTest, UnusableKeyFileIsRefusedAndLeftAlone) {
  struct Case {
    std::string name, contents, message;
  } cases[] = {
      {"ec.pem", kEcPkcs8, "broker key {} is not RSA"},
      {"cert.pem", kCertificate, "broker key {} has unsupported PEM type \"CERTIFICATE\""},
      {"text.pem", "not a key at all\n", "broker key {} is not PEM"},
      {"empty.pem", "", "broker key {} is not PEM"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    std::ofstream(path) << c.contents;
    auto key = LoadBrokerKey(path);
    ASSERT_FALSE(key) << c.name;
    std::string want = c.message;
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(key.error().Message(), want);
    EXPECT_EQ(ReadFile(path), c.contents) << c.name;
  }
  const std::string broken = dir_ + "/broken.pem";
  std::ofstream(broken) << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  EXPECT_FALSE(LoadBrokerKey(broken));
}

TEST_F(KeyFileTest, ReadAndCreationFailuresNameThePath) {
  // A key that cannot be read is never replaced by a new one.
  const std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  auto unreadable = LoadBrokerKey(blocker + "/broker_key.pem");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), HasSubstr("broker key: open " + blocker));

  const std::string path = dir_ + "/broker_key.pem";
  fs::create_directory(path + ".candidate");
  auto key = LoadBrokerKey(path);
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().Message(), HasSubstr("broker key " + path + ": open "));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace steerd::broker
