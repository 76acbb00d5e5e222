/*
 * Tests how the owner of a peer's socket is found and how the local app page depends on it. The
 * first test feeds hand-built socket tables to the lookup. The fixture's tests then run the
 * server's handler, first with a made-up owner, then over real connections from this process and
 * from a forked child with another user id. The real-connection tests skip where the platform
 * cannot name an owner, and the fork test also needs root.
 */
#include "cli/internal/api/peer_owner.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/api_testing.h"
#include "cli/internal/api/server.h"
#include "core/base/files.h"
#include "tests/support/temp_dir.h"

namespace strovia::api {
namespace {

using testing::LiveServer;

constexpr const char* kPeerToken = "tok-0123456789abcdef";
constexpr const char* kPeerIndex = "<html>app</html>";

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

// The owner is the eighth field, after the slot, two addresses, state, queues, timer and
// retransmit count. The other fields are filler, apart from an inode that differs per slot.
std::string TableLine(int slot, const char* local, int lport, const char* remote, int rport, int uid) {
  return fmt::format("  {}: {} {} 01 00000000:00000000 00:00000000 00000000 {:5} 0 {} 1 0000000000000000 20 4 30 10 -1\n",
                     slot, TableAddress(local, lport), TableAddress(remote, rport), uid, 1000 + slot);
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(PeerOwnerTest, TheClientsSocketIsFoundByBothEnds) {
  // Slots 1 and 2 are the two ends of one connection and have different owners, 0 and 1000. A
  // lookup that swapped local and remote would return the wrong one instead of nothing.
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
  // The second line has ten fields, enough to reach the owner's position, so a parser cannot
  // reject it by counting fields alone.
  EXPECT_EQ(internal::findSocketOwner("garbage\nmore garbage 1 2 3 4 5 6 7 8\n", "127.0.0.1", 1,
                                      "127.0.0.1", 2),
            std::nullopt);
}

class AppPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.path();
    ASSERT_TRUE(base::WriteFile(app_ + "/index.html", kPeerIndex).has_value());
  }

  // Leaves PeerOwner untouched; a test that needs a fixed owner sets it on the returned value.
  Server App() const {
    Server s;
    s.Token = kPeerToken;
    s.AppDir = app_;
    return s;
  }

  testsupport::TempDir tmp_;
  std::string app_;
};

TEST_F(AppPeerTest, ThePageAndItsCookieGoOnlyToTheOwnUsersPeer) {
  struct Case {
    const char* name;
    std::optional<uid_t> owner;
    int status;
  };
  const std::vector<Case> cases = {
      {"own user", ::geteuid(), 200},
      {"another account", ::geteuid() + 1, 403},
      {"owner unknown", std::nullopt, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = App();
    // Only the owner changes between cases; the request and its loopback address stay the same, so
    // a different status can only come from the owner.
    s.PeerOwner = [&](const Request&) { return c.owner; };
    Request r;
    r.method = "GET";
    r.path = "/sessions/abc";
    r.headers.Set("Host", "127.0.0.1:7357");
    r.remote_addr = "127.0.0.1";
    ResponseWriter w;
    s.Handler()(r, w);
    EXPECT_EQ(w.status(), c.status);
    // The cookie must be there exactly when the page is, so a refusal that still set it would
    // fail.
    EXPECT_EQ(w.headers().Has("Set-Cookie"), c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"error\":\"local app is only available to the user running Strovia\"}\n");
    }
  }
}

// The kernel's tables name the owner of a real connection's client socket.
TEST_F(AppPeerTest, TheKernelTellsTheOwnerOfARealConnection) {
  if (!peerOwnerKnowable()) GTEST_SKIP() << "this platform cannot tell a peer's owner";
  // Written by the handler while the request is served and read only after Get has returned. If
  // the lookup found no owner, the empty optional compares unequal to the user id and the test
  // fails.
  std::optional<uid_t> seen;
  LiveServer live([&](Request& r, ResponseWriter& w) {
    seen = kernelPeerOwner(r);
    w.Write("ok");
  });
  auto res = live.Client()->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(seen, ::geteuid());

  LiveServer app(App().Handler());
  auto page = app.Client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->has_header("Set-Cookie"));
}

// Another account's process on the same machine is refused the page: a child
// that gives up root connects as "nobody".
TEST_F(AppPeerTest, AnotherAccountsConnectionIsRefusedThePage) {
  if (!peerOwnerKnowable()) GTEST_SKIP() << "this platform cannot tell a peer's owner";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LiveServer app(App().Handler());
  const int port = app.listener().Port();
  // Formatted before the fork because it allocates memory, and a heap lock held by another thread
  // at that moment would stay locked in the child. "Connection: close" makes the server end the
  // connection, which ends the child's read loop.
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exit code tells the parent what happened: 10 for giving up root, 11 for connecting, 12 for
  // sending, 1 for a wrong reply, 0 for a proper refusal. The group is changed first, since after
  // setuid the process may no longer change it.
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(12);
    // One byte is held back for the terminating zero, which strstr needs to stop inside the
    // buffer.
    static char reply[8192];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof reply - 1 && (n = ::read(fd, reply + got, sizeof reply - 1 - got)) > 0) got += n;
    reply[got] = 0;
    const bool refused = std::strncmp(reply, "HTTP/1.1 403", 12) == 0;
    const bool cookie = std::strstr(reply, "strovia_local_session") != nullptr;
    ::_exit(refused && !cookie ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other account's connection got the page or its cookie";

  // The same server still gives this user the page, so the refusal was due to the account and not
  // to a broken server.
  auto own = app.Client()->Get("/");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

}  // namespace
}  // namespace strovia::api
