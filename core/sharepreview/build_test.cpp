#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/sharepreview/internal.h"
#include "core/sharepreview/sharepreview_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sharepreview {
namespace {

using testing::kAWSKey;

class SharePreviewBuildTest : public testing::ArchiveTest {
 protected:
  // Session "clean": two messages and one chunk, nothing to redact.
  void ImportCleanSession(std::string title = "title clean") {
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession("clean");
    in.Session.Title = std::move(title);
    in.Messages.push_back(sqlite::testing::MakeMessage("clean", 1, "first line\nsecond line"));
    in.Messages.push_back(sqlite::testing::MakeMessage("clean", 2, "a < b && c > d"));
    in.Chunks.push_back(sqlite::testing::MakeChunk("clean", "k1", "both", 1, 2));
    Import(in);
  }

  std::string Out(const std::string& name = "out") { return dir_.path() + "/" + name; }

  mode_t ModeOf(const std::string& path) {
    auto info = base::Lstat(path);
    EXPECT_TRUE(info.has_value()) << path;
    return info ? (info->mode & 07777) : 0;
  }

  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text ? *text : "";
  }
};

TEST_F(SharePreviewBuildTest, WritesTheThreeFilesPrivately) {
  ImportCleanSession();
  PreviewOptions o = Options("clean");
  o.OutputDir = Out("a/b");
  auto got = Build(ctx_, store_.get(), o);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  const std::vector<std::string> files = {Out("a/b/manifest.json"), Out("a/b/session.json"),
                                          Out("a/b/index.html")};
  EXPECT_EQ(got->Files, files);
  EXPECT_TRUE(got->Blockers.empty());
  EXPECT_EQ(got->Manifest.Messages, 2);
  EXPECT_EQ(ModeOf(Out("a")), 0700u);
  EXPECT_EQ(ModeOf(Out("a/b")), 0700u);
  for (const std::string& f : files) EXPECT_EQ(ModeOf(f), 0600u) << f;
  EXPECT_FALSE(*base::Exists(Out("a/b/manifest.json.tmp")));

  EXPECT_EQ(Read(files[0]), R"({
  "schemaVersion": "strovia-share-preview-v1",
  "generatedAt": "2026-02-01T08:00:00.25Z",
  "sessionId": "clean",
  "title": "title clean",
  "source": "codex",
  "messageRange": {
    "start": 0,
    "end": 0,
    "applied": false
  },
  "messages": 2,
  "chunks": 1,
  "redactionFindings": 0,
  "publicLinkCreated": false
}
)");

  const std::string session = Read(files[1]);
  EXPECT_TRUE(session.ends_with("}\n"));
  EXPECT_NE(session.find(R"("text": "a \u003c b \u0026\u0026 c \u003e d")"), std::string::npos);
  EXPECT_EQ(session.find("canonical"), std::string::npos);
  Bundle back;
  ASSERT_TRUE(json::Unmarshal(session, back).has_value());
  EXPECT_EQ(back.Manifest.SessionID, "clean");
  EXPECT_EQ(back.Session.StartedAt, "2026-01-02T10:00:00Z");
  ASSERT_EQ(back.Messages.size(), 2u);
  EXPECT_EQ(back.Messages[0].Text, "first line\nsecond line");
  EXPECT_EQ(back.Messages[0].CreatedAt, "2026-01-02T10:00:01Z");
  ASSERT_EQ(back.Chunks.size(), 1u);
  EXPECT_EQ(back.Chunks[0].ID, "k1");
  EXPECT_NE(session.find(R"("redactions": [])"), std::string::npos);

  const std::string page = Read(files[2]);
  for (const char* want : {
           "<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>title clean - Strovia local preview</title>",
           "Strovia local share preview",
           "<h1>title clean</h1>",
           "Session clean \u00b7 codex",
           "Local only. No public link was created.",
           "#1 \u00b7 assistant \u00b7 2026-01-02T10:00:01Z",
           "first line\nsecond line</pre>",
           "a &lt; b &amp;&amp; c &gt; d",
           "<th>Rule</th><th>Severity</th><th>Status</th><th>Message</th>",
           "No redaction findings in this preview range.",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("No messages in this preview range."), std::string::npos);
}

TEST_F(SharePreviewBuildTest, AnEmptyRangeWritesNullMessagesAndEmptyLists) {
  ImportCleanSession();
  PreviewOptions o = Options("clean");
  o.OutputDir = Out();
  o.Range = {.Start = 5, .End = 9, .Applied = true};
  ASSERT_TRUE(Build(ctx_, store_.get(), o).has_value());
  const std::string session = Read(Out("out/session.json"));
  EXPECT_NE(session.find(R"("messages": null,)"), std::string::npos) << session;
  EXPECT_NE(session.find(R"("chunks": [],)"), std::string::npos) << session;
  EXPECT_NE(session.find(R"("redactions": [])"), std::string::npos) << session;
  EXPECT_NE(Read(Out("out/index.html")).find("No messages in this preview range."),
            std::string::npos);
}

TEST_F(SharePreviewBuildTest, BlockersStopTheBuildBeforeAnythingIsWritten) {
  ImportSecretSession();
  ASSERT_TRUE(base::MkdirAll(Out(), 0755).has_value());
  ASSERT_EQ(::chmod(Out().c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(Out("out/keep.txt"), "mine").has_value());

  PreviewOptions o = Options("s1");
  o.OutputDir = Out();
  auto got = Build(ctx_, store_.get(), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPreviewBlocked));
  EXPECT_EQ(got.error().message(),
            "share preview blocked by unacknowledged redactions: 1 finding(s) require "
            "acknowledgement");
  const PreviewResult* blocked = base::As<PreviewResult>(got.error());
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->Manifest.SessionID, "s1");
  ASSERT_EQ(blocked->Blockers.size(), 1u);
  EXPECT_EQ(blocked->Blockers[0].Message, "2");
  EXPECT_TRUE(blocked->Files.empty());

  EXPECT_FALSE(*base::Exists(Out("out/manifest.json")));
  EXPECT_FALSE(*base::Exists(Out("out/session.json")));
  EXPECT_FALSE(*base::Exists(Out("out/index.html")));
  EXPECT_EQ(ModeOf(Out()), 0755u);

  o.OutputDir = Out("never");
  ASSERT_FALSE(Build(ctx_, store_.get(), o).has_value());
  EXPECT_FALSE(*base::Exists(Out("never")));

  // Once acknowledged, the same session builds.
  ASSERT_TRUE(sqlite::UpdateRedactionStatus(*store_, "s1:redaction:0002:00", "acked").has_value());
  auto built = Build(ctx_, store_.get(), o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const std::string page = Read(Out("never/index.html"));
  EXPECT_NE(page.find("<td>aws_access_key</td><td>high</td><td>acked</td><td>2</td>"),
            std::string::npos);
  EXPECT_EQ(page.find(kAWSKey), std::string::npos);
  EXPECT_EQ(Read(Out("never/session.json")).find(kAWSKey), std::string::npos);
}

// A finding that an earlier release stored and the user acknowledged stays
// the same finding: an Anthropic key is an "openai_key" finding, as it was
// when it was acknowledged, so the share is not blocked again.
TEST_F(SharePreviewBuildTest, AnAcknowledgedAnthropicKeyFindingKeepsItsRule) {
  const std::string key = "sk-ant-api03-Xq7Lm2Nv8Rt4Wz6Pk1Yb3Hc9Jd5Fg0Ts2Ua4Vo6E-Q1w2E3r4AA";
  const std::string text = "claude key " + key + " rotated";
  sqlite::SessionImport in;
  in.Session = sqlite::testing::MakeSession("ant");
  in.Messages.push_back(sqlite::testing::MakeMessage("ant", 1, text));
  in.Chunks.push_back(sqlite::testing::MakeChunk("ant", "k1", text, 1, 1));
  schema::RedactionFinding stored;
  stored.ID = "ant:redaction:0001:00";
  stored.SessionID = "ant";
  stored.ChunkID = "k1";
  stored.RuleID = "openai_key";
  stored.Severity = "critical";
  stored.Span = {static_cast<int64_t>(text.find(key)),
                 static_cast<int64_t>(text.find(key) + key.size())};
  stored.Status = "acked";
  stored.CreatedAt = base::Time::Unix(1767225600, 0);
  stored.Metadata = {{"field", "message_text"},
                     {"value_hash", internal::ShareValueHash(text, stored.Span)},
                     {"message_id", in.Messages[0].ID},
                     {"message_seq", "1"}};
  in.RedactionFindings.push_back(stored);
  Import(in);

  PreviewOptions o = Options("ant");
  o.OutputDir = Out();
  auto built = Build(ctx_, store_.get(), o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_TRUE(built->Blockers.empty());
  const std::vector<sqlite::RedactionReview> after = StoredFindings("ant");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].RuleID, "openai_key");
  EXPECT_EQ(after[0].Status, "acked");
  const std::string session = Read(Out("out/session.json"));
  EXPECT_NE(session.find("claude key [REDACTED:openai_key] rotated"), std::string::npos) << session;
  EXPECT_EQ(session.find("Xq7Lm2Nv8Rt4"), std::string::npos);
}

TEST_F(SharePreviewBuildTest, ReplacesItsOwnFilesAndLeavesTheRest) {
  ImportCleanSession();
  ASSERT_TRUE(base::MkdirAll(Out(), 0755).has_value());
  ASSERT_EQ(::chmod(Out().c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(Out("out/keep.txt"), "mine").has_value());
  ASSERT_TRUE(base::WriteFile(Out("out/manifest.json"), "old", 0644).has_value());
  // A link planted under a file's name is replaced, never written through.
  ASSERT_TRUE(base::WriteFile(Out("elsewhere.html"), "outside").has_value());
  ASSERT_EQ(::symlink(Out("elsewhere.html").c_str(), Out("out/index.html").c_str()), 0);

  PreviewOptions o = Options("clean");
  o.OutputDir = Out();
  auto got = Build(ctx_, store_.get(), o);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  EXPECT_EQ(Read(Out("out/keep.txt")), "mine");
  EXPECT_NE(Read(Out("out/manifest.json")), "old");
  EXPECT_EQ(ModeOf(Out("out/manifest.json")), 0600u);
  EXPECT_EQ(ModeOf(Out()), 0755u);
  EXPECT_EQ(Read(Out("elsewhere.html")), "outside");
  auto page = base::Lstat(Out("out/index.html"));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->IsRegular());
}

TEST_F(SharePreviewBuildTest, ValuesAreEscapedAsTextInThePage) {
  ImportCleanSession("<script>alert('x')</script> \"&\" {{id}}");
  PreviewOptions o = Options("clean");
  o.OutputDir = Out();
  ASSERT_TRUE(Build(ctx_, store_.get(), o).has_value());
  const std::string page = Read(Out("out/index.html"));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(
      page.find("<title>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &#34;&amp;&#34; {{id}} - "
                "Strovia local preview</title>"),
      std::string::npos);
  EXPECT_NE(Read(Out("out/session.json")).find(R"(\u003cscript\u003e)"), std::string::npos);
}

TEST_F(SharePreviewBuildTest, RefusesWhatItCannotWrite) {
  ImportCleanSession();
  PreviewOptions o = Options("clean");
  o.OutputDir = "  ";
  auto blank = Build(ctx_, nullptr, o);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "output directory is required");

  ASSERT_TRUE(base::WriteFile(Out("file"), "x").has_value());
  o.OutputDir = Out("file");
  auto not_dir = Build(ctx_, store_.get(), o);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_TRUE(not_dir.error().message().starts_with("create preview directory: "))
      << not_dir.error().message();

  o.OutputDir = Out("missing-session");
  o.SessionID = "nope";
  auto missing = Build(ctx_, store_.get(), o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), sqlite::ErrNotFound));
  EXPECT_FALSE(*base::Exists(Out("missing-session")));
}

TEST(EscapeHTMLTest, EscapesMarkupQuotesAndBadBytes) {
  EXPECT_EQ(internal::EscapeHTML("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(internal::EscapeHTML(std::string("a\0b\xff", 4)), "a\uFFFDb\uFFFD");
  EXPECT_EQ(internal::EscapeHTML("{{title}} \u00e9"), "{{title}} \u00e9");
}

}  // namespace
}  // namespace strovia::sharepreview
