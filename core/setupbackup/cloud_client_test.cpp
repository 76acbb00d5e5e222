/*
 * Runs the setup backup client's Create, List and Download against a loopback server that plays
 * both the control plane and object storage. Each test usually sets the server's route first,
 * points a Client at the server's base address, makes one call, then checks the result and the
 * recorded requests. The JSON helpers build the control plane's answers: a record goes into a
 * plan, next to a signed operation whose URL leads back to the same server. The recorded requests
 * show how far a call got before it stopped, and that the bearer token stays out of storage
 * requests.
 */
#include "core/setupbackup/cloud_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/base/http/http_testing.h"
#include "core/base/text.h"

namespace strovia::setupbackup {
namespace {

constexpr const char* kToken = "tok-test-51c2";
// The signature part of every signed URL in these tests.
constexpr const char* kSignature = "X-Sig=sig-test-77";

using Seen = http::testing::SeenRequest;

// One loopback server standing for both the control plane (/v1/...) and
// object storage (/store/...). Every request is recorded, then answered by
// the test's route (Serve).
class FakeCloud : public http::testing::RecordingServer {
 public:
  // The address is known only once the server exists, so plans that carry this URL are built after
  // it. The object "obj" gives the server's base followed by "/store/obj?X-Sig=sig-test-77".
  std::string SignedURL(std::string_view object) const {
    return fmt::format("{}/store/{}?{}", base(), object, kSignature);
  }
  // Keeps the order of arrival and the query string, so one comparison with an expected list
  // checks the method, the target, the number and the order of the requests.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
};

void Reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

File MakeClientFile(std::string path, std::string data) {
  File f;
  f.Path = std::move(path);
  // The checksum and the size have to be taken before data is moved into f.Data below, since a
  // moved-from string no longer has to hold the content.
  f.Checksum = Hash(data);
  f.Size = static_cast<int64_t>(data.size());
  f.Mode = 0600;
  f.Data = Bytes(std::move(data));
  return f;
}

Bundle MakeBundle(std::string agent) {
  Bundle b;
  b.Version = 1;
  b.Agent = std::move(agent);
  // Reads b.Agent because the parameter was moved from above. Any agent other than "codex" gets
  // "CLAUDE.md", a name that fits "claude" alone.
  b.Files = {MakeClientFile(b.Agent == "codex" ? "AGENTS.md" : "CLAUDE.md", "be brief\n")};
  return b;
}

std::string MustEncode(const Bundle& b) {
  auto e = Encode(b);
  // A function that returns a value cannot use ASSERT_TRUE, so a failed encoding is reported here
  // and the test goes on with an empty string.
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e.value_or("");
}

// Fills the values in without JSON escaping, so they must hold no quotes or backslashes. Doubled
// braces in the format come out as single ones.
std::string RecordJSON(std::string_view id, std::string_view agent, int64_t length,
                       std::string_view checksum) {
  return fmt::format(
      R"({{"id":"{}","agent":"{}","machineId":"machine_1","createdAt":"2026-05-01T09:00:00Z",)"
      R"("byteLength":{},"checksum":"{}","state":"{}"}})",
      id, agent, length, checksum, "pending");
}

// Both arguments are inserted as raw JSON. Passing "null" as the operation therefore gives a plan
// without an operation, not one that holds a string.
std::string PlanJSON(std::string_view record, std::string_view operation) {
  return fmt::format(R"({{"backup":{},"operation":{}}})", record, operation);
}

// The method and contentLength are fixed and do not describe the transfers made with them: the
// tests expect a PUT or a GET, and bundles longer than 5 bytes. required_headers is raw JSON and
// defaults to an empty object.
std::string OperationJSON(std::string_view url, std::string_view required_headers = "{}") {
  return fmt::format(R"({{"url":"{}","method":"POST","expiresAt":"2026-05-01T09:15:00Z",)"
                     R"("operation":"upload","artifactId":"a1","generation":1,"contentLength":5,)"
                     R"("contentType":"application/json","requiredHeaders":{}}})",
                     url, required_headers);
}

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Header names that the HTTP layers on both ends add by themselves.
bool AddedByHTTPLayers(const std::string& name) {
  // Entries must be lower case because the name is lowered before the lookup. A header missing
  // from this set, such as User-Agent, would count as an extra one and fail the upload check.
  static const std::set<std::string> kNames = {
      "accept", "host", "content-length", "remote_addr", "remote_port", "local_addr", "local_port"};
  return kNames.count(base::AsciiLower(name)) > 0;
}

// Follows a whole backup: announce it, PUT the bytes to the signed URL, then report the part as
// complete. The id "b/1" holds a slash on purpose, so the last target shows that an id is escaped
// as one path segment, "b%2F1".
TEST(SetupCloudClientTest, CreateAnnouncesUploadsAndCompletes) {
  FakeCloud cloud;
  const Bundle bundle = MakeBundle("codex");
  const std::string encoded = MustEncode(bundle);
  const std::string sum = Hash(encoded);
  const auto size = static_cast<int64_t>(encoded.size());
  // The route captures locals by reference and runs while Create waits for its answers, so
  // whatever it uses is declared before it. The last branch answers the completion with a bare
  // record, where the announcement gets a record wrapped in a plan.
  cloud.Serve([&](const Seen& s, httplib::Response& res) {
    if (s.method == "POST" && s.target == "/v1/setup-backups") {
      Reply(res, 201,
            PlanJSON(RecordJSON("b/1", "codex", size, sum),
                     OperationJSON(
                         cloud.SignedURL("obj"),
                         R"({"content-type":"application/octet-stream","x-META-sum":"a b"})")));
    } else if (s.method == "PUT") {
      res.status = 200;
      res.set_header("ETag", "\"etag-1\"");
    } else {
      Reply(res, 200, RecordJSON("b/1", "codex", size, sum));
    }
  });
  // The trailing slash must not reach the request line: the targets expected below begin with
  // "/v1", not "//v1".
  Client client{.Endpoint = cloud.base() + "/", .Token = kToken};

  auto got = client.Create(Ctx(), bundle);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "b/1");
  EXPECT_EQ(got->Checksum, sum);

  auto seen = cloud.seen();
  // An ASSERT, because the checks below index seen[0] to seen[2] and would read past the end if
  // fewer requests had arrived.
  ASSERT_EQ(cloud.Targets(), (std::vector<std::string>{"POST /v1/setup-backups",
                                                       std::string("PUT /store/obj?") + kSignature,
                                                       "POST /v1/setup-backups/b%2F1/complete"}));
  EXPECT_EQ(seen[0].body, fmt::format(R"({{"agent":"codex","byteLength":{},"checksum":"{}",)"
                                      R"("consentOriginalBytes":true}})",
                                      size, sum));
  // The ETag keeps the quotes that storage sent, so they appear escaped in the JSON. The checksum
  // and size are those of the encoded bundle, sent as a single part.
  EXPECT_EQ(seen[2].body, fmt::format(R"({{"parts":[{{"PartNumber":1,"ETag":"\"etag-1\"",)"
                                      R"("Checksum":"{}","Size":{}}}]}})",
                                      sum, size));
  // Requests 0 and 2 went to the control plane and carry the token; request 1 is the storage
  // upload and is checked separately.
  for (int i : {0, 2}) {
    SCOPED_TRACE(seen[i].target);
    // Comparing inside EXPECT_TRUE makes a failure print only the expression and its result, where
    // EXPECT_EQ would print the header's value.
    EXPECT_TRUE(seen[i].Header("Authorization") == std::string("Bearer ") + kToken);
    EXPECT_EQ(seen[i].Header("Content-Type"), "application/json");
  }

  // The signed upload: the bundle's bytes, the plan's headers, nothing else.
  EXPECT_EQ(seen[1].body, encoded);
  EXPECT_FALSE(seen[1].Has("Authorization"));
  // A multiset keeps duplicates, so a header sent twice would differ from the expected set, while
  // the order of the headers does not matter.
  std::multiset<std::string> extra;
  for (const auto& [name, value] : seen[1].headers) {
    // Checked above, without ever printing its value.
    if (base::EqualFold(name, "Authorization")) continue;
    if (!AddedByHTTPLayers(name)) extra.insert(name + ": " + value);
  }
  // The plan gave "content-type" and "x-META-sum"; the names arrive in canonical case with their
  // values unchanged, including the space in "a b".
  EXPECT_EQ(extra, (std::multiset<std::string>{"Content-Type: application/octet-stream",
                                               "X-Meta-Sum: a b"}));
}

// Each case stops Create at a different point, and the target list proves where. A bad operation
// leaves just the announcement, a storage refusal adds the PUT, and no case reaches the completion
// request.
TEST(SetupCloudClientTest, CreateFailures) {
  const Bundle bundle = MakeBundle("claude");
  struct Case {
    const char* name;
    std::string operation;  // "null" for none
    int put_status;
    std::string want;  // error text
    std::vector<std::string> targets;
  };
  const std::string announce = "POST /v1/setup-backups";
  const std::string put = std::string("PUT /store/obj?") + kSignature;
  // An empty operation means that the loop builds one with the fake's own URL. That URL is
  // accepted, so "plain http to another host" is refused for its host and scheme, before any
  // upload starts.
  const Case cases[] = {
      {"no operation", "null", 200, "missing upload operation", {announce}},
      {"plain http to another host",
       OperationJSON("http://storage.example.com/obj?sig=1"),
       200,
       "invalid upload operation",
       {announce}},
      {"not a URL", OperationJSON("::nonsense"), 200, "invalid upload operation", {announce}},
      {"header name that is no token", "", 200, "invalid upload operation", {announce}},
      {"storage refuses", "", 403, "setup upload failed (403)", {announce, put}},
      {"storage redirects", "", 307, "setup upload failed (307)", {announce, put}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    std::string op = c.operation;
    if (op.empty()) {
      // This case is picked by its name, so renaming it in the table without changing this line
      // would turn it into an ordinary upload. A space is not allowed in an HTTP header name,
      // which makes "bad name" invalid.
      op = std::string(c.name) == "header name that is no token"
               ? OperationJSON(cloud.SignedURL("obj"), R"({"bad name":"x"})")
               : OperationJSON(cloud.SignedURL("obj"));
    }
    cloud.Serve([&](const Seen& s, httplib::Response& res) {
      if (s.method == "PUT") {
        res.status = c.put_status;
        // Matters for the 307 case: a client that followed the redirect would send another
        // request, and the target list would have an entry too many.
        res.set_header("Location", "/v1/setup-backups/elsewhere");
      } else {
        // The length 1 and "sha256:x" do not describe the bundle. The expected messages show that
        // the operation's or the storage's failure is what gets reported, not this mismatch.
        Reply(res, 200, PlanJSON(RecordJSON("b1", "claude", 1, "sha256:x"), op));
      }
    });
    Client client{.Endpoint = cloud.base(), .Token = kToken};
    auto got = client.Create(Ctx(), bundle);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(cloud.Targets(), c.targets);
  }
}

// No route is set because no request may arrive. The path "../outside" would leave the setup
// directory, and the bundle is refused for it before the announcement.
TEST(SetupCloudClientTest, InvalidBundleIsRefusedBeforeAnythingIsSent) {
  FakeCloud cloud;
  Bundle bad = MakeBundle("codex");
  bad.Files[0].Path = "../outside";
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  auto got = client.Create(Ctx(), bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrUnsafeOrCorruptFile)) << got.error().message();
  EXPECT_TRUE(cloud.seen().empty());
}

// Uses List to check how control plane answers are judged: 200 and 201 are decoded, while the 302,
// 401 and 500 rows fail with the status in the message, even though their body is a valid list.
TEST(SetupCloudClientTest, ControlPlaneStatuses) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success; "*" for a decoding failure
  };
  const std::string one = R"({"backups":[)" + RecordJSON("b1", "codex", 10, "sha256:x") + "]}";
  // The 204 row passes the status check but has nothing to decode. The padded row is valid JSON
  // that ends 14 bytes over the limit (11 before the spaces and 3 after), so its size alone makes
  // it fail.
  const Case cases[] = {
      {200, one, ""},
      {201, one, ""},
      {204, "", "*"},
      {200, R"({"backups":)" + std::string(kMaxControlReplyBytes, ' ') + "[]}", "*"},
      {302, one, "setup Cloud request failed (302)"},
      {401, one, "setup Cloud request failed (401)"},
      {500, one, "setup Cloud request failed (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeCloud cloud;
    cloud.Serve([&](const Seen&, httplib::Response& res) {
      res.set_header("Location", "/v1/redirected");
      Reply(res, c.status, c.body);
    });
    Client client{.Endpoint = cloud.base(), .Token = kToken};
    auto got = client.List(Ctx(), "machine_1");
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].ID, "b1");
      EXPECT_EQ((*got)[0].ByteLength, 10);
    } else {
      ASSERT_FALSE(got.has_value());
      // The wording of a decoding failure is left open; it just must not look like the status
      // failure, whose message starts with this prefix.
      if (c.want == "*") {
        EXPECT_FALSE(base::HasPrefix(got.error().message(), "setup Cloud request"))
            << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.want);
      }
    }
    EXPECT_EQ(cloud.seen().size(), 1u);  // redirects are not followed
  }
}

// A null list counts as success with no backups. The endpoint is tried bare and with two trailing
// slashes, and both must give the same target.
TEST(SetupCloudClientTest, ListTargets) {
  FakeCloud cloud;
  cloud.Serve([](const Seen&, httplib::Response& res) { Reply(res, 200, R"({"backups":null})"); });
  for (const std::string& endpoint : {cloud.base(), cloud.base() + "//"}) {
    Client client{.Endpoint = endpoint, .Token = kToken};
    auto got = client.List(Ctx(), "my mac/1&2");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "GET");
    // In the query a space becomes "+", "/" becomes "%2F" and "&" becomes "%26". A bare "&" would
    // end the machine id at "my mac/1" and start another parameter.
    EXPECT_EQ(s.target, "/v1/setup-backups?machineId=my+mac%2F1%262");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    EXPECT_TRUE(s.Header("Authorization") == std::string("Bearer ") + kToken);
  }
}

// The record's length and checksum are computed from the bytes that storage returns, so the
// download passes verification. The id "b 1" shows path escaping, where a space becomes "%20" and
// not the "+" used in a query.
TEST(SetupCloudClientTest, DownloadVerifiesAndReturnsTheBundle) {
  FakeCloud cloud;
  const Bundle bundle = MakeBundle("codex");
  const std::string encoded = MustEncode(bundle);
  cloud.Serve([&](const Seen& s, httplib::Response& res) {
    // Both requests are GETs, so the route tells the control plane from storage by path, not by
    // method as in the Create tests.
    if (s.target.starts_with("/v1/")) {
      Reply(
          res, 200,
          PlanJSON(RecordJSON("b 1", "codex", static_cast<int64_t>(encoded.size()), Hash(encoded)),
                   OperationJSON(cloud.SignedURL("obj"), R"({"x-goog-thing":"v"})")));
    } else {
      res.status = 200;
      res.set_content(encoded, "application/octet-stream");
    }
  });
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  auto got = client.Download(Ctx(), "b 1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Bundle, bundle);
  EXPECT_EQ(got->Backup.ID, "b 1");

  auto seen = cloud.seen();
  ASSERT_EQ(cloud.Targets(),
            (std::vector<std::string>{"GET /v1/setup-backups/b%201/download",
                                      std::string("GET /store/obj?") + kSignature}));
  EXPECT_TRUE(seen[0].Header("Authorization") == std::string("Bearer ") + kToken);
  EXPECT_FALSE(seen[1].Has("Authorization"));
  EXPECT_EQ(seen[1].Header("X-Goog-Thing"), "v");
}

// Each case breaks one thing and leaves the rest consistent, so the expected error can come from
// that one check alone. The cases cover the record, the operation, the storage status, the
// received bytes and finally the decoded bundle.
TEST(SetupCloudClientTest, DownloadFailures) {
  const std::string codex = MustEncode(MakeBundle("codex"));
  const std::string claude = MustEncode(MakeBundle("claude"));
  const std::string not_a_bundle = R"({"version":2,"agent":"codex"})";
  struct Case {
    const char* name;
    std::string agent;      // recorded by the control plane
    int64_t length;         // recorded
    std::string checksum;   // recorded
    std::string operation;  // "" for a signed URL on the fake
    int status;             // of the storage answer
    std::string body;       // of the storage answer
    base::Error want;
    bool downloads;  // whether storage is asked at all
  };
  const int64_t n = static_cast<int64_t>(codex.size());
  // In "recorded length 0" the empty body and Hash("") agree with the record, so only the rule
  // against a zero length can refuse it. The 206 and 404 answers carry the full, correct bytes and
  // fail by status alone. In the last two cases length and checksum match, which lets the call get
  // as far as the agent and manifest checks.
  const Case cases[] = {
      {"one byte longer", "codex", n, Hash(codex), "", 200, codex + " ", ErrChecksumMismatch, true},
      {"one byte shorter", "codex", n, Hash(codex), "", 200, codex.substr(1), ErrChecksumMismatch,
       true},
      {"other bytes of the same length", "codex", n, Hash(codex), "", 200,
       std::string(codex.size(), 'x'), ErrChecksumMismatch, true},
      {"recorded length 0", "codex", 0, Hash(""), "", 200, "", ErrInvalidBackupMetadata, false},
      {"recorded length over the limit", "codex", kMaxBundleBytes + 1, Hash(codex), "", 200, codex,
       ErrInvalidBackupMetadata, false},
      {"no operation", "codex", n, Hash(codex), "null", 200, codex, ErrInvalidBackupMetadata,
       false},
      {"plain http to another host", "codex", n, Hash(codex),
       OperationJSON("http://storage.example.com/obj?sig=1"), 200, codex,
       ErrInvalidDownloadOperation, false},
      {"partial content", "codex", n, Hash(codex), "", 206, codex, ErrDownloadFailed, true},
      {"not found", "codex", n, Hash(codex), "", 404, codex, ErrDownloadFailed, true},
      {"agent differs from the record", "codex", static_cast<int64_t>(claude.size()), Hash(claude),
       "", 200, claude, ErrAgentMismatch, true},
      {"verified bytes that are no valid bundle", "codex",
       static_cast<int64_t>(not_a_bundle.size()), Hash(not_a_bundle), "", 200, not_a_bundle,
       ErrInvalidManifest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    const std::string op =
        c.operation.empty() ? OperationJSON(cloud.SignedURL("obj")) : c.operation;
    cloud.Serve([&](const Seen& s, httplib::Response& res) {
      if (s.target.starts_with("/v1/")) {
        Reply(res, 200, PlanJSON(RecordJSON("b1", c.agent, c.length, c.checksum), op));
      } else {
        res.status = c.status;
        res.set_content(c.body, "application/octet-stream");
      }
    });
    Client client{.Endpoint = cloud.base(), .Token = kToken};
    auto got = client.Download(Ctx(), "b1");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
    // One request means that the plan itself was refused; two mean that storage was asked and its
    // answer was refused.
    EXPECT_EQ(cloud.seen().size(), c.downloads ? 2u : 1u);
  }
}

// No server runs here. A client that tried to connect would report the request as unavailable, so
// these specific errors show that the endpoint was refused earlier. Plain http passes for the
// loopback server in the other tests, but not for a named host.
TEST(SetupCloudClientTest, EndpointsRefusedBeforeAnythingIsSent) {
  const std::pair<std::string, base::Error> cases[] = {
      {"", ErrInvalidCloudEndpoint},
      {"cloud.example.com", ErrInvalidCloudEndpoint},
      {" https://cloud.example.com", ErrInvalidCloudEndpoint},
      {"http://cloud.example.com", ErrInsecureCloudEndpoint},
  };
  for (const auto& [endpoint, want] : cases) {
    SCOPED_TRACE(endpoint);
    Client client{.Endpoint = endpoint, .Token = kToken};
    auto got = client.List(Ctx(), "m");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), want)) << got.error().message();
  }
}

TEST(SetupCloudClientTest, TransportFailuresShowNeitherTokenNorSignature) {
  std::string dead;
  {
    FakeCloud gone;  // its port is free again once it stops
    dead = gone.base();
  }
  Client client{.Endpoint = dead, .Token = kToken};
  client.RetryBackoff = base::kMillisecond;
  auto listed = client.List(Ctx(), "m");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "setup Cloud request unavailable");
  EXPECT_TRUE(base::Is(listed.error(), ErrCloudRequestUnavailable));

  // The control plane answers, but the signed URL leads nowhere.
  FakeCloud cloud;
  // Uses the same signature constant that the check below searches for, so the failing URL really
  // contains the text that must not appear in the errors.
  const std::string signed_url = dead + "/store/obj?" + kSignature;
  cloud.Serve([&](const Seen& s, httplib::Response& res) {
    // Download refuses a recorded length of 0 before it contacts storage, so a positive length
    // such as 5 is needed to reach the dead address.
    Reply(res, 200, PlanJSON(RecordJSON("b1", "codex", 5, "sha256:x"), OperationJSON(signed_url)));
    (void)s;
  });
  client.Endpoint = cloud.base();
  auto created = client.Create(Ctx(), MakeBundle("codex"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "setup upload unavailable");
  auto downloaded = client.Download(Ctx(), "b1");
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().message(), "setup download unavailable");
  for (const base::Error& e : {created.error(), downloaded.error()}) {
    // Neither the text nor anything it wraps carries a secret.
    std::vector<base::Error> chain{e};
    // Visits the error and its causes depth first with an explicit stack, so a secret wrapped
    // several levels down would still be found.
    while (!chain.empty()) {
      base::Error cur = chain.back();
      chain.pop_back();
      EXPECT_FALSE(base::Contains(cur.message(), kToken));
      EXPECT_FALSE(base::Contains(cur.message(), kSignature));
      for (const base::Error& c : cur.causes()) chain.push_back(c);
    }
  }
}

// The context is cancelled before the call. The error has to match both the client's own failure
// and the cancellation, so a caller can tell a cancelled request from an unreachable cloud.
TEST(SetupCloudClientTest, CancelledContextSendsNothing) {
  FakeCloud cloud;
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  auto got = client.Download(ctx, "b1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrCloudRequestUnavailable));
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_TRUE(cloud.seen().empty());
}

}  // namespace
}  // namespace strovia::setupbackup
