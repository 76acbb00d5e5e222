// What another process (the `daemon api` a test started) holds and has done,
// read from outside it: its end of one TCP connection, looked at through a
// copy of its descriptor (pidfd_getfd), and the bytes it has read so far.
// Tests count these instead of timing what the process does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace strovia::e2e {

// Calls `look` with a copy of the descriptor by which process `pid` holds
// the TCP connection between its `server_port` and the peer's
// `client_port`; false when the process holds no such descriptor. A
// process that cannot be looked into fails the test.
inline bool WithConnectionOf(pid_t pid, int server_port, int client_port,
                             const std::function<void(int fd)>& look) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ADD_FAILURE() << "pidfd_open " << pid << ": " << std::strerror(errno);
    return false;
  }
  bool found = false;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(name), 0));
    if (fd < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == server_port &&
        ntohs(peer.sin_port) == client_port) {
      found = true;
      look(fd);
    }
    ::close(fd);
    if (found) break;
  }
  ::close(pidfd);
  return found;
}

// Whether the process sends each write on that connection at once
// (TCP_NODELAY); a connection it does not hold fails the test.
inline bool SendsAtOnce(pid_t pid, int server_port, int client_port) {
  std::optional<bool> on;
  const bool held = WithConnectionOf(pid, server_port, client_port, [&](int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0) on = value != 0;
  });
  EXPECT_TRUE(held) << "process " << pid << " holds no such connection";
  return on.value_or(false);
}

// The bytes the process has read so far, files and sockets alike (rchar of
// /proc/<pid>/io); -1 when it cannot be read.
inline int64_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace strovia::e2e
