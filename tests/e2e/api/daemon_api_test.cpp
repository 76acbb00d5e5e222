// `daemon api` and `daemon archive-lock` as the desktop application runs
// them: the API served on loopback until SIGTERM with its report lines, the
// refusals before serving, and the archive lock held for another process
// until it closes the command's input.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::strovia::testing::RawConnection;
using ::strovia::testing::RawReply;
using namespace std::chrono_literals;

const std::string kTestData = STROVIA_TESTDATA_DIR;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bool ExclusiveIsFree(const std::string& data_dir) {
  return base::FileLock::TryExclusive(data_dir + ".lifecycle.lock").has_value();
}

TEST(DaemonApiE2E, ServesWithTheTokenUntilSigtermEndsItWithinTheGrace) {
  TempDir tmp;
  const std::string d = tmp / "data";
  ApiProcess api(d, Env(tmp / "home"));
  ASSERT_TRUE(api.WaitUntilServing());

  const std::string token = api.Token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(ModeOf(d + "/api-token"), 0600u);
  auto client = LocalClient(api.port());
  auto refused = client->Get("/api/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto health = client->Get("/api/health", api.Bearer());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  // The archive lock is held shared for the whole run.
  EXPECT_FALSE(ExclusiveIsFree(d));

  // An open event stream does not hold the shutdown up.
  // A stream that held it up would be cut off by the process's end when
  // the shutdown's grace ran out, not ended by the server.
  std::atomic<bool> streaming{false};
  bool ended_by_server = false;
  std::thread stream([&] {
    auto c = LocalClient(api.port());
    ended_by_server = static_cast<bool>(
        c->Get("/api/events", api.Bearer(), [&](const char*, size_t) { return streaming = true; }));
  });
  // Its opening heartbeat has come: the stream is being served.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return streaming.load(); }))
      << "the event stream never opened";

  Result r = api.Terminate();
  stream.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ended_by_server) << "the shutdown waited out its grace for the stream";
  EXPECT_EQ(r.out, "daemon api listening on " + api.url() +
                       "\ndaemon api auth: local session or bearer token required (file: " + d +
                       "/api-token)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ExclusiveIsFree(d));

  // The token is made once and kept.
  ApiProcess again(d, Env(tmp / "home"));
  ASSERT_TRUE(again.WaitUntilServing());
  EXPECT_EQ(again.Token(), token);
  EXPECT_EQ(again.Terminate().status, 0);
}

TEST(DaemonApiE2E, NoAuthServesTheAppWithoutTokenOrCookie) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string app = tmp / "app";
  ASSERT_TRUE(base::MkdirAll(app).has_value());
  ASSERT_TRUE(base::WriteFile(app + "/index.html", "<html>app</html>").has_value());
  ApiProcess api(d, Env(tmp / "home"), {"--no-auth", "--app-dir", app});
  ASSERT_TRUE(api.WaitUntilServing());

  auto client = LocalClient(api.port());
  auto health = client->Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto page = client->Get("/sessions/abc");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html>app</html>");
  EXPECT_FALSE(page->has_header("Set-Cookie"));

  Result r = api.Terminate();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon api listening on " + api.url() + "\ndaemon api auth: disabled\n" +
                       "daemon api app: serving " + app + " with same-origin session auth\n");
  EXPECT_NE(r.err.find("--no-auth is a development mode"), std::string::npos) << r.err;
  EXPECT_FALSE(*base::Exists(d + "/api-token"));
}

// Without credentials the API still keeps other sites out: a page whose name
// was pointed at this machine, a page of another origin, and a form post.
TEST(DaemonApiE2E, NoAuthRefusesOtherSitesAndSimplePosts) {
  TempDir tmp;
  ApiProcess api(tmp / "data", Env(tmp / "home"), {"--no-auth"});
  ASSERT_TRUE(api.WaitUntilServing());
  const std::string host = "Host: " + api.addr() + "\r\n";
  const std::string own = "Origin: http://" + api.addr() + "\r\n";
  auto rename = [](const std::string& name) { return "{\"name\":\"" + name + "\"}"; };
  auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /api/settings/device HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"another host name reads",
       "GET /api/sessions HTTP/1.1\r\nHost: evil.example:" + std::to_string(api.port()) +
           "\r\n\r\n",
       403, "{\"error\":\"local API is only available on loopback\"}\n"},
      {"another host name writes",
       post("Host: evil.example\r\nContent-Type: application/json\r\n", rename("rebound")), 403,
       "{\"error\":\"local API is only available on loopback\"}\n"},
      {"a cross-site simple post",
       post(host + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", rename("cross")),
       403, "{\"error\":\"cross-origin request refused\"}\n"},
      {"a cross-site JSON post",
       post(host + "Origin: http://evil.example\r\nContent-Type: application/json\r\n",
            rename("cross")),
       403, "{\"error\":\"cross-origin request refused\"}\n"},
      {"a read the browser marks cross-site",
       "GET /api/sessions HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n\r\n", 403,
       "{\"error\":\"cross-origin request refused\"}\n"},
      {"a same-origin form post", post(host + own + "Content-Type: text/plain\r\n", rename("form")),
       415, "{\"error\":\"content type must be application/json\"}\n"},
      {"a post without a content type", post(host, rename("bare")), 415,
       "{\"error\":\"content type must be application/json\"}\n"},
      // Any loopback origin with a port: wherever a development front end runs.
      {"another localhost port's JSON post",
       post(host + "Origin: http://localhost:5174\r\nSec-Fetch-Site: same-site\r\n"
                   "Content-Type: application/json\r\n",
            rename("port")),
       200, ""},
      {"another loopback address's JSON post",
       post(host + "Origin: http://127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n"
                   "Content-Type: application/json\r\n",
            rename("loop")),
       200, ""},
      {"a loopback origin without a port",
       post(host + "Origin: http://localhost\r\nSec-Fetch-Site: same-site\r\n"
                   "Content-Type: application/json\r\n",
            rename("noport")),
       403, "{\"error\":\"cross-origin request refused\"}\n"},
      // The development front end that runs without authentication.
      {"the development front end's JSON post",
       post(host + "Origin: http://localhost:5173\r\nSec-Fetch-Site: same-site\r\n"
                   "Content-Type: application/json\r\n",
            rename("vite")),
       200, ""},
      {"the development front end's form post",
       post(host + "Origin: http://localhost:5173\r\nContent-Type: text/plain\r\n",
            rename("vite-form")),
       415, "{\"error\":\"content type must be application/json\"}\n"},
      {"a same-origin JSON post",
       post(host + own + "Content-Type: application/json\r\n", rename("desk")), 200, ""},
      {"a tool's JSON post", post(host + "Content-Type: application/json\r\n", rename("tool")), 200,
       ""},
      {"a tool's read", "GET /api/health HTTP/1.1\r\n" + host + "\r\n", 200,
       "{\"status\":\"ok\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(api.port());
    ASSERT_TRUE(conn.Send(c.request));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, c.status) << got.head;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // Only the allowed posts changed the name.
  auto settings = LocalClient(api.port())->Get("/api/settings");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->body.find("\"name\":\"tool\""), std::string::npos) << settings->body;
  EXPECT_EQ(api.Terminate().status, 0);
}

// A NUL or another control character in a path is never part of a file
// name or a route: the plain 404, before anything is looked up.
TEST(DaemonApiE2E, PathsWithControlCharactersAreNotFound) {
  TempDir tmp;
  const std::string app = tmp / "app";
  ASSERT_TRUE(base::MkdirAll(app + "/assets").has_value());
  ASSERT_TRUE(base::WriteFile(app + "/index.html", "<html>app</html>").has_value());
  ASSERT_TRUE(base::WriteFile(app + "/assets/app.js", "console.log(1)").has_value());
  ApiProcess api(tmp / "data", Env(tmp / "home"), {"--app-dir", app});
  ASSERT_TRUE(api.WaitUntilServing());
  const std::string auth =
      "Host: " + api.addr() + "\r\nAuthorization: Bearer " + api.Token() + "\r\n\r\n";
  for (const char* path :
       {"/assets/app.js%00.html", "/index.html%00.js", "/assets/app.js%0a", "/assets%00/app.js",
        "/sessions%01", "/assets/app.js%7f", "/assets/app.js%C2%85", "/api/health%00",
        "/api/sessions/abc%00def", "/api/sessions/abc%1b", "/api/settings%09"}) {
    SCOPED_TRACE(path);
    RawConnection conn(api.port());
    ASSERT_TRUE(conn.Send(std::string("GET ") + path + " HTTP/1.1\r\n" + auth));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, 404) << got.head;
    EXPECT_EQ(got.body, "404 page not found\n");
    EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The same files without the control characters are there.
  RawConnection conn(api.port());
  ASSERT_TRUE(conn.Send("GET /assets/app.js HTTP/1.1\r\n" + auth));
  EXPECT_EQ(conn.ReadReply().status, 200);
  EXPECT_EQ(api.Terminate().status, 0);
}

TEST(DaemonApiE2E, PortZeroPrintsThePortBound) {
  TempDir tmp;
  Process api({"daemon", "api", "--data-dir", tmp / "data", "--addr", "127.0.0.1:0"},
              Env(tmp / "home"));
  const std::string line = api.ReadLine(testsupport::kPatience);
  const std::string prefix = "daemon api listening on http://127.0.0.1:";
  ASSERT_TRUE(base::HasPrefix(line, prefix)) << line;
  const int port = std::atoi(line.c_str() + prefix.size());
  ASSERT_GT(port, 0) << line;
  EXPECT_EQ(line, prefix + std::to_string(port));
  auto health = LocalClient(port)->Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 401);  // it is our server, asking for its token
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait().status, 0);
}

TEST(DaemonApiE2E, RefusalsBeforeServing) {
  TempDir tmp;
  const std::string d = tmp / "data";
  Env env(tmp / "home");
  ASSERT_TRUE(base::WriteFile(tmp / "file", "x").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp / "empty").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp / "dirindex/index.html").has_value());
  const int port = FreePort();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"app dir is a file",
       {"--app-dir", tmp / "file"},
       "",
       "daemon api failed: --app-dir must be a directory\n"},
      {"app dir without index",
       {"--app-dir", tmp / "empty"},
       "",
       "daemon api failed: --app-dir must contain a regular index.html\n"},
      {"index is a directory",
       {"--app-dir", tmp / "dirindex"},
       "",
       "daemon api failed: --app-dir must contain a regular index.html\n"},
      {"app dir missing",
       {"--app-dir", tmp / "missing"},
       "",
       "daemon api failed: app directory: stat " + (tmp / "missing") +
           ": no such file or directory\n"},
      {"all interfaces",
       {"--addr", "0.0.0.0:" + std::to_string(port)},
       "",
       "daemon api failed: listen address \"0.0.0.0:" + std::to_string(port) +
           "\" is not a loopback address\n"},
      {"another host's address",
       {"--addr", "192.0.2.1:" + std::to_string(port)},
       "",
       "daemon api failed: listen address \"192.0.2.1:" + std::to_string(port) +
           "\" is not a loopback address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"daemon", "api", "--data-dir", d};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = RunStrovia(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // A busy address: nothing claims to listen.
  ApiProcess first(d, env);
  ASSERT_TRUE(first.WaitUntilServing());
  Result busy = RunStrovia({"daemon", "api", "--data-dir", d, "--addr", first.addr()}, env);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err,
            "daemon api failed: listen tcp " + first.addr() + ": bind: address already in use\n");
  EXPECT_EQ(first.Terminate().status, 0);

  // A deletion in progress holds the archive lock exclusively.
  auto deletion = base::FileLock::TryExclusive(d + ".lifecycle.lock");
  ASSERT_TRUE(deletion.has_value());
  Result locked = RunStrovia(
      {"daemon", "api", "--data-dir", d, "--addr", "127.0.0.1:" + std::to_string(port)}, env);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, "daemon api failed: archive is in use by another Strovia process\n");
}

// The desktop application's use: it starts the command, waits for the line,
// works with the archive, and closes the command's input when done. Commands
// share the lock meanwhile; only a deletion's exclusive lock is kept out.
TEST(DaemonArchiveLockE2E, HoldsTheLockForItsCallerUntilStdinCloses) {
  TempDir tmp;
  const std::string d = tmp / "data";
  Env env(tmp / "home");
  Process holder({"daemon", "archive-lock", "--data-dir", d}, env);
  // Read from the kernel's lock table: probing with an exclusive lock could
  // win the lock before the holder takes it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SharedFlockHeld(d + ".lifecycle.lock"); }))
      << "the holder never took the archive lock";

  Result imported = RunStrovia({"import", "--source", "claude_code", "--path",
                                kTestData + "/api/claude-session.jsonl", "--data-dir", d},
                               env);
  EXPECT_EQ(imported.status, 0) << imported.err;
  // The holder is still there, waiting on its input (or it has gone, and
  // with it the lock).
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return testsupport::BlockedIn(holder.pid(), SYS_read, 0) ||
           testsupport::ChildExited(holder.pid());
  }));
  EXPECT_FALSE(ExclusiveIsFree(d)) << "the lock went before the caller closed the input";

  Result r = holder.Wait();  // closes its standard input
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "archive lifecycle lock acquired\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ExclusiveIsFree(d));
}

}  // namespace
}  // namespace strovia::e2e
