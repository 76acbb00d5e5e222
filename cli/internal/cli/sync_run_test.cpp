/*
 * Runs uploadQueueEntry against a scratch archive and a local HTTP server that plays back scripted
 * replies. The table test imports one session, plans the queue, uploads the single entry it gets
 * and then looks at the result from three sides: the bodies the server received, the returned
 * outcome or error, and the entry as the archive lists it afterwards. The second test changes the
 * archive between planning and uploading, and expects a failure before anything is posted.
 * Planning has to follow the import, since the entry handed to the upload comes from the plan.
 */
#include "cli/internal/cli/sync_run.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/http/http_testing.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/syncbatch/sync_batch.h"

namespace strovia::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Reply = http::testing::CannedReply;

// The path the posts must arrive at: the tests pass only the server's base URL as the endpoint,
// and bodies() looks at requests to this path alone.
constexpr char kBatches[] = "/v1/sync/batches";

// A record-sync endpoint that answers batches from a script, in order, and
// keeps every body it was sent.
class ScriptedCloud : public http::testing::RecordingServer {
 public:
  // The parameter type is spelled out because inside the class Reply names the inherited member
  // function, which hides the alias above.
  explicit ScriptedCloud(std::vector<http::testing::CannedReply> script)
      : RecordingServer(500, "script ran out") {
    // The closing 500 makes one post too many visible as an error: a script of {409, 202} becomes
    // {409, 202, 500}, so a third post would get "script ran out" instead of an acceptance.
    if (!script.empty()) script.push_back({500, "script ran out"});
    Reply(kBatches, std::move(script));
  }
  const std::string& url() const { return base(); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const http::testing::SeenRequest& r : seen(kBatches)) out.push_back(r.body);
    return out;
  }
};

// The one acceptance the tests use; its wm-9 and 4 are what the uploaded outcome and the stored
// server_watermark are compared with.
const std::string kAccepted = R"({"accepted":true,"serverWatermark":"wm-9","appliedCount":4})";

TEST(UploadQueueEntryTest, ConflictsViolationsAndAcceptance) {
  struct Case {
    std::string name;
    std::vector<Reply> script;
    size_t posts;                // batches sent
    std::string retried_with;    // previous server watermark of the second post
    std::string status, reason;  // the outcome, when there is one
    // An empty text means the row expects an outcome; otherwise status and reason go unchecked.
    std::string error;           // else the error's text, after "upload <id>: "
    std::string stored_status;   // the entry in the archive afterwards
    std::string stored_reason;   // its rejection_reason
  } cases[] = {
      {"accepted at once", {{202, kAccepted}}, 1, "", "uploaded", "", "", "uploaded", ""},
      {"a conflict naming the server's watermark is retried once with it",
       {{409, R"({"serverWatermark":"wm-7"})"}, {202, kAccepted}},
       2,
       "wm-7",
       "uploaded",
       "",
       "",
       "uploaded",
       ""},
      {"a second conflict fails and leaves the entry planned",
       {{409, R"({"serverWatermark":"wm-7"})"}, {409, R"({"serverWatermark":"wm-8"})"}},
       2,
       "wm-7",
       "",
       "",
       "watermark conflict: server watermark wm-8",
       "planned",
       ""},
      {"a conflict without a watermark is not retried",
       {{409, "not json"}},
       1,
       "",
       "",
       "",
       "watermark conflict: server watermark ",
       "planned",
       ""},
      {"a violation without reasons rejects the entry",
       {{422, "{}"}},
       1,
       "",
       "rejected",
       "redaction violation",
       "",
       "rejected",
       ""},
      {"a violation names each record, rule and action",
       {{422, R"({"violations":[{"recordId":"m1","ruleId":"aws","action":"reject"},)"
              R"({"recordId":"c1","ruleId":"pem","action":"reject"}]})"}},
       1,
       "",
       "rejected",
       "redaction violation: m1:aws:reject; c1:pem:reject",
       "",
       "rejected",
       "m1:aws:reject; c1:pem:reject"},
      {"a violation on the retry rejects the entry too",
       {{409, R"({"serverWatermark":"wm-7"})"},
        {422, R"({"violations":[{"recordId":"m1","ruleId":"aws","action":"reject"}]})"}},
       2,
       "wm-7",
       "rejected",
       "redaction violation: m1:aws:reject",
       "",
       "rejected",
       "m1:aws:reject"},
      {"any other status fails",
       {{500, " boom \n"}},
       1,
       "",
       "",
       "",
       "sync upload returned 500: boom",
       "planned",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh archive per row, as an upload can change the entry's stored status.
    sqlite::testing::TempDir tmp;
    auto store = sqlite::testing::OpenOrDie(tmp.path() + "/strovia.db");
    ASSERT_NE(store, nullptr);
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession("s1");
    in.Messages = {sqlite::testing::MakeMessage("s1", 0, "hello")};
    in.Chunks = {sqlite::testing::MakeChunk("s1", "c1", "hello")};
    ASSERT_TRUE(sqlite::ImportSession(*store, in).has_value());
    auto planned = sqlite::PlanSyncQueue(*store);
    ASSERT_TRUE(planned.has_value() && planned->size() == 1);
    const sqlite::SyncQueueEntry entry = (*planned)[0];

    ScriptedCloud cloud(c.script);
    auto outcome = uploadQueueEntry(base::Context::Background(), *store, cloud.url(), "tok-1",
                                    std::nullopt, "machine_a", entry);
    const std::vector<std::string> bodies = cloud.bodies();
    // Has to stop the test on a mismatch, because the lines below index bodies[0] and, for two
    // posts, bodies[1].
    ASSERT_EQ(bodies.size(), c.posts);
    EXPECT_THAT(bodies[0], HasSubstr(R"("clientId":"machine_a")"));
    // A newly planned entry's first post names no previous watermark; only the retry does, with
    // the value from the 409 reply.
    EXPECT_THAT(bodies[0], Not(HasSubstr("previousServerWatermark")));
    if (c.posts > 1) {
      EXPECT_THAT(bodies[1], HasSubstr(R"("previousServerWatermark":")" + c.retried_with + "\""));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(outcome->Status, c.status);
      EXPECT_EQ(outcome->Reason, c.reason);
      if (c.status == "uploaded") {
        EXPECT_EQ(outcome->ServerWatermark, "wm-9");
        EXPECT_EQ(outcome->AppliedCount, 4);
      }
    } else {
      ASSERT_FALSE(outcome.has_value());
      // For the 500 row the whole text is "upload <id>: sync upload returned 500: boom": the reply
      // body " boom \n" shows up trimmed.
      EXPECT_EQ(outcome.error().message(), "upload " + entry.ID + ": " + c.error);
    }
    auto stored = sqlite::ListSyncQueueEntries(*store, 10);
    ASSERT_TRUE(stored.has_value() && stored->size() == 1);
    EXPECT_EQ((*stored)[0].Status, c.stored_status);
    if (c.stored_status == "rejected") {
      EXPECT_EQ((*stored)[0].RedactionGate, "blocked");
      // The archive keeps the bare reasons, such as "m1:aws:reject", while the outcome's Reason
      // puts "redaction violation: " before them.
      EXPECT_EQ((*stored)[0].Metadata["rejection_reason"], c.stored_reason);
    }
    if (c.stored_status == "uploaded") {
      EXPECT_EQ((*stored)[0].Metadata["server_watermark"], "wm-9");
    }
  }
}

TEST(UploadQueueEntryTest, AViewThatMovedOnIsNotSent) {
  sqlite::testing::TempDir tmp;
  auto store = sqlite::testing::OpenOrDie(tmp.path() + "/strovia.db");
  ASSERT_NE(store, nullptr);
  sqlite::SessionImport in;
  in.Session = sqlite::testing::MakeSession("s1");
  in.Chunks = {sqlite::testing::MakeChunk("s1", "c1", "hello")};
  ASSERT_TRUE(sqlite::ImportSession(*store, in).has_value());
  auto planned = sqlite::PlanSyncQueue(*store);
  ASSERT_TRUE(planned.has_value() && planned->size() == 1);
  // This import comes after the plan, so the planned entry no longer matches the archive's content
  // and its batch is refused.
  sqlite::SessionImport more;
  more.Session = sqlite::testing::MakeSession("s2");
  more.Chunks = {sqlite::testing::MakeChunk("s2", "c2", "later")};
  ASSERT_TRUE(sqlite::ImportSession(*store, more).has_value());

  // The script would accept a post, so the empty bodies() below shows that the entry was refused
  // before anything was sent.
  ScriptedCloud cloud({{202, kAccepted}});
  auto outcome = uploadQueueEntry(base::Context::Background(), *store, cloud.url(), "",
                                  std::nullopt, "m", (*planned)[0]);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().message().starts_with("build batch " + (*planned)[0].ID +
                                                    ": sync view changed"))
      << outcome.error().message();
  EXPECT_TRUE(cloud.bodies().empty());
}

}  // namespace
}  // namespace strovia::cli
