/*
 * Runs the legacy session pass against an in-memory store, with a fetcher that answers from a map
 * instead of the cloud. A test fills the map with snapshots, builds manifest entries from them so
 * that the identities agree, runs the pass, then compares the returned counts with what the store
 * holds. The fetcher also records the ids it is asked for, which shows which entries were skipped
 * before any fetch. The map and the store live as long as one test, so a second pass within a test
 * sees the results of the first.
 */
#include "core/restore/legacy_sessions.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/restore/runner_testing.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/syncrestore/syncrestore_testing.h"

namespace strovia::restore {
namespace {

// A manifest entry for the session of `snapshot`, with the identity the
// snapshot must match.
Entry LegacyEntryFor(std::string classification, const syncmodel::Snapshot& snapshot) {
  // The snapshot needs at least one session record: at() throws on an empty list.
  const syncmodel::SessionRecord& r = snapshot.Sessions.at(0);
  return Entry{.Session = LegacySession{.SessionID = r.ID,
                                        .MachineID = r.MachineID,
                                        .SourceType = r.SourceType,
                                        .SourceSessionID = r.SourceSessionID,
                                        .MessageCount = r.MessageCount},
               .Classification = std::move(classification)};
}

// Holds the store, the snapshots to serve and the log of fetches. The fetcher captures this
// fixture and not a copy of the map, so a snapshot changed between two passes is what the next
// pass receives.
class LegacySessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
  }

  // Serves the snapshots below by session id, noting every fetch; an id
  // without one fails.
  SnapshotFetcher Fetcher() {
    return [this](const base::Context&, std::string_view id) -> base::Result<syncmodel::Snapshot> {
      // Noted before the lookup, so an id whose fetch fails is in the log too.
      fetched_.emplace_back(id);
      auto it = snapshots_.find(std::string(id));
      if (it == snapshots_.end())
        return base::Fail(base::NewError("sync session snapshot returned 500: "));
      return it->second;
    };
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<sqlite::Store> store_;
  std::map<std::string, syncmodel::Snapshot> snapshots_;
  std::vector<std::string> fetched_;
};

TEST_F(LegacySessionsTest, RestoresTheLegacyEntriesAndCountsWhatItLeavesOut) {
  using syncrestore::testing::SessionSnapshot;
  for (const char* id : {"s_normalized", "s_backfill", "s_skipped", "s_both", "s_incomplete"}) {
    snapshots_[id] = SessionSnapshot(id, 2);
  }
  // Three messages here against two in the others lets the message total show which sessions were
  // restored.
  snapshots_["s_backfill"] = SessionSnapshot("s_backfill", 3);
  // A snapshot that says more is to come is fetched without error but must be refused, which makes
  // it the conflict of the first pass.
  snapshots_["s_incomplete"].HasMore = true;

  Entry both = LegacyEntryFor("normalized_only", snapshots_["s_both"]);
  both.Artifact = testing::SourceEntry("a_both", "x").Artifact;
  const Manifest manifest = testing::ManifestOf({
      testing::SourceEntry("a_1", "{}\n"),
      LegacyEntryFor("normalized_only", snapshots_["s_normalized"]),
      LegacyEntryFor("unavailable", snapshots_["s_skipped"]),
      LegacyEntryFor("Normalized_Only", snapshots_["s_skipped"]),
      LegacyEntryFor("source_backed", snapshots_["s_skipped"]),
      both,
      LegacyEntryFor("backfill_available", snapshots_["s_backfill"]),
      LegacyEntryFor("normalized_only", SessionSnapshot("s_gone")),
      LegacyEntryFor("backfill_available", snapshots_["s_incomplete"]),
  });

  LegacyResult got = RestoreLegacySessions(ctx_, *store_, Fetcher(), manifest);
  // Only s_normalized (2 messages) and s_backfill (3) are restored, giving 5. s_gone has no
  // snapshot and is the unavailable one; s_incomplete is the conflict.
  EXPECT_EQ(got, (LegacyResult{.Sessions = 2,
                               .Messages = 5,
                               .Chunks = 2,
                               .Unavailable = 1,
                               .Conflicts = 1,
                               .Partial = true}));
  // Manifest order, with neither s_skipped nor s_both: their entries are dropped before the fetch.
  EXPECT_EQ(fetched_,
            (std::vector<std::string>{"s_normalized", "s_backfill", "s_gone", "s_incomplete"}));
  EXPECT_EQ(store_->ListMessages("s_backfill").value().size(), 3u);
  for (const char* id : {"s_skipped", "s_both", "s_gone", "s_incomplete"}) {
    EXPECT_FALSE(store_->GetSession(id).has_value()) << id;
  }

  // Again, with every snapshot fetched: what is here already adds nothing,
  // and a full pass is not partial.
  snapshots_["s_gone"] = SessionSnapshot("s_gone");
  snapshots_["s_incomplete"].HasMore = false;
  got = RestoreLegacySessions(ctx_, *store_, Fetcher(), manifest);
  // The new sessions are s_gone and s_incomplete with two messages each, giving 4; the two
  // restored earlier are fetched again but add nothing.
  EXPECT_EQ(got, (LegacyResult{.Sessions = 2, .Messages = 4, .Chunks = 2}));
  got = RestoreLegacySessions(ctx_, *store_, Fetcher(), manifest);
  EXPECT_EQ(got, LegacyResult{});
}

TEST_F(LegacySessionsTest, ARefusedSessionLeavesLocalHistoryAlone) {
  syncmodel::Snapshot snapshot = syncrestore::testing::SessionSnapshot("s1", 2);
  sqlite::SessionImport local;
  local.Session = syncrestore::testing::StoredSession(snapshot.Sessions[0]);
  // Makes the local session differ from the snapshot of the same id, so that restoring it has to
  // be refused.
  local.Session.ContentHash = "captured here";
  local.Messages = {sqlite::testing::MakeMessage("s1", 0, "my own words")};
  ASSERT_TRUE(sqlite::ImportSession(*store_, local));
  snapshots_["s1"] = snapshot;

  LegacyResult got = RestoreLegacySessions(
      ctx_, *store_, Fetcher(), testing::ManifestOf({LegacyEntryFor("normalized_only", snapshot)}));
  EXPECT_EQ(got, (LegacyResult{.Conflicts = 1, .Partial = true}));
  std::vector<schema::Message> messages = store_->ListMessages("s1").value();
  // Stops the test before messages[0] is read from an empty list.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "my own words");
}

}  // namespace
}  // namespace strovia::restore
