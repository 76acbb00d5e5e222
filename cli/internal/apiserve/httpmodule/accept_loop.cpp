/*
 * One thread, in Run, polls the listening socket and the connections in held_, gathers headers and
 * bodies without blocking, and passes them through ready_ to worker threads. The serve callback's
 * answer then closes the connection or sends it back through returned_ to drain, to gather a body
 * or to await another request. The loop thread alone touches held_ and body_held_, so they need no
 * lock; mu_ guards both queues, the stop flag and the counts for other accounts. A pipe interrupts
 * poll when a worker or Stop has news.
 */
#include "cli/internal/apiserve/httpmodule/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <utility>

namespace strovia_http {
namespace {

// Connections accepted per turn of the loop, so that headers already
// arriving are read between bursts of new connections.
constexpr int kAcceptBatch = 64;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// Rounds up, so poll does not return just short of a deadline and spin: 1.2 ms left becomes 2. The
// cap of 60000 keeps the result within int.
int MillisUntil(Steady::time_point deadline, Steady::time_point now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps its value.
void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// The accepted socket is in blocking mode for the workers; the loop passes MSG_DONTWAIT when it
// reads.
int AcceptOne(int listen_sock) {
#ifdef __linux__
  return ::accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int sock = ::accept(listen_sock, nullptr, nullptr);
  if (sock >= 0) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    // Some systems pass the listener's non-blocking mode on; workers block.
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
  }
  return sock;
#endif
}

void CloseSocket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

// Returns the index just past the header that starts at off, or 0 while it is incomplete. The
// second search starts on the first line break itself, so a request line with no fields is found
// too: in "GET / HTTP/1.1\r\n\r\n" both searches hit index 15 and the result is 18.
size_t HeaderEnd(const std::string& in, size_t off) {
  // The request line, then header lines up to an empty one ("\r\n" right
  // after a line break).
  const size_t first = in.find('\n', off);
  if (first == std::string::npos) return 0;
  const size_t blank = in.find("\n\r\n", first);
  return blank == std::string::npos ? 0 : blank + 3;
}

// Returns the index just past a chunked body, or one of the two markers. pos moves on by whole
// chunks, so a later call resumes at the first incomplete one. For "5\r\nhello\r\n0\r\n\r\n" from
// 0, pos becomes 10, the zero chunk's line ends at 13, and the empty trailer line gives 15.
size_t ChunkedEnd(const std::string& in, size_t& pos) {
  while (true) {
    const size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return kChunkedMore;
    uint64_t size = 0;
    size_t digits = 0;
    for (size_t i = pos; i < eol && in[i] != ';' && in[i] != ' ' && in[i] != '\t'; ++i) {
      const char c = in[i];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return kChunkedMalformed;
      }
      // Fifteen hex digits keep size below 2^60, so the sum at + size + 2 below cannot wrap
      // around.
      if (++digits > 15) return kChunkedMalformed;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (digits == 0) return kChunkedMalformed;
    size_t at = eol + 2;
    if (size == 0) {
      // Trailer lines up to an empty one.
      while (true) {
        const size_t end = in.find("\r\n", at);
        if (end == std::string::npos) return kChunkedMore;
        if (end == at) return end + 2;
        at = end + 2;
      }
    }
    if (in.size() < at + size + 2) return kChunkedMore;
    if (in.compare(at + size, 2, "\r\n") != 0) return kChunkedMalformed;
    pos = at + size + 2;
  }
}

AcceptLoop::AcceptLoop(int listen_sock, AcceptLoopOptions options)
    : listen_sock_(listen_sock), options_(std::move(options)) {
  // Both ends are non-blocking: a full pipe must not hold up Wake, and the loop that empties the
  // pipe has to end once nothing is left. Run refuses to start when the pipe could not be made.
  if (::pipe(wake_) == 0) {
    for (int fd : wake_) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ::fcntl(listen_sock_, F_SETFL, ::fcntl(listen_sock_, F_GETFL) | O_NONBLOCK);
}

AcceptLoop::~AcceptLoop() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool AcceptLoop::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

// The flag is set under mu_, so a worker cannot miss it between testing its condition and going to
// sleep. Workers are woken through the condition variable, the loop through the pipe.
void AcceptLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_cv_.notify_all();
  Wake();
}

void AcceptLoop::Wake() {
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
}

// Runs until Stop and returns true, or returns false when the pipe is missing or the loop threw.
// If Stop came first it closes the listening socket and returns true at once. The socket is closed
// on every way out, so the object serves a single run.
bool AcceptLoop::Run() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || wake_[0] < 0) {
      ::close(listen_sock_);
      return stopping_;
    }
    running_ = true;
  }
  // Workers start with SIGPIPE blocked: a write to a vanished client fails
  // with EPIPE instead of ending the process.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  for (size_t i = 0; i < std::max<size_t>(options_.workers, 1); ++i)
    workers_.emplace_back([this] { Work(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  bool accept_failed = false;
  try {
    Loop();
  } catch (...) {
    accept_failed = true;
  }
  if (accept_failed) Stop();  // the workers' signal
  ::close(listen_sock_);
  for (size_t i = 0; i < held_.size(); ++i) CloseSocket(held_[i]->sock);
  held_.clear();
  // Joined before mu_ is taken, since a worker finishing a request needs that lock in GiveBack.
  // The two queues are emptied afterwards, when no worker can add to them.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : ready_) CloseSocket(c->sock);
  ready_.clear();
  for (auto& c : returned_) CloseSocket(c->sock);
  returned_.clear();
  running_ = false;
  return !accept_failed;
}

// Each turn takes back connections from the workers, polls, advances or closes what is held,
// accepts a batch, and then applies the caps, shares out body memory and starts queued requests. A
// failing poll or accept throws, which Run turns into a false result.
void AcceptLoop::Loop() {
  std::vector<pollfd> fds;
  Steady::time_point accept_paused_until{};
  while (true) {
    std::vector<std::unique_ptr<Conn>> back;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      back.swap(returned_);
    }
    Steady::time_point now = Steady::now();
    for (auto& c : back) Admit(std::move(c), now);
    // A body asked for just now may be in already, and must be read from
    // this turn on.
    ReserveBodies();

    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    const bool accepting = now >= accept_paused_until;
    // poll skips a negative descriptor, so the entry stays at index 1 while accepting is paused
    // and the offset of 2 for held_ still holds.
    fds.push_back({accepting ? listen_sock_ : -1, POLLIN, 0});
    Steady::time_point next = accepting ? now + std::chrono::seconds(60) : accept_paused_until;
    for (const auto& c : held_) {
      // A queued request's connection is watched only for its end: what its
      // client sends next is read by the worker that serves it.
      // A body waiting for its share of the buffer is not read either.
      const bool watch_only = c->phase == Conn::Phase::kQueued ||
                              (c->phase == Conn::Phase::kBody && c->body_reserved == 0);
      fds.push_back({c->sock, static_cast<short>(watch_only ? 0 : POLLIN), 0});
      next = std::min(next, c->deadline);
    }
    const int n = ::poll(fds.data(), fds.size(), MillisUntil(next, now));
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll");
    now = Steady::now();

    if (fds[0].revents != 0) {
      char scratch[64];
      while (::read(wake_[0], scratch, sizeof scratch) > 0) {
      }
    }
    // Connections first, from the last so that removal keeps indices valid;
    // fds[i + 2] belongs to held_[i].
    for (size_t i = held_.size(); i-- > 0;) {
      Conn& c = *held_[i];
      const short ev = fds[i + 2].revents;
      if (c.phase == Conn::Phase::kQueued) {
        if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 || now >= c.deadline) Close(i);
        continue;
      }
      if (c.phase == Conn::Phase::kBody) {
        if (c.body_reserved > 0 && ev != 0) {
          const size_t cap = c.body_start + c.body_wire;
          // Reads no further than body_start + body_wire, in steps of at most 64 KiB straight into
          // the string, which is then cut back to what arrived. With no room left, got is 0
          // without a read, so the test for a closed connection also checks room.
          const size_t room = cap > c.in.size() ? cap - c.in.size() : 0;
          const size_t old_size = c.in.size();
          c.in.resize(old_size + std::min<size_t>(room, 64 * 1024));
          const ssize_t got = room == 0 ? 0
                                        : ::recv(c.sock, c.in.data() + old_size,
                                                 c.in.size() - old_size, MSG_DONTWAIT);
          c.in.resize(old_size + (got > 0 ? static_cast<size_t>(got) : 0));
          if (room > 0 && (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN &&
                                        errno != EWOULDBLOCK))) {
            Close(i);
            continue;
          }
          if (BodyWhole(c)) {
            HandOff(i);
            continue;
          }
        } else if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
          Close(i);
          continue;
        }
        if (now >= c.deadline) Close(i);
        continue;
      }
      if (ev != 0) {
        char chunk[16384];
        size_t want = sizeof chunk;
        if (c.phase != Conn::Phase::kDrain) {
          want = std::min(want, options_.header_max + sizeof chunk -
                                    std::min(c.pending(), options_.header_max));
        }
        const ssize_t got = ::recv(c.sock, chunk, want, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          Close(i);
          continue;
        }
        // Bytes from a draining connection are thrown away, and its deadline stays as Admit set
        // it.
        if (got > 0 && c.phase != Conn::Phase::kDrain) {
          // The header timeout starts with the first byte and is not renewed by later ones, so a
          // header sent slowly still has to finish in time.
          if (c.phase == Conn::Phase::kIdle) {
            c.phase = Conn::Phase::kHeader;
            c.deadline = now + options_.header_timeout;
          }
          c.in.append(chunk, static_cast<size_t>(got));
          // A header that has reached header_max without ending goes to a worker too, so that
          // serve can answer it.
          if (HeaderEnd(c.in, c.off) != 0 || c.pending() >= options_.header_max) {
            HandOff(i);
            continue;
          }
        }
      }
      if (now >= c.deadline) Close(i);
    }

    if (accepting && fds[1].revents != 0) {
      for (int k = 0; k < kAcceptBatch; ++k) {
        const int sock = AcceptOne(listen_sock_);
        if (sock < 0) {
          // A waiting connection would keep the listening socket readable and poll would return at
          // once, so accepting rests for kAcceptBackoff.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_paused_until = now + kAcceptBackoff;
            break;
          }
          // Nothing is left to accept, or one connection failed; the next poll reports whatever
          // still waits.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
              errno == EPROTO || errno == EPERM) {
            break;
          }
          throw std::runtime_error("accept");
        }
        int yes = 1;
        // A reply's header and body may go out in separate writes; without
        // this the second waits for the client's delayed acknowledgement.
        (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto c = std::make_unique<Conn>();
        c->sock = sock;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
          AddressOf(addr, c->remote_ip, c->remote_port);
        }
        len = sizeof addr;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
          AddressOf(addr, c->local_ip, c->local_port);
        }
        Admit(std::move(c), now);
      }
    }
    EnforceCaps();
    ReserveBodies();
    DispatchQueued();
  }
}

// Gives waiting bodies their share of the buffer, oldest first; a body that
// is whole already (or turned out malformed) goes on at once.
void AcceptLoop::ReserveBodies() {
  std::vector<size_t> waiting;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i]->phase == Conn::Phase::kBody && held_[i]->body_reserved == 0) waiting.push_back(i);
  }
  if (waiting.empty()) return;
  std::sort(waiting.begin(), waiting.end(),
            [&](size_t a, size_t b) { return held_[a]->since < held_[b]->since; });
  // Kept as pointers, not indices, because HandOff moves the last element of held_ into the gap it
  // leaves.
  std::vector<Conn*> whole;
  for (size_t i : waiting) {
    Conn& c = *held_[i];
    // At least 1, because a body_reserved of 0 means the body is still waiting.
    const size_t share = std::max<size_t>(c.body_wire, 1);
    // Stops at the first body that does not fit, so a later, smaller one cannot overtake it. With
    // a buffer of 40, 30 taken and bodies of 20 and 5 waiting, both wait.
    if (body_held_ + share > options_.body_buffer) break;
    body_held_ += share;
    c.body_reserved = share;
    c.in.reserve(c.body_start + c.body_wire);
    if (BodyWhole(c)) whole.push_back(&c);
  }
  for (Conn* c : whole) {
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].get() == c) {
        HandOff(i);
        break;
      }
    }
  }
}

// True means the connection can go on, not that the body is good: a malformed chunk or a chunked
// body that has reached body_wire bytes ends the gathering as well.
bool AcceptLoop::BodyWhole(Conn& c) const {
  const size_t have = c.in.size() > c.body_start ? c.in.size() - c.body_start : 0;
  if (c.body_framing == Conn::Framing::kNone || have >= c.body_wire) return true;
  if (c.body_framing == Conn::Framing::kLength) return false;
  return ChunkedEnd(c.in, c.body_scanned) != kChunkedMore;
}

void AcceptLoop::ReleaseBody(Conn& c) {
  body_held_ -= c.body_reserved;
  c.body_reserved = 0;
}

// A connection comes (back) to the loop: a whole header already in goes
// straight on to a worker; a connection to be closed after a reply drains.
void AcceptLoop::Admit(std::unique_ptr<Conn> c, Steady::time_point now) {
  // A fresh number on every return, so "oldest" elsewhere means longest with the loop since it
  // last came in, not longest connected.
  c->since = next_since_++;
  if (c->phase == Conn::Phase::kBody) {
    c->deadline = c->body_deadline;
    held_.push_back(std::move(c));
    return;  // ReserveBodies lets it read, or hands it on when whole
  }
  if (c->phase == Conn::Phase::kDrain) {
    c->deadline = now + options_.drain_time;
  } else if (c->pending() > 0) {
    c->phase = Conn::Phase::kHeader;
    c->deadline = now + options_.header_timeout;
  } else {
    c->phase = Conn::Phase::kIdle;
    c->deadline = now + options_.idle_timeout;
  }
  held_.push_back(std::move(c));
  if (held_.back()->phase != Conn::Phase::kDrain &&
      (HeaderEnd(held_.back()->in, held_.back()->off) != 0 ||
       held_.back()->pending() >= options_.header_max)) {
    HandOff(held_.size() - 1);
  }
}

// A whole header goes on to the workers, unless it may be another
// account's and that share of the workers is taken: then it is queued.
void AcceptLoop::HandOff(size_t index) {
  Conn& conn = *held_[index];
  conn.counted_other = false;
  // While there is room, a connection of unknown owner just takes a slot from the others' share,
  // which saves asking who owns it. Without room the owner is looked up: the serving account goes
  // on without a slot, and any other account is queued with a new deadline.
  if (!conn.classified || Other(conn)) {
    bool room;
    {
      std::lock_guard<std::mutex> lock(mu_);
      room = others_serving_ < options_.others_workers;
      if (room) ++others_serving_;
    }
    if (room) {
      conn.counted_other = true;
    } else {
      if (!conn.classified) Classify();
      if (Other(conn)) {
        // Noted here because the next line overwrites the phase that tells a body was gathered. A
        // queued body keeps its share of the buffer until DispatchQueued or Close releases it.
        if (conn.phase == Conn::Phase::kBody) conn.body_gathered = true;
        conn.phase = Conn::Phase::kQueued;
        conn.deadline = Steady::now() + options_.header_timeout;
        return;
      }
    }
  }
  if (conn.phase == Conn::Phase::kBody) conn.body_gathered = true;
  ReleaseBody(conn);
  std::unique_ptr<Conn> c = std::move(held_[index]);
  // The last element fills the gap, so held_ has no lasting order; age is read from since.
  held_[index] = std::move(held_.back());
  held_.pop_back();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready_.push_back(std::move(c));
  }
  ready_cv_.notify_one();
}

// Queued requests go on, oldest first, as the other accounts' share of the
// workers frees up.
void AcceptLoop::DispatchQueued() {
  std::vector<size_t> queued;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i]->phase == Conn::Phase::kQueued) queued.push_back(i);
  }
  std::sort(queued.begin(), queued.end(),
            [&](size_t a, size_t b) { return held_[a]->since < held_[b]->since; });
  size_t left = queued.size();
  std::vector<Conn*> go;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i : queued) {
      // Slots are taken under the same lock that sets others_queued_, so a worker freeing one
      // afterwards sees the flag and wakes the loop. With 3 slots, 2 in use and 3 requests queued,
      // the oldest goes, left is 2 and the flag is true.
      if (others_serving_ >= options_.others_workers) break;
      ++others_serving_;
      go.push_back(held_[i].get());
      --left;
    }
    others_queued_ = left > 0;
  }
  for (Conn* c : go) {
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].get() != c) continue;
      c->counted_other = true;
      c->phase = Conn::Phase::kHeader;
      ReleaseBody(*c);
      std::unique_ptr<Conn> owned = std::move(held_[i]);
      held_[i] = std::move(held_.back());
      held_.pop_back();
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(std::move(owned));
      }
      ready_cv_.notify_one();
      break;
    }
  }
}

// Asks who owns every connection the loop holds that is not yet known.
void AcceptLoop::Classify() {
  std::vector<Conn*> unknown;
  for (auto& c : held_) {
    if (!c->classified) unknown.push_back(c.get());
  }
  if (unknown.empty()) return;
  if (options_.classify) options_.classify(unknown);
  // Marked even when no classify callback is set, so each connection is asked about at most once.
  for (Conn* c : unknown) c->classified = true;
}

void AcceptLoop::Close(size_t index) {
  ReleaseBody(*held_[index]);
  CloseSocket(held_[index]->sock);
  held_[index] = std::move(held_.back());
  held_.pop_back();
}

void AcceptLoop::EnforceCaps() {
  // With no more than per_account connections in total, no single account can be over its limit.
  if (held_.size() <= options_.per_account) return;
  // Only now is it worth asking who owns each client.
  Classify();
  std::map<int64_t, size_t> count;
  size_t others = 0;
  for (const auto& c : held_) {
    ++count[c->account];
    if (c->account != options_.serving_account) ++others;
  }
  // Oldest first.
  std::vector<size_t> order(held_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return held_[a]->since < held_[b]->since; });
  std::vector<bool> drop(held_.size(), false);
  for (size_t i : order) {
    const int64_t account = held_[i]->account;
    const bool other = account != options_.serving_account;
    // Counts fall as connections are marked, so just the surplus goes: with a limit of 2, an
    // account holding numbers 1, 4 and 5 loses number 1 and then fits.
    if (count[account] > options_.per_account || (other && others > options_.others_total)) {
      drop[i] = true;
      --count[account];
      if (other) --others;
    }
  }
  // Going down from the end keeps the lower indices in step with drop, as Close moves the last
  // element into the gap.
  for (size_t i = held_.size(); i-- > 0;) {
    if (drop[i]) Close(i);
  }
}

void AcceptLoop::Work() {
  while (true) {
    std::unique_ptr<Conn> c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    After after = After::kClose;
    // An exception leaving a thread would end the process, so a failing serve costs just its own
    // connection.
    try {
      after = options_.serve(*c);
    } catch (...) {
      after = After::kClose;
    }
    GiveBack(std::move(c), after);
  }
}

void AcceptLoop::GiveBack(std::unique_ptr<Conn> c, After after) {
  // The slot goes back by this mark and not by account, since a connection of unknown owner may
  // have taken one as well.
  if (c->counted_other) {
    c->counted_other = false;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --others_serving_;
      wake = others_queued_;
    }
    // The loop hands a queued request on; a connection coming back below
    // wakes it anyway.
    if (wake && after == After::kClose) Wake();
  }
  if (after == After::kClose) {
    CloseSocket(c->sock);
    return;
  }
  // The sending side is closed while the loop goes on reading for drain_time. Closing with unread
  // input could reset the connection and lose the reply before the client has read it.
  if (after == After::kDrain) {
    ::shutdown(c->sock, SHUT_WR);
    c->phase = Conn::Phase::kDrain;
  } else if (after == After::kBody) {
    c->phase = Conn::Phase::kBody;
  } else {
    c->phase = Conn::Phase::kIdle;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once stopping, the connection is not queued: c stays set and is closed below. After the move
    // into returned_ c is null and the loop is woken to admit it.
    if (!stopping_) {
      returned_.push_back(std::move(c));
    }
  }
  if (c) {
    CloseSocket(c->sock);
    return;
  }
  Wake();
}

}  // namespace strovia_http
