// The stand-in's own surface: the request log and its helpers, machines and
// heartbeats (whose clients are still to come), the bearer check, and the
// cloud_standin executable that end-to-end tests run.
#include <gtest/gtest.h>

#include "core/artifactsync/client/client.h"
#include "core/base/http/http.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"
#include "tests/support/clock.h"
#include "tests/support/cloud_standin_child.h"

namespace strovia::fakes {
namespace {

const base::Context kStandinCtx = base::Context::Background();

// Just the parts of an HTTP answer that these tests compare.
struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request without going through a typed client. An empty token sends no Authorization
// header at all, and an empty body no content type.
Reply Call(const std::string& method, const std::string& url, const std::string& token,
           std::string body = "") {
  http::Request req{.method = method, .url = url, .body = std::move(body)};
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  auto resp = http::Client().Do(kStandinCtx, req);
  EXPECT_TRUE(resp.has_value()) << resp.error().message();
  // When no answer arrived, status 0 goes back, so the caller's own check fails as well and
  // nothing reads a missing response.
  if (!resp) return {};
  return Reply{resp->status, resp->body};
}

// The log has to prove that a token was sent without giving it away, neither through its accessors
// nor in the text a failing test prints.
TEST(RequestLog, TheAuthorizationHeaderIsAnsweredForButNeverShown) {
  testing::Running cloud;
  const std::string token = cloud->IssueToken(kDefaultAccount, "machine_a");
  Call("GET", cloud.url() + "/v1/machines?x=1", token);
  Call("GET", cloud.url() + "/v1/nowhere", "");

  std::vector<LoggedRequest> log = cloud->Requests();
  ASSERT_EQ(log.size(), 2u);
  const LoggedRequest& listed = log[0];
  EXPECT_EQ(listed.endpoint, endpoints::kMachinesList);
  // Path and query are logged apart, without the question mark.
  EXPECT_EQ(listed.path, "/v1/machines");
  EXPECT_EQ(listed.query, "x=1");
  EXPECT_TRUE(HasAuthorization(listed));
  EXPECT_TRUE(CarriesBearer(listed, token));
  // The token with one more character must not count as a match, so the comparison covers the
  // whole token.
  EXPECT_FALSE(CarriesBearer(listed, token + "x"));
  EXPECT_EQ(AuthorizationScheme(listed), "Bearer");
  // Reading the header by name gives nothing, although HasAuthorization has just confirmed that it
  // was sent.
  EXPECT_EQ(listed.Header("Authorization"), "");
  // The client sent no such header, so the log must not show one.
  EXPECT_FALSE(listed.HasHeader("REMOTE_ADDR"));
  // PrintToString gives the text that GoogleTest shows for a value in a failure message, which is
  // where a token could slip out.
  std::string printed = ::testing::PrintToString(listed);
  EXPECT_EQ(printed.find(token), std::string::npos) << printed;
  EXPECT_NE(printed.find("Authorization: <redacted>"), std::string::npos) << printed;

  // A request that fits no route is still logged, with an empty endpoint.
  EXPECT_EQ(log[1].endpoint, "");
  EXPECT_FALSE(HasAuthorization(log[1]));
  EXPECT_EQ(cloud->Requests(endpoints::kMachinesList).size(), 1u);
  cloud->ClearRequests();
  EXPECT_TRUE(cloud->Requests().empty());
}

// The fake clock lets a token run out without waiting. The two tokens belong to different
// machines, so expiry and revocation are tested apart.
TEST(BearerCheck, OnlyALiveTokenOfALiveMachineGetsIn) {
  testsupport::FakeClock clock;
  testing::Running cloud(Options{.clock = &clock});
  const std::string lasting = cloud->IssueToken(kDefaultAccount, "machine_a");
  const std::string brief = cloud->IssueToken(kDefaultAccount, "machine_b", base::kMinute);
  const std::string url = cloud.url() + "/v1/machines";

  EXPECT_EQ(Call("GET", url, "").status, 401);
  EXPECT_EQ(Call("GET", url, "sat_made_up").status, 401);
  EXPECT_EQ(Call("GET", url, brief).status, 200);
  // Advances by exactly the brief token's lifetime: a token is already refused at the moment it
  // expires, not only after it.
  clock.Advance(base::kMinute);
  Reply expired = Call("GET", url, brief);
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("\"code\":\"auth_required\""), std::string::npos) << expired.body;

  ASSERT_TRUE(cloud->RevokeMachine(kDefaultAccount, "machine_a"));
  // This token has not run out, so its refusal comes from the revoked machine and carries a
  // different code from the expired one.
  Reply revoked = Call("GET", url, lasting);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_NE(revoked.body.find("\"code\":\"machine_revoked\""), std::string::npos) << revoked.body;
}

// Uses a token bound to no machine, as a browser login would have, beside one bound to machine_a.
// What a heartbeat may report depends on which of them sends it.
TEST(Machines, ListRenameRevokeAndHeartbeats) {
  testing::Running cloud;
  const std::string web = cloud->IssueToken(kDefaultAccount, "");
  const std::string daemon = cloud->IssueToken(kDefaultAccount, "machine_a");
  const std::string base = cloud.url();

  Reply beat = Call("POST", base + "/v1/agents/heartbeat", daemon,
                    R"({"machineId":"machine_a","machineLabel":"Work laptop","sourceCount":3})");
  EXPECT_EQ(beat.status, 204);
  ASSERT_EQ(cloud->Heartbeats().size(), 1u);
  EXPECT_EQ(cloud->Heartbeats()[0].MachineID, "machine_a");
  // A member the test sent in the heartbeat can be read back from the recorded body.
  EXPECT_EQ(cloud->Heartbeats()[0].Body.Find("sourceCount")->AsInt64(), 3);
  EXPECT_TRUE(cloud->Machine(kDefaultAccount, "machine_a")->LastSeenAt.has_value());
  // A token bound to machine_a may not report for machine_b.
  EXPECT_EQ(
      Call("POST", base + "/v1/agents/heartbeat", daemon, R"({"machineId":"machine_b"})").status,
      403);
  // The token's own machine does not stand in for a machineId missing from the body.
  EXPECT_EQ(Call("POST", base + "/v1/agents/heartbeat", daemon, R"({"sourceCount":3})").status,
            422);
  // A heartbeat introduces a machine the account did not know.
  EXPECT_EQ(Call("POST", base + "/v1/agents/heartbeat", web,
                 R"({"machineId":"machine c","machineLabel":"CI"})")
                .status,
            204);

  Reply list = Call("GET", base + "/v1/machines", web);
  EXPECT_EQ(list.status, 200);
  // Matching a stretch of raw JSON also fixes the order of these members in the answer.
  EXPECT_NE(list.body.find(R"("machineId":"machine c","label":"CI","status":"active")"),
            std::string::npos)
      << list.body;

  // The id contains a blank, sent as %20, so this works only if the path segment is decoded. The
  // label's outer blanks are dropped.
  Reply renamed =
      Call("PATCH", base + "/v1/machines/machine%20c", web, R"({"label":" Build box "})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_NE(renamed.body.find(R"("label":"Build box")"), std::string::npos) << renamed.body;
  // A label made of blanks is empty once trimmed, and is refused.
  Reply blank = Call("PATCH", base + "/v1/machines/machine%20c", web, R"({"label":"  "})");
  EXPECT_EQ(blank.status, 422);
  EXPECT_NE(blank.body.find(R"("message":"label is required")"), std::string::npos) << blank.body;
  Reply unknown = Call("POST", base + "/v1/machines/nope/revoke", web);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find(R"("message":"machine not found")"), std::string::npos)
      << unknown.body;

  Reply revoked = Call("POST", base + "/v1/machines/machine_a/revoke", web);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_NE(revoked.body.find(R"("status":"revoked")"), std::string::npos) << revoked.body;
  EXPECT_NE(revoked.body.find(R"("revokedAt":")"), std::string::npos) << revoked.body;
  // The web token is still good, but the machine it reports for has been revoked, so the heartbeat
  // is refused.
  EXPECT_EQ(Call("POST", base + "/v1/agents/heartbeat", web, R"({"machineId":"machine_a"})").status,
            401);
  // Of the five heartbeats sent, only the two answered with 204 were recorded.
  EXPECT_EQ(cloud->Heartbeats().size(), 2u);
}

// Takes one 100-byte artifact from its signed upload through completion to its signed download,
// checking at both ends that a bearer token is refused.
TEST(SignedURLs, RefuseABearerTokenAndHonourRanges) {
  testing::Running cloud;
  const std::string token = cloud->IssueToken(kDefaultAccount, "machine_a");
  auto client = artifactsync::NewHTTPClient(cloud.url(), token);
  const std::string bytes = testing::Object(100);
  auto plan = client.Initiate(kStandinCtx, testing::ManifestFor(bytes), "k");
  ASSERT_TRUE(plan.has_value());
  const artifactsync::Operation& put = plan->Operations.at(0);

  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    int status;
  };
  // The refused uploads come first and the good one last, so the part is stored only by a request
  // made as signed. The first case has the signed header, so its 400 is due to the token alone.
  const std::vector<Case> puts = {
      {"with the bearer token",
       {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + token}},
       400},
      {"without the signed header", {}, 403},
      {"as signed", {{"Content-Type", "application/octet-stream"}}, 200},
  };
  for (const Case& tc : puts) {
    SCOPED_TRACE(tc.name);
    auto resp = http::Client().Do(
        kStandinCtx,
        http::Request{.method = "PUT", .url = put.URL, .headers = tc.headers, .body = bytes});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, tc.status);
  }
  // The signature covers one path: another part's is refused.
  std::string elsewhere = put.URL;
  // Replaces the 8 characters of "/parts/1" and leaves the query, with its signature, as it was.
  elsewhere.replace(elsewhere.find("/parts/1"), 8, "/parts/2");
  EXPECT_EQ(
      http::Client()
          .Do(kStandinCtx, http::Request{.method = "PUT",
                                         .url = elsewhere,
                                         .headers = {{"Content-Type", "application/octet-stream"}},
                                         .body = bytes})
          ->status,
      403);

  // What the cloud acknowledged completes it.
  auto status = client.Status(kStandinCtx, plan->Artifact.ArtifactID);
  ASSERT_TRUE(status.has_value());
  // Completion needs the receipts, and the status call has just returned them for the one accepted
  // upload.
  ASSERT_TRUE(
      client.Complete(kStandinCtx, plan->Artifact.ArtifactID, status->AcknowledgedParts, "c")
          .has_value());
  // The artifact can be restored only now that it is complete; the manifest's entry holds the
  // signed download URL.
  auto manifest = client.CreateRestoreManifest(kStandinCtx, {.Mode = "whole"}, "m");
  ASSERT_TRUE(manifest.has_value());
  const std::string get = manifest->Entries.at(0).Download->URL;

  struct RangeCase {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The object's last byte has offset 99. "bytes=90-" therefore gives 10 bytes, "bytes=95-500" is
  // cut back to 95-99 and gives 5, and "bytes=100-" starts beyond the end and gets 416 with no
  // body. The empty range sends no header and expects the whole object.
  const std::vector<RangeCase> gets = {
      {"", 200, bytes, ""},
      {"bytes=90-", 206, bytes.substr(90), "bytes 90-99/100"},
      {"bytes=10-19", 206, bytes.substr(10, 10), "bytes 10-19/100"},
      {"bytes=95-500", 206, bytes.substr(95), "bytes 95-99/100"},
      {"bytes=100-", 416, "", "bytes */100"},
  };
  for (const RangeCase& tc : gets) {
    SCOPED_TRACE(tc.range);
    http::Request req{.method = "GET", .url = get};
    if (!tc.range.empty()) req.headers.push_back({"Range", tc.range});
    auto resp = http::Client().Do(kStandinCtx, req);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->body, tc.body);
    EXPECT_EQ(resp->HeaderValue("Content-Range"), tc.content_range);
  }
  // The same URL that worked above is refused once a bearer token comes with it.
  auto with_token = http::Client().Do(
      kStandinCtx,
      http::Request{
          .method = "GET", .url = get, .headers = {{"Authorization", "Bearer " + token}}});
  ASSERT_TRUE(with_token.has_value());
  EXPECT_EQ(with_token->status, 400);
}

TEST(Executable, PrintsItsURLServesAndStopsWhenItsInputCloses) {
  // The executable, as an end-to-end test runs it.
  testsupport::CloudStandinChild proc(CLOUD_STANDIN_BINARY, {"--auto-approve"});
  const std::string base = proc.url();
  // The address must be the loopback one; the port is whatever the process reports.
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  // A login approves itself at its first poll.
  Reply start =
      Call("POST", base + "/v1/auth/device/start", "", R"({"machineId":"m1","machineLabel":"L"})");
  ASSERT_EQ(start.status, 200);
  auto code_at = start.body.find("\"deviceCode\":\"");
  ASSERT_NE(code_at, std::string::npos);
  // The searched text, from its opening quote to the one before the value, is 14 characters long.
  // The code runs from there to the next quote.
  std::string code =
      start.body.substr(code_at + 14, start.body.find('"', code_at + 14) - code_at - 14);
  Reply approved =
      Call("POST", base + "/v1/auth/device/poll", "", R"({"deviceCode":")" + code + R"("})");
  EXPECT_NE(approved.body.find("\"status\":\"approved\""), std::string::npos) << approved.body;

  // Tests steer it over HTTP: a token, a fault, the log.
  Reply issued = Call("POST", base + "/_standin/tokens", "", R"({"machineId":"m2"})");
  ASSERT_EQ(issued.status, 200);
  // Ten characters stand before the token and two after it, which makes the 12 taken off the
  // length.
  std::string token = issued.body.substr(10, issued.body.size() - 12);  // {"token":"..."}
  EXPECT_EQ(Call("GET", base + "/v1/machines", token).status, 200);
  // With "times" set to 1 the fault hits only the next matching call: the list answers 503 once
  // and then 200 again.
  EXPECT_EQ(Call("POST", base + "/_standin/faults", "",
                 R"({"endpoint":"machines.list","kind":"status","status":503,"times":1})")
                .status,
            204);
  EXPECT_EQ(Call("GET", base + "/v1/machines", token).status, 503);
  EXPECT_EQ(Call("GET", base + "/v1/machines", token).status, 200);
  Reply log = Call("GET", base + "/_standin/requests", "");
  EXPECT_NE(log.body.find(R"("endpoint":"machines.list")"), std::string::npos) << log.body;
  EXPECT_NE(log.body.find(R"("authorization":"Bearer")"), std::string::npos) << log.body;
  // The log names the scheme of the Authorization header but must not contain the token.
  EXPECT_EQ(log.body.find(token), std::string::npos);
  EXPECT_EQ(log.body.find("/_standin/"), std::string::npos);  // control calls are not cloud traffic

  // A clean stop ends the process with status 0.
  EXPECT_EQ(proc.Stop(), 0);
}

}  // namespace
}  // namespace strovia::fakes
