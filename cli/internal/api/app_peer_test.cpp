#include "cli/internal/api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/apiserve/apiserve_testing.h"
#include "cli/internal/apiserve/peer_owner.h"
#include "core/base/files.h"
#include "tests/support/temp_dir.h"

namespace strovia::api {

using apiserve::kernelPeerOwner;
using apiserve::peerOwnerKnowable;
using apiserve::Request;
using apiserve::ResponseWriter;

namespace {

using apiserve::testing::LiveServer;

constexpr const char* kPeerToken = "tok-0123456789abcdef";
constexpr const char* kPeerIndex = "<html>app</html>";

class AppPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.path();
    ASSERT_TRUE(base::WriteFile(app_ + "/index.html", kPeerIndex).has_value());
  }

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
    s.PeerOwner = [&](const Request&) { return c.owner; };
    Request r;
    r.method = "GET";
    r.path = "/sessions/abc";
    r.headers.Set("Host", "127.0.0.1:7357");
    r.remote_addr = "127.0.0.1";
    ResponseWriter w;
    s.Handler()(r, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Has("Set-Cookie"), c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(w.body(),
                "{\"error\":\"local app is only available to the user running Strovia\"}\n");
    }
  }
}

// The kernel's tables name the owner of a real connection's client socket.
TEST_F(AppPeerTest, TheKernelTellsTheOwnerOfARealConnection) {
  if (!peerOwnerKnowable()) GTEST_SKIP() << "this platform cannot tell a peer's owner";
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
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      ::_exit(12);
    static char reply[8192];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof reply - 1 && (n = ::read(fd, reply + got, sizeof reply - 1 - got)) > 0)
      got += n;
    reply[got] = 0;
    const bool refused = std::strncmp(reply, "HTTP/1.1 403", 12) == 0;
    const bool cookie = std::strstr(reply, "strovia_local_session") != nullptr;
    ::_exit(refused && !cookie ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other account's connection got the page or its cookie";

  auto own = app.Client()->Get("/");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

}  // namespace
}  // namespace strovia::api

namespace strovia::api {
namespace {

// The body a handler's reply streams, or "" when it streams none.
std::string Streamed(ResponseWriter& w) {
  std::string body = w.body();
  if (!w.stream()) return body;
  struct Collect : apiserve::StreamWriter {
    std::string* out;
    base::Context ctx = base::Context::Background();
    bool Write(std::string_view d) override {
      out->append(d);
      return true;
    }
    bool Flush() override { return true; }
    const base::Context& context() const override { return ctx; }
  } collect;
  collect.out = &body;
  w.stream()(collect);
  return body;
}

// The app directory holds a private file and links (to the data directory
// with the token, and to a file beside them); another account may read only
// what it could read itself, and nobody follows a link.
TEST_F(AppPeerTest, AppFilesStayInsideTheAppDirectoryAndWithinTheirPermissions) {
  // Every directory on the way searchable by all, as an app directory is.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  testsupport::TempDir data_dir;
  const std::string data = data_dir.path();
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(data + "/api-token", "secret-token\n").has_value());
  ASSERT_EQ(::chmod((data + "/api-token").c_str(), 0644), 0);
  std::filesystem::create_directories(app_ + "/assets");
  ASSERT_TRUE(base::WriteFile(app_ + "/.env", "SECRET=1\n").has_value());
  ASSERT_EQ(::chmod((app_ + "/.env").c_str(), 0600), 0);
  ASSERT_TRUE(base::WriteFile(app_ + "/assets/app.js", "js").has_value());
  ASSERT_EQ(::chmod((app_ + "/assets/app.js").c_str(), 0644), 0);
  ASSERT_TRUE(base::WriteFile(app_ + "/assets/private.js", "private").has_value());
  ASSERT_EQ(::chmod((app_ + "/assets/private.js").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(app_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((app_ + "/assets").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((app_ + "/index.html").c_str(), 0644), 0);
  std::filesystem::create_symlink(data + "/api-token", app_ + "/assets/token.txt");
  std::filesystem::create_symlink(data, app_ + "/assets/data");
  std::filesystem::create_symlink("app.js", app_ + "/assets/alias.js");

  const uid_t me = ::geteuid();
  const uid_t other = me + 1;
  struct Case {
    const char* name;
    std::string path;
    uid_t owner;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"own file, private", "/.env", me, 200, "SECRET=1\n"},
      {"own file, public", "/assets/app.js", me, 200, "js"},
      {"a link inside the directory", "/assets/alias.js", me, 404, ""},
      {"a link out of the directory", "/assets/token.txt", me, 404, ""},
      {"a file under a linked directory", "/assets/data/api-token", me, 404, ""},
      {"another account, private file", "/.env", other, 403, ""},
      {"another account, group file", "/assets/private.js", other, 403, ""},
      {"another account, public file", "/assets/app.js", other, 200, "js"},
      {"another account, a link out", "/assets/token.txt", other, 404, ""},
      {"another account, the page", "/", other, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = App();
    s.PeerOwner = [&](const Request&) { return std::optional<uid_t>(c.owner); };
    auto handler = s.Handler();
    Request r;
    r.method = "GET";
    r.path = c.path;
    r.remote_addr = "127.0.0.1";
    r.headers.Add("Host", "127.0.0.1:7357");
    ResponseWriter w;
    handler(r, w);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 200) {
      ASSERT_TRUE(w.stream());
      EXPECT_EQ(Streamed(w), c.body);
    }
    EXPECT_EQ(w.body().find("secret-token"), std::string::npos);
  }

  // Over a real connection the account is the one the transport learned.
  apiserve::ListenOptions options;
  options.peer_owners = [&](const std::vector<apiserve::ConnectionEnds>& conns) {
    return std::vector<std::optional<uid_t>>(conns.size(), other);
  };
  LiveServer live(App().Handler(), options);
  auto env = live.Client()->Get("/.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 403);
  auto token = live.Client()->Get("/assets/token.txt");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 404);
  auto js = live.Client()->Get("/assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
}

#if defined(__linux__)
// Another account that may write a folder inside the app directory swaps it,
// over and over, for a link to the data directory while it asks for the
// owner-only token through it: the name is checked and opened in one step
// that follows no link, so the token is never served, neither to that
// account nor to the owner.
TEST_F(AppPeerTest, AFolderSwappedForALinkNeverLeadsToAnOwnerOnlyFile) {
  ASSERT_EQ(::chmod(app_.c_str(), 0755), 0);
  testsupport::TempDir data_dir;
  const std::string data = data_dir.path();
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  ASSERT_TRUE(base::WriteFile(data + "/api-token", "secret-token\n").has_value());
  ASSERT_EQ(::chmod((data + "/api-token").c_str(), 0600), 0);
  // The folder as the other account keeps it: writable by all, with a
  // public file of the same name, and the link it swaps in for it.
  ASSERT_EQ(::mkdir((app_ + "/pub").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((app_ + "/pub").c_str(), 0777), 0);
  ASSERT_TRUE(base::WriteFile(app_ + "/pub/api-token", "public\n").has_value());
  ASSERT_EQ(::chmod((app_ + "/pub/api-token").c_str(), 0644), 0);
  std::filesystem::create_symlink(data, app_ + "/swap");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // Atomic exchange of the folder and the link, as rename(2) allows
      // anyone who may write the directory holding both.
      if (::renameat2(AT_FDCWD, (app_ + "/pub").c_str(), AT_FDCWD, (app_ + "/swap").c_str(),
                      RENAME_EXCHANGE) == 0)
        swaps.fetch_add(1);
    }
  });
  const uid_t me = ::geteuid();
  int served_public = 0;
  int leaks = 0;
  for (int i = 0; i < 4000; ++i) {
    Server s = App();
    const uid_t who = i % 2 == 0 ? me + 1 : me;
    s.PeerOwner = [who](const Request&) { return std::optional<uid_t>(who); };
    Request r;
    r.method = "GET";
    r.path = "/pub/api-token";
    r.remote_addr = "127.0.0.1";
    r.headers.Add("Host", "127.0.0.1:7357");
    ResponseWriter w;
    s.Handler()(r, w);
    const std::string body = Streamed(w);
    if (body.find("secret-token") != std::string::npos) ++leaks;
    if (w.status() == 200 && body == "public\n") ++served_public;
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(leaks, 0);
  // The race ran: the folder was swapped while requests were served, and
  // the public file still reached the requests that found the folder.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(served_public, 0);
}
#endif

}  // namespace
}  // namespace strovia::api
