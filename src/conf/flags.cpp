/*
 * Parses a command line into variables owned by the caller. Defining a flag writes its default to
 * the destination at once and stores a setter for it in a map sorted by name. Parse then walks the
 * arguments through ParseOne, which finds the flag, runs its setter and marks it as given. WasSet
 * and Visit read those marks, so they tell something only after a Parse. Marks and destinations
 * are not reset between parses.
 */
#include "conf/flags.h"

#include <fmt/core.h>

#include <limits>
#include <stdexcept>

#include "core/quote.h"

namespace steerd::conf {
namespace {

Result<bool> ParseFlagBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return Fail("parse error");
}

}  // namespace

Result<int64_t> ParseWhole(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses empty input as well as a lone sign.
  if (s.empty()) return Fail("not a whole number");
  // Accumulated as a negative number so that the lowest value fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail("not a whole number");
    int digit = c - '0';
    // Division rounds toward zero, which makes this bound exact. With v at -922337203685477580,
    // digit 8 still passes and gives the lowest int64_t, while digit 9 moves the bound to
    // -922337203685477579 and is refused before the multiplication can overflow.
    if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) return Fail("value out of range");
    v = v * 10 - digit;
  }
  if (!neg) {
    // The lowest value has no positive counterpart, so an unsigned 9223372036854775808 has to be
    // refused before the negation.
    if (v == std::numeric_limits<int64_t>::min()) return Fail("value out of range");
    v = -v;
  }
  return v;
}

void FlagSet::Define(std::string name, Flag flag) {
  // Checked first because emplace would silently keep the earlier flag. The caller has already
  // written the new default to its destination by then.
  if (flags_.contains(name)) throw std::logic_error("flag redefined: " + name);
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::Text(std::string name, std::string* dest, std::string def, std::string usage) {
  *dest = def;
  bool zero = def.empty();
  // The setter holds the bare pointer, so dest must stay at the same address until parsing is
  // done.
  Define(std::move(name), Flag{Kind::kText, std::move(usage), Quote(def), zero,
                               [dest](std::string_view v) -> Status {
                                 *dest = std::string(v);
                                 return {};
                               }});
}

void FlagSet::Bool(std::string name, bool* dest, bool def, std::string usage) {
  *dest = def;
  Define(std::move(name), Flag{Kind::kBool, std::move(usage), def ? "true" : "false", !def,
                               [dest](std::string_view v) -> Status {
                                 auto b = ParseFlagBool(v);
                                 if (!b) return std::unexpected(b.error());
                                 *dest = *b;
                                 return {};
                               }});
}

void FlagSet::Whole(std::string name, int64_t* dest, int64_t def, std::string usage) {
  *dest = def;
  Define(std::move(name), Flag{Kind::kWhole, std::move(usage), std::to_string(def), def == 0,
                               [dest](std::string_view v) -> Status {
                                 auto n = ParseWhole(v);
                                 if (!n) return std::unexpected(n.error());
                                 *dest = *n;
                                 return {};
                               }});
}

void FlagSet::Dur(std::string name, Duration* dest, Duration def, std::string usage) {
  *dest = def;
  Define(std::move(name), Flag{Kind::kDuration, std::move(usage), FormatDuration(def),
                               def == Duration::zero(), [dest](std::string_view v) -> Status {
                                 auto d = ParseDuration(v);
                                 if (!d) return Fail("parse error");
                                 *dest = *d;
                                 return {};
                               }});
}

bool FlagSet::Refuse(std::string complaint) {
  // The false result goes straight back through ParseOne and ends the loop in Parse, which tells a
  // refusal from a normal stop by the non-empty complaint.
  complaint_ = std::move(complaint);
  return false;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i) {
  const std::string& s = args[*i];
  // A lone "-" or a word without a dash is not consumed, so it becomes the first of the remaining
  // arguments.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++*i;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Refuse("bad flag syntax: " + s);
  }
  ++*i;
  bool has_value = false;
  std::string_view value;
  // Only the first "=" splits, so "-name=a=b" gives the value "a=b". "-name=" gives an empty value
  // that still counts as present and keeps the next argument from being taken.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only for undeclared names, so a program can define its own help or h flag.
    if (name == "help" || name == "h") {
      help_ = true;
      return false;
    }
    return Refuse(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = it->second;
  if (flag.kind == Kind::kBool) {
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the flags.
    if (auto st = flag.set(has_value ? value : "true"); !st) {
      return Refuse(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                st.error().Message()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to the setter.
    if (!has_value && *i < args.size()) {
      value = args[*i];
      ++*i;
      has_value = true;
    }
    if (!has_value) return Refuse(fmt::format("flag needs an argument: -{}", name));
    if (auto st = flag.set(value); !st) {
      return Refuse(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                st.error().Message()));
    }
  }
  // Set only after the setter succeeded, so a refused value never counts as given.
  flag.given = true;
  return true;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  complaint_.clear();
  help_ = false;
  size_t i = 0;
  while (i < args.size() && ParseOne(args, &i)) {
  }
  // ParseOne returns false for help, a refusal, "--" and a plain argument alike; help_ and
  // complaint_ tell them apart. Flags ahead of a refused one have already written their values,
  // and rest_ changes only on success.
  if (help_) return ParseOutcome::kHelp;
  if (!complaint_.empty()) return ParseOutcome::kRefused;
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kParsed;
}

bool FlagSet::WasSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

void FlagSet::Visit(const std::function<void(std::string_view)>& fn) const {
  for (const auto& [name, flag] : flags_) {
    if (flag.given) fn(name);
  }
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    switch (flag.kind) {
      case Kind::kText:
        line += " string";
        break;
      case Kind::kWhole:
        line += " int";
        break;
      case Kind::kDuration:
        line += " duration";
        break;
      case Kind::kBool:
        break;
    }
    // A line such as "  -v" is four characters long, so its usage text follows after a tab; longer
    // lines put it on a line of its own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag.zero_default) line += fmt::format(" (default {})", flag.def_text);
    out += line + "\n";
  }
  return out;
}

}  // namespace steerd::conf
