/*
 * Counts the bytes that arriving headers hold, per ticket, per sender and in total, under one
 * mutex. Hold finds or creates the ticket's entry, checks the sender's bound, evicts other
 * senders' headers when the shared room is full, then records the new size. Release and eviction
 * both end in DropLocked. Only SetHeldLocked changes held_, shared_ and by_share_, which keeps the
 * three in step.
 */
#include "http/header_room.h"

#include <algorithm>

namespace steerd::http {
namespace {

// The front names only its own addresses: a few at most.
constexpr size_t kMaxFrontPeers = 16;

}  // namespace

// Capping the kept part at the capacity keeps the subtraction for shared_room_ from wrapping.
HeaderRoom::HeaderRoom(HeaderRoomBounds b)
    : kept_(std::min(b.kept_for_front, b.capacity)),
      shared_room_(b.capacity - kept_),
      per_sender_(b.per_sender) {}

uint64_t HeaderRoom::Shared(const Sender& s, uint64_t held) const {
  if (!s.front) return held;
  // With kept_ at 100, the front holding 130 counts for 30 here, and holding 80 for 0.
  return held > kept_ ? held - kept_ : 0;
}

void HeaderRoom::SetHeldLocked(Sender& s, uint64_t held) {
  uint64_t before = Shared(s, s.held);
  uint64_t after = Shared(s, held);
  held_ = held_ - s.held + held;
  s.held = held;
  if (before == after) return;
  if (before != 0) by_share_.erase({before, &s});
  if (after != 0) by_share_.insert({after, &s});
  shared_ = shared_ - before + after;
}

void HeaderRoom::DropLocked(uint64_t ticket) {
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  Sender& s = *it->second.sender;
  // Must come before the sender is erased below, as it takes the sender's pointer out of
  // by_share_.
  SetHeldLocked(s, s.held - it->second.bytes);
  s.tickets.erase(ticket);
  entries_.erase(it);
  if (!s.front && s.tickets.empty()) senders_.erase(s.name);
}

bool HeaderRoom::MakeRoomLocked(uint64_t after, uint64_t more, std::vector<Loser>* losers) {
  // With a shared room of 100, A at 60, B at 40 and a newcomer asking for 10, A's oldest header
  // goes and the sum is checked again.
  while (shared_ + more > shared_room_) {
    if (by_share_.empty()) return false;
    auto [most, sender] = *by_share_.rbegin();
    // Evictions made before this one stand: each took from a sender holding
    // more than the taker would.
    if (most <= after) return false;
    uint64_t oldest = *sender->tickets.begin();
    losers->push_back({entries_.at(oldest).holder, oldest});
    DropLocked(oldest);
  }
  return true;
}

bool HeaderRoom::HoldLocked(uint64_t* ticket, uint64_t n, const HeaderClaim& claim,
                            std::vector<Loser>* losers) {
  if (*ticket == 0) {
    if (n == 0) return true;
    Sender* s = &front_;
    if (!claim.front && !front_peers_.contains(std::string(claim.peer))) {
      auto [it, added] = senders_.try_emplace(std::string(claim.sender));
      if (added) it->second.name = it->first;
      s = &it->second;
    }
    *ticket = ++next_ticket_;
    // Starts at 0 bytes, so that the growth check below covers all of n.
    entries_.emplace(*ticket, Entry{0, s, claim.holder});
    s->tickets.insert(*ticket);
  }
  auto it = entries_.find(*ticket);
  if (it == entries_.end()) {
    // It lost its room to another sender's header.
    *ticket = 0;
    return false;
  }
  Entry& e = it->second;
  Sender& s = *e.sender;
  uint64_t held = s.held - e.bytes + n;
  // While growing, the sender's present share is at most `after`, so MakeRoomLocked never evicts
  // from it, and e and s stay valid.
  if (n > e.bytes) {
    uint64_t now = Shared(s, s.held);
    uint64_t after = Shared(s, held);
    if (after > per_sender_ || !MakeRoomLocked(after, after - now, losers)) {
      DropLocked(*ticket);
      *ticket = 0;
      return false;
    }
  }
  SetHeldLocked(s, held);
  e.bytes = n;
  return true;
}

bool HeaderRoom::Hold(uint64_t* ticket, uint64_t n, const HeaderClaim& claim) {
  std::vector<Loser> losers;
  bool held;
  {
    std::lock_guard lock(mu_);
    held = HoldLocked(ticket, n, claim, &losers);
  }
  for (const Loser& l : losers) {
    if (auto holder = l.holder.lock()) holder->HeaderEvicted(l.ticket);
  }
  return held;
}

void HeaderRoom::Release(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard lock(mu_);
  DropLocked(ticket);
}

void HeaderRoom::NoteFrontPeer(std::string_view peer) {
  std::lock_guard lock(mu_);
  if (front_peers_.size() < kMaxFrontPeers) front_peers_.emplace(peer);
}

uint64_t HeaderRoom::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace steerd::http
