// A plain-socket HTTP/1.1 client for what a client library will not do: send
// a header and hold its body back, send a body while watching for an early
// reply and stop when one comes, or close a connection in the middle of a
// stream. Loopback only; every wait is bounded, by default by the tests'
// patience (tests/support/wait.h): a short bound would fail a loaded machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/support/wait.h"

namespace strovia::testing {

struct RawReply {
  int status = 0;             // 0: no reply (or not a whole header)
  std::string head;           // status line and header fields, as received
  std::string body;           // by Content-Length, chunked, or up to the close
  bool saw_continue = false;  // an "100 Continue" came before the reply

  // The value of a header field (name without regard to case), or "".
  std::string Header(std::string_view name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t end = head.find("\r\n", at + 2);
      const std::string_view line(head.data() + at + 2,
                                  (end == std::string::npos ? head.size() : end) - at - 2);
      const size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      at = end;
    }
    return "";
  }
};

class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The connection's own port on this end (0 when not connected).
  int LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes all of `bytes`, each wait for room bounded by `timeout`; false
  // when the peer is gone or stopped reading.
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout = testsupport::kPatience) {
    while (!bytes.empty()) {
      if (!Wait(POLLOUT, Clock::now() + timeout)) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Writes all of `bytes` unless a reply comes first, the peer goes away or
  // the deadline passes (false then).
  bool SendUnlessReplied(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready <= 0 || (p.revents & POLLOUT) == 0 || (p.revents & POLLIN) != 0) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // True when a reply (or the connection's end) is waiting to be read.
  bool ReplyWaiting() { return Wait(POLLIN, Clock::now()); }

  // Sends up to `total` body bytes ('x'), in chunked framing when `chunked`
  // (without the last chunk), and stops as soon as a reply is waiting, the
  // server stops taking bytes, or `within` has passed. Returns the body bytes
  // handed to the kernel.
  uint64_t SendBodyUntilReply(uint64_t total, bool chunked,
                              std::chrono::milliseconds within = testsupport::kPatience) {
    const std::string piece(64 * 1024, 'x');
    const auto deadline = Clock::now() + within;
    uint64_t sent = 0;
    while (sent < total && Clock::now() < deadline) {
      if (ReplyWaiting()) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - sent));
      std::string out;
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out = size + piece.substr(0, n) + "\r\n";
      } else {
        out = piece.substr(0, n);
      }
      if (!SendUnlessReplied(out, deadline)) break;
      sent += n;
    }
    return sent;
  }

  // Reads one reply (skipping a "100 Continue"), waiting at most `timeout`.
  RawReply ReadReply(std::chrono::milliseconds timeout = testsupport::kPatience) {
    RawReply reply;
    const auto deadline = Clock::now() + timeout;
    while (true) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        reply.head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        if (reply.head.compare(0, 12, "HTTP/1.1 100") == 0) {
          reply.saw_continue = true;
          continue;
        }
        break;
      }
      if (!Fill(deadline)) return reply;
    }
    if (reply.head.size() < 12) return reply;
    reply.status = std::atoi(reply.head.c_str() + 9);
    const std::string length = reply.Header("Content-Length");
    if (reply.Header("Transfer-Encoding") == "chunked") {
      while (true) {
        size_t line = buffer_.find("\r\n");
        while (line == std::string::npos) {
          if (!Fill(deadline)) return reply;
          line = buffer_.find("\r\n");
        }
        const size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2) {
          if (!Fill(deadline)) return reply;
        }
        reply.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) return reply;
      }
    }
    if (!length.empty()) {
      const size_t want = std::strtoul(length.c_str(), nullptr, 10);
      while (buffer_.size() < want && Fill(deadline)) {
      }
      reply.body = buffer_.substr(0, want);
      buffer_.erase(0, std::min(want, buffer_.size()));
      return reply;
    }
    while (Fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
    return reply;
  }

  // Reads what arrives until `text` is among it (true) or `timeout` passes.
  bool ReadUntil(std::string_view text,
                 std::chrono::milliseconds timeout = testsupport::kPatience) {
    const auto deadline = Clock::now() + timeout;
    while (buffer_.find(text) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }

  // True when the server has closed the connection within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout = testsupport::kPatience) {
    const auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool Wait(short events, Clock::time_point deadline) {
    if (fd_ < 0) return false;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (n > 0) return true;
      if (n == 0) return false;
    }
  }
  // Appends what arrives before the deadline; false at the end or on timeout.
  bool Fill(Clock::time_point deadline) {
    if (eof_ || !Wait(POLLIN, deadline)) return false;
    char data[65536];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(data, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace strovia::testing
