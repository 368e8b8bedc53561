#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace steerd::conf {

// What a parse of the command line came to.
enum class ParseOutcome {
  kParsed,   // every flag was accepted
  kHelp,     // -h or -help was asked for and is not a declared flag
  kRefused,  // the command line is wrong; Complaint() says why
};

// A command-line flag parser with the usual conventions: one or two leading
// dashes, a value after "=" or as the next argument, booleans without a
// value, "--" ending the flags, parsing stopping at the first argument that
// is not a flag. Each flag writes into a destination owned by the caller,
// which must outlive the parse.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(std::string name, std::string* dest, std::string def, std::string usage);
  void Bool(std::string name, bool* dest, bool def, std::string usage);
  void Whole(std::string name, int64_t* dest, int64_t def, std::string usage);
  void Dur(std::string name, Duration* dest, Duration def, std::string usage);

  ParseOutcome Parse(const std::vector<std::string>& args);

  // Why the last parse was refused.
  const std::string& Complaint() const { return complaint_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag appeared on the command line, even with its default.
  bool WasSet(std::string_view name) const;
  // Calls fn with the name of every flag given, in name order.
  void Visit(const std::function<void(std::string_view name)>& fn) const;

  // "Usage of <program>:" and every flag in name order with its value type,
  // usage text and, when not the type's zero value, its default.
  std::string Usage() const;

 private:
  enum class Kind { kText, kBool, kWhole, kDuration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as shown in the listing
    bool zero_default;     // the listing leaves zero defaults out
    std::function<Status(std::string_view)> set;
    bool given = false;
  };

  void Define(std::string name, Flag flag);
  // Parses args[*i]; false when flags end there.
  bool ParseOne(const std::vector<std::string>& args, size_t* i);
  bool Refuse(std::string complaint);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::string complaint_;
  bool help_ = false;
  std::vector<std::string> rest_;
};

// Reads a signed decimal whole number with nothing around it; no base
// prefixes, no trailing characters.
Result<int64_t> ParseWhole(std::string_view text);

}  // namespace steerd::conf
