// Shares as a user and the desktop application make them, against the cloud
// stand-in: a session with a planted key is previewed, refused until the
// finding is acknowledged, published with the key redacted, listed and
// revoked, from the command line and through the local API; a shared build
// directory that another account prepared has no effect on a publish.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/cloud_standin_process.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

const std::string kShareTestData = STROVIA_TESTDATA_DIR;
const std::string kSession = "claude_code:7c1e2a30-9b4d-4e52-a6f7-0a1b2c3d4e5f";
const std::string kFinding = kSession + ":redaction:0001:00";
const std::string kShareKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kMarker = "[REDACTED:aws_access_key]";
const std::string kBlocked =
    "share preview blocked by unacknowledged redactions: 1 finding(s) require acknowledgement";

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A home with an archive holding the session with the key, a private TMPDIR
// and the stand-in.
class ShareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    tmpdir_ = tmp_ / "tmp";
    ASSERT_TRUE(base::MkdirAll(tmpdir_).has_value());
    env_.Set("TMPDIR", tmpdir_).Set("STROVIA_CREDENTIALS_BACKEND", "file");
    Result imported = Strovia({"import", "--source", "claude_code", "--path",
                               kShareTestData + "/share/claude-secret.jsonl"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_TRUE(imported.out.starts_with("imported claude_code session " + kSession + ": "))
        << imported.out;
    token_ = cloud_.Token("machine_a");
  }

  Result Strovia(std::vector<std::string> args, const Env* env = nullptr) {
    args.insert(args.end(), {"--data-dir", data_});
    return RunStrovia(args, env != nullptr ? *env : env_);
  }
  Env CloudEnv() {
    Env env = env_;
    env.Set("STROVIA_CLOUD_ENDPOINT", cloud_.url()).Set("STROVIA_CLOUD_TOKEN", token_);
    return env;
  }
  void StoreLogin() {
    ASSERT_TRUE(base::WriteFile(data_ + "/credentials.json",
                                R"({"endpoint":")" + cloud_.url() + R"(","token":")" + token_ +
                                    R"(","principal":{"userId":"user_standin"}})")
                    .has_value());
  }

  TempDir tmp_;
  std::string data_, tmpdir_, token_;
  Env env_{tmp_ / "home"};
  CloudStandinProcess cloud_;
};

TEST_F(ShareE2E, CommandLinePreviewPublishAndRevokeWithAPlantedKey) {
  const std::string preview = tmp_ / "preview";
  Result blocked = Strovia({"share", "preview", kSession, "--out", preview});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "share preview blocked: " + kBlocked + "\n- finding=" + kFinding +
                             " rule=aws_access_key severity=high status=detected message_seq=1\n");
  EXPECT_FALSE(*base::Exists(preview));
  Env cloud_env = CloudEnv();
  Result refused = Strovia({"share", "publish", kSession}, &cloud_env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "share publish blocked: " + kBlocked + "\n");
  EXPECT_EQ(Count(cloud_.RequestLog(), "shares.create"), 0u);

  ASSERT_EQ(Strovia({"redactions", "ack", kFinding}).status, 0);
  Result written = Strovia({"share", "preview", kSession, "--out", preview});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(
      written.out.starts_with("share preview written " + preview + " session=" + kSession +
                              " messages=4 chunks=1 redactions=1 public_link_created=false\n"))
      << written.out;
  for (const char* file : {"manifest.json", "session.json", "index.html"}) {
    auto text = base::ReadFile(preview + "/" + file);
    ASSERT_TRUE(text.has_value()) << file;
    EXPECT_EQ(text->find(kShareKey), std::string::npos) << file;
  }

  // Another account prepared the fixed build directory of old: open to all,
  // with links to the user's files under the bundle's names.
  const std::string victim = tmp_ / "victim.txt";
  ASSERT_TRUE(base::WriteFile(victim, "the user's file").has_value());
  const std::string trap = tmpdir_ + "/strovia-share-publish";
  ASSERT_TRUE(base::MkdirAll(trap).has_value());
  ASSERT_EQ(::chmod(trap.c_str(), 0777), 0);
  for (const char* name : {"manifest.json", "session.json", "index.html"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (trap + "/" + name).c_str()), 0);
  }

  Result published =
      Strovia({"share", "publish", kSession, "--expires", "2099-06-01T08:00:00+02:00"}, &cloud_env);
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.err, "");
  const std::string head = "published share ";
  ASSERT_TRUE(published.out.starts_with(head)) << published.out;
  const std::string slug =
      published.out.substr(head.size(), published.out.find(' ', head.size()) - head.size());
  EXPECT_EQ(published.out, head + slug + " session=" + kSession + " url=" + cloud_.url() +
                               "/v1/public/shares/" + slug + "\n");

  // The key left only as its marker; the trap and the user's file are as they were.
  const std::string log = cloud_.RequestLog();
  EXPECT_EQ(Count(log, "shares.create"), 1u);
  EXPECT_EQ(log.find(kShareKey), std::string::npos);
  EXPECT_NE(log.find("AWS_ACCESS_KEY_ID=" + kMarker), std::string::npos) << log;
  EXPECT_NE(log.find("2099-06-01T08:00:00+02:00"), std::string::npos) << log;
  EXPECT_EQ(*base::ReadFile(victim), "the user's file");
  EXPECT_EQ(Entries(trap),
            (std::vector<std::string>{"index.html", "manifest.json", "session.json"}));
  for (const char* name : {"manifest.json", "session.json", "index.html"}) {
    auto info = base::Lstat(trap + "/" + name);
    EXPECT_TRUE(info && info->IsSymlink()) << name << " was written through or replaced";
  }
  EXPECT_EQ(Entries(tmpdir_), (std::vector<std::string>{"strovia-share-publish"}));

  Result revoked =
      Strovia({"share", "revoke", slug, "--endpoint", cloud_.url(), "--token", token_});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked share " + slug + " session=" + kSession + "\n");
  Result unknown = Strovia({"share", "revoke", "sh_missing"}, &cloud_env);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "share revoke failed: share API returned 404\n");
}

TEST_F(ShareE2E, TheDesktopPreviewsPublishesListsAndRevokesThroughTheLocalAPI) {
  // The command line's variables are not the desktop's login.
  Env api_env = CloudEnv();
  ApiProcess api(data_, api_env);
  ASSERT_TRUE(api.WaitUntilServing());
  auto client = LocalClient(api.port());
  const httplib::Headers auth = api.Bearer();
  const std::string preview_body = R"({"sessionId":")" + kSession + R"("})";
  const std::string publish_body = R"({"sessionId":")" + kSession + R"(","visibility":"unlisted"})";

  auto blocked = client->Post("/api/shares/preview", auth, preview_body, "application/json");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 200);
  EXPECT_NE(blocked->body.find(R"("ready":false)"), std::string::npos) << blocked->body;
  EXPECT_NE(blocked->body.find(R"("redactionBlockers":[{"id":")" + kFinding), std::string::npos)
      << blocked->body;
  EXPECT_EQ(blocked->body.find(kShareKey), std::string::npos);
  auto refused = client->Post("/api/shares/publish", auth, publish_body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body,
            "{\"error\":\"share is blocked by redaction review: 1 high or critical finding(s) "
            "require review\"}\n");

  ASSERT_EQ(Strovia({"redactions", "ack", kFinding}).status, 0);
  auto signed_out = client->Post("/api/shares/publish", auth, publish_body, "application/json");
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 401);
  EXPECT_EQ(signed_out->body,
            "{\"error\":\"Sign in to Strovia Cloud before publishing or managing shares\"}\n");
  EXPECT_EQ(Count(cloud_.RequestLog(), "shares.create"), 0u);

  StoreLogin();
  // A draft edit leaves the last message out.
  const std::string edited = R"({"sessionId":")" + kSession +
                             R"(","visibility":"public","draftEdits":[{"messageId":")" + kSession +
                             R"(:message:0003","action":"exclude_message"}]})";
  auto published = client->Post("/api/shares/publish", auth, edited, "application/json");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, 201) << published->body;
  const std::string slug_key = "\"slug\":\"";
  const size_t slug_at = published->body.find(slug_key) + slug_key.size();
  const std::string slug =
      published->body.substr(slug_at, published->body.find('"', slug_at) - slug_at);
  EXPECT_NE(published->body.find("\"url\":\"" + cloud_.url() + "/v1/public/shares/" + slug + "\""),
            std::string::npos)
      << published->body;
  const std::string log = cloud_.RequestLog();
  EXPECT_EQ(log.find(kShareKey), std::string::npos);
  EXPECT_NE(log.find(kMarker), std::string::npos);
  EXPECT_EQ(log.find("Glad it worked."), std::string::npos);  // the excluded message

  auto listed =
      client->Get("/api/shares?sessionId=" + httplib::detail::encode_query_param(kSession), auth);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(Count(listed->body, "\"slug\":"), 1u) << listed->body;
  auto none = client->Get("/api/shares?sessionId=other", auth);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "{\"shares\":[]}\n");

  auto revoked = client->Post("/api/shares/" + slug + "/revoke", auth, "", "application/json");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  EXPECT_NE(revoked->body.find("\"revokedAt\":"), std::string::npos) << revoked->body;

  // The error replies.
  struct Case {
    const char* name;
    std::string fault_endpoint;
    int fault_status;
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string cloud_failed = "Strovia Cloud could not complete the share operation";
  const std::vector<Case> cases = {
      {"unknown slug", "", 0, "POST", "/api/shares/sh_missing/revoke", "", 404, "Share not found"},
      {"no session id", "", 0, "GET", "/api/shares", "", 502, cloud_failed},
      {"cloud error", "shares.list", 500, "GET", "/api/shares?sessionId=x", "", 502, cloud_failed},
      {"expired session", "shares.list", 401, "GET", "/api/shares?sessionId=x", "", 401,
       "Cloud session expired; sign in again"},
      {"cloud verification", "shares.create", 422, "POST", "/api/shares/publish", publish_body, 422,
       "Cloud redaction verification blocked this share"},
      {"unknown key", "", 0, "POST", "/api/shares/preview", R"({"sessionId":"x","draftEdit":[]})",
       400, "invalid JSON request body"},
      {"missing session", "", 0, "POST", "/api/shares/preview", R"({"sessionId":"nope"})", 502,
       cloud_failed},
      {"bad visibility", "", 0, "POST", "/api/shares/publish",
       R"({"sessionId":"x","visibility":"Public"})", 502, cloud_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault_endpoint.empty()) cloud_.Fault(c.fault_endpoint, "status", c.fault_status);
    auto res = c.method == "GET" ? client->Get(c.path, auth)
                                 : client->Post(c.path, auth, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "{\"error\":\"" + c.error + "\"}\n");
  }
  EXPECT_EQ(api.Terminate().status, 0);
}

}  // namespace
}  // namespace strovia::e2e
