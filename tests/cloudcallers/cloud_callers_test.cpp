// Every client that carries the bearer token refuses an endpoint that would
// send it in the clear to another machine, before anything is sent, and its
// refusal unwraps to cloudcall::ErrInsecureEndpoint. The same calls to an
// https endpoint do go out, so a refusal here is never a call that simply
// failed to happen.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/credentials/device_login.h"
#include "cli/internal/credentials/session_client.h"
#include "cli/internal/daemon/daemon_heartbeat.h"
#include "cli/internal/mcp/cloud.h"
#include "core/artifactsync/client/client.h"
#include "core/base/http/http_testing.h"
#include "core/base/http/transport_testing.h"
#include "core/cloudcall/cloudcall.h"
#include "core/setupbackup/cloud_client.h"
#include "core/shareclient/shareclient.h"
#include "core/syncclient/client.h"

namespace strovia {
namespace {

// Runs one table of client calls twice, first through a fake transport and then against a real
// server on this machine. Callers() builds the table; its entries set up what they need for the
// endpoint and HTTP client they are given, make one call and reduce the outcome to a status. Both
// tests loop over that table, so a client added there is held to the refusal and to the loopback
// rule alike. The servers' replies are always 500, because the tests judge which requests leave
// and how refusals read, not what a successful call returns.
constexpr std::string_view kToken = "tok-SECRET-1234";
const base::Context kCtx = base::Context::Background();

// Malformed JSON is recorded as a test failure, and an empty map is returned in its place, so the
// missing document is never dereferenced and the caller still gets a node to pass on.
json::Node Args(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::Node::FromValue(doc->root()) : json::Node::Map();
}

// Satisfies the store parameter of EnsureFresh without touching disk. Load returns default
// credentials until a Save replaces them.
class MemoryStore final : public credentials::Store {
 public:
  base::Status Clear() override { return base::Ok(); }
  std::string Description() const override { return "memory"; }
  base::Result<credentials::Credentials> Load() override { return stored; }
  base::Status Save(const credentials::Credentials& c) override {
    stored = c;
    return base::Ok();
  }
  credentials::Credentials stored;
};

// One call of one client, to `endpoint`, through `client`.
struct Caller {
  std::string name;
  // Endpoint and client arrive with the call, not when the table is built, so one entry can be run
  // against several endpoints with no state carried between runs.
  std::function<base::Status(const std::string& endpoint, const http::Client& client)> call;
};

// Gives calls with different result types the one return type Caller needs. The value is
// discarded, but the error itself is handed on, since the first test searches it and its causes.
template <typename T>
base::Status Drop(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

std::vector<Caller> Callers() {
  std::vector<Caller> all;
  // The closures capture nothing and use only their parameters and namespace constants, so they
  // stay valid after Callers() returns.
  auto add = [&](std::string name, auto fn) { all.push_back(Caller{std::move(name), fn}); };

  add("record sync: batch", [](const std::string& e, const http::Client& c) {
    syncclient::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTPClient = c};
    syncmodel::BatchRequest batch;
    batch.IdempotencyKey = "k";
    return Drop(client.UploadBatch(kCtx, batch));
  });
  add("record sync: snapshot", [](const std::string& e, const http::Client& c) {
    syncclient::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTPClient = c};
    return Drop(client.SessionSnapshot(kCtx, "s1"));
  });
  add("shares: create", [](const std::string& e, const http::Client& c) {
    shareclient::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTP = c};
    return Drop(client.Create(kCtx, shareclient::CreateRequest{.SessionID = "s1"}));
  });
  add("shares: list", [](const std::string& e, const http::Client& c) {
    shareclient::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTP = c};
    return Drop(client.List(kCtx, "s1"));
  });
  add("shares: revoke", [](const std::string& e, const http::Client& c) {
    shareclient::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTP = c};
    return Drop(client.Revoke(kCtx, "slug"));
  });
  add("setup backup: list", [](const std::string& e, const http::Client& c) {
    setupbackup::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTP = c};
    return Drop(client.List(kCtx, "m1"));
  });
  add("setup backup: download", [](const std::string& e, const http::Client& c) {
    setupbackup::Client client{.Endpoint = e, .Token = std::string(kToken), .HTTP = c};
    return Drop(client.Download(kCtx, "b1"));
  });
  add("artifacts: initiate", [](const std::string& e, const http::Client& c) {
    auto client = artifactsync::NewHTTPClient(e, std::string(kToken), c);
    return Drop(client.Initiate(kCtx, artifactsync::Manifest{}, "k"));
  });
  add("artifacts: status", [](const std::string& e, const http::Client& c) {
    auto client = artifactsync::NewHTTPClient(e, std::string(kToken), c);
    return Drop(client.Status(kCtx, "a1"));
  });
  add("restores: manifest", [](const std::string& e, const http::Client& c) {
    auto client = artifactsync::NewHTTPClient(e, std::string(kToken), c);
    return Drop(
        client.CreateRestoreManifest(kCtx, artifactsync::restore::Scope{.Mode = "whole"}, "k"));
  });
  add("restores: refresh download", [](const std::string& e, const http::Client& c) {
    auto client = artifactsync::NewHTTPClient(e, std::string(kToken), c);
    return Drop(client.RefreshRestoreDownload(kCtx, "m1", "a1", 1));
  });
  add("MCP cloud: search", [](const std::string& e, const http::Client& c) {
    // This backend takes shared ownership of its HTTP client, so it gets a copy of `c`. The first
    // test relies on that copy still sending through the same fake transport, or its record of
    // calls would stay empty.
    mcp::CloudBackend backend{.Endpoint = e,
                              .Token = std::string(kToken),
                              .HTTPClient = std::make_shared<const http::Client>(c)};
    return Drop(backend.searchSessions(kCtx, Args(R"({"query":"q"})")));
  });
  add("MCP cloud: session", [](const std::string& e, const http::Client& c) {
    mcp::CloudBackend backend{.Endpoint = e,
                              .Token = std::string(kToken),
                              .HTTPClient = std::make_shared<const http::Client>(c)};
    return Drop(backend.getSession(kCtx, Args(R"({"id":"s1"})")));
  });
  add("login: device start", [](const std::string& e, const http::Client& c) {
    return Drop(credentials::deviceLoginStart(
        kCtx, c, e,
        {.clientName = "strovia-cli on box", .machineId = "m1", .machineLabel = "box"}));
  });
  add("login: device poll", [](const std::string& e, const http::Client& c) {
    return Drop(credentials::deviceLoginPoll(kCtx, c, e, "dev-code"));
  });
  add("session: logout", [](const std::string& e, const http::Client& c) {
    // Holds a pointer, not a copy: `c` must outlive the session, which ends with this closure.
    credentials::cloudSessionClient session{.HTTPClient = &c};
    return Drop(session.post(kCtx, e, "/v1/auth/logout", std::nullopt, kToken));
  });
  add("session: refresh", [](const std::string& e, const http::Client& c) {
    credentials::cloudSessionClient session{.HTTPClient = &c};
    // The store starts out empty; the credentials to renew are passed to EnsureFresh directly.
    MemoryStore store;
    credentials::Credentials due;
    due.Endpoint = e;
    due.Token = std::string(kToken);
    due.RefreshToken = "tok-REFRESH-5678";
    due.ExpiresAt = base::Time::Unix(1);  // long past: refresh now
    return Drop(session.EnsureFresh(kCtx, store, due));
  });
  add("daemon: heartbeat", [](const std::string& e, const http::Client& c) {
    // Already returns a status, so Drop is not needed. The token is passed as a view, which is
    // fine because it refers to a string literal.
    return daemon::postHeartbeat(kCtx, {.Endpoint = e, .Token = kToken, .HTTP = &c},
                                 cloudcall::Text("{}"));
  });
  return all;
}

// Joins the messages of the whole error tree, depth first, one per line: "a" caused by "b" (itself
// caused by "c") and by "d" gives "a", "b", "c", "d". Checking the top message alone would miss a
// token quoted further down.
std::string AllText(const base::Error& err) {
  std::string out = err.message();
  for (const base::Error& cause : err.causes()) out += "\n" + AllText(cause);
  return out;
}

TEST(CloudCallersTest, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  for (const Caller& caller : Callers()) {
    SCOPED_TRACE(caller.name);
    // A new transport for each caller keeps the record of calls its own: the emptiness check and
    // calls()[0] below can't see another caller's requests.
    auto transport = std::make_shared<http::testing::FakeTransport>(
        [](const http::Request&) { return http::testing::Reply(500, "{}"); });
    const http::Client client({.timeout = 5 * base::kSecond, .transport = transport});

    // A host name, a private IPv4 address and an IPv6 address just next to loopback (::1), so
    // being on a local network or looking like loopback is not enough to pass.
    for (std::string endpoint :
         {"http://cloud.example.test:8080", "http://10.0.0.5", "http://[::2]:9"}) {
      SCOPED_TRACE(endpoint);
      base::Status st = caller.call(endpoint, client);
      // Must be fatal, since st.error() is read next. It ends the whole test, so later callers are
      // not tried.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), cloudcall::ErrInsecureEndpoint)) << st.error().message();
      EXPECT_EQ(AllText(st.error()).find(kToken), std::string::npos);
    }
    // Has to come before the https call, which adds to the same record.
    EXPECT_TRUE(transport->calls().empty()) << "a refused call reached the transport";

    // The same call to an https endpoint does go out, carrying the token.
    (void)caller.call("https://cloud.example.test", client);
    // Guards the calls()[0] below against an empty record.
    ASSERT_FALSE(transport->calls().empty());
    // rfind with position 0 can match only at the start, so 0 means the URL begins with this
    // prefix and a mismatch gives npos. A URL that merely contains the prefix later on fails.
    EXPECT_EQ(transport->calls()[0].request.url.rfind("https://cloud.example.test/v1/", 0), 0u)
        << transport->calls()[0].request.url;
  }
}

// The same table over the wire: a recording server on this machine is
// reached through a loopback endpoint, never through one that names another
// host.
TEST(CloudCallersTest, ALoopbackEndpointReachesTheServer) {
  // One server serves the whole table, so its list of requests keeps growing and `before` marks
  // where the previous caller left it.
  http::testing::RecordingServer server(500, "{}");
  const http::Client client({.timeout = 5 * base::kSecond});
  size_t before = 0;
  for (const Caller& caller : Callers()) {
    SCOPED_TRACE(caller.name);
    (void)caller.call(server.base(), client);
    size_t now = server.seen().size();
    // Asks for growth, not for exactly one more: with 3 seen before, 4 or 5 now both pass, so a
    // client may send more than one request.
    EXPECT_GT(now, before);
    // Moved on even after a failed check, so each caller is judged on its own requests.
    before = now;
  }
}

}  // namespace
}  // namespace strovia
