#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace steerd::http {

// What holds room for a header still arriving, told when that room goes to
// another sender's header.
class HeaderHolder {
 public:
  virtual ~HeaderHolder() = default;
  // The header of the ticket lost its room and holds nothing any more. Runs
  // on the thread that took the room, outside the room's lock.
  virtual void HeaderEvicted(uint64_t ticket) = 0;
};

// How the room is divided.
struct HeaderRoomBounds {
  uint64_t capacity = 0;
  // What only the trusted front's connections take: they carry the headers
  // of every client behind it, which no direct sender may crowd out.
  uint64_t kept_for_front = 0;
  // What one sender may hold of the rest at once (the front: past its own
  // part).
  uint64_t per_sender = UINT64_MAX;
};

// Whose header takes room: its holder, the sender it counts for (see
// SenderOf), the address of its peer, and whether a request on its
// connection carried the front's key.
struct HeaderClaim {
  std::weak_ptr<HeaderHolder> holder;
  std::string_view sender;
  std::string_view peer;
  bool front = false;
};

// Room for request headers still arriving, shared by every connection of a
// server. A header that fits takes room at once. When the room is full, the
// sender holding most of it loses its oldest header to a sender that would
// hold less even with what it takes, so that whoever holds little always
// finds room, however much a few senders try to hold; a sender that would
// hold as much as any other is refused instead. A loser is the oldest
// header because a header that arrives within a moment, as a client's does,
// is never the oldest for long, while one trickled to hold room stays.
class HeaderRoom {
 public:
  explicit HeaderRoom(HeaderRoomBounds bounds);
  HeaderRoom(const HeaderRoom&) = delete;
  HeaderRoom& operator=(const HeaderRoom&) = delete;

  // Makes the header of the ticket hold n bytes in all; a ticket of 0 is a
  // header that holds nothing yet, and gets its ticket here. False, the
  // ticket cleared and nothing held, when it may not hold them: its sender
  // would pass its own bound, the room is full of senders that hold no
  // more than its own then would, or it lost its room meanwhile. Headers
  // that lose their room to it are told through their holders before this
  // returns.
  bool Hold(uint64_t* ticket, uint64_t n, const HeaderClaim& claim);
  // Gives back what the ticket holds, if it still holds anything.
  void Release(uint64_t ticket);

  // A peer address from which a request came with the front's key: a
  // connection from it counts as the front's from its first header on,
  // before a request on it has shown the key. Only the front can name one,
  // and only a few are kept.
  void NoteFrontPeer(std::string_view peer);

  uint64_t Held() const;

 private:
  struct Sender {
    std::string name;
    bool front = false;
    uint64_t held = 0;
    std::set<uint64_t> tickets;  // oldest first
  };
  struct Entry {
    uint64_t bytes = 0;
    Sender* sender = nullptr;
    std::weak_ptr<HeaderHolder> holder;
  };
  struct Loser {
    std::weak_ptr<HeaderHolder> holder;
    uint64_t ticket;
  };

  // What a sender holding that much holds of the room all share.
  uint64_t Shared(const Sender& s, uint64_t held) const;
  // All under mu_.
  void SetHeldLocked(Sender& s, uint64_t held);
  void DropLocked(uint64_t ticket);
  bool HoldLocked(uint64_t* ticket, uint64_t n, const HeaderClaim& claim,
                  std::vector<Loser>* losers);
  // Frees room for a sender that will hold `after` of the shared room, `more`
  // of it new: the oldest headers of the senders that hold more than that go.
  bool MakeRoomLocked(uint64_t after, uint64_t more, std::vector<Loser>* losers);

  const uint64_t kept_;
  const uint64_t shared_room_;
  const uint64_t per_sender_;
  mutable std::mutex mu_;
  uint64_t held_ = 0;
  uint64_t shared_ = 0;
  uint64_t next_ticket_ = 0;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<std::string, Sender> senders_;
  Sender front_{.front = true};
  // The senders that hold part of the shared room, by how much.
  std::set<std::pair<uint64_t, Sender*>> by_share_;
  std::unordered_set<std::string> front_peers_;
};

}  // namespace steerd::http
