/*
 * Runs the control calls of HTTPClient against a FakeCloud and checks both directions: the request
 * that arrived and the record or ClientError that came back. Where a reply is needed, a test
 * queues a canned one, makes the call and then reads what the cloud saw. Tables of cases cover
 * paths, error statuses, broken plans and unusable endpoints. The last test needs no cloud and
 * checks only how a ClientError shows its text and its cause.
 */
#include "core/artifactsync/client/client.h"

#include <gtest/gtest.h>

#include "core/artifactsync/client/fake_cloud_test.h"

namespace strovia::artifactsync {
namespace {

using testing::AllText;
using testing::CannedReply;
using testing::ClientErrorOf;
using testing::FakeCloud;

// The same instant as the 10:00 strings in the JSON replies below, so decoded times can be
// compared with it directly.
const base::Time kT0 = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

// The values are tied to the expected request body in the Initiate test, which is compared as
// text; a change here needs the same change there.
Manifest SampleManifest() {
  Manifest m;
  m.Identity = Identity{.MachineID = "m1", .SourceType = "codex", .SourceID = "s1"};
  m.ArtifactKind = "source_file";
  m.Generation = 3;
  m.Coverage = Coverage{.Mode = "full", .Checkpoint = "c1", .ParentGeneration = 0};
  m.ByteLength = 12;
  m.Checksum = Checksum{.Algorithm = "sha256", .Value = "ab"};
  m.CapturedAt = kT0;
  m.ParserHint = ParserHint{.ParserKey = "codex"};
  m.ContentType = "application/x-ndjson";
  return m;
}

// Plan calls and status calls return different Result types. Dropping the value and keeping the
// error lets one table column hold both.
template <typename T>
base::Status Drop(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Valid as a plan reply and as a status reply: the state is not "planned", so DecodePlan accepts
// it without operations.
constexpr const char* kVerified = R"({"artifact":{"artifactId":"art-1","state":"verified"}})";

class ClientTest : public ::testing::Test {
 protected:
  // Must stay declared before client_, whose initializer asks it for the base URL; members are
  // initialized in declaration order.
  FakeCloud cloud_;
  base::Context ctx_ = base::Context::Background();
  HTTPClient client_ = NewHTTPClient(cloud_.base(), "tok-secret");
};

// One exchange checks the exact request and the whole decoded plan. The first operation leaves out
// partNumber and requiredHeaders to exercise the defaults, and the unknown key somethingNew must
// not make decoding fail.
TEST_F(ClientTest, InitiatePostsTheManifestAndDecodesThePlan) {
  cloud_.Reply(CannedReply{.body = R"({
    "artifact": {"artifactId": "art-1", "state": "planned", "manifest": {"generation": 3},
                 "createdAt": "2026-01-02T10:00:00Z"},
    "uploadMode": "multipart", "expiresAt": "2026-01-02T11:00:00Z", "partSize": 5,
    "operations": [
      {"operation": "upload_part", "url": "https://objects.example/b/k?sig=1",
       "expiresAt": "2026-01-02T11:00:00Z", "contentLength": 5},
      {"operation": "upload_part", "partNumber": 2, "url": "https://objects.example/b/k?sig=2",
       "expiresAt": "2026-01-02T11:00:00Z", "requiredHeaders": {"x-amz-checksum-sha256": "abc"},
       "contentLength": 7, "checksum": {"algorithm": "sha256", "value": "c2"}, "contentType": "text/plain"}],
    "acknowledgedPartNumbers": [3],
    "acknowledgedPartReceipts": [{"partNumber": 3, "etag": "e3", "byteLength": 9,
                                  "checksum": {"algorithm": "sha256", "value": "z"}}],
    "somethingNew": true})"});
  // Blanks and trailing slashes of the endpoint are not part of the path.
  HTTPClient c = NewHTTPClient("  " + cloud_.base() + "//  ", "tok-secret");
  EXPECT_EQ(c.Endpoint, cloud_.base());

  auto plan = c.Initiate(ctx_, SampleManifest(), "strovia-artifact-7-initiate");
  ASSERT_TRUE(plan) << plan.error().message();

  auto seen = cloud_.seen();
  // Stops the test when nothing arrived, as seen[0] would then be out of range.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/sync/artifacts");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), "strovia-artifact-7-initiate");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // The raw text is compared, so key order counts, and so does parentGeneration being sent
  // although it is 0.
  EXPECT_EQ(seen[0].body,
            R"({"manifest":{"identity":{"machineId":"m1","sourceType":"codex","sourceId":"s1"},)"
            R"("artifactKind":"source_file","generation":3,)"
            R"("coverage":{"mode":"full","checkpoint":"c1","parentGeneration":0},"byteLength":12,)"
            R"("checksum":{"algorithm":"sha256","value":"ab"},"capturedAt":"2026-01-02T10:00:00Z",)"
            R"("parserHint":{"parserKey":"codex"},"contentType":"application/x-ndjson"}})");

  EXPECT_EQ(plan->Artifact.ArtifactID, "art-1");
  EXPECT_EQ(plan->Artifact.State, "planned");
  EXPECT_EQ(plan->Artifact.Manifest.Generation, 3u);
  EXPECT_EQ(plan->Artifact.CreatedAt, kT0);
  // The reply has no verifiedAt, and the optional must stay empty rather than hold a zero time.
  EXPECT_FALSE(plan->Artifact.VerifiedAt.has_value());
  EXPECT_EQ(plan->UploadMode, "multipart");
  // 11:00 in the reply is one hour after kT0.
  EXPECT_EQ(plan->ExpiresAt, kT0.Add(base::kHour));
  EXPECT_EQ(plan->PartSize, 5);
  ASSERT_EQ(plan->Operations.size(), 2u);
  const Operation& first = plan->Operations[0];
  EXPECT_EQ(first.Kind, "upload_part");
  EXPECT_EQ(first.URL, "https://objects.example/b/k?sig=1");
  // No operation in the reply names a method; DecodePlan fills it in.
  EXPECT_EQ(first.Method, "PUT");
  EXPECT_EQ(first.PartNumber, 1);  // absent means the first part
  EXPECT_TRUE(first.RequiredHeaders.empty());
  EXPECT_EQ(first.ContentLength, 5);
  const Operation& second = plan->Operations[1];
  EXPECT_EQ(second.PartNumber, 2);
  EXPECT_EQ(second.RequiredHeaders,
            (std::map<std::string, std::string>{{"x-amz-checksum-sha256", "abc"}}));
  EXPECT_EQ(second.Checksum, (Checksum{"sha256", "c2"}));
  EXPECT_EQ(second.ContentType, "text/plain");
  // Numbers and receipts arrive as two separate arrays, so each is checked on its own; here both
  // speak of part 3.
  EXPECT_EQ(plan->AcknowledgedPartNumbers, std::vector<int>{3});
  EXPECT_EQ(plan->AcknowledgedParts,
            (std::vector<Receipt>{
                {.PartNumber = 3, .ETag = "e3", .ByteLength = 9, .Checksum = {"sha256", "z"}}}));
}

// Each row is one call with the request it must produce. The first row's id has outer blanks, a
// slash and an inner space: the blanks are trimmed, the slash becomes %2F and the space %20.
TEST_F(ClientTest, CallsNameTheArtifactAsOnePathSegment) {
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string method, target, body;
    // True for the rows that send a body, "{}" and a null parts list included; status and cancel
    // send none.
    bool content_type;
    // The expected header value. Empty means the header must be absent, which is also what a key
    // of blanks leads to.
    std::string key;
  };
  // Receipts go out under the keys PartNumber, ETag and ByteLength, unlike the partNumber, etag
  // and byteLength they come in with. The expected body of the complete row holds that difference
  // fast.
  const std::vector<Receipt> receipts = {
      {.PartNumber = 1, .ETag = "e1", .ByteLength = 5, .Checksum = {"sha256", "x"}}};
  const Case cases[] = {
      {"resume",
       [&] {
         return Drop(client_.Resume(ctx_, " a/b c ", {2, 4}, "k-resume"));
       },
       "POST", "/v1/sync/artifacts/a%2Fb%20c/resume", R"({"missingPartNumbers":[2,4]})", true,
       "k-resume"},
      {"resume nothing missing", [&] { return Drop(client_.Resume(ctx_, "a", {}, "k")); }, "POST",
       "/v1/sync/artifacts/a/resume", "{}", true, "k"},
      {"complete", [&] { return Drop(client_.Complete(ctx_, "a", receipts, "k-c")); }, "POST",
       "/v1/sync/artifacts/a/complete",
       R"({"parts":[{"PartNumber":1,"ETag":"e1","ByteLength":5,"Checksum":{"algorithm":"sha256","value":"x"}}]})",
       true, "k-c"},
      {"complete no receipts", [&] { return Drop(client_.Complete(ctx_, "a", {}, "k")); }, "POST",
       "/v1/sync/artifacts/a/complete", R"({"parts":null})", true, "k"},
      {"status", [&] { return Drop(client_.Status(ctx_, "\tart-1\n")); }, "GET",
       "/v1/sync/artifacts/art-1", "", false, ""},
      {"cancel", [&] { return Drop(client_.Cancel(ctx_, "art-1", "k-x")); }, "POST",
       "/v1/sync/artifacts/art-1/cancel", "", false, "k-x"},
      {"blank key", [&] { return Drop(client_.Cancel(ctx_, "art-1", "  ")); }, "POST",
       "/v1/sync/artifacts/art-1/cancel", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check below wants exactly one request for each row, so those of earlier rows have to go
    // first.
    cloud_.Clear();
    cloud_.Reply(CannedReply{.body = kVerified});
    auto st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    auto seen = cloud_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].Has("Content-Type"), c.content_type);
    // Presence is checked apart from the value, because the value of a missing header also reads
    // as empty.
    EXPECT_EQ(seen[0].Has("Idempotency-Key"), !c.key.empty());
    EXPECT_EQ(seen[0].Header("Idempotency-Key"), c.key);
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-secret");
  }
}

// A token of blanks counts as no token, so the header is left out altogether instead of being sent
// as an empty "Bearer".
TEST_F(ClientTest, BlankTokenSendsNoAuthorization) {
  cloud_.Reply(CannedReply{.body = kVerified});
  HTTPClient anon = NewHTTPClient(cloud_.base(), "  ");
  ASSERT_TRUE(anon.Status(ctx_, "a"));
  ASSERT_EQ(cloud_.seen().size(), 1u);
  EXPECT_FALSE(cloud_.seen()[0].Has("Authorization"));
}

// The artifact id is empty here, which DecodePlan would refuse; a status reply still has to come
// through.
TEST_F(ClientTest, StatusDecodesEverythingAndRefusesNothing) {
  cloud_.Reply(CannedReply{.body = R"({
    "artifact": {"artifactId": "", "state": "processing", "verifiedAt": "2026-01-02T10:00:00Z"},
    "acknowledgedPartNumbers": [1, 2],
    "acknowledgedPartReceipts": [{"partNumber": 1, "etag": "e1", "byteLength": 4}],
    "processing": {"status": "indexing", "lexicalReady": true, "semanticModelVersion": "v2"},
    "error": {"code": "parse_failed", "retryable": true, "stage": "processing", "artifactId": "a", "generation": 9}})"});
  auto st = client_.Status(ctx_, "a");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Artifact.State, "processing");
  EXPECT_EQ(st->Artifact.VerifiedAt, kT0);
  EXPECT_EQ(st->AcknowledgedPartNumbers, (std::vector<int>{1, 2}));
  // The reply's receipt has no checksum, so the expected one is left at its default.
  EXPECT_EQ(st->AcknowledgedParts,
            (std::vector<Receipt>{{.PartNumber = 1, .ETag = "e1", .ByteLength = 4}}));
  // semanticReady is missing from the reply and must read as false.
  EXPECT_EQ(
      st->Processing,
      (ProcessingStatus{.Status = "indexing", .LexicalReady = true, .SemanticModelVersion = "v2"}));
  ASSERT_TRUE(st->Error.has_value());
  // Filled by position: code, retryable, stage, artifact id, generation.
  EXPECT_EQ(*st->Error, (SafeError{"parse_failed", true, "processing", "a", 9}));

  // A reply without an error key must leave Error unset.
  cloud_.Reply(CannedReply{.body = kVerified});
  auto plain = client_.Status(ctx_, "a");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Error.has_value());
}

// The rows spell out how a status and a body combine. At 401 the body's code is ignored unless it
// is machine_revoked. A body can turn a non-retryable error into a retryable one, as at 403, but
// its "false" does not make a 500 final. A blank code falls back to the trimmed error key.
TEST_F(ClientTest, ErrorRepliesBecomeStableCodes) {
  // Initiate posts to the collection path and Status names one artifact; an empty 404 gives a
  // different code for each.
  enum Call { kInitiate, kStatus };
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
    // Filled by position: code, retryable, stage, HTTP status, artifact id, generation. The last
    // two stay empty and 0 unless the body names them.
    ClientError want;
  };
  const Case cases[] = {
      {"401 hides the body's code",
       kStatus,
       401,
       R"({"code":"quota_exceeded"})",
       {"auth_required", true, "planning", 401}},
      {"401 keeps machine_revoked",
       kStatus,
       401,
       R"({"code":"machine_revoked"})",
       {"machine_revoked", false, "planning", 401}},
      {"revoked may say retryable",
       kStatus,
       401,
       R"({"code":"machine_revoked","retryable":true})",
       {"machine_revoked", true, "planning", 401}},
      {"404 on the collection",
       kInitiate,
       404,
       "",
       {"endpoint_unavailable", true, "planning", 404}},
      {"404 on an artifact", kStatus, 404, "", {"not_found", false, "planning", 404}},
      {"500 is retryable whatever the body says",
       kStatus,
       500,
       R"({"code":"x","retryable":false})",
       {"x", true, "planning", 500}},
      {"500 without a body", kStatus, 500, "", {"control_error", true, "planning", 500}},
      {"403", kStatus, 403, "", {"sync_forbidden", false, "planning", 403}},
      {"403 the body calls retryable",
       kStatus,
       403,
       R"({"retryable":true})",
       {"sync_forbidden", true, "planning", 403}},
      {"408", kStatus, 408, "", {"control_unavailable", true, "planning", 408}},
      {"503", kStatus, 503, "", {"control_unavailable", true, "planning", 503}},
      {"429", kStatus, 429, "", {"quota_exceeded", true, "planning", 429}},
      {"400", kStatus, 400, "", {"control_error", false, "planning", 400}},
      {"error key, stage and artifact",
       kStatus,
       400,
       R"({"code":"  ","error":" bad_manifest ","stage":" upload ","artifactId":"a9","generation":4})",
       {"bad_manifest", false, "upload", 400, "a9", 4}},
      {"server upload_expired",
       kStatus,
       410,
       R"({"code":"upload_expired"})",
       {"upload_expired", true, "planning", 410}},
      {"body that is not JSON",
       kStatus,
       409,
       "<html>conflict</html>",
       {"control_error", false, "planning", 409}},
      {"first value wins",
       kStatus,
       400,
       R"({"code":"one"} {"code":"two"})",
       {"one", false, "planning", 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Reply(CannedReply{.status = c.status, .body = c.body});
    base::Error err = c.call == kInitiate ? client_.Initiate(ctx_, SampleManifest(), "k").error()
                                          : client_.Status(ctx_, "a").error();
    EXPECT_EQ(ClientErrorOf(err), c.want);
    // The text has to be the code alone, whatever the server's body said.
    EXPECT_EQ(err.message(), c.want.Code);
  }
}

// Location points back at the same cloud, so a followed redirect would show up as a second
// request.
TEST_F(ClientTest, RedirectIsAnErrorAndNotFollowed) {
  cloud_.Reply(CannedReply{.status = 302, .headers = {{"Location", cloud_.base() + "/elsewhere"}}});
  auto st = client_.Status(ctx_, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(ClientErrorOf(st.error()), (ClientError{"control_redirect", true, "planning", 302}));
  EXPECT_EQ(cloud_.seen().size(), 1u);
}

// Two kinds of bad reply share the code control_protocol: those that cannot be decoded and those
// DecodePlan refuses. The last two rows are good plans and guard against checks that are too
// strict.
TEST_F(ClientTest, PlanRepliesThatBreakTheRules) {
  struct Case {
    std::string name;
    std::string body;
    // Works as a flag rather than a status: any value but 0 means control_protocol is expected.
    int want_status;  // 0: no code wanted (a valid plan)
    // The StatusCode the error must carry: 200 when the body could not be decoded, 0 when
    // DecodePlan refused the decoded plan.
    int status_code = 0;
  };
  // The padding alone is 2,097,152 bytes, the whole reply limit, so the object around it goes past
  // the limit. The JSON is otherwise valid, which leaves size as the only reason to fail.
  const std::string big = R"({"artifact":{"artifactId":"a","state":"verified"},"pad":")" +
                          std::string(2 * 1024 * 1024, 'x') + R"("})";
  // In the "blank url" row the first operation is good, so the check has to reach the second one
  // to fail.
  const Case cases[] = {
      {"empty body", "", 1, 200},
      {"cut short", R"({"artifact":{"artifactId":"a")", 1, 200},
      {"wrong type", R"({"artifact":"a"})", 1, 200},
      {"larger than 2 MiB", big, 1, 200},
      {"blank artifact id", R"({"artifact":{"artifactId":"  ","state":"verified"}})", 1},
      {"planned without operations",
       R"({"artifact":{"artifactId":"a","state":"planned"},"operations":[]})", 1},
      {"part number 0",
       R"({"artifact":{"artifactId":"a","state":"planned"},"operations":[{"operation":"p","url":"https://x/","partNumber":0}]})",
       1},
      {"negative length",
       R"({"artifact":{"artifactId":"a","state":"planned"},"operations":[{"operation":"p","url":"https://x/","contentLength":-1}]})",
       1},
      {"blank url",
       R"({"artifact":{"artifactId":"a","state":"planned"},"operations":[{"operation":"p","url":"https://x/"},{"operation":"p","url":" "}]})",
       1},
      {"blank kind",
       R"({"artifact":{"artifactId":"a","state":"planned"},"operations":[{"operation":"","url":"https://x/"}]})",
       1},
      {"held already: no operations needed",
       R"({"artifact":{"artifactId":"a","state":"verified"},"operations":[]})", 0},
      {"what follows the value is ignored", std::string(kVerified) + "garbage{", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Reply(CannedReply{.body = c.body});
    auto plan = client_.Initiate(ctx_, SampleManifest(), "k");
    if (c.want_status == 0) {
      EXPECT_TRUE(plan) << plan.error().message();
      // A valid plan has no error to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(ClientErrorOf(plan.error()),
              (ClientError{"control_protocol", true, "planning", c.status_code}));
  }
}

// An endpoint the client cannot use must fail before any connection is made, hence StatusCode 0
// and an empty request list at the end.
TEST_F(ClientTest, UnusableEndpointsSendNothing) {
  std::string port = std::to_string(cloud_.port());
  const std::string endpoints[] = {
      "",
      "   ",
      "http://127.0.0.2:" + port,
      "http://10.0.0.5:" + port,
      "ftp://127.0.0.1:" + port,
      "http://user:pw@127.0.0.1:" + port,
      "http://127.0.0.1:" + port + "/#frag",
      "127.0.0.1:" + port,
      "http:///v1",
  };
  for (const std::string& e : endpoints) {
    SCOPED_TRACE(e);
    HTTPClient c = NewHTTPClient(e, "tok-secret");
    auto st = c.Status(ctx_, "a");
    ASSERT_FALSE(st);
    EXPECT_EQ(ClientErrorOf(st.error()),
              (ClientError{"endpoint_unavailable", true, "planning", 0}));
    // message() is the code alone, so the token is searched for in AllText instead.
    EXPECT_EQ(AllText(st.error()).find("tok-secret"), std::string::npos);
  }
  EXPECT_TRUE(cloud_.seen().empty());
}

// Covers two ways of getting no reply: a port nobody listens on and a context that ended before
// the call. Both give the same code.
TEST_F(ClientTest, NoReplyIsControlUnavailable) {
  HTTPClient gone =
      NewHTTPClient("http://127.0.0.1:" + std::to_string(testing::ClosedPort()), "tok-secret");
  auto st = gone.Initiate(ctx_, SampleManifest(), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(ClientErrorOf(st.error()), (ClientError{"control_unavailable", true, "planning", 0}));
  EXPECT_EQ(AllText(st.error()).find("tok-secret"), std::string::npos);

  // A derived context is cancelled, so the fixture's own ctx_ is left as it was.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto st2 = client_.Status(cancelled, "a");
  ASSERT_FALSE(st2);
  EXPECT_EQ(ClientErrorOf(st2.error()).Code, "control_unavailable");
  // The code does not say why there was no reply; the cancellation must still be found on the
  // cause chain.
  EXPECT_TRUE(base::Is(st2.error(), base::ErrCanceled));
  // The first call went to another port and the second was cancelled beforehand, so the fixture's
  // cloud saw neither.
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST(ClientErrorTest, TextIsTheCode) {
  // The cause must not leak into the text, and an empty code gets the general wording.
  EXPECT_EQ(NewClientError(ClientError{.Code = "x"}, base::NewError("cause")).message(), "x");
  EXPECT_EQ(NewClientError(ClientError{}).message(), "artifact sync failed");
  base::Error cause = base::NewError("inner");
  // Wrapped once more, as a caller adding context would do; the payload and the inner cause must
  // both be reachable through that layer.
  base::Error wrapped =
      base::Wrap(NewClientError(ClientError{.Code = "y", .Retryable = true}, cause), "drain");
  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE(base::As<ClientError>(wrapped), nullptr);
  EXPECT_TRUE(base::As<ClientError>(wrapped)->Retryable);
  EXPECT_TRUE(base::Is(wrapped, cause));
}

}  // namespace
}  // namespace strovia::artifactsync
