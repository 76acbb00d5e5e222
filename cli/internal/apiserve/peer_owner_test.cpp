/*
 * Checks the owner lookup against real loopback connections opened by the test process itself.
 * LoopbackPair builds a connection and records its ends as the accepting side sees them; the test
 * copies those ends, alters one detail per case and sends them all through one batch call. Sockets
 * that exist must belong to the process's effective user, and near misses must give nullopt. The
 * IPv6 cases are left out when no IPv6 pair can be made.
 */
#include "cli/internal/apiserve/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::apiserve {
namespace {

// A connected pair of loopback TCP sockets, and the ends as the accepting
// side sees them.
struct LoopbackPair {
  // -1 means not opened: the destructor skips it, and a server still at -1 tells the test that
  // setup stopped early.
  int listener = -1, client = -1, server = -1;
  ConnectionEnds ends;

  explicit LoopbackPair(int family) {
    const char* ip = family == AF_INET ? "127.0.0.1" : "::1";
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &in->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
      in->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &in->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in addr is still zero, so bind picks a free one; getsockname then writes the chosen
    // port back into addr for connect and ends.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake into the listen queue, so connect returns before accept
    // is called and one thread can play both sides.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &plen);
    ends.remote_ip = ends.local_ip = ip;
    ends.local_port = Port(addr);
    ends.remote_port = Port(peer);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static int Port(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }
};

TEST(PeerOwnerTest, TheKernelNamesTheOwnerOfExactlyTheClientsSocket) {
  if (!peerOwnerKnowable()) GTEST_SKIP() << "this platform cannot tell a peer's owner";
  LoopbackPair v4(AF_INET);
  ASSERT_GE(v4.server, 0);
  LoopbackPair v6(AF_INET6);
  const bool have_v6 = v6.server >= 0;

  ConnectionEnds swapped = v4.ends;  // the server's own socket, seen from the other side
  // Both addresses are equal, so swapping the ports alone names the accepted socket, which the
  // same process owns.
  std::swap(swapped.local_port, swapped.remote_port);
  ConnectionEnds other_port = v4.ends;
  // Wrapping 65535 to 1 keeps the port in range, so the kernel lookup is what gets tested and not
  // the range check.
  other_port.remote_port = v4.ends.remote_port == 65535 ? 1 : v4.ends.remote_port + 1;
  ConnectionEnds other_address = v4.ends;
  // This address parses as IPv4, so the refusal has to come from the kernel finding no such
  // socket.
  other_address.remote_ip = "127.0.0.2";
  ConnectionEnds bracketed = v6.ends;
  bracketed.remote_ip = "[::1]";
  ConnectionEnds named = v4.ends;
  // Names are not resolved; inet_pton rejects this one.
  named.remote_ip = "localhost";
  ConnectionEnds no_port = v4.ends;
  no_port.local_port = 0;
  ConnectionEnds mixed = v4.ends;
  mixed.local_ip = "::1";

  struct Case {
    const char* name;
    ConnectionEnds ends;
    std::optional<uid_t> want;
  };
  std::vector<Case> cases = {
      {"the client of an IPv4 connection", v4.ends, ::geteuid()},
      {"our own end, ports swapped", swapped, ::geteuid()},
      {"no socket on that port", other_port, std::nullopt},
      {"no socket at that address", other_address, std::nullopt},
      {"a host name", named, std::nullopt},
      {"no port", no_port, std::nullopt},
      {"ends of two families", mixed, std::nullopt},
  };
  if (have_v6) {
    cases.push_back({"the client of an IPv6 connection", v6.ends, ::geteuid()});
    cases.push_back({"an IPv6 address in brackets", bracketed, ::geteuid()});
  }
  // One batch also shows that results keep their order and that a rejected entry does not stop the
  // ones after it.
  std::vector<ConnectionEnds> all;
  for (const Case& c : cases) all.push_back(c.ends);
  const std::vector<std::optional<uid_t>> got = kernelPeerOwners(all);
  // Fatal on a mismatch, since the loop below indexes got by the cases' positions.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

}  // namespace
}  // namespace strovia::apiserve
