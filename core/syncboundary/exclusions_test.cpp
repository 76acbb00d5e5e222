/*
 * Exercises UpdateExclusions on an archive whose four sessions cover two projects and one chat
 * without a project. Successful calls are checked through a shared helper that compares the
 * returned list, the stored set and the returned review id. Refusals are checked to leave the
 * stored set as it was.
 */
#include <gtest/gtest.h>

#include "core/syncboundary/syncboundary.h"
#include "core/syncboundary/syncboundary_testing.h"

namespace strovia::syncboundary {
namespace {

using testing::Archive;
using testing::MakeSession;

class ExclusionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two folders differ in case and still share the key project:acme, because keys are
    // lower-cased. The session b1 gets project:beta from its workspaces folder.
    a.Add(MakeSession("a1", "/u/code/Acme/x"));
    a.Add(MakeSession("a2", "/u/code/acme/y"));
    a.Add(MakeSession("b1", "/w/workspaces/Beta"));
    a.Add(MakeSession("n1"));  // no path, no remote: unassigned
  }
  base::Result<ExclusionUpdate> Call(std::string_view review_id, std::string_view project,
                                     const std::vector<std::string>& ids, bool keep_local) {
    return UpdateExclusions(a.ctx(), a.store(), a.data_dir(), roots, review_id, project, ids,
                            keep_local);
  }
  // Besides the list, checks that the returned id equals that of a review built now, so a caller
  // can use it for the next change without building a review first.
  void ExpectLocalOnly(const base::Result<ExclusionUpdate>& got,
                       const std::vector<std::string>& want) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->LocalOnlySessions, want);
    EXPECT_EQ(a.Excluded(), std::set<std::string>(want.begin(), want.end()));
    EXPECT_EQ(got->ReviewID, a.MustReview(roots).ID);
  }

  Archive a;
  std::vector<std::string> roots = {"/r"};
};

TEST_F(ExclusionsTest, ByProjectAndByChat) {
  std::string first = a.MustReview(roots).ID;
  // The padded key is trimmed before it is matched, and selects both a1 and a2.
  auto kept = Call(first, " project:acme ", {}, true);
  ExpectLocalOnly(kept, {"a1", "a2"});
  EXPECT_NE(kept->ReviewID, first);

  // A blank review id skips the staleness check.
  ExpectLocalOnly(Call("", "", {"n1", " b1", "n1"}, true), {"a1", "a2", "b1", "n1"});
  // Including a project again leaves the other local-only chats alone.
  ExpectLocalOnly(Call(a.MustReview(roots).ID, "project:acme", {}, false), {"b1", "n1"});
  // Works on the {b1, n1} left by the call before: n1 is removed, and a1, which is no longer in
  // the set, is accepted without an error.
  ExpectLocalOnly(Call("", "", {"n1", "a1"}, false), {"b1"});
}

TEST_F(ExclusionsTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string project;
    std::vector<std::string> ids;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both", "project:acme", {"a1"}, "choose a project or specific chats, not both"},
      {"both, chats blank", "project:acme", {" "}, "choose a project or specific chats, not both"},
      {"unassigned", "  unassigned ", {}, "projectless chats must be selected individually"},
      {"unknown project",
       " project:zeta ",
       {},
       R"(unknown or stale project selection "project:zeta")"},
      {"project key spelled with capitals",
       "project:Acme",
       {},
       R"(unknown or stale project selection "project:Acme")"},
      {"only blank chats", "", {" ", ""}, "choose at least one chat"},
      {"neither", " ", {}, "choose a project or at least one chat"},
      {"unknown chat", "", {"a1", "nope"}, R"(unknown session "nope" in sync boundary)"},
  };
  // A chat outside the selections below, so a refused call that still added its targets would show
  // up in the stored set.
  a.Exclude({"b1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes a current id for each case, so that staleness cannot be what refuses the call.
    auto got = Call(a.MustReview(roots).ID, c.project, c.ids, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(a.Excluded(), std::set<std::string>{"b1"});
  }
}

TEST_F(ExclusionsTest, StaleReviewIsRefused) {
  std::string old = a.MustReview(roots).ID;
  // The new session falls into the very project being selected. Accepting the old id would mark a3
  // as well, a chat that was not in the review the user saw.
  a.Add(MakeSession("a3", "/u/code/Acme/z"));
  auto got = Call(old, "project:acme", {}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kStaleExclusionMessage);
  EXPECT_TRUE(a.Excluded().empty());
}

TEST(UpdateExclusions, NeedsAStore) {
  Archive a;
  auto got = UpdateExclusions(a.ctx(), nullptr, a.data_dir(), {}, "", "", {"x"}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "store is required");
  // Enable has no store check of its own; the message comes from BuildReview, before the made-up
  // review id is compared with anything.
  auto enabled = Enable(a.ctx(), nullptr, a.data_dir(), {}, "review_x", {});
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "store is required");
}

}  // namespace
}  // namespace strovia::syncboundary
