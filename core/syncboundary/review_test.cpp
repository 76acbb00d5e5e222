/*
 * Pins down how a review is built and how its id follows from its content. One test writes the
 * digested JSON out by hand and hashes it independently; another changes one part of the scope at
 * a time and compares the ids before and after. The rest cover the copied session fields, the sync
 * flag and the refusals. Each table case gets its own archive, so no state leaks between them.
 */
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/cloudsync/state.h"
#include "core/syncboundary/syncboundary.h"
#include "core/syncboundary/syncboundary_testing.h"

namespace strovia::syncboundary {
namespace {

using testing::Archive;
using testing::MakeSession;

// Repeats the id computation on a given string, without the JSON encoder, so that a change in the
// encoded form shows up as a mismatch.
std::string IDOf(const std::string& canonical) {
  base::Sha256Digest d = base::Sha256(canonical);
  return "review_" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

// The adjacent literals join into one string with no space between them. These fixed texts are
// part of the digest, so rewording one of them changes the id of every review and makes ids handed
// out earlier stale.
constexpr char kFixedTail[] =
    R"("DataClasses":["source_artifacts"],)"
    R"("BackupBoundary":"source_faithful_private_object_storage",)"
    R"("CloudProcessingBoundary":"provider-readable private Cloud processing; not end-to-end encrypted and not normalized-only",)"
    R"("SearchRestoreBehavior":"uploaded artifacts are durably backed up after checksum acknowledgement; Cloud processing is asynchronous; search becomes available after indexing; restore downloads source artifacts into the local archive",)"
    R"("TemporarySpoolBehavior":"bounded restrictive local spool is removed after durable object acknowledgement",)"
    R"("RemoteRetentionPolicy":"retain_until_explicit_cloud_deletion"})";

// The id is the digest of one exact byte form; peers and later runs must
// agree on it, so the form is spelled out here by hand.
TEST(BuildReview, IDIsTheDigestOfTheCanonicalForm) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    bool with_session;
    std::string canonical;
  };
  // The first case fixes how emptiness is encoded: no roots give [] while no sessions give null.
  // Swapping the two forms would change the id though the scope is the same.
  const std::vector<Case> cases = {
      {"empty archive, no roots",
       {},
       false,
       std::string(R"({"ID":"","SyncEnabled":false,"SourceRoots":[],"Sessions":null,)") +
           kFixedTail},
      {"one excluded session, roots normalised",
       {" /b ", "/a", "", "/a"},
       true,
       std::string(R"({"ID":"","SyncEnabled":false,"SourceRoots":["/a","/b"],"Sessions":[)"
                   R"({"ID":"s1","SourceType":"codex","SourceSessionID":"src-s1",)"
                   R"("Title":"fix \u003cb\u003e \u0026 co","ProjectPath":"/p","RepoRemote":"",)"
                   R"("UpdatedAt":"2026-01-02T10:16:40.5Z","SyncExcluded":true}],)") +
           kFixedTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    if (c.with_session) {
      schema::Session s = MakeSession("s1", "/p");
      s.Title = "fix <b> & co";
      a.Add(s);
      a.Exclude({"s1"});
    }
    Review review = a.MustReview(c.roots);
    EXPECT_EQ(review.ID, IDOf(c.canonical));
    // Sixteen digest bytes make 32 lower-case hex digits after the prefix.
    EXPECT_TRUE(std::regex_match(review.ID, std::regex("review_[0-9a-f]{32}")));
  }
}

TEST(BuildReview, CopiesSessionsAndFlagsLocalOnlyChats) {
  Archive a;
  // Added as b then a, yet the review lists a first.
  a.Add(MakeSession("b", "/w/code/Acme", "git@host:org/acme.git"));
  a.Add(MakeSession("a"));
  a.Exclude({"b"});
  Review review = a.MustReview({"/r"});
  ASSERT_EQ(review.Sessions.size(), 2u);
  EXPECT_EQ(review.Sessions[0].ID, "a");
  EXPECT_FALSE(review.Sessions[0].SyncExcluded);
  const ReviewSession& b = review.Sessions[1];
  // Compares the whole struct, so a field that is dropped or altered on the way from the store
  // fails here. None of these values holds a credential, so redaction leaves them as they were.
  EXPECT_EQ(b, (ReviewSession{.ID = "b",
                              .SourceType = "codex",
                              .SourceSessionID = "src-b",
                              .Title = "title b",
                              .ProjectPath = "/w/code/Acme",
                              .RepoRemote = "git@host:org/acme.git",
                              .UpdatedAt = base::Time::Unix(1767349000, 500000000),
                              .SyncExcluded = true}));
  EXPECT_EQ(review.SourceRoots, std::vector<std::string>{"/r"});
}

// The other side of the staleness check: the id has to change when the scope does, and has to stay
// put when the same roots are merely written differently, or an unchanged review would be refused.
TEST(BuildReview, IDFollowsEveryChangeOfScope) {
  const std::vector<std::string> roots = {"/r1", "/r2"};
  struct Case {
    const char* name;
    std::function<void(Archive&)> change;
    std::vector<std::string> roots_after;
    // Whether the id is expected to differ after the change.
    bool changes;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Archive&) {}, roots, false},
      {"same roots reordered, padded, repeated",
       [](Archive&) {},
       {" /r2", "/r1 ", "", "/r1"},
       false},
      {"another root", [](Archive&) {}, {"/r1", "/r2", "/r3"}, true},
      {"one more session captured", [](Archive& a) { a.Add(MakeSession("s3")); }, roots, true},
      {"a title changed",
       [](Archive& a) {
         // A title affects no selection, yet it is part of what the user was shown, so it counts
         // as a change.
         ASSERT_TRUE(a.store()->UpdateSessionTitles({{"s1", "renamed"}}));
       },
       roots, true},
      {"a chat marked local-only", [](Archive& a) { a.Exclude({"s2"}); }, roots, true},
      {"sync switched on",
       [](Archive& a) {
         // Writes the state directly, without going through this module's Enable, so the sync flag
         // is the one part of the review that moves.
         ASSERT_TRUE(cloudsync::Enable(a.data_dir(), {}, {"/r1"},
                                       {std::string(cloudsync::kDataClassSourceArtifacts)},
                                       a.clock()));
       },
       roots, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    a.Add(MakeSession("s1"));
    a.Add(MakeSession("s2"));
    // Taken before the change runs, on an archive that already holds both sessions.
    std::string before = a.MustReview(roots).ID;
    c.change(a);
    std::string after = a.MustReview(c.roots_after).ID;
    EXPECT_EQ(after != before, c.changes) << before << " vs " << after;
  }
}

// The flag needs the enabled bit and the source artifacts class together. A state that was never
// recorded counts as off rather than as an error.
TEST(BuildReview, SyncEnabledOnlyWithSourceArtifacts) {
  const std::string classes = std::string(cloudsync::kDataClassSourceArtifacts);
  struct Case {
    const char* name;
    std::function<void(Archive&)> setup;
    bool want;
  };
  const std::vector<Case> cases = {
      {"never recorded", [](Archive&) {}, false},
      {"disabled",
       [](Archive& a) { ASSERT_TRUE(cloudsync::EnsureDisabledMigration(a.data_dir(), false)); },
       false},
      {"enabled with source artifacts",
       [&](Archive& a) { ASSERT_TRUE(cloudsync::Enable(a.data_dir(), {}, {}, {classes})); }, true},
      {"enabled without source artifacts",
       [](Archive& a) { ASSERT_TRUE(cloudsync::Enable(a.data_dir(), {}, {}, {})); }, false},
      {"enabled, then disabled",
       [&](Archive& a) {
         // The enabled state is kept because Disable takes it as input.
         auto on = cloudsync::Enable(a.data_dir(), {}, {}, {classes});
         ASSERT_TRUE(on);
         ASSERT_TRUE(cloudsync::Disable(a.data_dir(), *on));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    c.setup(a);
    EXPECT_EQ(a.MustReview({}).SyncEnabled, c.want);
  }
}

TEST(BuildReview, Refusals) {
  Archive a;
  ASSERT_TRUE(base::MkdirAll(a.data_dir()));
  // Valid JSON that the loader rejects. BuildReview treats a missing state as sync being off, but
  // passes this error on, so a damaged file is not mistaken for a disabled one.
  ASSERT_TRUE(base::WriteFile(a.data_dir() + "/cloud-sync.json",
                              R"({"version":2,"updatedAt":"2026-01-02T10:00:00Z"})"));
  auto invalid = BuildReview(a.ctx(), a.store(), a.data_dir(), {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "invalid cloud sync state at " + a.data_dir() + "/cloud-sync.json");

  // The bad state file is still in place, so this message also shows that the store is checked
  // before the state is loaded.
  auto no_store = BuildReview(a.ctx(), nullptr, a.data_dir(), {});
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "store is required");

  // Again with the bad file present: cancellation is noticed before the state is read, so the
  // cancellation error comes back instead.
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto ended = BuildReview(cancelled, a.store(), a.data_dir(), {});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace strovia::syncboundary
