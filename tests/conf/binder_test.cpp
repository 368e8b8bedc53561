/*
 * Checks how INI text, environment secrets and command-line flags are bound onto plain structs.
 * RecDecl states once how the members of Rec map to sections, keys, flags and secret variables,
 * and tests pass that declaration to Decode, Defaults, LoadWith, Bind or SchemaOf. In a decoded
 * record, file values win over defaults and secrets win over file values. Flags take a separate
 * path: Bind registers them, Parse reads the arguments, and Resolve lays the given ones over a
 * loaded record. The last tests build faulty declarations and check the exception raised.
 */
#include "conf/binder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

#include "support/conf/fake_env.h"

namespace steerd::conf {
namespace {

using namespace std::chrono_literals;

// Covers the value kinds bound here: text, whole number, duration, boolean and optional boolean.
// Bad uses the same struct for both of its sections.
struct Server {
  std::string host;
  int64_t port = 0;
  Duration every{};
  bool verbose = false;
  // An empty optional is a third state beside true and false, so a value never given can be told
  // from an explicit off.
  std::optional<bool> seed;
  std::string token;
};

struct Store {
  std::string dsn;
};

struct Rec {
  Server server;
  Store store;
  TextMap extra;
  TextMap env;

  // Decode returns this failure with its message unchanged, unless Options::skip_validate is set.
  // To the binder "bad" is ordinary text, so a failure on it can come only from here.
  Status Validate() const {
    if (server.host == "bad") return Fail("server.host is bad");
    return {};
  }
};

Declaration<Rec> RecDecl() {
  // Defaults are written as text and must parse as the member's type: "80" becomes the integer 80
  // and "30s" a Duration.
  Declaration<Rec> d("Rec");
  d.Section("Server", &Rec::server, {.ini = "server"})
      .Key("Host", &Server::host, {.ini = "host", .flag = "host", .def = "localhost", .usage = "h"})
      .Key("Port", &Server::port, {.ini = "port", .flag = "port", .def = "80", .usage = "p"})
      .Key("Every", &Server::every, {.ini = "every", .def = "30s"})
      .Key("Verbose", &Server::verbose, {.ini = "verbose", .flag = "verbose"})
      .Key("Seed", &Server::seed, {.ini = "seed", .def = "true"})
      .Key("Token", &Server::token, {.ini = "token", .secret = "VYR_TOKEN"});
  d.Section("Store", &Rec::store, {.ini = "store"})
      .Key("DSN", &Store::dsn, {.ini = "dsn", .secret = "VYR_STORE_DSN"});
  // No keys are declared for this section, so it accepts whatever names the file holds.
  d.Map("Extra", &Rec::extra, {.ini = "extra"});
  // This map has no INI section. The part of a variable's name after the prefix becomes the key,
  // so VYR_EXTRA_A is stored under A.
  d.Map("Env", &Rec::env, {.secret = "VYR_EXTRA_*"});
  return d;
}

// The first map holds variables by name, the second file contents by path. The _FILE variables are
// resolved against the second.
Options Env(std::map<std::string, std::string> vars,
            std::map<std::string, std::string> files = {}) {
  return testing::FakeEnv(std::move(vars), std::move(files));
}

// The default Options is a temporary that lives until the full expression with the call ends,
// which is long enough because Decode finishes before this returns.
Result<Rec> DecodeText(const std::string& text, const Options& o = Env({})) {
  std::istringstream in(text);
  return Decode(RecDecl(), in, o);
}

TEST(Binder, DefaultsThenFileValues) {
  // Boolean words are matched without regard to case here, and off must override the declared
  // default of true for seed.
  auto r = DecodeText("[server]\nport = 8080\nhost =\nverbose = YES\nseed = off\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->server.host, "localhost");  // blank keeps the default
  EXPECT_EQ(r->server.port, 8080);
  EXPECT_EQ(r->server.every, 30s);
  EXPECT_TRUE(r->server.verbose);
  EXPECT_EQ(r->server.seed, std::optional<bool>(false));

  // Defaults needs no input text, so port shows the declared 80 rather than the 8080 decoded
  // above.
  auto d = Defaults(RecDecl());
  EXPECT_EQ(d.server.port, 80);
  EXPECT_EQ(d.server.seed, std::optional<bool>(true));
  EXPECT_TRUE(d.extra.empty());
}

TEST(Binder, RefusesWhatTheSchemaDoesNotKnowAndBadValues) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text holds one fault. Section names are case-sensitive, so [Server] is unknown although
  // [server] exists. A number too large for int64_t gets the same message as a malformed one.
  // Schema and value faults start with "config:", syntax faults with "decode config:" and a line
  // number, and the message from Validate has no prefix.
  const std::vector<Case> cases = {
      {"stray = 1\n[server]\n", "config: \"stray\" is not inside any section"},
      {"[server]\n[Server]\n", "config: unknown section \"Server\""},
      {"[nothing]\n", "config: unknown section \"nothing\""},
      {"[server]\nhots = x\n", "config: unknown field \"hots\" in section \"server\""},
      {"[server]\nport = 8080x\n", "config: server.port: \"8080x\" is not a number"},
      {"[server]\nport = 0x10\n", "config: server.port: \"0x10\" is not a number"},
      {"[server]\nport = 99999999999999999999\n",
       "config: server.port: \"99999999999999999999\" is not a number"},
      {"[server]\nevery = 5\n", "config: server.every: \"5\" is not a duration"},
      {"[server]\nverbose = y\n", "config: server.verbose: \"y\" is not a boolean"},
      {"[server]\nseed = 2\n", "config: server.seed: \"2\" is not a boolean"},
      {"[server\n", "decode config: line 1: section header without a closing bracket"},
      {"[server]\nhost = bad\n", "server.host is bad"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

TEST(Binder, SkipValidateLeavesTheRecordUnchecked) {
  Options o = Env({});
  // The same text fails in the table above, so success here shows that only the check was left
  // out; the value is still stored.
  o.skip_validate = true;
  auto r = DecodeText("[server]\nhost = bad\n", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server.host, "bad");
}

TEST(Binder, FreeSectionKeepsEveryKeyBlankValuesIncluded) {
  auto r = DecodeText("[extra]\nvoice.language = de\nmail.mode =\n");
  ASSERT_TRUE(r);
  // A blank value is stored as an empty string here, unlike a blank declared key, which keeps its
  // default. Dots are part of the key and do not nest.
  EXPECT_EQ(r->extra, (TextMap{{"voice.language", "de"}, {"mail.mode", ""}}));
}

TEST(Binder, SecretsComeFromTheEnvironmentOrTheirFileTwin) {
  const std::string text = "[server]\ntoken = from-file\n[store]\ndsn = file-dsn\n";
  // The variable replaces the token from the file, and its surrounding spaces are removed.
  auto plain = DecodeText(text, Env({{"VYR_TOKEN", "  env-token  "}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server.token, "env-token");
  EXPECT_EQ(plain->store.dsn, "file-dsn");  // no variable: the file's value stays

  // Blanks count as unset, so the twin is read; its contents are trimmed.
  auto twin = DecodeText(
      text, Env({{"VYR_TOKEN", "  "}, {"VYR_TOKEN_FILE", "/s/t"}}, {{"/s/t", "secret\n"}}));
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->server.token, "secret");

  // An empty file clears what the INI file gave.
  auto cleared = DecodeText(text, Env({{"VYR_STORE_DSN_FILE", "/s/empty"}}, {{"/s/empty", ""}}));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->store.dsn, "");

  // A twin that names an unreadable file is an error. Decoding does not fall back to the token in
  // the INI text, which would hide a broken secret mount.
  auto missing = DecodeText(text, Env({{"VYR_TOKEN_FILE", "/nope"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "config: read VYR_TOKEN_FILE: open /nope: no such file or directory");
}

TEST(Binder, EnvironmentMapTakesPrefixedVariablesUntrimmed) {
  Options o = Env({});
  // Entries split at the first equals sign, so "VYR_EXTRA_A= a=b " gives key A and value " a=b "
  // with its spaces. The bare prefix gives an empty key, and an entry without an equals sign is
  // skipped.
  o.environ = [] {
    return std::vector<std::string>{"VYR_EXTRA_B=2", "VYR_EXTRA_A= a=b ", "VYR_EXTRA_=empty",
                                    "OTHER=x", "VYR_EXTRA_NOEQ"};
  };
  auto r = DecodeText("", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->env, (TextMap{{"A", " a=b "}, {"B", "2"}, {"", "empty"}}));
}

TEST(Binder, GetenvWithoutEnvironListsNothing) {
  Options o = Env({{"VYR_EXTRA_A", "1"}});
  // Looking up a variable needs its exact name, while a prefix needs the full list. Without
  // environ the map stays empty, and this is not an error.
  o.environ = nullptr;
  auto r = DecodeText("", o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->env.empty());
}

TEST(Binder, LoadWithReportsTheOpenFailureAsIs) {
  auto r = LoadWith(RecDecl(), "/definitely/not/here.ini", Env({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /definitely/not/here.ini: no such file or directory");
}

TEST(Binder, ResolveReplacesOnlyGivenFlags) {
  FlagSet fs("prog");
  // Bind must come before Parse, since it registers the flags, and Resolve after Parse, since it
  // depends on which flags were given.
  auto binder = Bind(RecDecl(), fs);
  ASSERT_EQ(fs.Parse({"-port=80", "-verbose"}), ParseOutcome::kParsed);
  Rec loaded;
  loaded.server.host = "from-file";
  loaded.server.port = 9000;
  // What counts is that a flag was given, not its value. The host keeps "from-file" because -host
  // is absent, even though that flag has the default "localhost".
  Rec r = binder.Resolve(loaded);
  EXPECT_EQ(r.server.port, 80);  // given with its default value: still replaces
  EXPECT_TRUE(r.server.verbose);
  EXPECT_EQ(r.server.host, "from-file");
  EXPECT_NE(fs.Usage().find("-host string\n    \th (default \"localhost\")"), std::string::npos);
}

TEST(CheckStrayEnv, RefusesUndeclaredLookalikesSorted) {
  Schema schema = SchemaOf(RecDecl().Raw());
  const std::vector<std::string> allowed = {"VYR_CONTROL_DB_*"};
  // Accepted are a declared secret, its _FILE twin, names under a declared prefix and names
  // matching the allowed patterns. Unrelated variables such as PATH pass too.
  EXPECT_TRUE(CheckStrayEnv(schema,
                            {"VYR_TOKEN=1", "VYR_TOKEN_FILE=/x", "VYR_CONTROL_DB_MAX_OPEN_CONNS=4",
                             "VYR_EXTRA_ANY=1", "ANTHROPIC_API_KEY=x", "PATH=/bin", "NOEQUALS"},
                            allowed));
  // Matching is exact: VYR_TOKENS is not covered by VYR_TOKEN. All offenders are reported in one
  // message, sorted by name rather than in the order given.
  auto st =
      CheckStrayEnv(schema, {"STEERD_X=1", "OPENAI_API_KEY=k", "VYR_TOKENS=2", "VYR_=3"}, allowed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "OPENAI_API_KEY, STEERD_X, VYR_, VYR_TOKENS set in the environment but not a declared "
            "secret; configuration belongs in the ini file");
}

TEST(Names, EnvAndFlagNameRules) {
  // Environment names take capitals, digits and underscores but cannot start with a digit. Flag
  // names take lower-case letters, digits and inner hyphens.
  EXPECT_TRUE(ValidEnvName("A_1"));
  EXPECT_TRUE(ValidEnvName("_X"));
  for (const char* bad : {"", "1A", "a", "A-B", "A B"}) EXPECT_FALSE(ValidEnvName(bad)) << bad;
  EXPECT_TRUE(ValidFlagName("edge-http-port"));
  EXPECT_TRUE(ValidFlagName("a1"));
  for (const char* bad : {"", "-a", "a-", "A", "a_b"}) EXPECT_FALSE(ValidFlagName(bad)) << bad;
}

// Faulty declarations stop the program with the binder's own message.
struct Bad {
  // Two sections of the same type let one case claim a single variable from both.
  Server a;
  Server b;
  TextMap m;
  // Gives Map a member that is not a map.
  int n = 0;
};

// Pairs the exact message with the calls that should cause it. The callback receives a fresh
// declaration, so faults cannot carry over between cases.
struct FaultCase {
  std::string want;
  std::function<void(Declaration<Bad>&)> declare;
};

TEST(Declaration, FaultsNameTheirCause) {
  const std::vector<FaultCase> cases = {
      {"conf: section A needs an ini tag", [](auto& d) { d.Section("A", &Bad::a, {}); }},
      {"conf: section A needs an ini tag", [](auto& d) { d.Section("A", &Bad::a, {.ini = "-"}); }},
      {"conf: field N has unsupported type int",
       [](auto& d) { d.Map("N", &Bad::n, {.ini = "n"}); }},
      {"conf: map M carries both ini and secret tags",
       [](auto& d) { d.Map("M", &Bad::m, {.ini = "m", .secret = "X_*"}); }},
      {"conf: map M needs a secret prefix ending in *",
       [](auto& d) { d.Map("M", &Bad::m, {.secret = "X_"}); }},
      {"conf: map M needs an ini or secret tag", [](auto& d) { d.Map("M", &Bad::m, {}); }},
      {"conf: A.Host needs an ini tag",
       [](auto& d) {
         // Without an INI name the message can only use the declared names, A.Host. Later cases
         // have one and report a.host.
         d.Section("A", &Bad::a, {.ini = "a"}).Key("Host", &Server::host, {.ini = ""});
       }},
      {"conf: a.host carries a retired env tag; configuration comes from the ini file, secrets "
       "from a secret tag",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Host", &Server::host, {.ini = "host", .env = "H"});
       }},
      {"conf: a.host is a secret and cannot have a flag",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Host", &Server::host, {.ini = "host", .flag = "host", .secret = "H"});
       }},
      {"conf: a.host is a secret and cannot have a default",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Host", &Server::host, {.ini = "host", .def = "x", .secret = "H"});
       }},
      {"conf: secret a.port must be a string",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Port", &Server::port, {.ini = "port", .secret = "P"});
       }},
      {"conf: a.host names an invalid environment variable \"h-x\"",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Host", &Server::host, {.ini = "host", .secret = "h-x"});
       }},
      {"conf: a.host and b.token both claim H",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Host", &Server::host, {.ini = "host", .secret = "H"});
         // Variable names must be unique across the whole declaration, not just within a section.
         d.Section("B", &Bad::b, {.ini = "b"})
             .Key("Token", &Server::token, {.ini = "token", .secret = "H"});
       }},
      {"conf: a.host names an invalid flag \"Host\"",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Host", &Server::host, {.ini = "host", .flag = "Host"});
       }},
      {"conf: a.seed has a flag tag but type optional bool carries no flag",
       [](auto& d) {
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Seed", &Server::seed, {.ini = "seed", .flag = "seed"});
       }},
      {"conf: a.port has an unusable default: \"eighty\" is not a number",
       [](auto& d) {
         // The default is checked when the declaration is bound, before any file is read.
         d.Section("A", &Bad::a, {.ini = "a"})
             .Key("Port", &Server::port, {.ini = "port", .def = "eighty"});
       }},
  };
  for (const auto& c : cases) {
    Declaration<Bad> d("Bad");
    // This runs outside the try block, so a fault thrown while declaring would fail the test. The
    // exception is expected from Bind.
    c.declare(d);
    FlagSet fs("prog");
    try {
      Bind(d, fs);
      ADD_FAILURE() << "no fault for: " << c.want;
    } catch (const DeclarationError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// A float is not among the kinds a key can hold.
struct Odd {
  struct S {
    float f = 0;
  } s;
};

TEST(Declaration, UnsupportedKeyTypeAndNonRecord) {
  Declaration<Odd> d("Odd");
  d.Section("S", &Odd::s, {.ini = "s"}).Key("F", &Odd::S::f, {.ini = "f"});
  // SchemaOf checks declarations as well, so a fault surfaces even when no flags are bound.
  EXPECT_THROW(SchemaOf(d.Raw()), DeclarationError);
  try {
    // No section is added, so the refusal rests on the record type alone.
    SchemaOf(Declaration<int>("int").Raw());
    ADD_FAILURE();
  } catch (const DeclarationError& e) {
    EXPECT_STREQ(e.what(), "conf: int is not a struct");
  }
}

}  // namespace
}  // namespace steerd::conf
