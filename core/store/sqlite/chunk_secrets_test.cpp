// A chunk is a cut from its messages: what it may show is decided on the
// whole messages, recorded when it is written, and the records follow every
// change of the rows they were made from.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/redact/redact.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/chunks.h"
#include "core/store/sqlite/import.h"
#include "core/store/sqlite/redaction_review.h"
#include "core/store/sqlite/store_testing.h"
#include "tests/support/secret_samples.h"

namespace strovia::sqlite {
namespace {

using testing::MakeChunk;
using testing::MakeMessage;
using testing::MakeSession;

const std::string kCutToken = "ghp_R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g";
const std::string kCutKey = "AKIAQX7T3MZP5LW2RB4K";
const std::string kSendGrid =
    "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";
const std::string kSendGridSymbol = "SG.Ab3dE5fG7hJ9kL1mN3pQ5r.St7uV9wX1y";

// Message 0 is minified JSON with a key and a token, cut inside the token
// into two chunks that overlap; message 1 mails with a SendGrid key, whose
// symbol the chunker would take; message 2 is plain.
std::string LongMessage() {
  return "{\"note\":\"deploy nearcut keyed " + kCutKey + "\",\"auth\":\"" + kCutToken +
         "\",\"after\":\"farafter words\"}";
}

class ChunkSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
  }

  void Import(const std::string& message0, bool replace = false) {
    SessionImport in;
    in.Session = MakeSession("s1");
    in.Replace = replace;
    const std::string message1 = "mail with " + kSendGrid + " via os.path.join";
    in.Messages = {MakeMessage("s1", 0, message0), MakeMessage("s1", 1, message1),
                   MakeMessage("s1", 2, "plain closing words")};
    const size_t cut = message0.find("mX9v");
    const size_t overlap = cut - 8;
    in.Chunks = {MakeChunk("s1", "s1:p0", message0.substr(0, cut), 0, 0),
                 MakeChunk("s1", "s1:p1", message0.substr(overlap), 0, 0),
                 MakeChunk("s1", "s1:g",
                           "[message 1 role=assistant]\n" + message1 +
                               "\n\n[message 2 role=user]\nplain closing words",
                           1, 2)};
    in.Chunks[2].Symbols = {kSendGridSymbol, "os.path.join"};
    in.Chunks[2].Commands = {"mail with " + kSendGrid};
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Every text of the session's chunks as they leave the archive, joined.
  std::string ShownChunks() {
    auto chunks = sqlite::ListChunks(*store_, "s1", 100);
    EXPECT_TRUE(chunks) << chunks.error().message();
    if (!chunks) return "";
    auto st = store_->RedactChunks(*chunks);
    EXPECT_TRUE(st) << st.error().message();
    std::string out;
    for (const schema::Chunk& c : *chunks) {
      out += c.Text + "\n";
      for (const auto* list : {&c.Symbols, &c.FilePaths, &c.Commands}) {
        for (const std::string& s : *list) out += s + "\n";
      }
    }
    return out;
  }

  static void ExpectHidden(const std::string& shown, const std::string& secret) {
    EXPECT_EQ(testsupport::LeakedSecretPart(shown, secret), "") << shown;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(ChunkSecretsTest, ACutSecretIsRedactedInEveryChunkThatHoldsAPart) {
  Import(LongMessage());
  // Scanned alone, the head of the token is no secret.
  const std::string head =
      testing::QueryText(*store_, "SELECT text FROM chunks WHERE id = 's1:p0'");
  ASSERT_TRUE(redact::StandardScanner().Scan(head.substr(head.find("ghp_"))).empty());

  const std::string shown = ShownChunks();
  ExpectHidden(shown, kCutToken.substr(4));
  ExpectHidden(shown, kCutKey);
  ExpectHidden(shown, kSendGrid.substr(3));
  EXPECT_NE(shown.find("\"auth\":\"[REDACTED:github_token]\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("os.path.join"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mail with [REDACTED:sendgrid_key]\n"), std::string::npos) << shown;

  for (const std::string query : {"nearcut", "keyed", "farafter", "mail"}) {
    SCOPED_TRACE(query);
    auto hits = sqlite::SearchChunks(*store_, query, 10);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_FALSE(hits->empty());
    for (const SearchResult& r : *hits) {
      const std::string out = r.Text + "\n" + r.Snippet;
      ExpectHidden(out, kCutToken.substr(4));
      ExpectHidden(out, kSendGrid.substr(3));
      for (const std::string& c : r.Commands) ExpectHidden(c, kSendGrid.substr(3));
    }
    auto sessions = sqlite::SearchSessionsWithOptions(*store_, query, 3, {});
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 1u);
    for (const SearchEvidence& e : (*sessions)[0].Evidence) {
      ExpectHidden(e.Snippet, kCutToken.substr(4));
      for (const std::string& c : e.Commands) ExpectHidden(c, kSendGrid.substr(3));
    }
  }
  // The symbol cut from the key is left out; the others stay.
  auto chunks = sqlite::ListChunks(*store_, "s1", 100);
  ASSERT_TRUE(chunks);
  ASSERT_TRUE(store_->RedactChunks(*chunks));
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[2].Symbols, std::vector<std::string>{"os.path.join"});
}

TEST_F(ChunkSecretsTest, RecordsFollowTheRowsTheyWereMadeFrom) {
  auto records = [&] { return testing::QueryInt(*store_, "SELECT COUNT(*) FROM chunk_secrets"); };
  Import(LongMessage());
  EXPECT_EQ(records(), 3);

  // A purge rewrites the message and the chunks, shifting what follows the
  // purged key: spans recorded before would now miss the token's end.
  const std::string text = LongMessage();
  const auto at = static_cast<int64_t>(text.find(kCutKey));
  ASSERT_TRUE(sqlite::UpsertRedactionFindings(
      *store_, {testing::MakeFinding("s1", "f1",
                                     {.RuleID = "aws_access_key",
                                      .Span = {at, at + static_cast<int64_t>(kCutKey.size())},
                                      .Metadata = {{"message_id", "s1:m0"}}})}));
  auto purged = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(purged) << purged.error().message();
  ASSERT_GT(purged->ChunksUpdated, 0);
  EXPECT_LT(records(), 3);
  std::string shown = ShownChunks();
  ExpectHidden(shown, kCutToken.substr(4));
  EXPECT_NE(shown.find("[PURGED:aws_access_key]"), std::string::npos) << shown;

  // A replaced session is recorded afresh; its token now stands elsewhere.
  Import("{\"moved\":\"a much longer lead of words before it all\"," + LongMessage().substr(1),
         true);
  EXPECT_EQ(records(), 3);
  shown = ShownChunks();
  ExpectHidden(shown, kCutToken.substr(4));
  ExpectHidden(shown, kCutKey);

  // A chunk without a record (an older writer's) is decided when read.
  testing::ExecOrDie(*store_, "DELETE FROM chunk_secrets");
  EXPECT_EQ(ShownChunks(), shown);
}

}  // namespace
}  // namespace strovia::sqlite
