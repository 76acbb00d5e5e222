#include "cli/internal/apiserve/peer_owner.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::apiserve {
namespace {

// An address as the kernel's socket tables print it: each 32-bit word of the
// address in the machine's own byte order.
std::string TableAddress(const char* ip, int port) {
  unsigned char bytes[16] = {};
  size_t n = 4;
  if (::inet_pton(AF_INET, ip, bytes) != 1) {
    EXPECT_EQ(::inet_pton(AF_INET6, ip, bytes), 1) << ip;
    n = 16;
  }
  std::string out;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", port);
}

std::string TableLine(int slot, const char* local, int lport, const char* remote, int rport,
                      int uid) {
  return fmt::format(
      "  {}: {} {} 01 00000000:00000000 00:00000000 00000000 {:5} 0 {} 1 0000000000000000 20 4 30 "
      "10 -1\n",
      slot, TableAddress(local, lport), TableAddress(remote, rport), uid, 1000 + slot);
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

TEST(PeerOwnerTest, TheClientsSocketIsFoundByBothEnds) {
  const std::string tcp = kHeader + TableLine(0, "127.0.0.1", 7357, "0.0.0.0", 0, 0) +
                          TableLine(1, "127.0.0.1", 7357, "127.0.0.1", 40000, 0) +  // our end
                          TableLine(2, "127.0.0.1", 40000, "127.0.0.1", 7357, 1000) +
                          TableLine(3, "127.0.0.2", 40001, "127.0.0.1", 7357, 1001);
  const std::string tcp6 = kHeader + TableLine(0, "::1", 41000, "::1", 7358, 1002) +
                           TableLine(1, "::ffff:127.0.0.1", 42000, "::ffff:127.0.0.1", 7359, 1003);
  struct Case {
    const char* name;
    const std::string* table;
    const char* local;
    int lport;
    const char* remote;
    int rport;
    std::optional<uid_t> want;
  };
  const std::vector<Case> cases = {
      {"client of 7357", &tcp, "127.0.0.1", 40000, "127.0.0.1", 7357, 1000},
      {"our own end", &tcp, "127.0.0.1", 7357, "127.0.0.1", 40000, 0},
      {"another loopback address", &tcp, "127.0.0.2", 40001, "127.0.0.1", 7357, 1001},
      {"same port, other address", &tcp, "127.0.0.3", 40001, "127.0.0.1", 7357, std::nullopt},
      {"gone", &tcp, "127.0.0.1", 40002, "127.0.0.1", 7357, std::nullopt},
      {"IPv6", &tcp6, "[::1]", 41000, "::1", 7358, 1002},
      {"IPv4 peer of an IPv6 socket", &tcp6, "127.0.0.1", 42000, "127.0.0.1", 7359, 1003},
      {"no port", &tcp, "127.0.0.1", 0, "127.0.0.1", 7357, std::nullopt},
      {"not an address", &tcp, "localhost", 40000, "127.0.0.1", 7357, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::findSocketOwner(*c.table, c.local, c.lport, c.remote, c.rport), c.want);
  }
  EXPECT_EQ(internal::findSocketOwner("garbage\nmore garbage 1 2 3 4 5 6 7 8\n", "127.0.0.1", 1,
                                      "127.0.0.1", 2),
            std::nullopt);
}

TEST(PeerOwnerTest, ManyConnectionsAreFoundInOneReadingOfATable) {
  const std::string table = kHeader + TableLine(0, "127.0.0.1", 51000, "127.0.0.1", 7357, 1000) +
                            TableLine(1, "127.0.0.1", 7357, "127.0.0.1", 51000, 0) +
                            TableLine(2, "127.0.0.1", 52000, "127.0.0.1", 7357, 65534);
  // Our ends of three connections: two clients listed, one gone.
  const std::vector<ConnectionEnds> conns = {{"127.0.0.1", 52000, "127.0.0.1", 7357},
                                             {"127.0.0.1", 53000, "127.0.0.1", 7357},
                                             {"127.0.0.1", 51000, "127.0.0.1", 7357}};
  std::vector<std::optional<uid_t>> owners(conns.size());
  internal::findSocketOwners(table, conns, owners);
  EXPECT_EQ(owners, (std::vector<std::optional<uid_t>>{65534u, std::nullopt, 1000u}));
  // Found ones are kept when a second table is read.
  internal::findSocketOwners(kHeader + TableLine(0, "127.0.0.1", 51000, "127.0.0.1", 7357, 7),
                             conns, owners);
  EXPECT_EQ(owners[2], 1000u);
}

}  // namespace
}  // namespace strovia::apiserve
