/*
 * Fills a configuration record from ini text, the environment and command-line flags, driven by a
 * table that describes the record's fields. SchemaOf checks that table and flattens it into
 * leaves, free sections and environment maps; the other steps walk those lists and reach the
 * record's memory through the indices stored in them. DecodeInto applies defaults, then the file,
 * then secrets, so a later source overrides an earlier one, and given flags are copied over by a
 * separate call. Mistakes in the declaration throw DeclarationError, while bad input comes back as
 * an error status.
 */
#include "conf/binder.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>

#include "conf/ini.h"
#include "conf/value.h"
#include "core/quote.h"
#include "core/text.h"

// Declared at global scope because POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace steerd::conf {
namespace {

[[noreturn]] void Faulty(std::string message) { throw DeclarationError(std::move(message)); }

// An empty section gives the bare key without a leading dot; server and port give server.port.
std::string Qualify(std::string_view section, std::string_view key) {
  if (section.empty()) return std::string(key);
  return fmt::format("{}.{}", section, key);
}

// Works in two steps: the section's accessor turns the record into the section's address, and the
// key's accessor turns that into the value's address. The result is untyped, so the caller must
// cast it according to the leaf's type.
void* FieldOf(const RecordDecl& decl, const Leaf& leaf, void* record) {
  const FieldDecl& f = decl.fields[leaf.section_index];
  return f.keys[leaf.key_index].ref(f.ref(record));
}

// Constness is cast away only to reuse the accessors, which take a mutable pointer; the address
// goes back out as const.
const void* FieldOf(const RecordDecl& decl, const Leaf& leaf, const void* record) {
  return FieldOf(decl, leaf, const_cast<void*>(record));
}

// The cast is unchecked, so index must name a map field. SchemaOf stores indices for free sections
// and environment maps from kMap fields only.
TextMap& MapOf(const RecordDecl& decl, size_t index, void* record) {
  return *static_cast<TextMap*>(decl.fields[index].ref(record));
}

// claims is shared by the sections of a record, so two keys cannot take the same environment
// variable even from different sections. Leaves are appended in declaration order, which the later
// walks follow.
void SectionLeaves(const FieldDecl& f, size_t index, std::map<std::string, std::string>& claims,
                   Schema& schema) {
  const std::string& section = *f.attrs.ini;
  for (size_t k = 0; k < f.keys.size(); k++) {
    const KeyDecl& key = f.keys[k];
    const Attrs& a = key.attrs;
    if (!a.ini || a.ini->empty())
      Faulty(fmt::format("conf: {}.{} needs an ini tag", f.field, key.field));
    std::string name = Qualify(section, *a.ini);
    if (a.env) {
      Faulty(
          fmt::format("conf: {} carries a retired env tag; configuration comes from the ini "
                      "file, secrets from a secret tag",
                      name));
    }
    if (a.secret) {
      if (a.flag) Faulty(fmt::format("conf: {} is a secret and cannot have a flag", name));
      if (a.def) Faulty(fmt::format("conf: {} is a secret and cannot have a default", name));
      // InjectSecrets writes through a std::string pointer, so a secret of another type would have
      // it write into memory that holds no string.
      if (key.type != ValueType::kText)
        Faulty(fmt::format("conf: secret {} must be a string", name));
      if (!ValidEnvName(*a.secret)) {
        Faulty(fmt::format("conf: {} names an invalid environment variable {}", name,
                           Quote(*a.secret)));
      }
      if (auto it = claims.find(*a.secret); it != claims.end()) {
        Faulty(fmt::format("conf: {} and {} both claim {}", it->second, name, *a.secret));
      }
      claims.emplace(*a.secret, name);
    }
    if (a.flag && !ValidFlagName(*a.flag)) {
      Faulty(fmt::format("conf: {} names an invalid flag {}", name, Quote(*a.flag)));
    }
    // Stops here, so no leaf carries this type on to ParseInto or CopyValue.
    if (key.type == ValueType::kUnsupported) {
      Faulty(fmt::format("conf: {} has unsupported type {}", name, key.type_name));
    }
    // An absent default and an empty one look alike once flattened; has_def keeps them apart, and
    // ApplyDefaults goes by it.
    schema.leaves.push_back(Leaf{section, *a.ini, a.flag.value_or(""), a.usage.value_or(""),
                                 a.def.value_or(""), a.secret.value_or(""), a.def.has_value(),
                                 index, k, key.type});
  }
}

bool HasAnyPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  // Empty prefixes are skipped because any name starts with the empty string, so one of them would
  // match everything.
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return !p.empty() && name.starts_with(p); });
}

// Only variables whose names start with one of these can be reported as stray; PATH, for instance,
// is ignored.
constexpr std::string_view kScannedPrefixes[] = {"VYR_", "OPENAI_", "STEERD_"};

bool Scanned(std::string_view name) {
  return std::any_of(std::begin(kScannedPrefixes), std::end(kScannedPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// The first thing the schema does not know, in file order.
Status RejectUnknown(const RecordDecl& decl, const Schema& schema, const IniFile& ini) {
  // The first section holds the keys written before any section header. It must exist even when it
  // has no keys, and the named sections start at index 1.
  const IniSection& top = ini.sections.front();
  if (!top.keys.empty()) {
    return Fail(fmt::format("config: {} is not inside any section", Quote(top.keys.front().first)));
  }
  for (size_t i = 1; i < ini.sections.size(); i++) {
    const IniSection& s = ini.sections[i];
    bool free = std::any_of(schema.free_sections.begin(), schema.free_sections.end(),
                            [&](const FreeSection& f) { return f.name == s.name; });
    if (free) continue;
    const FieldDecl* declared = nullptr;
    for (const auto& f : decl.fields) {
      if (f.kind == FieldKind::kSection && f.attrs.ini == s.name) declared = &f;
    }
    if (!declared) return Fail(fmt::format("config: unknown section {}", Quote(s.name)));
    for (const auto& [key, value] : s.keys) {
      bool known = std::any_of(declared->keys.begin(), declared->keys.end(),
                               [&](const KeyDecl& k) { return k.attrs.ini == key; });
      if (!known) {
        return Fail(
            fmt::format("config: unknown field {} in section {}", Quote(key), Quote(s.name)));
      }
    }
  }
  return {};
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

Status InjectSecrets(const RecordDecl& decl, const Schema& schema, const Options& options,
                     void* record) {
  auto getenv = [&](const std::string& name) -> std::string {
    if (options.getenv) return options.getenv(name);
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  for (const Leaf& leaf : schema.leaves) {
    if (leaf.secret.empty()) continue;
    auto* field = static_cast<std::string*>(FieldOf(decl, leaf, record));
    // The variable itself wins over its _FILE companion, which is then not looked at. A value of
    // only whitespace counts as unset.
    if (std::string v = Trimmed(getenv(leaf.secret)); !v.empty()) {
      *field = v;
      continue;
    }
    std::string path = Trimmed(getenv(leaf.secret + "_FILE"));
    if (path.empty()) continue;
    // A named file that cannot be read is an error, not a missing secret. The content is trimmed,
    // so a final newline does not become part of the secret.
    auto content = options.read_file ? options.read_file(path) : ReadWholeFile(path);
    if (!content) return Wrap(content.error(), fmt::format("config: read {}_FILE", leaf.secret));
    *field = Trimmed(*content);
  }
  return {};
}

void FillEnvMaps(const RecordDecl& decl, const Schema& schema, const Options& options,
                 void* record) {
  std::vector<std::string> env;
  if (options.environ) {
    env = options.environ();
  } else if (!options.getenv) {
    env = ProcessEnviron();
  }
  for (const EnvMap& m : schema.env_maps) {
    TextMap& out = MapOf(decl, m.index, record);
    for (const std::string& entry : env) {
      // Splits at the first equals sign, so values may contain more of them: with the prefix APP_,
      // the entry APP_K=a=b stores a=b under K.
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(entry).substr(0, eq);
      if (!name.starts_with(m.prefix)) continue;
      out[std::string(name.substr(m.prefix.size()))] = entry.substr(eq + 1);
    }
  }
}

}  // namespace

std::string Leaf::Qualified() const { return Qualify(section, key); }

// Throws at the first faulty field. The stored indices refer to decl.fields, so the schema must be
// used with the same declaration it was made from.
Schema SchemaOf(const RecordDecl& decl) {
  if (!decl.is_record) Faulty(fmt::format("conf: {} is not a struct", decl.type_name));
  Schema schema;
  std::map<std::string, std::string> claims;
  for (size_t i = 0; i < decl.fields.size(); i++) {
    const FieldDecl& f = decl.fields[i];
    switch (f.kind) {
      case FieldKind::kSection:
        if (!f.attrs.ini || *f.attrs.ini == "-") {
          Faulty(fmt::format("conf: section {} needs an ini tag", f.field));
        }
        SectionLeaves(f, i, claims, schema);
        break;
      case FieldKind::kMap:
        if (f.attrs.ini && f.attrs.secret) {
          Faulty(fmt::format("conf: map {} carries both ini and secret tags", f.field));
        }
        if (f.attrs.secret) {
          if (!f.attrs.secret->ends_with('*')) {
            Faulty(fmt::format("conf: map {} needs a secret prefix ending in *", f.field));
          }
          // The star is cut off here: APP_* is stored as the prefix APP_.
          schema.env_maps.push_back(
              EnvMap{f.attrs.secret->substr(0, f.attrs.secret->size() - 1), i});
        } else {
          if (!f.attrs.ini || *f.attrs.ini == "-") {
            Faulty(fmt::format("conf: map {} needs an ini or secret tag", f.field));
          }
          schema.free_sections.push_back(FreeSection{*f.attrs.ini, i});
        }
        break;
      case FieldKind::kOther:
        Faulty(fmt::format("conf: field {} has unsupported type {}", f.field, f.type_name));
    }
  }
  return schema;
}

bool ValidEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    // Digits are accepted except in first place: A1 passes, 1A does not, and neither does a
    // lower-case letter.
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidFlagName(std::string_view name) {
  // The empty test comes first because front and back need at least one character. http-port
  // passes; -port, port- and Port do not.
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A name is stray when it starts with a scanned prefix and is neither a declared secret, the _FILE
// form of one, allowed by the caller, nor under the prefix of an environment map.
Status CheckStrayEnv(const Schema& schema, const std::vector<std::string>& environ,
                     const std::vector<std::string>& allowed) {
  std::vector<std::string> declared;
  for (const Leaf& leaf : schema.leaves) {
    if (leaf.secret.empty()) continue;
    declared.push_back(leaf.secret);
    declared.push_back(leaf.secret + "_FILE");
  }
  std::vector<std::string> prefixes;
  for (const EnvMap& m : schema.env_maps) prefixes.push_back(m.prefix);
  for (const std::string& a : allowed) {
    declared.push_back(a);
    // An allowed entry ending in a star also admits the names below it: VYR_T_* lets VYR_T_A pass.
    if (a.ends_with('*')) prefixes.push_back(a.substr(0, a.size() - 1));
  }
  std::vector<std::string> stray;
  for (const std::string& entry : environ) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (std::find(declared.begin(), declared.end(), name) != declared.end()) continue;
    if (!Scanned(name) || HasAnyPrefix(name, prefixes)) continue;
    stray.push_back(std::move(name));
  }
  if (stray.empty()) return {};
  // Sorted so that the message does not depend on the order of the environment.
  std::sort(stray.begin(), stray.end());
  std::string joined;
  for (const auto& s : stray) joined += (joined.empty() ? "" : ", ") + s;
  return Fail(joined +
              " set in the environment but not a declared secret; configuration belongs in the "
              "ini file");
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and environ itself can be null, for instance after
  // clearenv.
  for (char** e = ::environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto lower = [](int err) {
    std::string text = std::strerror(err);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, lower(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before it transferred data, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, lower(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::unique_ptr<std::istream>> OpenFile(const std::string& path) {
  // Reads everything up front, so a read error is reported here with its path and not later as a
  // failed stream.
  auto content = ReadWholeFile(path);
  if (!content) return std::unexpected(content.error());
  return std::make_unique<std::istringstream>(std::move(*content));
}

namespace internal {

// Leaves without a default keep what the record already held. A default that does not parse is a
// mistake in the declaration and therefore throws.
void ApplyDefaults(const RecordDecl& decl, const Schema& schema, void* record) {
  for (const Leaf& leaf : schema.leaves) {
    if (!leaf.has_def) continue;
    if (auto st = ParseInto(leaf.typ, leaf.def, FieldOf(decl, leaf, record)); !st) {
      Faulty(fmt::format("conf: {} has an unusable default: {}", leaf.Qualified(),
                         st.error().Message()));
    }
  }
}

// The record is untouched when reading, parsing or RejectUnknown fails, but a later failure leaves
// it partly filled, so use it only on success.
Status DecodeInto(const RecordDecl& decl, std::istream& in, const Options& options, void* record) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error("input stream failed").Wrap("read config"));
  auto ini = ParseIni(text);
  if (!ini) return Wrap(ini.error(), "decode config");
  Schema schema = SchemaOf(decl);
  if (auto st = RejectUnknown(decl, schema, *ini); !st) return st;
  ApplyDefaults(decl, schema, record);
  for (const Leaf& leaf : schema.leaves) {
    const IniSection* section = ini->Find(leaf.section);
    const std::string* value = section ? section->Find(leaf.key) : nullptr;
    // A key that is present but blank counts as absent and keeps the default.
    if (!value || Trimmed(*value).empty()) continue;
    if (auto st = ParseInto(leaf.typ, *value, FieldOf(decl, leaf, record)); !st) {
      return Wrap(st.error(), "config: " + leaf.Qualified());
    }
  }
  for (const FreeSection& f : schema.free_sections) {
    const IniSection* section = ini->Find(f.name);
    if (!section) continue;
    TextMap& out = MapOf(decl, f.index, record);
    // Copied as they stand: unlike for the leaves above, a blank value is stored.
    for (const auto& [k, v] : section->keys) out[k] = v;
  }
  // Runs after the file has been applied, so a secret from the environment replaces one written in
  // the ini file.
  if (auto st = InjectSecrets(decl, schema, options, record); !st) return st;
  FillEnvMaps(decl, schema, options, record);
  return {};
}

// The value already in the flags record is passed as the flag's default, so fill that record
// first. The flag set receives raw pointers into it, so it must stay in place while flags are
// parsed.
void RegisterFlags(const RecordDecl& decl, const Schema& schema, FlagSet& fs, void* flags) {
  for (const Leaf& leaf : schema.leaves) {
    if (leaf.flag.empty()) continue;
    void* field = FieldOf(decl, leaf, flags);
    switch (leaf.typ) {
      case ValueType::kText: {
        auto* p = static_cast<std::string*>(field);
        fs.Text(leaf.flag, p, *p, leaf.usage);
        break;
      }
      case ValueType::kBool: {
        auto* p = static_cast<bool*>(field);
        fs.Bool(leaf.flag, p, *p, leaf.usage);
        break;
      }
      case ValueType::kWhole: {
        auto* p = static_cast<int64_t*>(field);
        fs.Whole(leaf.flag, p, *p, leaf.usage);
        break;
      }
      case ValueType::kDuration: {
        auto* p = static_cast<Duration*>(field);
        fs.Dur(leaf.flag, p, *p, leaf.usage);
        break;
      }
      default: {
        const FieldDecl& f = decl.fields[leaf.section_index];
        Faulty(fmt::format("conf: {} has a flag tag but type {} carries no flag", leaf.Qualified(),
                           f.keys[leaf.key_index].type_name));
      }
    }
  }
}

// Call it after parsing, with the flags record that was given to RegisterFlags. Only flags that
// were given are copied: with a default of 80, 8080 in the file and no flag, the record keeps
// 8080, where an unconditional copy would put 80 back.
void ApplyGivenFlags(const RecordDecl& decl, const Schema& schema, const FlagSet& fs,
                     const void* flags, void* record) {
  for (const Leaf& leaf : schema.leaves) {
    if (leaf.flag.empty() || !fs.WasSet(leaf.flag)) continue;
    CopyValue(leaf.typ, FieldOf(decl, leaf, flags), FieldOf(decl, leaf, record));
  }
}

}  // namespace internal
}  // namespace steerd::conf
