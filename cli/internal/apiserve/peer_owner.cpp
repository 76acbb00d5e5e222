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
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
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

std::optional<uid_t> findSocketOwner(std::string_view table, std::string_view local_ip, int local_port,
                                     std::string_view remote_ip, int remote_port) {
  auto local = ParseIP(local_ip);
  auto remote = ParseIP(remote_ip);
  if (!local || !remote || local_port <= 0 || remote_port <= 0) return std::nullopt;
  bool header = true;
  for (std::string_view line : base::Split(table, "\n")) {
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
    if (!l || !r || l->port != local_port || r->port != remote_port || l->addr != *local ||
        r->addr != *remote) {
      continue;
    }
    auto uid = base::ParseUint(fields[7]);
    if (!uid || *uid > UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(*uid);
  }
  return std::nullopt;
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
  if (!peerOwnerKnowable()) return std::nullopt;
  // The client's socket: its local end is the request's remote one.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = base::ReadFile(path);
    if (!table) continue;
    auto uid = internal::findSocketOwner(*table, r.remote_addr, r.remote_port, r.local_addr, r.local_port);
    if (uid) return uid;
  }
  return std::nullopt;
}

}  // namespace strovia::apiserve
