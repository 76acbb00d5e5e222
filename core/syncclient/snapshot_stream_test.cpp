/*
 * Checks what a streaming read of a snapshot reply delivers, which errors it gives and how large
 * one value may grow. The decoder tests pass literal JSON to Write and, while that succeeds, call
 * Finish, then compare what a sink collected. The last test goes through Client and a recording
 * HTTP server, staging replies in a temporary directory and replaying the good one. Finish has to
 * follow the last Write, since a reply that merely stops early is noticed only there.
 */
#include "core/syncclient/snapshot_stream.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/files_testing.h"

#include "core/base/http/http_testing.h"
#include "core/syncclient/client.h"

namespace strovia::syncclient {
namespace {

// Every record as one line "<kind> <id>", in arrival order.
struct ListingSink final : syncmodel::SnapshotSink {
  std::vector<std::string> seen;
  std::vector<std::string> texts;
  base::Status Session(syncmodel::SessionRecord&& r) override {
    seen.push_back("session " + r.ID);
    return base::Ok();
  }
  base::Status Message(syncmodel::MessageRecord&& r) override {
    seen.push_back("message " + r.ID);
    texts.push_back(r.Text);
    return base::Ok();
  }
  base::Status Chunk(syncmodel::ChunkRecord&& r) override {
    seen.push_back("chunk " + r.ID);
    return base::Ok();
  }
  base::Status Finding(syncmodel::RedactionFinding&& r) override {
    seen.push_back("finding " + r.ID);
    return base::Ok();
  }
};

const std::string kPage =
    R"( {"serverWatermark":"w\"1","Sessions":[{"id":"s1","sourceType":"codex","title":"a [b] {c}"}],)"
    R"("unknown":{"deep":[1,{"x":"]}"}],"n":-1.5e3},"messages":[ {"id":"m1","sessionId":"s1","seq":1,)"
    R"("text":"quote \" and \\ and \u00e9 ]}"} , {"id":"m2","sessionId":"s1","seq":2,"text":""}],)"
    R"("chunks":null,"redactionFindings":[{"id":"f1","sessionId":"s1","spanStart":0,"spanEnd":2}],)"
    R"("skipped":true,"hasMore":true} {"a second value":1})";

// No chunk is listed because its list is null; the unknown members and the second value leave no
// line either.
const std::vector<std::string> kPageRecords = {"session s1", "message m1", "message m2",
                                               "finding f1"};

TEST(SnapshotStreamTest, AnySplitOfTheReplyGivesTheSameRecords) {
  // One call, one byte at a time, and every split in two.
  std::vector<std::vector<std::string>> splits = {{kPage}};
  std::vector<std::string> bytes;
  for (char c : kPage) bytes.emplace_back(1, c);
  splits.push_back(bytes);
  // Cuts fall every seven bytes; the byte-by-byte run covers the boundaries between them. At 0 the
  // first part is empty, so an empty Write must change nothing.
  for (size_t at = 0; at <= kPage.size(); at += 7)
    splits.push_back({kPage.substr(0, at), kPage.substr(at)});
  for (const auto& parts : splits) {
    SCOPED_TRACE(parts.size() == 2 ? "split at " + std::to_string(parts[0].size())
                                   : std::to_string(parts.size()));
    ListingSink sink;
    SnapshotStreamDecoder decoder(sink);
    for (const std::string& p : parts) ASSERT_TRUE(decoder.Write(p));
    ASSERT_TRUE(decoder.Finish());
    EXPECT_EQ(sink.seen, kPageRecords);
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_EQ(sink.texts[0], "quote \" and \\ and \xc3\xa9 ]}");
    EXPECT_EQ(decoder.ServerWatermark(), "w\"1");
    EXPECT_TRUE(decoder.HasMore());
  }
}

TEST(SnapshotStreamTest, BadRepliesFailWithoutQuotingThem) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "decode session snapshot: unexpected end of JSON input"},
      {R"({"sessions":[{"id":"secret-text")",
       "decode session snapshot: unexpected end of JSON input"},
      {R"(["secret-text"])", "decode session snapshot: not a JSON object"},
      {R"({"messages":"secret-text"})", "decode session snapshot: a record list is not a list"},
      {R"({"messages":[{"id":"m1"} {"id":"m2"}]})",
       "decode session snapshot: syntax error: \",\" or \"]\" was expected"},
      {R"({"messages":[{"seq":"secret-text"}]})", ""},
      {R"({"hasMore":"secret-text"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ListingSink sink;
    SnapshotStreamDecoder decoder(sink);
    base::Status st = decoder.Write(c.body);
    // Bad syntax can already fail in Write, while a reply that just stops fails in Finish.
    // Skipping Finish after a failed Write keeps the first error as the one checked.
    if (st) st = decoder.Finish();
    ASSERT_FALSE(st);
    // The two wrongly typed values have no exact wording to match; for them only the prefix and
    // the absence of reply text count.
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_TRUE(st.error().message().starts_with("decode session snapshot: "));
    EXPECT_EQ(st.error().message().find("secret-text"), std::string::npos);
  }
}

TEST(SnapshotStreamTest, OneRecordIsBoundedAndSkippedValuesAreNotKept) {
  const std::string big(100, 'x');
  {
    ListingSink sink;
    SnapshotStreamDecoder decoder(sink, 64);
    // The record would take 121 bytes: 19 before the text, 100 of text and 2 to close. The limit
    // is passed inside the text, so the sink gets nothing.
    auto st = decoder.Write(R"({"messages":[{"id":"m1","text":")" + big + R"("}]})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "session snapshot record exceeds 64 bytes");
    EXPECT_TRUE(sink.seen.empty());
  }
  {
    // An unknown key's value counts against the same bound.
    ListingSink sink;
    SnapshotStreamDecoder decoder(sink, 64);
    EXPECT_FALSE(decoder.Write(R"({"other":")" + big + R"("})"));
  }
  ListingSink sink;
  SnapshotStreamDecoder decoder(sink, 64);
  // The bound holds for each value, not for the reply: two records of 11 bytes and a skipped text
  // of 52 with its quotes all fit in 64, though the reply has 99 bytes. A count carried over from
  // value to value would reach 74 and fail here.
  ASSERT_TRUE(decoder.Write(R"({"messages":[{"id":"m1"},{"id":"m2"}],"other":")" +
                            big.substr(0, 50) + R"("})"));
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"message m1", "message m2"}));
}

TEST(SnapshotStreamTest, ASinkErrorEndsTheReading) {
  struct Refusing final : syncmodel::SnapshotSink {
    int messages = 0;
    base::Status Session(syncmodel::SessionRecord&&) override { return base::Ok(); }
    base::Status Message(syncmodel::MessageRecord&&) override {
      ++messages;
      return base::Fail(base::NewError("archive is full"));
    }
    base::Status Chunk(syncmodel::ChunkRecord&&) override { return base::Ok(); }
    base::Status Finding(syncmodel::RedactionFinding&&) override { return base::Ok(); }
  } sink;
  SnapshotStreamDecoder decoder(sink);
  auto st = decoder.Write(kPage);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive is full");
  // The page holds two messages and one Write carries both, so a count of 1 shows that delivery
  // stopped at the refusal.
  EXPECT_EQ(sink.messages, 1);
}

// The snapshot's API takes no paging parameter: one request, whatever the
// reply says, and a reply that says more follow is never handed out.
TEST(StageSessionSnapshotTest, AsksOnceAndHandsOutOnlyAWholeReply) {
  http::testing::RecordingServer api(500, "");
  api.Serve([](const http::testing::SeenRequest& req, httplib::Response& res) {
    std::string body;
    // The slash in the id must arrive percent-encoded; any target not named here leaves the body
    // empty and gets the 404 below.
    if (req.target == "/v1/sync/sessions/a%2Fb")
      body =
          R"({"serverWatermark":"w3","sessions":[{"id":"a/b"}],"messages":[{"id":"m1"},{"id":"m2"}],)"
          R"("hasMore":false})";
    else if (req.target == "/v1/sync/sessions/more")
      body = R"({"serverWatermark":"w1","messages":[{"id":"m1"}],"hasMore":true})";
    else if (req.target == "/v1/sync/sessions/cut")
      body = R"({"serverWatermark":"w1","messages":[{"id":"m1"})";
    res.status = body.empty() ? 404 : 200;
    res.set_content(body.empty() ? "no such page" : body, "application/json");
  });
  const Client client{.Endpoint = api.base(), .Token = "tok"};
  const base::Context ctx = base::Context::Background();
  base::testing::TempDir dir;

  auto staged = client.StageSessionSnapshot(ctx, " a/b ", dir.path());
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->ServerWatermark(), "w3");
  // Replayed as often as asked, the same records each time.
  for (int i = 0; i < 2; ++i) {
    ListingSink sink;
    ASSERT_TRUE(staged->Replay(sink));
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"session a/b", "message m1", "message m2"}));
  }
  // Checked while `staged` is still alive, so the directory is not empty just because clean-up has
  // run.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the staged reply has no name";

  // Each id fails for its own reason: a well-formed reply that says more follow, a 200 reply whose
  // JSON stops after one complete record, and a 404 whose body ends up in the error.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"more", "session snapshot \"more\" is incomplete"},
      {"cut", "decode session snapshot: unexpected end of JSON input"},
      {"gone", "sync session snapshot returned 404: no such page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto failed = client.StageSessionSnapshot(ctx, c.id, dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.want);
  }
  std::vector<std::string> targets;
  // Four calls give four requests: no retry after a failure, no second page for `more`, and no new
  // request for the two replays.
  for (const auto& req : api.seen()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/sync/sessions/a%2Fb", "/v1/sync/sessions/more",
                                               "/v1/sync/sessions/cut", "/v1/sync/sessions/gone"}));
}

}  // namespace
}  // namespace strovia::syncclient
