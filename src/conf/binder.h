#pragma once

#include <concepts>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conf/declaration.h"
#include "conf/flags.h"
#include "core/error.h"

namespace steerd::conf {

// One key as the binder sees it.
struct Leaf {
  std::string section;  // the section's name in the file
  std::string key;      // the key's name in the section
  std::string flag, usage, def, secret;
  bool has_def = false;
  size_t section_index = 0;  // position of the section among the record's fields
  size_t key_index = 0;      // position of the key in its section
  ValueType typ = ValueType::kUnsupported;

  // "section.key".
  std::string Qualified() const;
};

struct FreeSection {
  std::string name;
  size_t index = 0;
};

struct EnvMap {
  std::string prefix;  // the secret attribute without its '*'
  size_t index = 0;
};

struct Schema {
  std::vector<Leaf> leaves;
  std::vector<FreeSection> free_sections;
  std::vector<EnvMap> env_maps;
};

// Thrown when a declaration is faulty: a defect of the program, never of the
// configuration, so it ends the process.
class DeclarationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Derives the schema; throws DeclarationError with the binder's message.
Schema SchemaOf(const RecordDecl& decl);

// Tunes one load. Empty hooks read the process environment and the file
// system.
struct Options {
  std::function<std::string(const std::string& name)> getenv;
  // Entries "NAME=value". With getenv set and environ not, the list is empty.
  std::function<std::vector<std::string>()> environ;
  std::function<Result<std::string>(const std::string& path)> read_file;
  bool skip_validate = false;
};

// A record that can check itself.
template <typename T>
concept Validator = requires(const T& t) {
  { t.Validate() } -> std::same_as<Status>;
};

bool ValidEnvName(std::string_view name);
bool ValidFlagName(std::string_view name);

// Refuses variables that look like configuration but are not declared:
// names beginning with VYR_, OPENAI_ or STEERD_ that are no secret, no
// secret's _FILE twin, no entry of `allowed` (exact, or a prefix ending in
// '*') and begin with no environment map's prefix.
Status CheckStrayEnv(const Schema& schema, const std::vector<std::string>& environ,
                     const std::vector<std::string>& allowed);

// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnviron();

// Reads a whole file; a failure reads like "open PATH: no such file or
// directory".
Result<std::string> ReadWholeFile(const std::string& path);

namespace internal {

void ApplyDefaults(const RecordDecl& decl, const Schema& schema, void* record);
Status DecodeInto(const RecordDecl& decl, std::istream& in, const Options& options, void* record);
void RegisterFlags(const RecordDecl& decl, const Schema& schema, FlagSet& fs, void* flags);
void ApplyGivenFlags(const RecordDecl& decl, const Schema& schema, const FlagSet& fs,
                     const void* flags, void* record);

}  // namespace internal

// A record holding every declared default; other keys are empty, zero or
// absent.
template <typename T>
T Defaults(const Declaration<T>& decl) {
  T record{};
  internal::ApplyDefaults(decl.Raw(), SchemaOf(decl.Raw()), &record);
  return record;
}

// Fills a record from an INI text: defaults, then the file's non-blank
// values, then secrets from the environment and the environment maps, then
// the record's own validation unless skipped.
template <typename T>
Result<T> Decode(const Declaration<T>& decl, std::istream& in, const Options& options) {
  T record{};
  if (auto st = internal::DecodeInto(decl.Raw(), in, options, &record); !st) {
    return std::unexpected(st.error());
  }
  if constexpr (Validator<T>) {
    if (!options.skip_validate) {
      if (auto st = record.Validate(); !st) return std::unexpected(st.error());
    }
  }
  return record;
}

Result<std::unique_ptr<std::istream>> OpenFile(const std::string& path);

// Decode of the file at path.
template <typename T>
Result<T> LoadWith(const Declaration<T>& decl, const std::string& path, const Options& options) {
  auto in = OpenFile(path);
  if (!in) return std::unexpected(in.error());
  return Decode(decl, **in, options);
}

template <typename T>
Status CheckStrayEnv(const Declaration<T>& decl, const std::vector<std::string>& environ,
                     const std::vector<std::string>& allowed) {
  return CheckStrayEnv(SchemaOf(decl.Raw()), environ, allowed);
}

// The record's flags registered on a flag set. The flag parser writes into a
// second record held here; Resolve lays the flags that were given over a
// loaded record.
template <typename T>
class Binder {
 public:
  Binder(Declaration<T> decl, FlagSet& fs)
      : decl_(std::move(decl)),
        fs_(&fs),
        schema_(SchemaOf(decl_.Raw())),
        flags_(std::make_unique<T>()) {
    internal::ApplyDefaults(decl_.Raw(), schema_, flags_.get());
    internal::RegisterFlags(decl_.Raw(), schema_, fs, flags_.get());
  }

  // A copy of loaded in which every key whose flag was given on the command
  // line, even with its default value, takes the flag's value.
  T Resolve(const T& loaded) const {
    T out = loaded;
    internal::ApplyGivenFlags(decl_.Raw(), schema_, *fs_, flags_.get(), &out);
    return out;
  }

  const Schema& schema() const { return schema_; }

 private:
  Declaration<T> decl_;
  FlagSet* fs_;
  Schema schema_;
  std::unique_ptr<T> flags_;
};

// Call before the command line is parsed.
template <typename T>
Binder<T> Bind(const Declaration<T>& decl, FlagSet& fs) {
  return Binder<T>(decl, fs);
}

}  // namespace steerd::conf
