#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/load.h"
#include "http/message.h"

namespace steerd::http {

// A proxy in front of the server, on loopback or elsewhere, that passes each
// request on with the address of the client it came from in a header it sets
// itself (overwriting what the client sent), beside a key that only it and
// the server know. A request whose key header holds exactly the key (compared
// in constant time) counts as that client's; both fields are taken out of
// every request before a handler sees it, so a client's own copy of them
// changes nothing and the key reaches no handler.
struct TrustedFront {
  std::string key_header;
  std::string key;
  std::string client_header;
};

struct ServerOptions {
  // How long a client may take to send a request's header, counted from the
  // moment the server waits for it (so it also bounds idle keep-alive).
  std::chrono::milliseconds read_header_timeout{10'000};
  // How long a request's whole body may take to arrive, counted from the end
  // of its header (or from when room was found for it): a trickle of bytes
  // does not extend it.
  std::chrono::milliseconds body_read_timeout{60'000};
  // How long a handler may wait for its client to take what it wrote before
  // it writes more (and a client told to send its body, for that word).
  std::chrono::milliseconds write_timeout{60'000};
  // The slowest a client may take an answer: while answer bytes wait for it,
  // at least answer_floor_bytes of them (all, when fewer wait) over every
  // answer_floor_period, looked at four times a period, else the connection
  // closes and a handler waiting to write more is let go, as a body that
  // does not arrive in time ends its request. A reader that trickles holds
  // neither a handler nor answer bytes for long. What a client takes shows
  // in bursts of up to a part of its socket's buffer (through the edge, of
  // the edge's socket to the client): the period spans a burst of a client
  // taking 32 KiB a second.
  uint64_t answer_floor_bytes = 64 << 10;
  std::chrono::milliseconds answer_floor_period{20'000};
  // A file answer (see ResponseWriter::SendFile) the trusted front passes on
  // is judged at the same rate over this longer period: the front takes more
  // of it only once its own client took a third of what the front's socket
  // to it holds (up to 4 MiB), so a client taking 16 KiB a second shows its
  // progress here in bursts up to 90 s apart, and a stalled one looks alike
  // until then. Such an answer holds no handler and no answer bytes in
  // memory while it waits.
  std::chrono::milliseconds front_file_floor_period{120'000};
  // The request line and header fields together: the largest the API takes
  // (a session cookie or bearer token, the login flow's cookies, a browser's
  // own fields) is a few KiB.
  size_t max_header_bytes = 32 << 10;
  // Headers still arriving, held at once across connections (a header that
  // came whole with its connection's read holds none); of those, what only
  // the trusted front's connections hold, which carry the headers of every
  // client behind it (the client of one is known only once it has arrived);
  // and what one sender (see SenderOf), or the front past its own part, may
  // hold of the rest. When the room is full, the sender holding most loses
  // its oldest unfinished header (answered 503) to one that would hold less;
  // a header whose sender would hold as much as any, or pass its own bound,
  // is refused with 503. A connection from an address from which a request
  // came with the front's key counts as the front's from its first header.
  uint64_t max_unfinished_header_bytes = 64ull << 20;
  uint64_t front_unfinished_header_bytes = 16ull << 20;
  uint64_t max_unfinished_header_bytes_per_address = 8ull << 20;
  // A proxy in front of the server (the edge) whose requests are each
  // counted as its client's, not its own, in every bound kept per sender.
  std::optional<TrustedFront> front;
  // The body plan of every request when there is no planner.
  uint64_t max_body_bytes = 32ull << 20;
  // Plans each request's body from its header: its limit, and whether the
  // handler streams it.
  BodyPlanner body_plan;
  // Judges each request from its header before it takes a handler, a place
  // to wait for one or room for its body (the liveness probes it answers at
  // once aside): whom it counts for in every bound kept per party, and,
  // for one with a body to read or a long-running one, whether it is
  // refused at once; absent: every request is an operator's.
  Admitter admit;
  // Request bodies held in memory at once, across connections, each until
  // its handler returns. A body takes room as its bytes arrive, a read ahead
  // at a time, whatever length it declares, so one that trickles holds no
  // more than what came; never more than its length or its plan's limit. A
  // declared body whose bytes come at a read ahead a second or more takes
  // room for the rest of its length at once, so that the bodies under way
  // end rather than all waiting half way, and gives back what they have not
  // filled once they come slower; a body already being read takes room
  // before the ones not begun (its own party's even while it waits at the
  // party's bound), and bodies waiting take turns as requests waiting for
  // a handler do (see max_handlers_per_party). One that came whole with its
  // header takes room within the same bounds, waiting for it as others do.
  uint64_t max_buffered_body_bytes = 64ull << 20;
  // Of that room, what only operators may take, so that an operator never
  // waits behind anyone else's bodies.
  uint64_t operator_body_bytes = 16ull << 20;
  // Of the rest, the room of bodies admitted without a credential, which no
  // other request takes, and what those of one sender may hold there: such
  // a request is anyone's, so one sender holds no more than four forms of
  // the login broker's (8 KiB each), and 64 senders at that leave half the
  // room.
  uint64_t anonymous_body_bytes = 4ull << 20;
  uint64_t max_anonymous_body_bytes_per_sender = 32ull << 10;
  // What the bodies of one other party (a tenant, or a sender) may hold at
  // once of the room left (44 MiB): the largest body a tenant sends to be
  // held in memory (a feedback form of 5 MiB and 128 KiB) and a little
  // beside it, so that eight tenants at that bound still leave room for the
  // others.
  uint64_t max_body_bytes_per_party = 5376ull << 10;
  // How long a body may wait for that room before the request is refused
  // with 503.
  std::chrono::milliseconds body_wait_timeout{5'000};
  // Handler threads, and so handlers that may run at once; zero: two per
  // core this process may run on, at least sixteen. A request reaches one
  // only once its whole body has arrived (unless its body is streamed), so
  // slow or idle clients hold none; a handler may block (on the database)
  // and then holds one.
  int workers = 0;
  // Streamed bodies that hold their handlers at once, in all (zero: a
  // quarter of the handlers, at least one) and per party: each is read by
  // its handler for as long as it trickles in, so such requests never take
  // the handlers other requests need. One past either bound is refused with
  // 503 before its body is read or its handler runs.
  int max_streamed_bodies = 0;
  int max_streamed_bodies_per_party = 2;
  // What the requests of one party other than operators (a tenant, or a
  // sender) may hold of the handlers at once, whatever they send or read,
  // long operations and streams included: of the handlers, a quarter only
  // operators' requests take, and requests without a credential at most
  // another quarter, so that no tenant or stranger keeps operators, or
  // other tenants, from a handler. A request past its party's bound waits
  // for a handler as any other does, holding none. A server of fewer than
  // four handlers divides none. Requests that wait are served operators'
  // first, then, within each of the other two classes, party by party: the
  // next handler goes to the party holding fewest, the one waiting longest
  // for its turn among equals, so that a party's backlog keeps any other
  // waiting about one request at most.
  int max_handlers_per_party = 2;
  // The requests of one party other than operators that may wait at once
  // for a handler, and apart from those, for room for their bodies; one
  // past it is refused with 503 at once. A party's two handlers serve 64
  // requests of 150 ms each within the 5 s one may wait: more would mostly
  // be refused at the end of their wait anyway, holding a connection and a
  // header meanwhile.
  size_t max_waiting_requests_per_party = 64;
  // Requests planned as long-running that may hold a handler at once,
  // waiting for one included (zero: a quarter of the handlers, at least
  // one): each holds its handler for as long as it runs, so such requests
  // never take the handlers other requests need. Those past the bound wait
  // for one to end without holding a handler, in the order they came, up to
  // max_waiting_long_requests of them and for long_turn_timeout at most; one
  // past those is refused with 503 at once rather than after waiting.
  int max_long_requests = 0;
  int max_waiting_long_requests = 20;
  // Of those handlers and of the waiting places, half (rounded down) only
  // operators' requests may take, so that no tenant or stranger keeps an
  // operator's long operation waiting or refused; of the rest, what the
  // requests of one other party (a tenant, or a sender) may hold at once.
  // One past its party's waiting places, or past the others' part of them,
  // is refused with 503 at once like one past every waiting place.
  int max_long_requests_per_party = 1;
  int max_waiting_long_requests_per_party = 2;
  std::chrono::milliseconds long_turn_timeout{60'000};
  // How long a request may wait for a free handler before it is refused
  // with 503.
  std::chrono::milliseconds handler_wait_timeout{5'000};
  // Answer bytes waiting for slow clients, across connections. A new answer
  // of more than a small buffer that would take the total past this waits
  // for others to be taken, and is refused with 503 instead of being held
  // when they are not taken in time.
  uint64_t max_held_answer_bytes = 64ull << 20;
  std::chrono::milliseconds answer_wait_timeout{2'000};
  // Event loops, each a thread of its own, that accept connections and move
  // bytes, so that I/O goes on while every handler is busy; zero: one per
  // core this process may run on.
  int io_threads = 0;
  // Picks requests whose handler answers at once without blocking (liveness
  // probes): they run on the connection's own task and so never wait behind
  // busy workers.
  std::function<bool(const Request&)> direct;
  // Writes the 503 answer to a request refused for want of a handler, of room
  // for its body or of room for its answer; `reason` says which. It may run
  // on an I/O task, so it must not block; Retry-After is already set.
  // Absent: a plain text answer.
  std::function<void(ResponseWriter&, Request&, std::string_view reason)> overloaded;
  // Where the server reports how its handlers are doing; absent: nowhere.
  std::shared_ptr<HandlerLoad> load;
};

// Whether the calling thread is an I/O task of a server, where direct
// requests run and nothing may block.
bool OnIoTask();

// An HTTP/1.1 server: one handler on any number of listening addresses.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds an address ("127.0.0.1:8080", "[::1]:0", ":8080" for every
  // address); serving begins at Start. Fails with the operating system's
  // reason, e.g. "listen tcp 127.0.0.1:8080: address already in use".
  Status Listen(std::string_view address);
  // The bound addresses as "ip:port", in Listen order (useful with port 0).
  std::vector<std::string> Addresses() const;
  // Starts accepting on every bound address.
  void Start();
  // Stops accepting, closes idle connections and waits for running requests
  // until the deadline; then closes what is left. Fails when requests were
  // still running at the deadline, saying how many.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Bytes held for connections now: what they read and have not handed to
  // a handler (unfinished headers and bodies, framing lines) and the room
  // taken for bodies in memory.
  uint64_t HeldBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace steerd::http
