#include <algorithm>
#include <random>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/schema/records_testing.h"
#include "core/sharepreview/internal.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sharepreview {
namespace {

using internal::FindingInExcludedMessage;
using internal::FindingInRange;
using internal::ReconcileFindings;
using internal::ShareValueHash;

TEST(ShareValueHashTest, HashesTheSpanOnlyWhenItFits) {
  // SHA-256 of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    int64_t start, end;
    std::string want;
  } cases[] = {
      {1, 4, abc}, {0, 5, ""}, {1, 5, ""}, {-1, 2, ""}, {2, 2, ""}, {3, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end);
    EXPECT_EQ(ShareValueHash("xabc", {c.start, c.end}), c.want);
  }
}

schema::RedactionFinding Current(std::string id) {
  return schema::testing::MakeFinding(
      "s", id,
      {.Span = {4, 24},
       .Status = "detected",
       .Metadata = {{"value_hash", "h1"}, {"field", "message_text"}}});
}

sqlite::RedactionReview Stored(std::string id, std::string status) {
  sqlite::RedactionReview r;
  r.ID = std::move(id);
  r.SessionID = "s";
  r.RuleID = "aws_access_key";
  r.Severity = "high";
  r.Span = {4, 24};
  r.Status = std::move(status);
  r.Metadata = {{"value_hash", "h1"}};
  return r;
}

TEST(ReconcileFindingsTest, KeepsTheStoredWordOnlyForTheSameBytes) {
  struct Case {
    std::string name;
    std::vector<sqlite::RedactionReview> stored;  // under the id "f"
    schema::RedactionFinding current;
    std::string want_status;
    bool stored_again;
  };
  auto changed = [](auto edit) {
    schema::RedactionFinding f = Current("f");
    edit(f);
    return f;
  };
  std::vector<Case> cases = {
      {"new", {}, Current("f"), "detected", true},
      {"acked, unchanged", {Stored("f", "acked")}, Current("f"), "acked", false},
      {"detected, unchanged", {Stored("f", "detected")}, Current("f"), "detected", false},
      {"purged, secret still there", {Stored("f", "purged")}, Current("f"), "detected", true},
      {"acked, other rule",
       {Stored("f", "acked")},
       changed([](auto& f) { f.RuleID = "jwt"; }),
       "detected",
       true},
      {"acked, moved",
       {Stored("f", "acked")},
       changed([](auto& f) {
         f.Span = {5, 25};
       }),
       "detected",
       true},
      {"acked, other bytes",
       {Stored("f", "acked")},
       changed([](auto& f) { f.Metadata["value_hash"] = "h2"; }),
       "detected",
       true},
      {"acked, both hashes empty",
       {[] {
         auto r = Stored("f", "acked");
         r.Metadata.clear();
         return r;
       }()},
       changed([](auto& f) { f.Metadata["value_hash"] = ""; }),
       "detected",
       true},
      {"acked under another id", {Stored("g", "acked")}, Current("f"), "detected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const internal::Reconciled got = ReconcileFindings({c.current}, c.stored);
    ASSERT_EQ(got.findings.size(), 1u);
    EXPECT_EQ(got.findings[0].ID, "f");
    EXPECT_EQ(got.findings[0].Status, c.want_status);
    EXPECT_EQ(got.findings[0].RuleID, c.current.RuleID);
    ASSERT_EQ(got.to_store.size(), c.stored_again ? 1u : 0u);
    if (c.stored_again) {
      EXPECT_EQ(got.to_store[0].Status, "detected");
    }
  }
}

schema::Chunk ChunkOf(std::string id, int64_t a, int64_t b) {
  schema::Chunk c;
  c.ID = std::move(id);
  c.MsgStart = a;
  c.MsgEnd = b;
  return c;
}

TEST(FindingInRangeTest, SeqFirstThenChunkThenTrue) {
  const std::vector<schema::Chunk> chunks = {ChunkOf("c1", 1, 2), ChunkOf("c9", 8, 9)};
  const MessageRange range{.Start = 3, .End = 5, .Applied = true};
  auto finding = [](std::string seq, std::string chunk) {
    schema::RedactionFinding f;
    f.ChunkID = std::move(chunk);
    if (!seq.empty()) f.Metadata["message_seq"] = seq;
    return f;
  };
  struct Case {
    std::string name;
    schema::RedactionFinding f;
    bool want;
  } cases[] = {
      {"seq inside", finding("4", "c1"), true},
      {"seq outside, chunk would not decide", finding("6", "c1"), false},
      {"seq with blanks", finding(" 5 ", ""), true},
      {"no seq, chunk before the range", finding("", "c1"), false},
      {"unreadable seq, chunk after the range", finding("x", "c9"), false},
      {"no seq, unknown chunk", finding("", "c7"), true},
      {"title finding", finding("", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingInRange(chunks, range, c.f), c.want);
    EXPECT_TRUE(FindingInRange(chunks, MessageRange{.Start = 3, .End = 5, .Applied = false}, c.f));
  }
  EXPECT_TRUE(FindingInRange({ChunkOf("c1", 1, 4)}, range, finding("", "c1")));
}

TEST(FindingInExcludedMessageTest, MessageIdThenSeqThenChunk) {
  std::vector<schema::Message> kept(3);
  for (int i = 0; i < 3; ++i) {
    kept[i].ID = "s:m" + std::to_string(i + 1);
    kept[i].Seq = i + 1;
  }
  const std::vector<schema::Chunk> chunks = {ChunkOf("c12", 1, 2), ChunkOf("c3", 3, 3)};
  const std::set<std::string> excluded = {"s:m2"};
  auto finding = [](schema::StringMap metadata, std::string chunk) {
    schema::RedactionFinding f;
    f.Metadata = std::move(metadata);
    f.ChunkID = std::move(chunk);
    return f;
  };
  struct Case {
    std::string name;
    schema::RedactionFinding f;
    bool want;
  } cases[] = {
      {"excluded message id", finding({{"message_id", " s:m2 "}}, "c3"), true},
      {"kept message id wins over seq", finding({{"message_id", "s:m1"}, {"message_seq", "2"}}, ""),
       false},
      {"seq of an excluded message", finding({{"message_seq", "2"}}, ""), true},
      {"seq of a kept message", finding({{"message_seq", "3"}}, "c12"), false},
      {"unknown seq falls to the chunk", finding({{"message_seq", "7"}}, "c12"), true},
      {"chunk over an excluded message", finding({}, "c12"), true},
      {"chunk over kept messages", finding({}, "c3"), false},
      {"nothing to go by", finding({}, ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingInExcludedMessage(kept, chunks, excluded, c.f), c.want);
  }
}

TEST(SafeMetadataTest, KeepsThreeKeysTrimmedAndRedactsWhenAsked) {
  const schema::StringMap metadata = {{"message_seq", " 3 "},
                                      {"message_id", "id-AKIAIOSFODNN7EXAMPLE"},
                                      {"chunk_id", "  "},
                                      {"value_hash", "abc"},
                                      {"field", "message_text"}};
  EXPECT_EQ(
      internal::SafeMetadata(metadata, true),
      (schema::StringMap{{"message_seq", "3"}, {"message_id", "id-[REDACTED:aws_access_key]"}}));
  EXPECT_EQ(internal::SafeMetadata(metadata, false),
            (schema::StringMap{{"message_seq", "3"}, {"message_id", "id-AKIAIOSFODNN7EXAMPLE"}}));
}

}  // namespace
}  // namespace strovia::sharepreview

namespace strovia::sharepreview {
namespace {

// Each message's findings name the first chunk, in list order, that covers
// the message; checked against a plain walk over lists in store order and in
// no order.
TEST(ScanCurrentFindingsTest, NamesTheFirstCoveringChunk) {
  auto scanner = redact::NewScannerForLevel("standard");
  ASSERT_TRUE(scanner.has_value());
  schema::Session session;
  session.ID = "s";
  session.Title = "t";
  std::vector<schema::Message> messages;
  for (int64_t seq = 0; seq <= 24; ++seq) {
    schema::Message m;
    m.ID = "m" + std::to_string(seq);
    m.Seq = seq;
    m.Role = "user";
    m.Text = "key AKIAIOSFODNN7EXAMPLE";
    messages.push_back(m);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<schema::Chunk> chunks;
    const int n = static_cast<int>(random() % 8);
    for (int i = 0; i < n; ++i) {
      const int64_t start = static_cast<int64_t>(random() % 22);
      chunks.push_back(
          ChunkOf("c" + std::to_string(i), start, start + static_cast<int64_t>(random() % 5)));
    }
    if (round % 2 == 0) {
      std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) {
        return std::tie(a.MsgStart, a.MsgEnd, a.ID) < std::tie(b.MsgStart, b.MsgEnd, b.ID);
      });
    }
    const auto found =
        internal::ScanCurrentFindings(messages, chunks, *scanner, session, base::Time::Unix(1));
    ASSERT_EQ(found.size(), messages.size());
    for (size_t i = 0; i < found.size(); ++i) {
      std::string want;
      for (const auto& c : chunks) {
        if (c.MsgStart <= messages[i].Seq && messages[i].Seq <= c.MsgEnd) {
          want = c.ID;
          break;
        }
      }
      ASSERT_EQ(found[i].ChunkID, want) << "round " << round << " seq " << messages[i].Seq;
      EXPECT_EQ(found[i].ID, fmt::format("s:redaction:{:04d}:00", messages[i].Seq));
    }
  }
}

// A value found in one message and written bare in the next, and again
// later, is listed right under the finding it repeats, with that finding's
// rule; its own finding stays where it was.
TEST(ScanCurrentFindingsTest, ListsARepeatUnderTheFindingItRepeats) {
  auto scanner = redact::NewScannerForLevel("standard");
  ASSERT_TRUE(scanner.has_value());
  schema::Session session;
  session.ID = "s";
  session.Title = "deploy";
  const std::vector<std::string> texts = {"DB_PASSWORD=Dunlin@walrus97nr",
                                          "key AKIAIOSFODNN7EXAMPLE",
                                          "I tried Dunlin@walrus97nr and Dunlin@walrus97nr"};
  std::vector<schema::Message> messages;
  redact::KnownSecrets known;
  for (size_t i = 0; i < texts.size(); ++i) {
    schema::Message m;
    m.ID = "m" + std::to_string(i);
    m.Seq = static_cast<int64_t>(i);
    m.Role = "user";
    m.Text = texts[i];
    messages.push_back(m);
    known.AddScanned(texts[i]);
  }
  const auto found =
      internal::ScanCurrentFindings(messages, {}, *scanner, session, base::Time::Unix(1), known);
  std::vector<std::string> ids, rules, repeats;
  for (const auto& f : found) {
    ids.push_back(f.ID);
    rules.push_back(f.RuleID);
    auto it = f.Metadata.find("repeats");
    repeats.push_back(it == f.Metadata.end() ? "" : it->second);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s:redaction:0000:00", "s:redaction:0002:repeat:00",
                                           "s:redaction:0002:repeat:01", "s:redaction:0001:00"}));
  EXPECT_EQ(rules, (std::vector<std::string>{"secret_env_assignment", "secret_env_assignment",
                                             "secret_env_assignment", "aws_access_key"}));
  EXPECT_EQ(repeats,
            (std::vector<std::string>{"", "s:redaction:0000:00", "s:redaction:0000:00", ""}));
  EXPECT_EQ(found[1].Span.Start, 8);
  EXPECT_EQ(found[1].Metadata.at("value_hash"), found[0].Metadata.at("value_hash"));
  EXPECT_EQ(internal::SafeMetadata(found[1].Metadata, false).at("repeats"), "s:redaction:0000:00");

  // Without known values the scan is as before.
  EXPECT_EQ(
      internal::ScanCurrentFindings(messages, {}, *scanner, session, base::Time::Unix(1)).size(),
      2u);
}

}  // namespace
}  // namespace strovia::sharepreview
