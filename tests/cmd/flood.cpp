/*
 * Keeps many client connections busy from one thread with a single epoll instance. Each connection
 * has a slot whose index travels in the epoll event; an event completes the connect, sends more of
 * the request or reads the answer. Slots whose connection ended are queued for reopening in the
 * next round, and those told to wait sit in a second queue until their time comes. Slots and
 * queues belong to that thread alone; callers share only the stop flag, the sent counter and the
 * status counts under the mutex.
 */
#include "cmd/flood.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "support/api/raw_client.h"

namespace steerd::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A slot outlives its sockets: the source stays while opening resets the rest. When sent is below
// the request's size the slot is sending, otherwise it awaits an answer.
struct Connection {
  int fd = -1;
  size_t source = 0;
  bool connected = false;
  size_t sent = 0;  // bytes of the request under way
  std::string in;
};

// A whole answer at the start of the bytes: its status, its length and
// whether the connection ends with it; a status of 0 while it has not all
// come.
struct WholeAnswer {
  int status = 0;
  size_t length = 0;
  bool close = false;
};

WholeAnswer AnswerIn(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return {};
  // The status follows the nine characters of "HTTP/1.1 ", hence the minimum of 12 bytes above.
  // The length starts as the header with its blank line.
  WholeAnswer w{std::atoi(in.c_str() + 9), end + 4, false};
  size_t body = 0;
  bool chunked = false;
  // Each round takes the line between two line ends, starting after the status line. The last
  // header line ends where the blank line's match begins, which stops the loop.
  for (size_t at = in.find("\r\n"); at < end;) {
    const size_t next = in.find("\r\n", at + 2);
    std::string_view line(in.data() + at + 2, next - at - 2);
    const size_t colon = line.find(':');
    at = next;
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    auto is = [&](std::string_view n) {
      return name.size() == n.size() && strncasecmp(name.data(), n.data(), n.size()) == 0;
    };
    if (is("Content-Length")) body = std::strtoul(std::string(value).c_str(), nullptr, 10);
    if (is("Connection") && value.find("close") != std::string_view::npos) w.close = true;
    if (is("Transfer-Encoding")) chunked = true;
  }
  if (chunked) {
    // Searching from the header's end, not after it, also finds an empty chunked body, whose "0"
    // directly follows the blank line. The 7 is the length of the pattern.
    const size_t last = in.find("\r\n0\r\n\r\n", end);
    if (last == std::string::npos) return {};
    w.length = last + 7;
    return w;
  }
  if (in.size() < w.length + body) return {};
  w.length += body;
  return w;
}

}  // namespace

// The thread is the last member declared, so the others are built before Run can touch them.
Flood::Flood(Options options) : options_(std::move(options)), thread_([this] { Run(); }) {}

Flood::~Flood() { Stop(); }

// A second call, such as the destructor's, finds nothing left to join. The wait in Run lasts at
// most 100 ms, so the flag is soon noticed.
void Flood::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::map<int, int> Flood::ByStatus() const {
  std::lock_guard lock(mu_);
  return by_status_;
}

void Flood::Run() {
  // A sender's own work is not the daemon's: on a machine short of cores,
  // this thread takes what the daemon and the clients measured beside it
  // leave, as a sender on a machine of its own would.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string& target = options_.target;
  // The last colon splits off the port, so colons within an IPv6 address stay with the address.
  const size_t colon = target.rfind(':');
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (!SocketAddress(target.substr(0, colon), std::atoi(target.c_str() + colon + 1), &to,
                     &to_len)) {
    return;
  }
  std::vector<std::pair<sockaddr_storage, socklen_t>> from(options_.sources.size());
  for (size_t i = 0; i < from.size(); ++i) {
    // Port 0 leaves the choice of local port to the kernel.
    if (!SocketAddress(options_.sources[i], 0, &from[i].first, &from[i].second)) return;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  // Never resized afterwards, so indexes held by epoll and the queues stay valid.
  std::vector<Connection> links(from.size() * static_cast<size_t>(options_.connections_per_source));
  // Those that ended, to be made anew; those that wait to ask again, and
  // until when.
  std::vector<size_t> closed;
  // Every entry adds the same pause to a steady clock, so the front is the soonest due.
  std::deque<std::pair<Clock::time_point, size_t>> paused;
  const std::string& request = options_.request;
  const bool reset = options_.mode == Mode::kReset;

  auto watch = [&](size_t i, uint32_t events) {
    epoll_event e{events, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_MOD, links[i].fd, &e);
  };
  auto end = [&](size_t i, bool with_reset) {
    Connection& l = links[i];
    if (with_reset) {
      // Lingering for zero seconds makes the close send a reset instead of an orderly end.
      linger now{1, 0};
      ::setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(l.fd);
    l.fd = -1;
    // Only a deliberate reset waits out the pause; a failed connection is retried in the next
    // round.
    if (with_reset && options_.pause.count() > 0) {
      paused.emplace_back(Clock::now() + options_.pause, i);
    } else {
      closed.push_back(i);
    }
  };
  auto open = [&](size_t i) {
    Connection& l = links[i];
    l.connected = false;
    l.sent = 0;
    l.in.clear();
    l.fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return closed.push_back(i);
    // Puts off choosing the local port from bind to connect, so that many connections from one
    // address do not each reserve a port at bind.
    int one = 1;
    ::setsockopt(l.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const auto& [source, source_len] = from[l.source];
    if (::bind(l.fd, reinterpret_cast<const sockaddr*>(&source), source_len) != 0 ||
        (::connect(l.fd, reinterpret_cast<const sockaddr*>(&to), to_len) != 0 &&
         errno != EINPROGRESS)) {
      return end(i, false);
    }
    epoll_event e{EPOLLOUT, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, l.fd, &e);
  };
  // Sends what is left of the request; once all is out, resets or waits
  // for the answer.
  auto send_rest = [&](size_t i) {
    Connection& l = links[i];
    ssize_t n = ::send(l.fd, request.data() + l.sent, request.size() - l.sent, MSG_NOSIGNAL);
    // A full socket buffer is no failure: the offset stays and the slot waits to become writable.
    if (n < 0 && errno != EAGAIN) return end(i, false);
    if (n > 0) l.sent += static_cast<size_t>(n);
    if (l.sent < request.size()) return watch(i, EPOLLOUT);
    ++sent_;
    if (reset) return end(i, true);
    watch(i, EPOLLIN);
  };
  auto count = [&](int status) {
    std::lock_guard lock(mu_);
    ++by_status_[status];
  };
  auto take = [&](size_t i) {
    Connection& l = links[i];
    char buf[16 << 10];
    bool ended = false;
    for (;;) {
      ssize_t n = ::recv(l.fd, buf, sizeof buf, 0);
      if (n > 0) {
        l.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Reading stops at the peer's end or an error, or when nothing more is there yet. Bytes
      // already read are still parsed, since a whole answer may precede the end.
      ended = n == 0 || errno != EAGAIN;
      break;
    }
    WholeAnswer w = AnswerIn(l.in);
    if (w.status == 0) {
      if (ended) {
        // Status -1 counts connections that ended before a whole answer came.
        count(-1);
        end(i, false);
      }
      return;
    }
    count(w.status);
    l.in.erase(0, w.length);
    l.sent = 0;
    const bool again_later = w.status == 503 && options_.pause.count() > 0;
    if (w.close || ended) {
      ::close(l.fd);
      l.fd = -1;
      // A 503 that also closes falls through to the pause with no descriptor, and the main loop
      // then opens a new connection.
      if (!again_later) return closed.push_back(i);
    } else if (!again_later) {
      return send_rest(i);
    } else {
      watch(i, 0);
    }
    paused.emplace_back(Clock::now() + options_.pause, i);
  };

  for (size_t i = 0; i < links.size(); ++i) {
    // Deals sources out in turn: with 3 sources, slot 4 gets source 1. Without sources there are
    // no slots, so nothing is divided by zero.
    links[i].source = i % from.size();
    open(i);
  }
  std::vector<epoll_event> events(512);
  while (!stop_) {
    // Those that ended are made anew, once per round.
    std::vector<size_t> again;
    // Opening may fail and queue the slot again; swapping first leaves that retry to the next
    // round.
    again.swap(closed);
    for (size_t i : again) open(i);
    // Those whose pause is over ask again, on their connection if it is
    // still open.
    for (auto now = Clock::now(); !paused.empty() && paused.front().first <= now;) {
      const size_t i = paused.front().second;
      paused.pop_front();
      if (links[i].fd < 0) {
        open(i);
      } else {
        send_rest(i);
      }
    }
    int wait_ms = 100;
    if (!paused.empty()) {
      // Rounded up so the loop does not spin just before an entry is due: 0.4 ms left waits 1 ms,
      // 250 ms is cut to 100, and an overdue entry waits 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(paused.front().first - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      Connection& l = links[i];
      if (l.fd < 0) continue;
      if (!l.connected) {
        // The first event only says that the non-blocking connect finished; the socket's pending
        // error tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          end(i, false);
          continue;
        }
        l.connected = true;
      }
      if (l.sent < request.size()) {
        send_rest(i);
      } else {
        take(i);
      }
    }
  }
  // The early returns above come before any connection is opened, so closing here covers them all.
  for (auto& l : links) {
    if (l.fd >= 0) ::close(l.fd);
  }
  ::close(ep);
}

}  // namespace steerd::testing
