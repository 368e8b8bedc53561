#include "http/budget.h"

#include <algorithm>
#include <vector>

namespace steerd::http {
namespace {

// Whether n more fits beside what is held, within the bound.
bool Within(uint64_t n, uint64_t held, uint64_t bound) { return n <= bound && held <= bound - n; }

// The room of the untrusted: all but what is kept for the trusted.
uint64_t Untrusted(const BudgetBounds& b) {
  return b.capacity - std::min(b.kept_for_trusted, b.capacity);
}

}  // namespace

ByteBudget::ByteBudget(BudgetBounds b)
    : capacity_(b.capacity),
      room_{b.capacity, Untrusted(b) - std::min(b.anonymous, Untrusted(b)),
            std::min(b.anonymous, Untrusted(b))},
      per_party_{UINT64_MAX, b.per_party, b.per_anonymous_party},
      waiters_per_party_(b.waiters_per_party) {}

ByteBudget::Kind ByteBudget::KindOf(const Taker& t) {
  if (t.trusted) return kTrusted;
  return t.anonymous ? kAnonymous : kBounded;
}

ByteBudget::Misfit ByteBudget::MisfitOf(uint64_t n, Kind kind, uint64_t held) const {
  if (taken_ != 0 && !Within(n, taken_, capacity_)) return Misfit::kWhole;
  if (kind == kTrusted) return Misfit::kNone;
  if (!Within(n, taken_by_kind_[kind], room_[kind])) return Misfit::kRoom;
  // A party holding nothing takes what it needs, as with the whole budget.
  if (held != 0 && !Within(n, held, per_party_[kind])) return Misfit::kParty;
  return Misfit::kNone;
}

ByteBudget::Party* ByteBudget::Find(Kind kind, std::string_view name) {
  auto it = parties_[kind].find(name);
  return it == parties_[kind].end() ? nullptr : &it->second;
}

ByteBudget::Party& ByteBudget::FindOrAdd(Kind kind, std::string_view name) {
  if (Party* p = Find(kind, name)) return *p;
  auto it = parties_[kind].emplace(std::string(name), Party{}).first;
  Party& p = it->second;
  p.kind = kind;
  p.name = it->first;
  for (size_t l = 0; l < kLevels; ++l) {
    p.flows[l].party = &p;
    p.flows[l].level = static_cast<Level>(l);
  }
  return p;
}

void ByteBudget::Forget(Party& p) {
  if (p.held != 0 || p.waiting != 0) return;
  // Erased by its place: erasing by the name would read the key being
  // erased.
  auto& parties = parties_[p.kind];
  parties.erase(parties.find(p.name));
}

ByteBudget::Flow* ByteBudget::Next(Kind kind, Level level) const {
  const Queue& q = due_[kind][level];
  return q.empty() ? nullptr : q.begin()->second;
}

void ByteBudget::Settle(Flow& f, bool anew) {
  const bool was = f.ready;
  if (was) {
    due_[f.party->kind][f.level].erase({f.rank, &f});
    by_since_.erase({f.rank.since, f.rank.seq});
    f.ready = false;
  }
  if (f.waiters.empty()) return;
  const Party& p = *f.party;
  const uint64_t first = f.waiters.front().bytes;
  // One at its party's bound waits for its party to give back, not for
  // its turn; and a party's takes not begun wait for those of its takes
  // under way, which would otherwise never find their party's bound clear
  // of the small first takes of the others.
  if (p.held != 0 && !Within(first, p.held, per_party_[p.kind])) return;
  if (f.level == kNotBegun && !p.flows[kUnderWay].waiters.empty()) return;
  if (!was || anew) {
    f.rank.since = Clock::now();
    f.rank.seq = ++next_seq_;
  }
  f.rank.held = p.held;
  due_[p.kind][f.level].emplace(f.rank, &f);
  by_since_.emplace(f.rank.since, f.rank.seq);
  f.ready = true;
}

void ByteBudget::SettleParty(Party& p) {
  for (Flow& f : p.flows) {
    if (f.ready || !f.waiters.empty()) Settle(f, false);
  }
}

void ByteBudget::Count(Party& p, Kind kind, uint64_t n) {
  taken_ += n;
  taken_by_kind_[kind] += n;
  p.held += n;
  SettleParty(p);
}

bool ByteBudget::HeldBack(Kind kind, Level level, uint64_t held) const {
  // Trusted waiters hold back every untrusted take, and trusted ones served
  // after them.
  for (size_t l = 0; l < kLevels; ++l) {
    const Flow* f = Next(kTrusted, static_cast<Level>(l));
    if (f == nullptr) continue;
    if (kind != kTrusted || l < level || (l == level && f->party->held <= held)) return true;
  }
  if (kind == kTrusted) return false;
  // The untrusted as GrantLocked meets them: level by level, the next of
  // each kind whose room no waiter before it holds; one that waits for the
  // whole budget holds back everyone after it, one that waits for the room
  // of its kind, those of its kind. Within the take's own level and kind,
  // only a flow served before it counts: its party holds no more (ties go
  // to the one waiting).
  bool room_held[kKinds] = {};
  for (size_t l = 0; l <= level; ++l) {
    for (Kind k : {kBounded, kAnonymous}) {
      const Flow* f = Next(k, static_cast<Level>(l));
      if (f == nullptr || room_held[k]) continue;
      if (k == kind && l == level && f->party->held > held) continue;
      switch (MisfitOf(f->waiters.front().bytes, k, f->party->held)) {
        case Misfit::kWhole:
          return true;
        case Misfit::kRoom:
          if (k == kind) return true;
          room_held[k] = true;
          break;
        default:
          break;
      }
    }
  }
  return false;
}

bool ByteBudget::TryTake(uint64_t n, Taker taker) {
  const Kind kind = KindOf(taker);
  const Level level = LevelOf(taker);
  std::lock_guard lock(mu_);
  Party* p = Find(kind, taker.party);
  const uint64_t held = p != nullptr ? p->held : 0;
  if ((level == kNotBegun && p != nullptr && !p->flows[kUnderWay].waiters.empty()) ||
      HeldBack(kind, level, held) || MisfitOf(n, kind, held) != Misfit::kNone) {
    return false;
  }
  Count(p != nullptr ? *p : FindOrAdd(kind, taker.party), kind, n);
  NoteLocked();
  return true;
}

void ByteBudget::TakeHeld(uint64_t n, Taker taker) {
  const Kind kind = KindOf(taker);
  std::lock_guard lock(mu_);
  Count(FindOrAdd(kind, taker.party), kind, n);
  NoteLocked();
}

std::optional<uint64_t> ByteBudget::Wait(uint64_t n, Taker taker, std::function<void()> granted) {
  const Kind kind = KindOf(taker);
  std::vector<std::function<void()>> run;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    Party& p = FindOrAdd(kind, taker.party);
    if (kind != kTrusted && p.waiting >= waiters_per_party_) {
      Forget(p);
      return std::nullopt;
    }
    ticket = ++next_ticket_;
    Flow& f = p.flows[LevelOf(taker)];
    f.waiters.push_back(Waiter{ticket, n, std::move(granted)});
    ++p.waiting;
    tickets_.emplace(ticket, Ticket{&f, std::prev(f.waiters.end())});
    // A first take under way holds back its party's takes not begun.
    if (f.waiters.size() == 1) SettleParty(p);
    run = GrantLocked();
    NoteLocked();
  }
  for (auto& f : run) f();
  return ticket;
}

bool ByteBudget::Cancel(uint64_t ticket) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return false;
    Flow& f = *it->second.flow;
    const bool first = it->second.at == f.waiters.begin();
    f.waiters.erase(it->second.at);
    tickets_.erase(it);
    Party& p = *f.party;
    --p.waiting;
    // Only a flow's first take waits for room; one behind it held back
    // nobody.
    if (first) {
      SettleParty(p);
      run = GrantLocked();
    }
    Forget(p);
    NoteLocked();
  }
  for (auto& f : run) f();
  return true;
}

void ByteBudget::Give(uint64_t n, Taker taker) {
  const Kind kind = KindOf(taker);
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    taken_ -= std::min(n, taken_);
    taken_by_kind_[kind] -= std::min(n, taken_by_kind_[kind]);
    if (Party* p = Find(kind, taker.party)) {
      p->held -= std::min(n, p->held);
      SettleParty(*p);
      Forget(*p);
    }
    run = GrantLocked();
    NoteLocked();
  }
  for (auto& f : run) f();
}

uint64_t ByteBudget::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

void ByteBudget::NoteTurnWaits(std::function<void(std::optional<Clock::time_point>)> note) {
  std::lock_guard lock(mu_);
  note_ = std::move(note);
  noted_.reset();
  if (note_) note_(std::nullopt);
  NoteLocked();
}

void ByteBudget::NoteLocked() {
  if (!note_) return;
  std::optional<Clock::time_point> oldest;
  if (!by_since_.empty()) oldest = by_since_.begin()->first;
  if (oldest == noted_) return;
  noted_ = oldest;
  note_(oldest);
}

void ByteBudget::Grant(Flow& f, std::vector<std::function<void()>>& run) {
  Waiter w = std::move(f.waiters.front());
  f.waiters.pop_front();
  tickets_.erase(w.ticket);
  Party& p = *f.party;
  --p.waiting;
  taken_ += w.bytes;
  taken_by_kind_[p.kind] += w.bytes;
  p.held += w.bytes;
  run.push_back(std::move(w.granted));
  // The flow granted waits for its next turn behind those that waited
  // meanwhile; the party's other flow moves by what it now holds.
  for (Flow& other : p.flows) {
    if (&other != &f && (other.ready || !other.waiters.empty())) Settle(other, false);
  }
  Settle(f, true);
}

std::vector<std::function<void()>> ByteBudget::GrantLocked() {
  std::vector<std::function<void()>> run;
  // Trusted waiters first; one that does not fit holds back everyone.
  for (size_t l = 0; l < kLevels; ++l) {
    while (Flow* f = Next(kTrusted, static_cast<Level>(l))) {
      if (MisfitOf(f->waiters.front().bytes, kTrusted, f->party->held) != Misfit::kNone) {
        return run;
      }
      Grant(*f, run);
    }
  }
  // Then the others level by level, each kind's next in turn by how long
  // it waited: one that waits for the whole budget holds back everyone
  // after it; one that waits for the room of its kind, those of its kind.
  bool room_held[kKinds] = {};
  for (size_t l = 0; l < kLevels; ++l) {
    const auto level = static_cast<Level>(l);
    for (;;) {
      Flow* pick = nullptr;
      for (Kind k : {kBounded, kAnonymous}) {
        Flow* f = room_held[k] ? nullptr : Next(k, level);
        if (f != nullptr && (pick == nullptr || std::pair(f->rank.since, f->rank.seq) <
                                                    std::pair(pick->rank.since, pick->rank.seq))) {
          pick = f;
        }
      }
      if (pick == nullptr) break;
      const Kind kind = pick->party->kind;
      switch (MisfitOf(pick->waiters.front().bytes, kind, pick->party->held)) {
        case Misfit::kNone:
          Grant(*pick, run);
          break;
        case Misfit::kWhole:
          return run;
        default:
          // Waiting for its room (a flow due never waits at its party's
          // bound).
          room_held[kind] = true;
          break;
      }
    }
  }
  return run;
}

}  // namespace steerd::http
