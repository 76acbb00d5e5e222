/*
 * Finds which user owns the client's socket of a TCP connection by asking the Linux kernel over
 * netlink. Each connection's two addresses are parsed and checked, then turned round, because the
 * client's local end is what the server sees as remote. A single request goes through the batch
 * function as a list of one, and each usable connection gets its own short-lived netlink socket.
 * Bad input, a failed call or a socket without a known owner leaves nullopt in that connection's
 * slot, as does a platform other than Linux.
 */
#include "cli/internal/apiserve/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace strovia::apiserve {
namespace {

struct Address {
  int family = 0;  // AF_INET or AF_INET6
  // Network byte order, as inet_pton writes it; an IPv4 address fills the first 4 bytes and the
  // rest stay zero.
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> ParseIP(std::string_view text) {
  // An IPv6 host may arrive in URL form, so "[::1]" is parsed as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Address out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

#ifdef __linux__
// One exact lookup: the TCP socket whose local end is `local` and whose
// remote end is `remote`, and the user that owns it.
std::optional<uid_t> SockDiagOwner(const Address& local, int local_port, const Address& remote,
                                   int remote_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket named by the id below instead of listing
  // the table.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.req.sdiag_family = static_cast<uint8_t>(local.family);
  message.req.sdiag_protocol = IPPROTO_TCP;
  message.req.idiag_states = ~0u;
  message.req.id.idiag_sport = htons(static_cast<uint16_t>(local_port));
  message.req.id.idiag_dport = htons(static_cast<uint16_t>(remote_port));
  // One size and one family serve both addresses, so the caller must pass two of the same family.
  const size_t size = local.family == AF_INET ? 4 : 16;
  std::memcpy(message.req.id.idiag_src, local.bytes.data(), size);
  std::memcpy(message.req.id.idiag_dst, remote.bytes.data(), size);
  // Both cookie halves set to this value tell the kernel to match on addresses and ports alone.
  message.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t n;
    do {
      n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    int left = static_cast<int>(n);
    // The n > 0 test comes first so that a failed recv, with n at -1, reads nothing from the
    // unfilled buffer.
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // When no socket matches, the kernel answers with an error message of another type, and the
      // owner stays unset.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        break;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket in time-wait, or a connection not yet accepted, is listed
      // without its owner.
      constexpr uint8_t kTimeWait = 6, kNewSynRecv = 12;
      // For these two states the uid field reads 0, which taken as it stands would name root as
      // the owner.
      if (msg->idiag_state != kTimeWait && msg->idiag_state != kNewSynRecv)
        owner = static_cast<uid_t>(msg->idiag_uid);
      break;
    }
  }
  ::close(fd);
  return owner;
}
#endif

}  // namespace

bool peerOwnerKnowable() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

std::optional<uid_t> kernelPeerOwner(const Request& r) {
  // Indexing [0] is sound because the batch returns one slot per connection, even for one it
  // rejects.
  return kernelPeerOwners(
      {ConnectionEnds{r.remote_addr, r.remote_port, r.local_addr, r.local_port}})[0];
}

std::vector<std::optional<uid_t>> kernelPeerOwners(const std::vector<ConnectionEnds>& conns) {
  // The slots start as nullopt, so skipping a connection below is enough to report it as unknown.
  std::vector<std::optional<uid_t>> owners(conns.size());
#ifdef __linux__
  for (size_t i = 0; i < conns.size(); ++i) {
    const ConnectionEnds& c = conns[i];
    // The client's socket: its local end is our connection's remote one.
    auto client = ParseIP(c.remote_ip);
    auto server = ParseIP(c.local_ip);
    // The range check must come before the ports are narrowed to 16 bits, where 65537 would turn
    // into 1.
    if (!client || !server || c.remote_port <= 0 || c.remote_port > 65535 || c.local_port <= 0 ||
        c.local_port > 65535 || client->family != server->family)
      continue;
    // A client on port 50000 talking to our port 8080 is asked for as local 50000, remote 8080.
    owners[i] = SockDiagOwner(*client, c.remote_port, *server, c.local_port);
  }
#endif
  return owners;
}

}  // namespace strovia::apiserve
