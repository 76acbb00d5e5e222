#include "cli/internal/apiserve/peer_owner.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/text.h"

namespace strovia::apiserve {
namespace {

using Address = std::array<unsigned char, 16>;  // IPv6, IPv4 in its mapped form

std::optional<Address> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const std::string s(text);
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<uint32_t> ParseHex32(std::string_view hex) {
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

struct Endpoint {
  Address addr{};
  int port = 0;
};

// "0100007F:1F90" or the 32-digit IPv6 form. The kernel prints each 32-bit
// word of the address in the machine's own byte order, so copying the parsed
// words back as they are restores the bytes in network order.
std::optional<Endpoint> ParseTableEndpoint(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = field.substr(0, colon);
  auto port = ParseHex32(field.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  Endpoint e;
  e.port = static_cast<int>(*port);
  if (hex.size() == 8) {
    auto word = ParseHex32(hex);
    if (!word) return std::nullopt;
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &*word, 4);
    return e;
  }
  if (hex.size() != 32) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    auto word = ParseHex32(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(e.addr.data() + i * 4, &*word, 4);
  }
  return e;
}

}  // namespace

namespace internal {

void findSocketOwners(std::string_view table, const std::vector<ConnectionEnds>& conns,
                      std::vector<std::optional<uid_t>>& owners) {
  // The client's socket: its local end is our connection's remote one.
  struct Want {
    size_t index;
    Endpoint local;
    Endpoint remote;
  };
  std::vector<Want> wants;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (owners[i]) continue;
    auto local = ParseIP(conns[i].remote_ip);
    auto remote = ParseIP(conns[i].local_ip);
    if (!local || !remote || conns[i].remote_port <= 0 || conns[i].local_port <= 0) continue;
    wants.push_back(
        {i, Endpoint{*local, conns[i].remote_port}, Endpoint{*remote, conns[i].local_port}});
  }
  bool header = true;
  for (std::string_view line : base::Split(table, "\n")) {
    if (wants.empty()) return;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    for (std::string_view f : base::Split(base::TrimSpace(line), " ")) {
      if (!f.empty()) fields.push_back(f);
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    if (fields.size() < 8) continue;
    auto l = ParseTableEndpoint(fields[1]);
    auto r = ParseTableEndpoint(fields[2]);
    if (!l || !r) continue;
    for (size_t w = 0; w < wants.size(); ++w) {
      const Want& want = wants[w];
      if (l->port != want.local.port || r->port != want.remote.port || l->addr != want.local.addr ||
          r->addr != want.remote.addr) {
        continue;
      }
      auto uid = base::ParseUint(fields[7]);
      if (uid && *uid <= UINT32_MAX) owners[want.index] = static_cast<uid_t>(*uid);
      wants.erase(wants.begin() + static_cast<std::ptrdiff_t>(w));
      break;
    }
  }
}

std::optional<uid_t> findSocketOwner(std::string_view table, std::string_view local_ip,
                                     int local_port, std::string_view remote_ip, int remote_port) {
  std::vector<std::optional<uid_t>> owners(1);
  findSocketOwners(
      table,
      {ConnectionEnds{std::string(local_ip), local_port, std::string(remote_ip), remote_port}},
      owners);
  return owners[0];
}

}  // namespace internal

bool peerOwnerKnowable() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

std::optional<uid_t> kernelPeerOwner(const Request& r) {
  return kernelPeerOwners(
      {ConnectionEnds{r.remote_addr, r.remote_port, r.local_addr, r.local_port}})[0];
}

std::vector<std::optional<uid_t>> kernelPeerOwners(const std::vector<ConnectionEnds>& conns) {
  std::vector<std::optional<uid_t>> owners(conns.size());
  if (!peerOwnerKnowable() || conns.empty()) return owners;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = base::ReadFile(path);
    if (!table) continue;
    internal::findSocketOwners(*table, conns, owners);
  }
  return owners;
}

}  // namespace strovia::apiserve
