/*
 * Asks systemctl which service units match a glob and what state they are in. Listing yields names
 * only; a second command, show, prints KEY=VALUE blocks that are parsed into states, with the
 * metadata decoded from the description. The sorted query chains both steps, and a failed command
 * ends it with that error. Parsing is tolerant: an odd line or value is skipped or falls back to a
 * default rather than failing the query.
 */
#include "runtime/systemd/units.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace steerd::runtime::systemd {
namespace {

// The pieces are views into the text, which must outlive them. Empty text gives one empty line,
// and a final newline adds an empty last one; callers skip these because they hold neither a name
// nor a "=".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The unit name a list-units line starts with, after the status marker
// ("●" or "*") systemctl may print ahead of failed units.
std::optional<std::string> UnitNameOfLine(std::string_view line) {
  static constexpr std::string_view kBullet = "\xE2\x97\x8F";  // ●
  // Markers and blanks may come in any mix, so they are peeled off one at a time until something
  // else leads the line.
  while (true) {
    if (line.starts_with(kBullet)) {
      line.remove_prefix(kBullet.size());
    } else if (line.starts_with('*') || line.starts_with(' ')) {
      line.remove_prefix(1);
    } else {
      break;
    }
  }
  line = TrimSpace(line);
  size_t end = 0;
  while (end < line.size() && SpaceAt(line.substr(end)) == 0) end++;
  std::string_view first = line.substr(0, end);
  // Only the first column is looked at; a line whose first word is not a service name is dropped.
  if (first.empty() || !first.ends_with(".service")) return std::nullopt;
  return std::string(first);
}

// The whole text must be a number that fits an int. An empty value, "3x" or an overflow counts as
// 0 restarts, so a missing property does not spoil the state.
int ParseRestarts(std::string_view v) {
  v = TrimSpace(v);
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return n;
}

std::vector<std::string> ShowArgs(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"show", "--no-pager", std::string(kShowProperties)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

}  // namespace

ShowProperties::ShowProperties(std::string_view block) {
  for (std::string_view line : SplitLines(block)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Cutting at the first "=" matters for Description, whose JSON may hold further ones:
    // "Description=a=b" gives the key Description and the value "a=b".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values_[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
}

// The view points into the stored value, so it must not outlive this object.
std::string_view ShowProperties::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string_view() : std::string_view(it->second);
}

std::string InstanceUnit(std::string_view template_unit, std::string_view instance) {
  std::string_view stem = template_unit;
  if (stem.ends_with(".service")) stem.remove_suffix(std::string_view(".service").size());
  if (stem.ends_with('@')) stem.remove_suffix(1);
  return std::string(stem) + "@" + std::string(instance) + ".service";
}

std::optional<UnitState> ParseUnitState(std::string_view block, std::string_view fallback_name) {
  const ShowProperties props(block);
  auto get = [&](std::string_view key) { return std::string(props.Get(key)); };
  UnitState st;
  st.name = std::string(TrimSpace(get("Id")));
  // The printed Id wins over the name asked for; without either there is nothing to key the state
  // by.
  if (st.name.empty()) st.name = std::string(fallback_name);
  if (st.name.empty()) return std::nullopt;
  // A description without a readable record is no error: the unit is still reported, with default
  // metadata.
  if (auto meta = DecodeUnitMetadata(get("Description"))) st.meta = std::move(*meta);
  st.restarts = ParseRestarts(get("NRestarts"));
  st.active_state = get("ActiveState");
  st.sub_state = get("SubState");
  return st;
}

Result<std::vector<std::string>> SystemdUnitNames(const Context& ctx, Commander* commander,
                                                  std::string_view scope, std::string_view glob) {
  auto out = RunSystemd(ctx, commander,
                        SystemdCommand(scope, "systemctl",
                                       {"list-units", "--type=service", "--all", "--plain",
                                        "--no-legend", "--no-pager", std::string(glob)}));
  if (!out) return Wrap(out.error(), "list workload units");
  std::vector<std::string> names;
  for (std::string_view line : SplitLines(*out)) {
    if (auto name = UnitNameOfLine(line)) names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<UnitState>> SystemdShowUnits(const Context& ctx, Commander* commander,
                                                std::string_view scope,
                                                const std::vector<std::string>& names) {
  // systemctl show without a unit prints the manager's own properties, so an empty list must not
  // reach the command.
  if (names.empty()) return std::vector<UnitState>{};
  auto out = RunSystemd(ctx, commander, SystemdCommand(scope, "systemctl", ShowArgs(names)));
  if (!out) return Wrap(out.error(), "show units");
  // Blocks come in the order the names were asked; an Id-less block takes
  // the name asked at its position.
  std::string_view rest = TrimSpace(*out);
  std::vector<UnitState> states;
  // A blank line separates blocks. The index advances for every block, even one that yields no
  // state, which keeps later blocks matched to their names. Blocks beyond the list get an empty
  // fallback.
  for (size_t i = 0; !rest.empty(); i++) {
    auto cut = rest.find("\n\n");
    std::string_view block = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    if (auto st = ParseUnitState(block, i < names.size() ? names[i] : std::string())) {
      states.push_back(std::move(*st));
    }
  }
  return states;
}

Result<std::optional<UnitState>> SystemdShowUnit(const Context& ctx, Commander* commander,
                                                 std::string_view scope, std::string_view unit) {
  auto out =
      RunSystemd(ctx, commander, SystemdCommand(scope, "systemctl", ShowArgs({std::string(unit)})));
  if (!out) return Wrap(out.error(), "show unit " + std::string(unit));
  // The whole output is one block. If it lacks an Id the state takes the name asked for, so
  // nullopt is returned only when that is empty too.
  return ParseUnitState(*out, unit);
}

Result<std::vector<UnitState>> SystemdUnits(const Context& ctx, Commander* commander,
                                            std::string_view scope, std::string_view glob) {
  // When nothing matches, the empty name list makes the second step return an empty result without
  // running a command.
  auto names = SystemdUnitNames(ctx, commander, scope, glob);
  if (!names) return Fail(names.error());
  auto states = SystemdShowUnits(ctx, commander, scope, *names);
  if (!states) return Fail(states.error());
  std::sort(states->begin(), states->end(),
            [](const UnitState& a, const UnitState& b) { return a.name < b.name; });
  return states;
}

}  // namespace steerd::runtime::systemd
