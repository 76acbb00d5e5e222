/*
 * Runs Enable against a real archive fixture and checks the three things it records: the consent
 * record, the local-only set and the cloud-sync state. Most tests take a fresh review, pass its id
 * to Enable and then read the stored results back. The refusal tests look at the same places to
 * show how far a call got before it stopped. Write failures are injected per file, which makes the
 * order of the writes visible.
 */
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/syncboundary/syncboundary.h"
#include "core/syncboundary/syncboundary_testing.h"

namespace strovia::syncboundary {
namespace {

using testing::Archive;
using testing::MakeSession;
using testsupport::FakeClock;

const std::string kSourceArtifacts(cloudsync::kDataClassSourceArtifacts);

// Three archived sessions and the roots under review.
struct Fixture {
  // The sessions start with none marked local-only; a test that needs a prior set calls Exclude
  // itself.
  Fixture() {
    a.Add(MakeSession("s1"));
    a.Add(MakeSession("s2"));
    a.Add(MakeSession("s3"));
  }
  // Takes the clock separately so that a test can make a second call at another time; the shorter
  // overload uses the archive's own clock.
  base::Result<EnableResult> Call(std::string_view review_id, const std::vector<std::string>& ids,
                                  const base::Clock& clock) {
    return Enable(a.ctx(), a.store(), a.data_dir(), roots, review_id, ids, clock);
  }
  base::Result<EnableResult> Call(std::string_view review_id, const std::vector<std::string>& ids) {
    return Call(review_id, ids, a.clock());
  }
  // Makes the write of that file of the data directory fail until the next
  // call or the end of the test.
  void BlockTempFile(const std::string& name) {
    // Lifts the earlier block before setting the next, so at most one file is blocked at a time.
    blocked.reset();
    blocked.emplace(a.data_dir() + "/" + name);
  }

  Archive a;
  // Deliberately out of order, padded and with a blank entry: normalised, this is {"/r1", "/r2"},
  // the form the tests expect in both the consent record and the state.
  std::vector<std::string> roots = {"/r2", " /r1", ""};
  // Declared after the archive, so it is destroyed first and the block is gone before the archive
  // is torn down.
  std::optional<base::testing::FailAtomicWrite> blocked;
};

// Inherits the fixture so that tests use its members directly. The table test below builds a plain
// Fixture per case instead, as each case needs an untouched archive.
class EnableTest : public ::testing::Test, public Fixture {};

TEST_F(EnableTest, RecordsConsentAndLocalOnlyChatsThenOpensTheGate) {
  a.Exclude({"s3"});  // replaced wholesale by the enable
  Review review = a.MustReview(roots);

  // The padded s2, the repeated s1 and the blank collapse to {"s1", "s2"}; s3, excluded
  // beforehand, is not in the request and so drops out of the set.
  auto got = Call(review.ID, {" s2", "s1", "s1", ""});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->LocalOnlySessions, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(a.Excluded(), (std::set<std::string>{"s1", "s2"}));

  const cloudsync::State& st = got->State;
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.ReviewedSourceRoots, (std::vector<std::string>{"/r1", "/r2"}));
  EXPECT_EQ(st.DataClasses, std::vector<std::string>{kSourceArtifacts});
  EXPECT_EQ(st.EnabledAt, testing::kNow);
  // Fresh although consent.json exists by now: the word was chosen before this call wrote the
  // consent record.
  EXPECT_EQ(st.Migration, cloudsync::kMigrationFresh);
  auto stored = cloudsync::Load(a.data_dir());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, st);

  auto rec = consent::Load(a.data_dir());
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(*rec, (consent::Record{
                      .Version = 1, .ConsentedAt = testing::kNow, .SourceRoots = {"/r1", "/r2"}}));

  // The sync flag and the local-only marks are part of the digested review, so the id just used no
  // longer matches and cannot serve for another enable.
  Review after = a.MustReview(roots);
  EXPECT_TRUE(after.SyncEnabled);
  EXPECT_NE(after.ID, review.ID);
}

TEST_F(EnableTest, NoChatsKeptLocalClearsTheSet) {
  a.Exclude({"s1"});
  auto got = Call(a.MustReview(roots).ID, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->LocalOnlySessions.empty());
  EXPECT_TRUE(a.Excluded().empty());
}

// Each refusal comes from the staleness check or the chat selection, both of which run before the
// disabled state is created. That is why even cloud-sync.json must be absent afterwards.
TEST(Enable, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    // A function rather than a string, because a current id can be computed only once the case's
    // own archive exists.
    std::function<std::string(Fixture&)> review_id;
    std::vector<std::string> ids;
    std::string want;
  };
  const std::string stale(kStaleEnableMessage);
  auto current = [](Fixture& t) { return t.a.MustReview(t.roots).ID; };
  const std::vector<Case> cases = {
      {"blank id", [](Fixture&) { return std::string("  "); }, {}, stale},
      {"id with a trailing blank", [&](Fixture& t) { return current(t) + " "; }, {}, stale},
      {"id of other roots", [](Fixture& t) { return t.a.MustReview({"/r1"}).ID; }, {}, stale},
      {"id from before a capture",
       [&](Fixture& t) {
         // The id is taken first and the session added after, so the id describes three sessions
         // while the archive holds four.
         std::string old = current(t);
         t.a.Add(MakeSession("s4"));
         return old;
       },
       {},
       stale},
      {"unknown chats: the first in sorted order is named",
       current,
       {"s1", "zz", " aa"},
       R"(unknown session "aa" in sync boundary)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture t;
    // Done before the review id is taken, since the exclusion marks feed the id; done later, it
    // would turn the unknown-chat case into a stale one.
    t.a.Exclude({"s2"});
    auto got = t.Call(c.review_id(t), c.ids);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(t.a.Exists("consent.json"));
    EXPECT_FALSE(t.a.Exists("cloud-sync.json"));
    EXPECT_EQ(t.a.Excluded(), std::set<std::string>{"s2"});
  }
}

TEST_F(EnableTest, KeepsTheLegacyConsentMigrationWord) {
  consent::Record old;
  // Roots that differ from the reviewed ones, so the check at the end can tell the new record from
  // the old.
  old.SourceRoots = {"/old"};
  ASSERT_TRUE(consent::Save(a.data_dir(), old, a.clock()));
  auto got = Call(a.MustReview(roots).ID, {});
  ASSERT_TRUE(got) << got.error().message();
  // Consent was on disk with no sync state beside it, which selects the preserved word rather than
  // the fresh one.
  EXPECT_EQ(got->State.Migration, cloudsync::kMigrationConsentPreserved);
  auto rec = consent::Load(a.data_dir());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->SourceRoots, (std::vector<std::string>{"/r1", "/r2"}));
}

TEST_F(EnableTest, RefusesWhileEnabledAndChangesNothing) {
  auto first = Call(a.MustReview(roots).ID, {"s1"});
  ASSERT_TRUE(first) << first.error().message();
  // Kept as raw bytes, so that any rewrite with different content shows, including a changed
  // timestamp.
  std::string consent_before = *base::ReadFile(consent::Path(a.data_dir()));
  std::string state_before = *base::ReadFile(cloudsync::Path(a.data_dir()));

  FakeClock later(base::Time::Unix(1767400000));
  // Uses a newly built review, so the id is current and the refusal has to come from the enabled
  // state rather than from staleness.
  auto again = Call(a.MustReview(roots).ID, {"s2"}, later);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "cloud sync is already enabled; disable it before changing the reviewed boundary");
  EXPECT_EQ(*base::ReadFile(consent::Path(a.data_dir())), consent_before);
  EXPECT_EQ(*base::ReadFile(cloudsync::Path(a.data_dir())), state_before);
  EXPECT_EQ(a.Excluded(), std::set<std::string>{"s1"});
}

TEST_F(EnableTest, EnablesAgainAStateThatLacksSourceArtifacts) {
  cloudsync::State custom;
  custom.Migration = "custom";
  // Enabled, but with an empty list of data classes: the refusal needs both the flag and the
  // source artifacts class, so the next Enable goes through.
  auto bare = cloudsync::Enable(a.data_dir(), custom, {"/x"}, {}, a.clock());
  ASSERT_TRUE(bare);
  auto got = Call(a.MustReview(roots).ID, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->State.DataClasses, std::vector<std::string>{kSourceArtifacts});
  // The existing word is carried over; neither of the words picked at creation replaces it.
  EXPECT_EQ(got->State.Migration, "custom");
  EXPECT_EQ(got->State.BackupBoundary, cloudsync::kBoundarySourceFaithful);
}

// The writes come in order: a failed consent leaves the chats and the gate
// alone; a failed gate leaves sync disabled after consent and chats were
// recorded (a later enable overwrites both).
TEST_F(EnableTest, AFailedWriteStopsTheLaterOnes) {
  {
    SCOPED_TRACE("consent cannot be written");
    Review review = a.MustReview(roots);
    BlockTempFile("consent.json");
    auto got = Call(review.ID, {"s1"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().message().starts_with("save reviewed source scope: write consent record: "))
        << got.error().message();
    EXPECT_TRUE(a.Excluded().empty());
    auto state = cloudsync::Load(a.data_dir());
    ASSERT_TRUE(state) << state.error().message();  // created disabled before the refusal
    EXPECT_FALSE(state->Enabled);
    // Unblocks the consent file, which the second half needs to write before it can reach the
    // gate.
    blocked.reset();
  }
  {
    SCOPED_TRACE("the gate cannot be opened");
    Review review = a.MustReview(roots);
    // The state file was already created by the first half, so this call reads it back and the
    // blocked write is the one that opens the gate.
    BlockTempFile("cloud-sync.json");
    auto got = Call(review.ID, {"s1"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().message().starts_with("open global sync gate: write cloud sync state: "))
        << got.error().message();
    EXPECT_TRUE(consent::Load(a.data_dir()));
    EXPECT_EQ(a.Excluded(), std::set<std::string>{"s1"});
    auto state = cloudsync::Load(a.data_dir());
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->Enabled);
  }
}

TEST_F(EnableTest, LegacyConsentThatCannotBeInspected) {
  // The directory has to exist before a link can be placed in it.
  ASSERT_TRUE(base::MkdirAll(a.data_dir()));
  const std::string path = consent::Path(a.data_dir());
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);  // a loop: neither there nor absent
  auto got = Call(a.MustReview(roots).ID, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("inspect legacy consent: stat " + path + ": "))
      << got.error().message();
  // The migration word could not be decided, so no state was created either.
  EXPECT_FALSE(a.Exists("cloud-sync.json"));
}

}  // namespace
}  // namespace strovia::syncboundary
