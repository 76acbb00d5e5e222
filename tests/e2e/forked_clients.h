// Clients run by a child process, as another account when asked: the
// frame the slow-client tests share. The child reports readiness with one
// byte on a pipe and ends when the parent closes the other pipe (or dies).
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace strovia::e2e {

class ForkedClients {
 public:
  // Forks; the child switches to `uid` (unless -1; switching needs root)
  // and runs body(ready_fd, stop_fd), which must use only system calls (the
  // parent has threads) and never return. ForkedClients::Stopping tells it
  // when to end.
  template <typename Body>
  ForkedClients(int uid, Body body) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      if (uid != -1 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                        ::setuid(static_cast<uid_t>(uid)) != 0)) {
        ::_exit(3);
      }
      body(ready[1], stop[0]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ready_ = ready[0];
    stop_ = stop[1];
  }
  ForkedClients(const ForkedClients&) = delete;
  ForkedClients& operator=(const ForkedClients&) = delete;

  ~ForkedClients() {
    if (stop_ >= 0) ::close(stop_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The byte the child reported ready with; 0 when it failed or timed out.
  char WaitReady(std::chrono::milliseconds limit) {
    pollfd p{ready_, POLLIN, 0};
    char got = 0;
    if (ready_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::read(ready_, &got, 1) != 1)
      return 0;
    return got;
  }

  // In the child: waits up to a second; true once the parent is done.
  static bool Stopping(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 1000) != 0;
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    return addr;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int stop_ = -1;
};

}  // namespace strovia::e2e
