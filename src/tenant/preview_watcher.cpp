/*
 * Polls a registry's channels and keeps the preview tenants in step with them. Sync takes the
 * channels that carry the preview prefix, has UpsertPreview create or repoint a tenant for each
 * new version, and collects the branch parts it saw. ObserveVanished then compares that set with
 * the existing previews and records when a preview's tag and branch were first found missing, or
 * clears that record once either is back. Nothing is archived or dropped here; when something
 * changed, Trigger is called once at the end of the poll. Failures of single channels are
 * gathered, so one does not keep the others from being handled.
 */
#include "tenant/preview_watcher.h"

#include <fmt/core.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/host_port.h"
#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "naming/slug.h"

namespace steerd::tenant {
namespace {

constexpr std::string_view kDefaultPrefix = "preview-";
constexpr Duration kDefaultInterval = std::chrono::seconds(30);
constexpr size_t kMaxTagLength = 128;

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part;
// the callers refuse those. The views point into the text passed in, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// a-z and 0-9 runs joined by single ".", "_" or "-" ("__" also joins, as
// registries allow).
bool PathComponent(std::string_view c) {
  // The loop below relies on the last character being a letter or digit: it keeps the look-ahead
  // to c[i + 1] and c[i + 2] within the text.
  if (c.empty() || !LowerAlnum(c.front()) || !LowerAlnum(c.back())) return false;
  for (size_t i = 0; i < c.size(); i++) {
    if (LowerAlnum(c[i])) continue;
    if (c[i] != '.' && c[i] != '_' && c[i] != '-') return false;
    // In "a__b" the first "_" sees the second and then "b", and the index skips the second. In
    // "a___b" the third character after "a" is again "_", so the component is refused, as is
    // "a.-b".
    const bool double_underscore = c[i] == '_' && c[i + 1] == '_' && LowerAlnum(c[i + 2]);
    if (!LowerAlnum(c[i + 1]) && !double_underscore) return false;
    if (double_underscore) i++;
  }
  return true;
}

// A registry host: dot-separated labels of letters, digits and "-", with an
// optional port.
bool RegistryHost(std::string_view text) {
  // A name, not an address in brackets; a colon names a port, which must
  // follow it.
  if (text.starts_with('[') || text.ends_with(':')) return false;
  auto host_port = SplitHostOptionalPort(text);
  if (!host_port || host_port->host.empty()) return false;
  for (std::string_view label : Split(host_port->host, '.')) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // The cast matters because isalnum is undefined for negative char values, which bytes above
      // 127 can have.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
  }
  return true;
}

// The reason is written unquoted, so a caller putting free text into it quotes that part itself,
// as ObserveVanished does with an error message.
std::string DecisionLine(std::string_view slug, std::string_view decision,
                         std::string_view reason) {
  return fmt::format("preview_retirement slug={} decision={} reason={}", Quote(slug), decision,
                     reason);
}

std::string NotAPreview(std::string_view channel) {
  return fmt::format("packages: channel {} is skipped: its branch part is not a preview slug",
                     Quote(channel));
}

std::string SettingKey(std::string_view repository, std::string_view channel) {
  return fmt::format("packages.preview.{}.{}", repository, channel);
}

}  // namespace

// Accepts only references with a tag, taken after the last colon. In "localhost:5000/app" that
// leaves "5000/app" as the tag, whose slash refuses it; "localhost:5000/app:v1" passes. A digest
// such as "app@sha256:..." fails on the "@" in its name.
bool ValidImageReference(std::string_view ref) {
  const size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tag = ref.substr(colon + 1);
  std::string_view name = ref.substr(0, colon);
  if (tag.empty() || tag.size() > kMaxTagLength || tag.front() == '.' || tag.front() == '-') {
    return false;
  }
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  std::vector<std::string_view> parts = Split(name, '/');
  if (parts.empty()) return false;
  size_t first = 0;
  // The first part names a registry host when it looks like one.
  if (parts.size() > 1 &&
      (parts[0].find_first_of(".:") != std::string_view::npos || parts[0] == "localhost")) {
    if (!RegistryHost(parts[0])) return false;
    first = 1;
  }
  for (size_t i = first; i < parts.size(); i++) {
    if (!PathComponent(parts[i])) return false;
  }
  return true;
}

// The arguments have no fields: empty text counts as "{}", and the content of an object is
// ignored. Parsing runs with exceptions off, so malformed text arrives as a discarded value and
// becomes a validation error.
Result<PollArgs> PollArgs::FromJSON(std::string_view json) {
  auto doc = nlohmann::json::parse(json.empty() ? std::string_view("{}") : json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(ErrorKind::kValidation, "release_poll arguments are not a JSON object");
  }
  return PollArgs{};
}

jobs::InsertOpts PollArgs::InsertOpts() const {
  return jobs::InsertOpts{std::string(jobs::kDefaultQueue), 1, jobs::UniqueBy::kKind, 0};
}

namespace {

// The lines of one poll, through the watcher's collapser when it has one.
struct DecisionLog {
  const PreviewWatcher& w;

  void Print(const CollapsedLine& line) const {
    if (line.log && w.Logger) w.Logger(line.line);
  }
  // For decisions that come with a change, where Steady is for those that may repeat at each poll.
  // Without a collapser both print every line.
  void Always(std::string_view slug, std::string_view decision, std::string_view reason) const {
    std::string line = DecisionLine(slug, decision, reason);
    Print(w.Decisions ? w.Decisions->Always(slug, line) : CollapsedLine{line, true});
  }
  void Steady(std::string_view slug, std::string_view decision, std::string_view reason) const {
    std::string line = DecisionLine(slug, decision, reason);
    Print(w.Decisions ? w.Decisions->Observe(slug, line) : CollapsedLine{line, true});
  }
};

// Creates or repoints the channel's preview unless its newest version was
// handled before; whether it did.
Result<bool> SyncChannel(PreviewWatcher& w, const Context& ctx, const std::string& channel,
                         const std::string& branch) {
  auto latest = w.Releases.Latest(ctx, channel);
  if (!latest) return Fail(latest.error());
  const std::string& version = latest->version;
  const std::string key = SettingKey(w.Repository, channel);
  auto setting = w.Q->settings.GetControlSetting(ctx, key);
  // A version already recorded is not enough to skip the channel: the preview must still be found
  // under its branch. If it is gone, the upsert below creates it again although the version is
  // old.
  if (setting && setting->Value == version) {
    auto t = w.Q->tenants.GetTenantByBranch(ctx, branch);
    if (t && ParseTenantKind(t->Kind) == TenantKind::kPreview) return false;
    if (!t && !t.error().Is(ErrorKind::kNoRows)) return Fail(t.error());
  }
  if (!setting && !setting.error().Is(ErrorKind::kNoRows)) return Fail(setting.error());

  std::string_view repository = TrimSpace(w.Repository);
  while (repository.ends_with('/')) repository.remove_suffix(1);
  // The tag is the channel, not the version, so the reference stays the same from version to
  // version. With repository "registry.example.org/app/" and channel "preview-x" it is
  // "registry.example.org/app:preview-x".
  const std::string image = fmt::format("{}:{}", repository, channel);
  if (!ValidImageReference(image)) {
    return Fail(ErrorKind::kValidation,
                fmt::format("preview image reference {} is not valid", Quote(image)));
  }
  if (auto up = w.Tenants->UpsertPreview(ctx, branch, image); !up) {
    return Wrap(up.error(), fmt::format("upsert preview {}", branch));
  }
  const int64_t now = NowMillis();
  // Recorded only after the upsert succeeded: written earlier, a failed upsert would count as
  // handled and the version would not be tried again at the next poll.
  if (auto st = w.Q->settings.UpsertControlSetting(ctx, {key, version, now, now}); !st) {
    return Fail(st.error());
  }
  if (w.Logger) w.Logger(fmt::format("packages: discovered preview {} at {}", branch, version));
  return true;
}

}  // namespace

Status PreviewWatcher::Sync(const Context& ctx) {
  if (!Tenants || !Q || !DB) return Fail("preview watcher is not fully configured");
  if (TrimSpace(Releases.base_url).empty()) return Fail("preview watcher has no release source");
  auto channels = Releases.Channels(ctx, "");
  if (!channels) return Fail(channels.error());
  const std::string_view prefix = Prefix.empty() ? kDefaultPrefix : std::string_view(Prefix);

  ErrorList errs;
  bool changed = false;
  std::set<std::string> seen;
  for (const std::string& channel : *channels) {
    if (!channel.starts_with(prefix) || channel.size() == prefix.size()) continue;
    const std::string branch = channel.substr(prefix.size());
    // The branch part is a slug already; anything else was not published
    // as a preview and must not name a tenant.
    auto slug = naming::BranchSlug(branch);
    if (!slug || *slug != branch) {
      DecisionLog{*this}.Print(Decisions ? Decisions->Observe(channel, NotAPreview(channel))
                                         : CollapsedLine{NotAPreview(channel), true});
      continue;
    }
    // Noted before the channel is handled, so a preview whose sync fails below still counts as
    // present and its absence is not started.
    seen.insert(branch);
    auto did = SyncChannel(*this, ctx, channel, branch);
    if (!did) {
      errs.Add(did.error().Wrap(fmt::format("preview channel {}", channel)));
      continue;
    }
    changed = changed || *did;
  }
  // The count covers all channels, not just previews: a registry left with only other channels
  // still lets vanished previews be noticed.
  auto observed = ObserveVanished(ctx, seen, channels->size());
  if (!observed) errs.Add(observed.error());
  if ((changed || observed.value_or(false)) && Trigger) Trigger();
  return errs.Result();
}

// Decides for each unarchived preview whether it is present, still wanted by its branch, or
// absent. Returns whether a record was started or cleared.
Result<bool> PreviewWatcher::ObserveVanished(const Context& ctx, const std::set<std::string>& seen,
                                             size_t channel_count) {
  DecisionLog log{*this};
  // A listing without a single channel is not taken as proof that every preview was removed, so no
  // absence starts from it.
  if (channel_count == 0) {
    log.Steady("", "keep", "empty_registry_listing");
    return false;
  }
  auto previews = Q->tenants.ListEphemeralPreviews(ctx);
  if (!previews) return Wrap(previews.error(), "list previews");
  std::vector<db::Tenant> considered;
  bool any_absent = false;
  for (const auto& t : *previews) {
    if (!t.Branch || t.Branch->empty() || t.State == kStateArchived) continue;
    considered.push_back(t);
    // Slugs can be looked up among the branch parts because Sync only lets through parts equal to
    // their own slug.
    any_absent = any_absent || !seen.contains(t.Slug);
  }
  Status fetched;
  std::set<std::string> branch_slugs;
  // The branches are asked for only when some tag is missing. A failure is kept in fetched instead
  // of returned, so previews whose tag is present can still have their record cleared below.
  if (any_absent) {
    if (!Branches) {
      fetched = Fail("forgejo branch lister is not configured");
    } else if (auto names = Branches->ListBranches(ctx); !names) {
      fetched = Fail(names.error());
    } else {
      for (const auto& name : *names) {
        if (auto s = naming::BranchSlug(name)) branch_slugs.insert(std::move(*s));
      }
    }
  }

  bool changed = false;
  const int64_t now = NowMillis();
  for (const auto& t : considered) {
    // Either timestamp means an earlier poll or later step has begun retiring the preview, which a
    // returning tag or branch must undo.
    const bool marked = t.PreviewAbsentSince || t.PreviewDeroutedAt;
    auto reset = [&](std::string_view reason) -> Status {
      auto r = Q->tenants.ResetPreviewRetirementObservation(ctx, {t.ID, now});
      if (!r) return Wrap(r.error(), fmt::format("reset preview retirement {}", t.Slug));
      log.Always(t.Slug, "keep", reason);
      changed = true;
      return {};
    };
    if (seen.contains(t.Slug)) {
      if (marked) {
        if (auto st = reset("tag_present"); !st) return Fail(st.error());
      }
    } else if (!fetched) {
      // Without the branch list, absence can be neither confirmed nor ruled out, so the record
      // stays as it is.
      log.Steady(t.Slug, "keep", "branch_list_error error=" + Quote(fetched.error().Message()));
    } else if (branch_slugs.contains(t.Slug)) {
      if (!marked) {
        log.Steady(t.Slug, "keep", "tag_missing_branch_alive");
      } else if (auto st = reset("tag_missing_branch_alive"); !st) {
        return Fail(st.error());
      }
    } else if (t.PreviewAbsentSince) {
      // The start is not moved forward: an absence first seen at 1000 still reads 1000 when polled
      // at 31000. The line thus stays identical and can be collapsed.
      log.Steady(
          t.Slug, "pending",
          fmt::format("tag_and_branch_still_absent absence_started_at={}", *t.PreviewAbsentSince));
    } else {
      auto r = Q->tenants.StartPreviewRetirementObservation(ctx, {t.ID, now});
      if (!r) {
        return Wrap(r.error(), fmt::format("start preview retirement observation {}", t.Slug));
      }
      log.Always(t.Slug, "pending",
                 fmt::format("tag_and_branch_absent absence_started_at={}", now));
      changed = true;
    }
  }
  return changed;
}

// The worker gets its own copy, so later changes to this watcher's own fields do not reach it. The
// collapser is made here, once, so that it remembers lines from one poll to the next.
std::shared_ptr<PollWorker> PreviewWatcher::Worker() const {
  PreviewWatcher copy = *this;
  if (!copy.Decisions) copy.Decisions = std::make_shared<KeyedRepeatCollapse>();
  return std::make_shared<PollWorker>(std::move(copy));
}

jobs::PeriodicJob PreviewWatcher::PeriodicJob() const {
  // A zero or negative interval falls back to the default of 30 seconds.
  return jobs::Periodic<PollArgs>(
      Interval > Duration::zero() ? Interval : kDefaultInterval, [] { return PollArgs{}; }, true);
}

}  // namespace steerd::tenant
