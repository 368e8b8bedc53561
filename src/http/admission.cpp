// What a connection may make the server hold before a handler has its
// request: the admission of a request from its header (refused without
// credentials, an operator's, a tenant's, or anyone's), room for its body
// as it arrives, and a handler slot for a stream. Each is counted for the
// request's sender (its client's address, one the trusted front passed it
// on for included) or the tenant whose credential it carries. The bounds
// themselves live in the server's shared state.

#include <algorithm>
#include <string>

#include "http/connection.h"
#include "http/server_impl.h"

namespace steerd::http {

// Judges the request from its header before any of its body is read or it
// takes a handler: whom it counts for, and, when it is to be judged (it has
// a body to read, or runs long), whether it is refused at once. One refused
// that is not to be judged goes on to its handler, which refuses it as its
// operation does, counted as its sender's without a credential. False when
// it was refused.
bool Conn::Admit(bool judge) {
  party_ = sender_;
  trusted_ = true;
  anonymous_ = false;
  if (!server_->opts.admit) return true;
  Admission a = server_->opts.admit(req_);
  if (a.standing == Admission::Standing::kRefused && !judge) {
    trusted_ = false;
    anonymous_ = true;
    return true;
  }
  if (a.standing == Admission::Standing::kRefused) {
    AnswerUnread();
    if (a.refusal) a.refusal(*this);
    if (status_ == 0) WriteHeader(403);
    Finish();
    return false;
  }
  trusted_ = a.standing == Admission::Standing::kOperator;
  anonymous_ = a.standing == Admission::Standing::kAnonymous;
  if (!a.party.empty()) party_ = std::move(a.party);
  return true;
}

// A request whose body is not read (it has none, or nothing takes it) is
// judged as the operation it reaches, whatever its framing: a body sent to
// an operation that reads none makes it neither skip the bounds of a long
// operation or a stream nor take a handler outside its party's. The
// liveness probes are answered on the loop, judged by nobody.
void Conn::AdmitUnread() {
  direct_ = server_->opts.direct && server_->opts.direct(req_);
  if (!direct_ && (!Admit(plan_.long_running) || !TakeStreamSlot())) return;
  Dispatch();
}

// A streamed body holds its handler for as long as it trickles in: such
// bodies share the handlers kept for streams, bounded per party. False when
// it was refused.
bool Conn::TakeStreamSlot() {
  if (!plan_.streamed) return true;
  if (server_->streams.TryTake(1, {false, party_})) {
    stream_slot_ = true;
    return true;
  }
  RefuseUnread("too many streamed request bodies at once");
  return false;
}

// Answers 503 in place of the handler to a request whose body was never read.
void Conn::RefuseUnread(std::string_view reason) {
  ExpiresNever();
  AnswerUnread();
  ServeOverloaded(reason);
}

// Answers on the loop, in place of a handler, a request whose body is left
// unread; the connection closes after the answer. One without a body, or
// whose body was read whole, leaves nothing on the wire: its connection
// goes on.
void Conn::AnswerUnread() {
  cut_ = !parser_->is_done();
  Prepare();
  phase_ = Phase::kHandling;
  direct_ = true;
}

// Room for what of the body came with its header and a read ahead, taken
// before the client is told to send it (100 Continue) or any more of it is
// read. A body that came whole with its header takes room within the same
// bounds: counted past them, such bodies would take the room kept for
// operators, or for other parties, while they wait for a handler.
void Conn::ReserveBody() {
  body_begun_ = false;
  BodyState state = ParseBody();
  if (state == BodyState::kDone && !parser_->body.empty()) {
    uint64_t whole = parser_->body.size();
    if (!server_->bodies.TryTake(whole, BodyTaker())) return WaitForRoom(whole);
    reserved_ = whole;
  }
  if (state != BodyState::kMore) return BodyRead(state);
  uint64_t need = RoomFor(parser_->body.size() + buffer_.size() + NextBodyRead());
  if (!server_->bodies.TryTake(need, BodyTaker())) return WaitForRoom(need);
  reserved_ = need;
  StartBody();
}

// A body never holds room past its length or the most its operation takes,
// whatever it read ahead: its handler never sees more.
uint64_t Conn::RoomFor(uint64_t arrived_and_ahead) const {
  uint64_t most = plan_.max_bytes;
  if (auto length = parser_->content_length()) most = std::min(most, *length);
  return std::min(arrived_and_ahead, most);
}

void Conn::WaitForRoom(uint64_t need) {
  std::weak_ptr<Conn> weak = weak_from_this();
  auto executor = socket_.get_executor();
  Server::Impl* server = server_;
  auto ticket = server_->bodies.Wait(
      need, BodyTaker(),
      [weak, executor, server, need, trusted = trusted_, party = party_, anonymous = anonymous_] {
        auto self = weak.lock();
        if (!self) return server->bodies.Give(need, {trusted, party, anonymous});
        asio::post(executor, [self, need] { self->OnRoom(need); });
      });
  if (!ticket) {
    // Nor does it wait for the pace of its bytes any longer.
    waiting_ = Waiting::kNothing;
    return RefuseUnread("too many request bodies of the same client or tenant wait for room");
  }
  room_ticket_ = *ticket;
  ArmWait(Waiting::kRoom, server_->opts.body_wait_timeout);
  WatchForHangUp(std::nullopt);
}

void Conn::OnRoom(uint64_t granted) {
  if (closed_ || waiting_ != Waiting::kRoom) {
    // Granted while the request was given up.
    server_->bodies.Give(granted, BodyTaker());
    return;
  }
  EndHangUpWatch();
  reserved_ += granted;
  waiting_ = Waiting::kNothing;
  if (parser_->is_done()) return BodyRead(BodyState::kDone);
  if (!body_begun_) return StartBody();
  ContinueBody();
}

// A body whose bytes came slower than a read ahead in the last while keeps
// room for what arrived and the read under way; what more it took goes back
// to those whose bytes come.
void Conn::GiveBackUnreceived() {
  uint64_t keep = RoomFor(parser_->body.size() + buffer_.size() + kBodyReadBytes);
  if (uint64_t had = reserved_.load(); had > keep) {
    reserved_ = keep;
    server_->bodies.Give(had - keep, BodyTaker());
  }
}

void Conn::ReleaseBody() {
  if (uint64_t n = reserved_.exchange(0)) server_->bodies.Give(n, BodyTaker());
  if (stream_slot_.exchange(false)) server_->streams.Give(1, {false, party_});
}

}  // namespace steerd::http
