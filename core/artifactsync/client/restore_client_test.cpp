/*
 * Drives the cloud client's restore calls against a fake cloud: each test scripts a reply, makes
 * one or more calls, then checks both what the client returned and what the cloud recorded. The
 * reply has to be scripted before the call, and the recorded requests are read after it. Manifest
 * requests, download refreshes and the signed download are covered, along with the failures and
 * retries of the JSON calls. Expected request bodies are compared as whole strings, so key order
 * and left-out fields are part of what is checked. The last test needs no cloud and checks only
 * how an error code is found.
 */
#include "core/artifactsync/client/restore_client.h"

#include <gtest/gtest.h>

#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error_code.h"
#include "core/artifactsync/client/fake_cloud_test.h"

namespace strovia::artifactsync {
namespace {

using testing::AllText;
using testing::CannedReply;
using testing::ClientErrorOf;
using testing::FakeCloud;

// Holds one entry of each kind: the first has an artifact and a download, the second only a
// session and a reason. The unknown key at the end is deliberate: decoding has to pass over it, so
// that a newer control plane can add fields.
constexpr const char* kManifestReply = R"({
  "machineLabels": {"m1": "Work laptop"},
  "manifestId": "man-1",
  "createdAt": "2026-01-02T10:00:00Z",
  "expiresAt": "2026-01-02T11:00:00Z",
  "scope": {"mode": "selective", "sessionIds": ["s1"], "allowPartial": true},
  "entries": [
    {"classification": "source_backed",
     "artifact": {"artifactId": "art-1", "machineId": "m1", "sourceType": "codex", "sourceId": "src",
                  "sessionId": "s1", "generation": 2, "parentGeneration": 1, "artifactKind": "growing_log_segment",
                  "coverage": {"mode": "segment", "checkpoint": "c", "final": false},
                  "byteLength": 12, "checksum": "sha256:ab", "capturedAt": "2026-01-02T09:00:00Z"},
     "download": {"url": "https://objects.example/o?sig=1", "method": "GET",
                  "expiresAt": "2026-01-02T10:30:00Z", "requiredHeaders": {"x-a": "b"}, "contentLength": 12}},
    {"classification": "normalized_only", "reason": "no artifact",
     "session": {"sessionId": "s2", "title": "Fix it", "messageCount": 4}}
  ],
  "sourceBackedCount": 1, "normalizedOnlyCount": 1, "partial": true,
  "somethingNew": {"ignored": true}})";

// The member order matters: client_ is built from cloud_.base(), so cloud_ must be declared first,
// and it is then also destroyed last.
class RestoreClientTest : public ::testing::Test {
 protected:
  // Some tests let a request fail on each of its tries, and a one-millisecond backoff keeps those
  // waits negligible.
  RestoreClientTest() { client_.RetryBackoff = base::kMillisecond; }
  FakeCloud cloud_;
  base::Context ctx_ = base::Context::Background();
  HTTPClient client_ = NewHTTPClient(cloud_.base(), "tok-secret");
};

TEST_F(RestoreClientTest, ManifestRequestSendsTheScopeAndDecodesTheManifest) {
  cloud_.Reply(CannedReply{.body = kManifestReply});
  restore::Scope scope{.Mode = "selective", .SessionIDs = {"s1"}, .AllowPartial = true};
  auto got = client_.CreateRestoreManifest(ctx_, scope, "strovia-restore-17");
  ASSERT_TRUE(got) << got.error().message();

  auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/sync/restores");
  // The scope is the whole body, and its unset members (activity times, machine and artifact ids,
  // policies) leave no key behind, not even an empty one.
  EXPECT_EQ(seen[0].body,
            R"({"scope":{"mode":"selective","sessionIds":["s1"],"allowPartial":true}})");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), "strovia-restore-17");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(got->ManifestID, "man-1");
  EXPECT_EQ(got->MachineLabels.at("m1"), "Work laptop");
  // The number is 2026-01-02T11:00:00Z in Unix seconds: 1767312000 for that midnight plus 39600
  // for eleven hours.
  EXPECT_EQ(got->ExpiresAt, base::Time::Unix(1767351600));
  EXPECT_TRUE(got->Scope.AllowPartial);
  EXPECT_TRUE(got->Partial);
  ASSERT_EQ(got->Entries.size(), 2u);
  const restore::Entry& backed = got->Entries[0];
  // Both are optional, so this has to stop the test before the lines below dereference them.
  ASSERT_TRUE(backed.Artifact && backed.Download);
  EXPECT_EQ(backed.Artifact->Generation, 2u);
  EXPECT_EQ(backed.Artifact->ParentGeneration, 1u);
  // Compares with an optional holding false, so an explicit "final": false must stay distinct from
  // a reply that leaves the key out.
  EXPECT_EQ(backed.Artifact->Coverage.Final, std::optional<bool>(false));
  EXPECT_EQ(backed.Artifact->Checksum, "sha256:ab");
  EXPECT_EQ(backed.Download->RequiredHeaders.at("x-a"), "b");
  EXPECT_EQ(backed.Download->ContentLength, 12);
  const restore::Entry& normalized = got->Entries[1];
  EXPECT_FALSE(normalized.Artifact);
  ASSERT_TRUE(normalized.Session);
  EXPECT_EQ(normalized.Session->Title, "Fix it");
  EXPECT_EQ(normalized.Reason, "no artifact");
}

// The ids are given as s9, s1 so that a client that sorted them would fail. The key is two spaces
// rather than empty, which shows that blank means blank after trimming.
TEST_F(RestoreClientTest, BackfillIdsAreSentInTheirOrderAndABlankKeyIsNotSent) {
  cloud_.Reply(CannedReply{.body = R"({"manifestId":"m"})"});
  ASSERT_TRUE(client_.CreateRestoreManifestWithBackfill(ctx_, restore::Scope{.Mode = "whole"},
                                                        {"s9", "s1"}, "  "));
  auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // AllowPartial is false here and has no key in the scope, unlike the true value in the test
  // above.
  EXPECT_EQ(seen[0].body,
            R"({"scope":{"mode":"whole"},"backfillAvailableSessionIds":["s9","s1"]})");
  EXPECT_FALSE(seen[0].Has("Idempotency-Key"));
}

TEST_F(RestoreClientTest, AFullScopeKeepsItsKeyOrder) {
  // The scope's text is stored in the archive's restore row: its form is fixed.
  restore::Scope scope{.Mode = "selective",
                       .ActivityFrom = "2026-01-01T00:00:00Z",
                       .ActivityTo = "2026-01-02T00:00:00Z",
                       .MachineIDs = {"m"},
                       .SessionIDs = {"s"},
                       .ArtifactIDs = {"a"},
                       .AllowPartial = true,
                       .ParserVersionPolicy = "require_manifest",
                       .ConflictPolicy = "replace"};
  // Every member set above must appear in the text, so a key that is renamed, moved or newly
  // written by default fails the comparison.
  auto text = json::Marshal(scope);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"mode":"selective","activityFrom":"2026-01-01T00:00:00Z","activityTo":"2026-01-02T00:00:00Z",)"
      R"("machineIds":["m"],"sessionIds":["s"],"artifactIds":["a"],"allowPartial":true,)"
      R"("parserVersionPolicy":"require_manifest","conflictPolicy":"replace"})");
}

// A manifest reply of more than `size` bytes.
std::string ManifestPadded(size_t size) {
  // The JSON around the padding adds 47 bytes, so a size equal to a limit gives a reply just
  // beyond it. The text stays well-formed, which leaves its length as the only reason to refuse it
  // as a manifest.
  return R"({"manifestId":"man-1","entries":[],"reason":")" + std::string(size, 'x') + R"("})";
}

TEST_F(RestoreClientTest, AManifestLargerThanOtherRepliesIsRead) {
  // 3 MiB lies between the 2 MiB bound of a refresh reply and the 16 MiB bound of a manifest, so
  // this fails if the manifest request is ever given the smaller one.
  cloud_.Reply(CannedReply{.body = ManifestPadded(3 * 1024 * 1024)});
  auto got = client_.CreateRestoreManifest(ctx_, restore::Scope{.Mode = "whole"}, "k");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ManifestID, "man-1");
}

// Runs manifest and refresh failures through one table, because the same reply can mean different
// things to each: a 404 is a retryable "endpoint_unavailable" for a manifest but a plain
// "not_found" for a refresh.
TEST_F(RestoreClientTest, FailuresAreClientErrors) {
  struct Case {
    const char* name;
    CannedReply reply;
    bool refresh;  // else a manifest request
    ClientError want;
  };
  // Fields a case leaves out of `want` keep ClientError's defaults. The blank id therefore expects
  // no status, while an undecodable reply expects 200. In the 401 case the body names another
  // code, and the status has to win over it.
  const Case cases[] = {
      {"blank manifest id",
       {.body = R"({"manifestId":"  ","entries":[]})"},
       false,
       {.Code = "control_protocol", .Retryable = true, .Stage = "planning"}},
      {"manifest 404",
       {.status = 404},
       false,
       {.Code = "endpoint_unavailable", .Retryable = true, .Stage = "planning", .StatusCode = 404}},
      {"refresh 404",
       {.status = 404},
       true,
       {.Code = "not_found", .Stage = "planning", .StatusCode = 404}},
      {"manifest 401",
       {.status = 401, .body = R"({"code":"quota_exceeded"})"},
       false,
       {.Code = "auth_required", .Retryable = true, .Stage = "planning", .StatusCode = 401}},
      {"refresh undecodable",
       {.body = "not json"},
       true,
       {.Code = "control_protocol", .Retryable = true, .Stage = "planning", .StatusCode = 200}},
      {"manifest 503",
       {.status = 503},
       false,
       {.Code = "control_unavailable", .Retryable = true, .Stage = "planning", .StatusCode = 503}},
      // The same request brings the same manifest: asking again cannot help.
      {"manifest beyond 16 MiB",
       {.body = ManifestPadded(16 * 1024 * 1024)},
       false,
       {.Code = "restore_manifest_too_large", .Stage = "planning", .StatusCode = 200}},
      {"refresh beyond 2 MiB",
       {.body = ManifestPadded(2 * 1024 * 1024)},
       true,
       {.Code = "control_protocol", .Retryable = true, .Stage = "planning", .StatusCode = 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Reply(c.reply);
    // The two calls return results of different types, so only the error is carried out of the
    // branches to the shared checks; both branches overwrite this value.
    base::Error err = base::NewError("unset");
    if (c.refresh) {
      auto got = client_.RefreshRestoreDownload(ctx_, "man-1", "art-1", 1);
      ASSERT_FALSE(got);
      err = got.error();
    } else {
      auto got = client_.CreateRestoreManifest(ctx_, restore::Scope{.Mode = "whole"}, "k");
      ASSERT_FALSE(got);
      err = got.error();
    }
    EXPECT_EQ(ClientErrorOf(err), c.want);
    // The bearer token goes out with these requests, and must not surface anywhere in the text of
    // an error, which may end up in a log.
    EXPECT_EQ(AllText(err).find("tok-secret"), std::string::npos);
  }
}

// A manifest request that met a 5xx is asked again with the same key (the
// cloud answered, and may answer otherwise soon); a refusal of the request
// itself is not. What gives up is the last try's error, with its status.
TEST_F(RestoreClientTest, AManifestRequestThatMetA5xxIsAskedAgain) {
  const std::string path = "/v1/sync/restores";
  cloud_.Reply(path, {{.status = 503, .body = R"({"code":"control_unavailable","retryable":true})"},
                      {.body = kManifestReply}});
  auto got = client_.CreateRestoreManifest(ctx_, restore::Scope{.Mode = "whole"}, "k-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ManifestID, "man-1");
  auto seen = cloud_.seen(path);
  ASSERT_EQ(seen.size(), 2u);
  // The second try has to repeat both key and body; under a new key the control plane could take
  // it for a separate restore.
  EXPECT_EQ(seen[1].Header("Idempotency-Key"), "k-1");
  EXPECT_EQ(seen[1].body, seen[0].body);

  // `Retryable` is advice to the caller and does not decide whether the client itself asks again:
  // the 429 is marked retryable yet expects one try, while both 5xx cases use up client_.Attempts.
  // The 500 also shows that a code named by the server is kept.
  struct Case {
    const char* name;
    CannedReply reply;
    size_t tries;
    ClientError want;
  } cases[] = {
      {"503 throughout",
       {.status = 503},
       static_cast<size_t>(client_.Attempts),
       {.Code = "control_unavailable", .Retryable = true, .Stage = "planning", .StatusCode = 503}},
      {"a server code",
       {.status = 500, .body = R"({"code":"restore_store_down"})"},
       static_cast<size_t>(client_.Attempts),
       {.Code = "restore_store_down", .Retryable = true, .Stage = "planning", .StatusCode = 500}},
      {"quota",
       {.status = 429, .body = R"({"code":"quota_exceeded","retryable":true})"},
       1,
       {.Code = "quota_exceeded", .Retryable = true, .Stage = "planning", .StatusCode = 429}},
      {"refused",
       {.status = 403},
       1,
       {.Code = "sync_forbidden", .Stage = "planning", .StatusCode = 403}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests recorded so far, so that the count below belongs to this case alone.
    cloud_.Clear();
    cloud_.Reply(path, {c.reply});
    auto failed = client_.CreateRestoreManifest(ctx_, restore::Scope{.Mode = "whole"}, "k-2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(ClientErrorOf(failed.error()), c.want);
    EXPECT_EQ(cloud_.seen(path).size(), c.tries);
  }
}

TEST_F(RestoreClientTest, ARefreshPostsToTheArtifactsOwnPathWithoutBodyOrKey) {
  cloud_.Reply(CannedReply{.body = R"({"url":"https://objects.example/o?sig=2","method":"GET",
                                      "expiresAt":"2026-01-02T12:00:00Z","contentLength":7})"});
  // Both ids are trimmed and then percent-escaped: "  man 1  " becomes man%201 and " dir/art "
  // becomes dir%2Fart. Escaping the slash keeps the id a single path segment. Generation 0 is
  // still written into the query rather than treated as absent.
  auto got = client_.RefreshRestoreDownload(ctx_, "  man 1  ", " dir/art ", 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->URL, "https://objects.example/o?sig=2");
  EXPECT_EQ(got->ContentLength, 7);

  auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/sync/restores/man%201/artifacts/dir%2Fart/download?generation=0");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].Has("Content-Type"));
  EXPECT_FALSE(seen[0].Has("Idempotency-Key"));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-secret");
}

TEST_F(RestoreClientTest, TheDownloadGoesToTheSignedURLWithoutTheBearerToken) {
  cloud_.Reply(CannedReply{.body = "hello"});
  // The runner and the local API hold the client through these interfaces.
  restore::RestoreClient* as_restore = &client_;
  // Narrowed to Downloader on purpose: from here the refresher can be found only by a run-time
  // cast, as the runner does it. BackfillManifestCreator is no base of RestoreClient either, so
  // that cast also depends on the client's actual type.
  restore::Downloader* downloader = as_restore;
  ASSERT_NE(dynamic_cast<restore::DownloadRefresher*>(downloader), nullptr);
  ASSERT_NE(dynamic_cast<restore::BackfillManifestCreator*>(as_restore), nullptr);

  // A writer in memory that accepts every byte it is given, so no short write arises. Seek merely
  // echoes the offset, which is enough for a download that starts at 0 and has nothing to rewind.
  struct Memory final : restore::DownloadWriter {
    std::string bytes;
    base::Result<int64_t> Seek(int64_t offset, int) override { return offset; }
    base::Status Truncate(int64_t size) override {
      bytes.resize(static_cast<size_t>(size));
      return base::Ok();
    }
    base::Result<size_t> Write(std::string_view b) override {
      bytes.append(b);
      return b.size();
    }
  } out;
  // The expiry is taken from the client's own clock, since one that is not after Now is refused
  // before any request. ContentLength matches the five bytes of "hello"; with 4, the body would be
  // a size mismatch.
  restore::DownloadOperation op{.URL = cloud_.base() + "/bucket/o?X-Sig=abc",
                                .ExpiresAt = client_.Now().Add(base::kHour),
                                .ContentLength = 5};
  auto got = downloader->Download(ctx_, op, 0, &out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(out.bytes, "hello");
  auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The query has to arrive unchanged, because the signature is part of it.
  EXPECT_EQ(seen[0].target, "/bucket/o?X-Sig=abc");
  EXPECT_FALSE(seen[0].Has("Authorization"));
}

// The code is looked up in the ClientError itself, through two layers of wrapping here. A plain
// error whose text happens to equal the code does not match, so callers cannot be misled by a
// message.
TEST(IsCode, FindsTheClientErrorThroughWrapping) {
  base::Error revoked = NewClientError(ClientError{.Code = "machine_revoked", .Stage = "planning"});
  EXPECT_TRUE(IsCode(revoked, "machine_revoked"));
  EXPECT_TRUE(IsCode(base::Wrap(base::Wrap(revoked, "drain"), "daemon"), "machine_revoked"));
  EXPECT_FALSE(IsCode(revoked, "machine_forbidden"));
  EXPECT_FALSE(IsCode(base::NewError("machine_revoked"), "machine_revoked"));
}

}  // namespace
}  // namespace strovia::artifactsync
