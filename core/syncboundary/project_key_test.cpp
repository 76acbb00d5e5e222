/*
 * Checks the project key derived from a session's path and remote, one table row per rule or edge
 * case. The rows go from marked folders through worktrees and plain folders to remotes, which
 * count when the path yields nothing.
 */
#include <gtest/gtest.h>

#include "core/syncboundary/syncboundary.h"

namespace strovia::syncboundary {
namespace {

TEST(ReviewSessionProjectKey, FromPathThenRemote) {
  struct Case {
    const char* path;
    const char* remote;
    const char* want;
  };
  // Rows that look alike can take different routes. In "/srv/code/" the trailing slash is stripped
  // before the marker is searched for, so the key comes from the last folder.
  const Case cases[] = {
      {"/Users/x/code/Acme/src", "", "project:acme"},
      {"/home/u/workspaces/Team/app", "", "project:team"},
      {"/srv/code/ /Deep/x", "", "project:deep"},  // blank segment skipped
      {"/srv/code/", "", "project:code"},          // nothing after the marker
      {"/Users/x/.claude/projects/-Users-x-code-MyApp", "", "project:myapp"},
      {"/Users/x/.claude/projects/-Users-x-notes-", "", "project:users-x-notes"},
      {"/Users/x/.claude/projects/---", "", "project:---"},  // nothing left: last folder
      {"/repo/.worktrees/feature", "", "project:repo"},
      {"/a/Repo/.worktrees/one/.worktrees/two", "", "project:repo"},
      {".worktrees/feature", "", "project:feature"},  // first segment never counts
      {"C:\\Users\\x\\Proj\\", "", "project:proj"},
      {"  /opt/Ünïcode  ", "", "project:ünïcode"},
      {"/opt/tool", "git@host:org/Other.git", "project:tool"},  // a path wins over a remote
      {"", "git@host:org/Tool.git", "project:tool"},
      {"  ", "https://github.com/Org/Repo/", "project:repo"},
      {"///", "host:Thing", "project:thing"},
      {"", ".git", "unassigned"},
      {"", "git", "project:git"},
      {"", "a: /", "unassigned"},  // last field blank
      {"", "", "unassigned"},
  };
  for (const Case& c : cases) {
    // Both inputs go into the trace, since the rows have no names of their own.
    SCOPED_TRACE(std::string(c.path) + " | " + c.remote);
    ReviewSession s;
    s.ProjectPath = c.path;
    s.RepoRemote = c.remote;
    EXPECT_EQ(ReviewSessionProjectKey(s), c.want);
  }
}

}  // namespace
}  // namespace strovia::syncboundary
