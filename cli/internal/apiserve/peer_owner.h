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

// The owner of the client's socket of the request's TCP connection, asked of
// the kernel's socket diagnostics for that one socket (the one whose local
// end is the request's remote address and port and whose remote end is the
// request's local address and port), never by reading the machine's whole
// socket table. nullopt when the request lacks the addresses, no such
// socket exists here (a peer in another network namespace, or one that has
// gone), or the kernel cannot be asked.
std::optional<uid_t> kernelPeerOwner(const Request& r);

// A TCP connection as our end sees it.
struct ConnectionEnds {
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};

// kernelPeerOwner for each connection, one lookup each; one result per
// connection, in order.
std::vector<std::optional<uid_t>> kernelPeerOwners(const std::vector<ConnectionEnds>& conns);

}  // namespace strovia::apiserve
