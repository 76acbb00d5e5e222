// Who is at the other end of a loopback connection. Every account on the
// machine can connect to the loopback interface, so the application page,
// which hands out the session cookie and with it the archive, goes only to
// connections opened by the user who runs the API.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/apiserve/http.h"

namespace strovia::apiserve {

// Tells the user id that owns the client's socket of a request's connection,
// or nullopt when that cannot be told.
using PeerOwnerLookup = std::function<std::optional<uid_t>(const Request&)>;

// Whether this platform can tell a loopback peer's owner (Linux can).
bool peerOwnerKnowable();

// The owner of the client's socket of the request's TCP connection, from the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6): the socket whose
// local end is the request's remote address and port and whose remote end is
// the request's local address and port. nullopt when the request lacks the
// addresses, no such socket is listed (a peer in another network namespace,
// or one that has gone), or the tables cannot be read.
std::optional<uid_t> kernelPeerOwner(const Request& r);

// A TCP connection as our end sees it.
struct ConnectionEnds {
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};

// kernelPeerOwner for many connections at once, reading each table once;
// one result per connection, in order.
std::vector<std::optional<uid_t>> kernelPeerOwners(const std::vector<ConnectionEnds>& conns);

namespace internal {

// The owner of the socket listed in one socket table's text (the format of
// /proc/net/tcp or /proc/net/tcp6) with the given local and remote ends.
// Addresses are IP literals; IPv4 ones also match their IPv4-mapped IPv6 form.
std::optional<uid_t> findSocketOwner(std::string_view table, std::string_view local_ip,
                                     int local_port, std::string_view remote_ip, int remote_port);

// The owners of the client sockets of `conns` listed in one table; fills in
// only results still nullopt.
void findSocketOwners(std::string_view table, const std::vector<ConnectionEnds>& conns,
                      std::vector<std::optional<uid_t>>& owners);

}  // namespace internal

}  // namespace strovia::apiserve
