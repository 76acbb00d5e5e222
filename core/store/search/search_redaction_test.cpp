// Snippets leave the archive: whatever the query, the window or the
// highlights, they show no character of a secret that the stored text holds.
#include <gtest/gtest.h>

#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"
#include "tests/support/secret_samples.h"

namespace strovia::sqlite {
namespace {

class SnippetRedactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
  }
  void ImportTexts(const std::string& session, const std::vector<std::string>& texts) {
    SessionImport in;
    in.Session = testing::MakeSession(session);
    for (size_t i = 0; i < texts.size(); ++i) {
      in.Chunks.push_back(testing::MakeChunk(session, session + "-c" + std::to_string(i), texts[i],
                                             static_cast<int64_t>(i), static_cast<int64_t>(i)));
    }
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::unique_ptr<Store> store_;
};

TEST_F(SnippetRedactionTest, NoSecretCharacterInAnySnippet) {
  const auto& samples = testsupport::SecretSamples();
  std::vector<std::string> texts;
  for (const auto& s : samples) texts.push_back(s.sentence);
  ImportTexts("s1", texts);

  for (const auto& s : samples) {
    for (const std::string& query : s.queries) {
      SCOPED_TRACE(s.form + " / " + query);
      auto chunks = sqlite::SearchChunks(*store_, query, 10);
      ASSERT_TRUE(chunks) << chunks.error().message();
      ASSERT_FALSE(chunks->empty());
      for (const SearchResult& r : *chunks) {
        EXPECT_EQ(testsupport::LeakedSecretPart(r.Snippet, s.secret), "") << r.Snippet;
        EXPECT_NE(r.Snippet.find("[REDACTED:"), std::string::npos) << r.Snippet;
      }
      auto sessions = sqlite::SearchSessionsWithOptions(*store_, query, 3, {});
      ASSERT_TRUE(sessions) << sessions.error().message();
      ASSERT_EQ(sessions->size(), 1u);
      for (const SearchEvidence& e : (*sessions)[0].Evidence) {
        EXPECT_EQ(testsupport::LeakedSecretPart(e.Snippet, s.secret), "") << e.Snippet;
      }
    }
  }
}

TEST_F(SnippetRedactionTest, MarksStayOutsideMarkersAndTextWithoutSecretsIsUnchanged) {
  ImportTexts("s1", {"set the db config: password=correcthorsebatterystaple laterwordpassword",
                     "plain notes about the config loader [not a secret] and more"});
  struct Case {
    std::string query;
    std::string want;  // the snippet of the first chunk that matches
  };
  const Case cases[] = {
      {"password", "set the db config: [REDACTED:sensitive_assignment] laterwordpassword"},
      {"laterwordpassword",
       "set the db config: [REDACTED:sensitive_assignment] [laterwordpassword]"},
      {"db config", "set the [db] [config]: [REDACTED:sensitive_assignment] laterwordpassword"},
      {"correcthorsebatterystaple",
       "set the db config: [REDACTED:sensitive_assignment] laterwordpassword"},
      {"loader", "plain notes about the config [loader] [not a secret] and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = sqlite::SearchChunks(*store_, c.query, 1);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Snippet, c.want);
  }
}

// A window of twelve tokens that ends inside a secret shows none of the part
// it holds, and the ellipses stay where the window was cut.
TEST_F(SnippetRedactionTest, AWindowThatCutsASecretRedactsItsHalf) {
  const std::string key = "Zm9v/YmFy/Qx7L/k2Pz+Wq9R/t5Yv/3Nb8/Mc1J/d6Hs/0Gf4Ea";
  ImportTexts("s1", {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 pivot a " +
                     key + " tail1 tail2 tail3 tail4 tail5 tail6 tail7 tail8 tail9 tail10 tail11"});
  auto got = sqlite::SearchChunks(*store_, "pivot", 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Snippet, "...w14 w15 w16 w17 w18 [pivot] a [REDACTED:high_entropy_token]...");
}

// A vector-only hit's snippet is the first words of its redacted text: a
// secret that the 24th word cuts is not shown in part either.
TEST_F(SnippetRedactionTest, PlainSnippetsAreCutAfterRedaction) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "w" + std::to_string(i) + " ";
  text +=
      "-----BEGIN PRIVATE KEY-----\nAAAA BBBB CCCC DDDD EEEE FFFF\n-----END PRIVATE KEY----- tail";
  ImportTexts("s1", {text, "lexical parser"});
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(*store_, {{"s1-c0", "s1", "v1", 2, {1.0f, 0.0f}, {}}}));
  SearchOptions o;
  o.EmbeddingVersion = "v1";
  o.QueryVector = {1.0f, 0.0f};
  auto got = sqlite::SearchChunksWithOptions(*store_, "parser", o);
  ASSERT_TRUE(got) << got.error().message();
  bool seen = false;
  for (const SearchResult& r : *got) {
    if (r.ChunkID != "s1-c0") continue;
    seen = true;
    EXPECT_EQ(r.Snippet.find("AAAA"), std::string::npos) << r.Snippet;
    EXPECT_NE(r.Snippet.find("w19 [REDACTED:pem_private_key] tail"), std::string::npos)
        << r.Snippet;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace strovia::sqlite
