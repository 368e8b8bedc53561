#pragma once

// One client connection of the server: reading its requests, admitting them
// and their bodies, running them and writing their answers. Private to the
// http module: only its .cpp files include it (it carries the HTTP library).

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/budget.h"
#include "http/header_room.h"
#include "http/request_parser.h"
#include "http/server.h"

namespace steerd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes a handler may write before the answer starts streaming.
inline constexpr size_t kBufferBytes = 64 * 1024;
// Answer bytes waiting for a slow client past which a streaming handler
// waits before queueing more, so that memory follows what is in flight.
inline constexpr size_t kHighWaterBytes = 1 << 20;

// How often a client kept to the answers' floor is looked at: this many
// times a period.
inline constexpr size_t kFloorLooks = 4;

// How long a connection whose request body was left unread keeps reading
// (and dropping) what the client still sends after the answer, so that
// closing it does not reset the connection before the client read the answer.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr size_t kLingerBytes = 16 * 1024;

// What the first read of a request takes (the HTTP library's smallest read),
// and so what the read buffer of an idle connection holds.
inline constexpr size_t kFirstReadBytes = 512;

// How often a request waiting for room for its body, whose bytes wait
// unread, is looked at for its client's end.
inline constexpr auto kHangUpLook = std::chrono::milliseconds(200);

// What one read of a body may bring, and so the room a body takes ahead of
// its bytes.
inline constexpr size_t kBodyReadBytes = 64 * 1024;
// A declared body of which a read ahead arrives within this takes the rest
// of its length at once; one that holds more than arrived gives the rest
// back once less than a read ahead arrives within this.
inline constexpr auto kBodyPace = std::chrono::seconds(1);
// A chunk-size line with its extensions, or the trailer section, waits
// whole in the read buffer until it ends; past its bound it never will.
using internal::kMaxFramingBytes;

bool BodyForbidden(int status);
std::string ErrorText(const beast::error_code& ec);
// "ip:port", with the address of IPv6 in brackets.
std::string EndpointText(const tcp::endpoint& e);
// The address of an "ip:port" peer.
std::string_view PeerAddress(std::string_view remote);

// One client connection. Everything touching the socket runs on the
// connection's loop and never blocks: the header and the whole body are
// read asynchronously, and only then does the request go to a worker (or,
// for a direct request, run on the loop); a streamed body is read piece by
// piece as its handler asks for it. The handler's answer is queued and
// written asynchronously; a streaming handler waits only when too much of it
// is still unsent.
class Conn : public std::enable_shared_from_this<Conn>,
             public ResponseWriter,
             public BodyReader,
             public HeaderHolder {
 public:
  Conn(Server::Impl* server, tcp::socket socket, uint64_t id);

  ~Conn() override;

  void Start();

  // Shutdown: a connection between requests, or still receiving a body
  // (no handler has it yet), is ended; one being handled closes after its
  // answer.
  void ShutdownIfIdle();

  // Past the shutdown deadline: cancels the handler's context and ends the
  // connection, which also ends a handler's wait for the client.
  void ForceClose();

  // ResponseWriter.
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view bytes) override;
  Status WriteOwned(std::string bytes) override;
  Status Flush() override;
  Status SendFile(std::shared_ptr<FileBody> body, uint64_t length) override;
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override;
  void CloseAfterResponse() override { close_ = true; }

  // BodyReader.
  Result<size_t> Read(char* dst, size_t n) override;
  void SetLimit(uint64_t max_bytes) override { limit_ = max_bytes; }

  // HeaderHolder; any thread.
  void HeaderEvicted(uint64_t ticket) override;

  // Runs the handler and queues its answer.
  void Serve();

  // Guarded by the worker pool's lock: the request waits in its queue.
  bool queued_ = false;

 private:
  enum class Phase { kIdle, kReading, kHandling };
  // What a request is waiting for on the loop, with the wait timer running:
  // room for its body, a handler, the next bytes of a body it reads (the
  // timer then watches their pace), or a long-running request's turn.
  enum class Waiting { kNothing, kRoom, kHandler, kBytes, kLongTurn };

  // Where reading a body stands after what is buffered was parsed.
  enum class BodyState { kMore, kDone, kOverLimit, kBadFraming };

  // Reading requests (request_reading.cpp).
  void ReadHeader();
  // Who sent the request just read: its trusted front's client, or the peer.
  void NoteSender();
  void ReadMoreHeader();
  void OnHeaderBytes(beast::error_code ec, size_t n);
  void ParseHeader();
  // Reads what the socket holds already of a header the last read left
  // unfinished, without waiting; false when nothing came.
  bool TakeWaiting();
  void OnHeader(beast::error_code ec);
  void StartBody();
  void ReadBody();
  void ContinueBody();
  // The most the next read of the body may bring.
  size_t NextBodyRead();
  void OnBodyBytes(beast::error_code ec, size_t n);
  void BodyRead(BodyState state);
  BodyState ParseBody();
  void AnswerAndClose(int status);
  Result<size_t> ReadStreamed(char* dst, size_t n);
  void ReadMoreBody();
  void OnStreamPiece(BodyState state, beast::error_code ec);

  // Admitting requests and their bodies (admission.cpp).
  bool Admit(bool judge);
  void AdmitUnread();
  bool TakeStreamSlot();
  void RefuseUnread(std::string_view reason);
  void AnswerUnread();
  void ReserveBody();
  uint64_t RoomFor(uint64_t arrived_and_ahead) const;
  void WaitForRoom(uint64_t need);
  void OnRoom(uint64_t granted);
  void GiveBackUnreceived();

  // Each exchange and the connection's end (connection.cpp).
  void Dispatch();
  void Prepare();
  void ArmWait(Waiting what, std::chrono::milliseconds d);
  void OnWaitTimer(uint64_t gen);
  void Abandon();
  void AfterAnswer();
  void Linger();
  void DropIncoming();

  // Writing answers (answer_writing.cpp).
  void ServeOverloaded(std::string_view reason);
  void ReplaceWithOverloaded(std::string_view reason);
  void Finish();
  void Pump();
  // Writes what is in flight, a piece at a time as the socket takes it, so
  // that what the socket was handed is known at every moment.
  void WriteSome();
  void OnWritten(beast::error_code ec, size_t n);
  // What the client acknowledged of the answers: what the socket was handed
  // less what it still holds unacknowledged. Unlike the socket's own
  // readiness, which comes back only once a third of its buffer is free,
  // this follows the client byte by byte.
  uint64_t Acked(uint64_t* unacked = nullptr);
  // Whether the client took the floor's bytes over the last period; looked
  // at a few times a period, on the loop, while answer bytes wait for it.
  bool FloorKept();
  std::chrono::milliseconds FloorLook() const;
  // Keeps the client to the floor from now on, if it was not already.
  void StartFloor();
  void AppendHead(std::string& h, bool complete);

  // Sending a file answer, on the loop once the handler has returned
  // (file_answer.cpp): as much as the socket takes and the file holds, then
  // again once the socket takes more or the file fills; the exchange ends
  // once all of it is out, or cut short once the connection or the file
  // fails.
  void SendFilePart();
  void EndFile();

  static std::string RefusedText() { return "http: answer refused: the server is overloaded"; }

  Result<size_t> TooLarge();

  bool Broken();

  // Whether a new answer of n bytes may be held for its client without
  // taking what waits for clients past the bound, waiting a little for
  // others to be taken. An answer of any size is held when nothing else is.
  bool RoomToHold(uint64_t n);

  // A body that holds room already is under way.
  Taker BodyTaker() const { return {trusted_, party_, anonymous_, reserved_ > 0}; }
  // Whom a long-running request's slot, or its place waiting for one, counts
  // for: the party of the request that took it.
  Taker LongTaker() const { return {long_trusted_, long_party_}; }
  // Whom a request's handler, or its wait for one, counts for.
  Taker HandlerTaker() const { return {handler_trusted_, handler_party_, handler_anonymous_}; }

  // Gives back the body's room in the shared budget, and a streamed body's
  // handler slot; any thread.
  void ReleaseBody();
  // Gives back a long-running request's handler slot; any thread.
  void ReleaseLongSlot();
  // Queues a long-running request past its share for the next slot, without
  // a handler; false when the queue is full. On the loop.
  bool WaitForLongTurn();
  void OnLongTurn();
  // Ends the wait of a request queued for a long turn; false when the turn
  // was granted meanwhile and is on its way. On the loop.
  bool LeaveLongQueue();
  // Queues the request for a handler within its party's bound, waiting
  // for its turn without one when the party holds all it may; the whole
  // wait is bounded by the handler wait. On the loop.
  void QueueForHandler();
  void OnHandlerSlot();
  // Takes a request waiting for a handler off the queue; false when its
  // turn came or a handler took it meanwhile. On the loop.
  bool LeaveHandlerQueue();
  void RefuseWaiting(std::string_view reason);
  // Gives back the handler the request counted for its party; any thread.
  void ReleaseHandlerSlot();

  // Keeps room for the unfinished header the read buffer holds; false when
  // there is none. On the loop.
  bool HoldHeader();
  void ReleaseHeader();
  // On the loop, once the header of the ticket lost its room: the read
  // waiting for more of it ends, and the header is refused.
  void OnHeaderEvicted(uint64_t ticket);

  // Keeps the server's count of what read buffers hold. On the loop.
  void NoteBuffered();

  // Ends the parser of the last request, keeping its header lines' room.
  void DropParser();

  // Lets go of what the served request holds (its body reader keeps the
  // connection itself alive). Its context stays until the next request
  // replaces it: a fresh default one would cost an allocation per request.
  void ResetRequest();

  // On the loop.
  void Close();

  // Deadlines of the operation under way; on the loop. Past the deadline
  // the connection is closed, which ends the operation with an error.
  void ExpiresAfter(Clock::duration d) { SetDeadline(Clock::now() + d); }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }
  void SetDeadline(Clock::time_point at);
  void ArmTimer(Clock::time_point at);
  void OnTimer(uint64_t gen);

  // Waits for the socket to turn readable while the request waits for room
  // for its body, for a handler or a long turn, or while its handler runs;
  // an end of stream then (or a reset) cancels the context, if any, and
  // takes a waiting request off its queue. Readable data that is not an end
  // (a pipelined request, the body) ends the watch without cancelling. The
  // watch ends once the answer is written (AfterAnswer cancels it), or the
  // room came (EndHangUpWatch).
  void WatchForHangUp(std::optional<Context> ctx);
  void EndHangUpWatch();

  // Queues answer bytes for the loop to write. A worker that finds too
  // much still unsent waits for the client first, at most the write timeout.
  // What is not sent at once is moved out of pieces.
  Status Push(std::span<std::string> pieces, bool last);

  // Sends what the socket takes at once; returns how many bytes of pieces,
  // from the first, went out. Under mu_, with no write of the loop's in
  // flight.
  size_t SendNow(std::span<const std::string> pieces);

  // Moves the buffered body into pieces, chunk-framed when streaming.
  void TakeBody(std::vector<std::string>& pieces);

  void StartStreaming();

  Server::Impl* server_;
  tcp::socket socket_;
  // One timer per connection, re-armed only when it fires before the
  // deadline it guards (or when a deadline comes sooner), so that moving the
  // deadline on every read or write costs a clock read, not a system call.
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_{};
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  // Bounds a request's wait for room for its body or for a handler; like the
  // other, re-armed only when it would fire too late.
  asio::steady_timer wait_timer_;
  Clock::time_point wait_deadline_{};
  Clock::time_point wait_at_{};
  bool wait_armed_ = false;
  uint64_t wait_gen_ = 0;
  std::string remote_;
  std::string peer_;  // the sender remote_ is (see SenderOf)
  // A request on this connection came through the trusted front.
  bool from_front_ = false;
  uint64_t id_;
  // Bounded: a header past its limit, or a framing line past its own, is
  // refused before the buffer is full.
  beast::flat_buffer buffer_;
  uint64_t noted_ = 0;        // buffer_'s capacity as last counted
  // The room the unfinished header holds (0: none), and whether it lost it.
  uint64_t header_ticket_ = 0;
  bool header_evicted_ = false;

  // The loop only.
  std::optional<internal::RequestParser> parser_;
  Headers spare_headers_;
  Phase phase_ = Phase::kIdle;
  Waiting waiting_ = Waiting::kNothing;
  uint64_t room_ticket_ = 0;
  uint64_t long_ticket_ = 0;
  uint64_t handler_ticket_ = 0;  // waiting for its party's turn at a handler
  bool closed_ = false;
  uint64_t watch_gen_ = 0;  // the request the hang-up watch is for
  std::vector<std::string> in_flight_;
  // Where the write of what is in flight stands: the piece, and how much
  // of it went out.
  size_t flight_piece_ = 0;
  size_t flight_offset_ = 0;
  // Whether the client is kept to the answers' floor (answer bytes wait
  // for it), what it had acknowledged at each of the last looks over the
  // period it is judged on, and how many looks were taken since it was
  // first kept to it.
  bool floor_running_ = false;
  std::vector<uint64_t> floor_looks_;
  size_t floor_ticks_ = 0;
  // The file answer of the request (set by its handler) and how much of it
  // the socket took; whether the loop is sending it.
  std::shared_ptr<FileBody> file_;
  uint64_t file_length_ = 0;
  uint64_t file_sent_ = 0;
  bool file_started_ = false;
  BodyPlan plan_;
  bool body_begun_ = false;  // the body's first read was made
  // What of the body had arrived when its pace was last looked at.
  uint64_t pace_mark_ = 0;
  // Body bytes read since the mark (a chunked body's framing lines, read
  // and dropped, may take what the buffer held below it).
  uint64_t ArrivedSince(uint64_t mark) const {
    uint64_t arrived = parser_->body.size() + buffer_.size();
    return arrived > mark ? arrived - mark : 0;
  }
  bool send_continue_ = false;  // a streamed body's client waits for 100 Continue
  bool body_left_ = false;      // the body was not read to its end
  std::unique_ptr<char[]> linger_buf_;

  // Room taken in the server's body budget for this request, and whether
  // it holds one of the handler slots for streamed bodies. The admission of
  // the request says whom they count for: an operator, or a party (a tenant
  // or the sender), anonymous when it carries no credential.
  std::atomic<uint64_t> reserved_{0};
  std::atomic<bool> stream_slot_{false};
  // The request holds one of the handler slots for long-running requests,
  // counted for an operator or for the party.
  std::atomic<bool> long_slot_{false};
  bool long_trusted_ = true;
  std::string long_party_;
  // The request counts a handler for its party (see HandlerTaker).
  std::atomic<bool> handler_slot_{false};
  bool handler_trusted_ = true;
  bool handler_anonymous_ = false;
  std::string handler_party_;
  bool trusted_ = true;
  bool anonymous_ = false;
  std::string sender_;
  std::string party_;

  // Shared between the loop and the handler's task.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t handed_ = 0;  // answer bytes the socket took
  bool broken_ = false;
  bool writing_ = false;  // the loop has a write in flight
  bool last_ = false;
  bool keep_ = false;
  std::optional<Context> ctx_;
  // A streamed body: what arrived and was not read yet, and how its reading
  // stands.
  BodyBytes stream_buf_;
  size_t stream_pos_ = 0;
  bool stream_reading_ = false;
  bool stream_done_ = false;
  std::optional<Error> stream_error_;

  // The request being served: set on the loop before the handler starts,
  // then the handler's alone until it returns.
  Request req_;
  bool direct_ = false;
  bool streamed_ = false;
  Clock::time_point body_deadline_{};
  uint64_t delivered_ = 0;  // streamed body bytes handed to the handler
  BodyBytes body_;
  size_t body_pos_ = 0;
  bool cut_ = false;
  bool body_failed_ = false;
  uint64_t limit_ = 0;
  Headers headers_;
  int status_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  bool close_ = false;
  bool refused_ = false;
  std::string out_;
  uint64_t written_ = 0;
};

}  // namespace steerd::http
