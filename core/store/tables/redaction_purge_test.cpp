#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sqlite {
namespace {

using testing::MakeChunk;
using testing::MakeMessage;
using testing::MakeSession;
using testing::QueryText;

constexpr char kPurgeKey[] = "AKIAIOSFODNN7EXAMPLE";

schema::RedactionFinding Finding(const std::string& id, const std::string& rule, int64_t start,
                                 int64_t end, schema::StringMap metadata) {
  return testing::MakeFinding("s1", id,
                              {.RuleID = rule,
                               .Span = {start, end},
                               .CreatedAt = base::Time::Unix(100),
                               .Metadata = std::move(metadata)});
}

// Session s1: message 1 holds the key; chunk c1 covers messages 0-1, c2
// messages 1-2 (the key twice), c3 only message 2.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
  }

  void Import(const std::string& message1, std::vector<schema::RedactionFinding> findings,
              const std::string& chunk_extra = "") {
    SessionImport in;
    in.Session = MakeSession("s1");
    in.Messages = {MakeMessage("s1", 0, "hello"), MakeMessage("s1", 1, message1),
                   MakeMessage("s1", 2, "ok")};
    in.Chunks = {MakeChunk("s1", "c1", "hello\n" + message1, 0, 1),
                 MakeChunk("s1", "c2", message1 + "\nok " + chunk_extra, 1, 2),
                 MakeChunk("s1", "c3", "ok " + chunk_extra, 2, 2)};
    in.RedactionFindings = std::move(findings);
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string Message1() {
    return QueryText(*store_, "SELECT text FROM messages WHERE id = 's1:m1'");
  }
  std::string Chunk(const std::string& id) {
    return QueryText(*store_, "SELECT text FROM chunks WHERE id = '" + id + "'");
  }
  std::string Status(const std::string& id) {
    return QueryText(*store_, "SELECT status FROM redaction_findings WHERE id = '" + id + "'");
  }
  int64_t FTS(const std::string& query) { return testing::FTSMatches(*store_, query); }

  std::unique_ptr<Store> store_;
};

TEST_F(PurgeTest, BySpanRewritesMessageAndCoveringChunks) {
  const std::string text = std::string("use key ") + kPurgeKey + " now";
  Import(text, {Finding("f1", "aws_access_key", 8, 28, {{"message_id", " s1:m1 "}})}, kPurgeKey);
  ASSERT_EQ(FTS(kPurgeKey), 3);

  auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MessagesUpdated, 1);
  EXPECT_EQ(r->ChunksUpdated, 2);
  EXPECT_EQ(r->Finding.Status, "purged");
  EXPECT_EQ(r->Finding.ID, "f1");
  EXPECT_EQ(Status("f1"), "purged");

  EXPECT_EQ(Message1(), "use key [PURGED:aws_access_key] now");
  EXPECT_EQ(Chunk("c1"), "hello\nuse key [PURGED:aws_access_key] now");
  EXPECT_EQ(Chunk("c2"), "use key [PURGED:aws_access_key] now\nok [PURGED:aws_access_key]");
  // A chunk that does not cover the message is left alone.
  EXPECT_EQ(Chunk("c3"), std::string("ok ") + kPurgeKey);
  EXPECT_EQ(FTS(kPurgeKey), 1);
  EXPECT_EQ(FTS("PURGED"), 2);
  EXPECT_EQ(
      QueryText(
          *store_,
          "SELECT text FROM chunks_fts WHERE rowid = (SELECT rowid FROM chunks WHERE id = 'c2')"),
      Chunk("c2"));

  // Purging again succeeds and changes nothing.
  auto again = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->MessagesUpdated, 0);
  EXPECT_EQ(again->ChunksUpdated, 0);
  EXPECT_EQ(Message1(), "use key [PURGED:aws_access_key] now");
}

// The store's connections do not zero what they free, so the purge must:
// once purged, the key's bytes are nowhere in the file, neither in the rows
// it rewrote nor in the cells, overflow pages and full-text rows they freed,
// nor in the session's cached secrets. A long message puts the key in
// overflow pages; other sessions around it keep the freed space from being
// handed back at once.
TEST(PurgeFileTest, PurgedKeyIsNowhereInTheFile) {
  for (size_t filler : {size_t{0}, size_t{40000}}) {
    SCOPED_TRACE(filler);
    testing::TempDir dir;
    const std::string path = dir / "strovia.db";
    auto store = testing::OpenOrDie(path);
    ASSERT_NE(store, nullptr);
    const std::string text = std::string(filler, 'x') + " use key " + kPurgeKey + " now";
    const int64_t at = static_cast<int64_t>(filler) + 9;
    for (const std::string id : {"s0", "s1", "s2"}) {
      SessionImport in;
      in.Session = MakeSession(id);
      in.Messages = {MakeMessage(id, 0, "hello"), MakeMessage(id, 1, id == "s1" ? text : "ok")};
      in.Chunks = {MakeChunk(id, id + "c", "hello\n" + in.Messages[1].Text, 0, 1)};
      if (id == "s1") {
        in.RedactionFindings = {
            Finding("f1", "aws_access_key", at, at + 20, {{"message_id", "s1:m1"}})};
      }
      auto st = sqlite::ImportSession(*store, in);
      ASSERT_TRUE(st) << st.error().message();
    }
    auto r = sqlite::PurgeRedactionFinding(*store, "f1");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->ChunksUpdated, 1);
    ASSERT_TRUE(store->Close());
    store.reset();

    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->find(kPurgeKey), std::string::npos);
  }
}

// A message restored from cloud records holds markers in place of secrets.
TEST_F(PurgeTest, RestoredMarkersAllBecomePurgeMarkers) {
  Import("a [REDACTED:openai_key] and [REDACTED:openai_key] [REDACTED:jwt]",
         {Finding("f1", "openai_key", 2, 23, {{"message_seq", "1"}})});
  auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MessagesUpdated, 1);
  EXPECT_EQ(r->ChunksUpdated, 2);
  EXPECT_EQ(Message1(), "a [PURGED:openai_key] and [PURGED:openai_key] [REDACTED:jwt]");
  EXPECT_EQ(Chunk("c1"), "hello\na [PURGED:openai_key] and [PURGED:openai_key] [REDACTED:jwt]");
}

// A captured message may quote a marker of the same rule; the real secret at
// the span must go too, in the message and in the chunks.
TEST_F(PurgeTest, MarkerAndRealSecretBothPresent) {
  const std::string text = std::string("see [REDACTED:aws_access_key] vs ") + kPurgeKey;
  const int64_t at = static_cast<int64_t>(text.find(kPurgeKey));
  Import(text, {Finding("f1", "aws_access_key", at, at + 20,
                        {{"message_id", "s1:m1"}, {"message_seq", "1"}})});
  auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Message1(), "see [PURGED:aws_access_key] vs [PURGED:aws_access_key]");
  EXPECT_EQ(Message1().find(kPurgeKey), std::string::npos);
  EXPECT_EQ(Chunk("c2").find(kPurgeKey), std::string::npos);
  EXPECT_EQ(FTS(kPurgeKey), 0);
}

// A finding marked purged while its secret stayed (set by hand, or by an
// earlier purge that located only a quoted marker) is purged for real.
TEST_F(PurgeTest, PurgedStatusWithSecretStillThere) {
  const std::string text = std::string("use key ") + kPurgeKey + " now";
  schema::RedactionFinding f = Finding("f1", "aws_access_key", 8, 28, {{"message_id", "s1:m1"}});
  f.Status = "purged";
  Import(text, {f});
  auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MessagesUpdated, 1);
  EXPECT_EQ(r->ChunksUpdated, 2);
  EXPECT_EQ(FTS(kPurgeKey), 0);
}

// A span that no longer bounds the secret (the text changed since the
// finding was made) must not rewrite whatever text now lies there.
TEST_F(PurgeTest, StaleSpanPurgesNothing) {
  const std::string text = "the quick brown fox jumps";
  Import(text, {Finding("f1", "aws_access_key", 4, 15, {{"message_id", "s1:m1"}})}, "quick brown");
  auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "purge finding \"f1\": span 4-15 of message \"s1:m1\" no longer holds a \"aws_access_key\" "
      "match; nothing was purged");
  EXPECT_EQ(Message1(), text);
  EXPECT_EQ(Chunk("c2"), text + "\nok quick brown");
  EXPECT_EQ(Status("f1"), "detected");
}

// Purging one secret through its span moves the secrets after it; each later
// purge finds its secret where the earlier purges moved it.
TEST_F(PurgeTest, SeveralSecretsOfOneMessageInAnyOrder) {
  const std::string k1 = "AKIAAAAAAAAAAAAAAAA1", k2 = "AKIABBBBBBBBBBBBBBB2",
                    k3 = "AKIACCCCCCCCCCCCCCC3";
  const std::string text = "a " + k1 + " b " + k2 + " c " + k3 + " d";
  auto finding = [&](const std::string& id, const std::string& key) {
    const auto at = static_cast<int64_t>(text.find(key));
    return Finding(id, "aws_access_key", at, at + 20, {{"message_seq", "1"}});
  };
  Import(text, {finding("f1", k1), finding("f2", k2), finding("f3", k3)});
  for (const char* id : {"f1", "f3", "f2"}) {
    SCOPED_TRACE(id);
    auto r = sqlite::PurgeRedactionFinding(*store_, id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->MessagesUpdated, 1);
  }
  EXPECT_EQ(Message1(),
            "a [PURGED:aws_access_key] b [PURGED:aws_access_key] c [PURGED:aws_access_key] d");
  EXPECT_EQ(FTS("AKIABBBBBBBBBBBBBBB2"), 0);
}

// A repeat finding marks a value found elsewhere in the session where no
// rule matches it; it is acknowledged and purged like any other, through
// the digest of its bytes that it keeps.
TEST_F(PurgeTest, RepeatOfAFoundValueIsAcknowledgedAndPurged) {
  const std::string message = "I tried Dunlin@walrus97nr twice";
  Import(message, {Finding("s1:redaction:0001:repeat:00", "secret_env_assignment", 8, 25,
                           {{"message_seq", "1"},
                            {"message_id", "s1:m1"},
                            {"value_hash", base::HexEncode(base::Sha256("Dunlin@walrus97nr"))}})});
  auto acked = UpdateRedactionStatus(*store_, "s1:redaction:0001:repeat:00", "acked");
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_EQ(Status("s1:redaction:0001:repeat:00"), "acked");

  auto got = PurgeRedactionFinding(*store_, "s1:redaction:0001:repeat:00");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->MessagesUpdated, 1);
  EXPECT_EQ(Message1(), "I tried [PURGED:secret_env_assignment] twice");
  EXPECT_EQ(Chunk("c1"), "hello\nI tried [PURGED:secret_env_assignment] twice");
  EXPECT_EQ(Status("s1:redaction:0001:repeat:00"), "purged");
}

// A digest that does not match the span's bytes is no licence to purge.
TEST_F(PurgeTest, RepeatWhoseBytesChangedPurgesNothing) {
  Import("I tried Dunlin@walrus97nr twice",
         {Finding("s1:redaction:0001:repeat:00", "secret_env_assignment", 2, 19,
                  {{"message_seq", "1"},
                   {"value_hash", base::HexEncode(base::Sha256("Dunlin@walrus97nr"))}})});
  auto got = PurgeRedactionFinding(*store_, "s1:redaction:0001:repeat:00");
  ASSERT_FALSE(got);
  EXPECT_EQ(Message1(), "I tried Dunlin@walrus97nr twice");
}

TEST_F(PurgeTest, NothingToPurge) {
  Import("short", {Finding("f1", "aws_access_key", 8, 28, {{"message_id", "s1:m1"}})});
  auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "purge removed nothing for finding \"f1\": cannot locate its message or marker");
  EXPECT_EQ(Status("f1"), "detected");
}

TEST_F(PurgeTest, MessageReferenceErrors) {
  struct Case {
    std::string name;
    schema::StringMap metadata;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, "purge finding \"f1\": message_id or message_seq is required"},
      {"blank",
       {{"message_id", " "}, {"message_seq", "  "}},
       "purge finding \"f1\": message_id or message_seq is required"},
      {"negative seq",
       {{"message_seq", "-1"}},
       "purge finding \"f1\": message_seq \"-1\" must be a non-negative integer"},
      {"letters",
       {{"message_seq", " abc "}},
       "purge finding \"f1\": message_seq \"abc\" must be a non-negative integer"},
      {"unknown id",
       {{"message_id", "s1:m9"}},
       "purge finding \"f1\": referenced message \"s1:m9\" does not exist in session \"s1\""},
      {"id and seq disagree",
       {{"message_id", "s1:m1"}, {"message_seq", "2"}},
       "purge finding \"f1\": message_id \"s1:m1\" resolves to sequence 1, which does not match "
       "message_seq 2"},
      {"unknown seq",
       {{"message_seq", "7"}},
       "purge finding \"f1\": message_seq 7 does not exist in session \"s1\""},
  };
  const std::string text = std::string("use key ") + kPurgeKey + " now";
  Import(text, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = sqlite::UpsertRedactionFindings(*store_,
                                              {Finding("f1", "aws_access_key", 8, 28, c.metadata)});
    ASSERT_TRUE(st) << st.error().message();
    auto r = sqlite::PurgeRedactionFinding(*store_, "f1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Message1(), text);
    EXPECT_EQ(Status("f1"), "detected");
  }

  auto blank = sqlite::PurgeRedactionFinding(*store_, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "redaction finding id is required");
  auto missing = sqlite::PurgeRedactionFinding(*store_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found: redaction finding \"nope\"");
}

}  // namespace
}  // namespace strovia::sqlite
