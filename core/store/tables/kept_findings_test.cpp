// A session's rows written again whole keep the findings whose secret they
// still hold, with their status, where they hold it now.
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sqlite {
namespace {

// The key is 28 characters long, so "use " before it gives the span 4-32 that the cases expect.
constexpr char kKeptSecret[] = "sk-proj-keptsecret0123456789";

// Without an `id` the message is named after its seq, so seq 1 gives "s1:message:0001". Passing
// one lets a message keep its id while its seq changes, which is how a case moves it within the
// session.
schema::Message KeptMessage(int seq, std::string text, std::string id = "") {
  schema::Message m;
  m.ID = id.empty() ? fmt::format("s1:message:{:04d}", seq) : std::move(id);
  m.SessionID = "s1";
  m.Seq = seq;
  m.Role = "user";
  m.Text = std::move(text);
  m.CreatedAt = base::Time::Unix(1'700'000'000 + seq);
  return m;
}

// The finding a share preview stores for the secret in `m`.
schema::RedactionFinding KeptFindingOf(const schema::Message& m, std::string status) {
  // The text must hold the secret: `find` would otherwise return npos, which becomes -1 here and
  // makes a span that ReadKeptFindings skips.
  const int64_t at = static_cast<int64_t>(m.Text.find(kKeptSecret));
  schema::RedactionFinding f;
  // The four-digit seq is the part Renumbered swaps when the message turns up at another seq.
  // Another padding would not match, and the id would stay as it was.
  f.ID = fmt::format("s1:redaction:{:04d}:00", m.Seq);
  f.SessionID = "s1";
  f.ChunkID = fmt::format("s1:chunk:{:04d}:{:04d}:00", m.Seq, m.Seq);
  f.RuleID = "openai_key";
  f.Severity = "critical";
  f.Span = {at, at + static_cast<int64_t>(std::string_view(kKeptSecret).size())};
  f.Status = std::move(status);
  f.CreatedAt = base::Time::Unix(1'700'000'100);
  // PlaceKeptFindings looks the message up by "message_id" and compares "message_seq" with its new
  // seq. The hash is taken from the constant, not from `m`.
  f.Metadata = {{"field", "message_text"},
                {"message_id", m.ID},
                {"message_seq", std::to_string(m.Seq)},
                {"value_hash", base::HexEncode(base::Sha256(kKeptSecret))}};
  return f;
}

// One line for each finding lets a case compare id, status, span, seq and chunk at once. A cleared
// chunk id leaves the line ending in "chunk=".
std::string KeptLine(const RedactionReview& r) {
  return fmt::format("{} {} {}-{} seq={} chunk={}", r.ID, r.Status, r.Span.Start, r.Span.End,
                     r.Metadata.at("message_seq"), r.ChunkID);
}

TEST(KeptFindingsTest, AWholeWriteKeepsEveryFindingWhoseSecretItStillHolds) {
  const std::string secret = kKeptSecret;
  const std::vector<schema::Message> first = {KeptMessage(0, "hello"),
                                              KeptMessage(1, "use " + secret + " for the build"),
                                              KeptMessage(2, "thanks")};
  // In the second case "s1:message:0001" goes from seq 1 to 2, so the finding id is renumbered to
  // 0002 and its chunk id cleared. In the third the text at 4 no longer matches, the search finds
  // the secret at 8, and the span becomes 8-36 with id and chunk kept.
  const struct {
    std::string name;
    std::vector<schema::Message> again;
    std::vector<std::string> want;
  } cases[] = {
      {"the same rows",
       first,
       {"s1:redaction:0001:00 acked 4-32 seq=1 chunk=s1:chunk:0001:0001:00"}},
      {"the message moved to another place",
       {KeptMessage(0, "hello"), KeptMessage(1, "a line before", "s1:message:0009"),
        KeptMessage(2, "use " + secret + " for the build", "s1:message:0001"),
        KeptMessage(3, "thanks", "s1:message:0002")},
       {"s1:redaction:0002:00 acked 4-32 seq=2 chunk="}},
      {"the secret moved within its message",
       {KeptMessage(0, "hello"), KeptMessage(1, "so, use " + secret + " for the build"),
        KeptMessage(2, "thanks")},
       {"s1:redaction:0001:00 acked 8-36 seq=1 chunk=s1:chunk:0001:0001:00"}},
      {"the secret gone", {KeptMessage(0, "hello"), KeptMessage(1, "use the vault")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = testing::OpenOrDie(":memory:");
    SessionImport in;
    in.Session = testing::MakeSession("s1");
    in.Messages = first;
    in.RedactionFindings = {KeptFindingOf(first[1], "acked")};
    ASSERT_TRUE(ImportSession(*store, in));

    // This import carries no findings of its own, so whatever is listed afterwards was kept from
    // the first.
    SessionImport again;
    again.Session = testing::MakeSession("s1");
    again.Messages = c.again;
    again.Replace = true;
    ASSERT_TRUE(ImportSession(*store, again));
    auto found = ListRedactionFindingsForSession(*store, "s1");
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> got;
    for (const RedactionReview& r : *found) got.push_back(KeptLine(r));
    EXPECT_EQ(got, c.want);
  }
}

// A purge replaced the secret in its message: the finding names nothing
// the rows can be searched for, and a rebuild of the rows drops it, as the
// secret it stood for is no longer known.
TEST(KeptFindingsTest, AFindingWhoseValueIsNoLongerWhereItSaysGoes) {
  auto store = testing::OpenOrDie(":memory:");
  SessionImport in;
  in.Session = testing::MakeSession("s1");
  in.Messages = {KeptMessage(0, "use [PURGED:openai_key] for the build")};
  // The span 4-32 still fits the 37 characters of the stored text, so it is the hash of the cut
  // text that rules this finding out, not the range check.
  schema::RedactionFinding f =
      KeptFindingOf(KeptMessage(0, std::string("use ") + kKeptSecret), "purged");
  in.RedactionFindings = {f};
  ASSERT_TRUE(ImportSession(*store, in));
  SessionImport again = in;
  // Cleared so that the import does not bring the finding back itself.
  again.RedactionFindings.clear();
  again.Replace = true;
  ASSERT_TRUE(ImportSession(*store, again));
  auto found = ListRedactionFindingsForSession(*store, "s1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace strovia::sqlite
