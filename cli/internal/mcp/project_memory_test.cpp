/*
 * Runs the "get_project_memory" tool against an archive filled by the fixture and checks which
 * sessions it picks, in what form, and what it says when it finds none. SetUp imports the sessions
 * before each test; Memory sends the raw JSON arguments through Call and unpacks the typed
 * response, and Sessions reduces that to the session ids. The expected texts and ids are built
 * from the strings that SetUp stores, so a change to the fixture data has to be carried into the
 * tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/internal/mcp/mcp_testing.h"
#include "core/base/text.h"

namespace strovia::mcp {
namespace {

using sqlite::testing::MakeChunk;
using sqlite::testing::MakeSession;
using testing::Compact;
using testing::kMarker;
using testing::kSecret;

// Twenty sessions p01..p20 of /work/App, each with a first chunk and a later
// one; "other" of /elsewhere and a GitHub remote, with a secret in its title
// and text; "blank" with no project path at all.
class ProjectMemoryTest : public testing::ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    for (int i = 1; i <= 20; ++i) {
      // The zero padding makes text order equal to number order, so p02 sorts before p10.
      std::string id = fmt::format("p{:02}", i);
      schema::Session s = MakeSession(id);
      s.ProjectPath = "/work/App";
      // The later chunk is passed first, so a tool that took the first one imported instead of the
      // lowest message range would fail. The padding around the c0 text shows that snippets are
      // trimmed.
      Import(s, {MakeChunk(id, id + ":c1", "later work", 5, 6),
                 MakeChunk(id, id + ":c0", fmt::format("  chunk of session {}\n", i), 0, 1)});
    }
    schema::Session other = MakeSession("other");
    // Differs from the "codex" expected for the numbered sessions, so ItemsAreRedacted can tell
    // that the source comes from the session.
    other.SourceType = "cline";
    other.ProjectPath = "/elsewhere";
    other.RepoRemote = "git@github.com:acme/Tool.git";
    other.Title = std::string("deploy ") + kSecret;
    Import(other,
           {MakeChunk("other", "other:c0", std::string("deploy tool with ") + kSecret, 0, 0)});
    schema::Session blank = MakeSession("blank");
    Import(blank, {MakeChunk("blank", "blank:c0", "deploy without a project", 0, 0)});
  }

  ProjectMemoryResponse Memory(std::string_view args) {
    auto r = Call("get_project_memory", args);
    // A fatal ASSERT needs a function that returns void, so the failure is only recorded here and
    // the next line keeps the missing value from being read.
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error().message();
    if (!r) return {};
    return std::get<ProjectMemoryResponse>(*r);
  }

  std::vector<std::string> Sessions(std::string_view args) {
    std::vector<std::string> ids;
    ProjectMemoryResponse got = Memory(args);
    // Items is nullopt in an insufficient answer, which reads here as no sessions.
    for (const ProjectMemoryItem& item : got.Items.value_or(std::vector<ProjectMemoryItem>{})) {
      ids.push_back(item.SessionID);
    }
    return ids;
  }
};

TEST_F(ProjectMemoryTest, FirstChunksOfMatchingSessionsUpToTheLimit) {
  ProjectMemoryResponse got = Memory(R"({"project_path":"/work/App"})");
  ASSERT_TRUE(got.Items.has_value());
  // Twenty sessions match and no limit is given, so the default of 8 decides the count.
  ASSERT_EQ(got.Items->size(), 8u);
  std::vector<std::string> citations;
  for (size_t i = 0; i < 8; ++i) {
    const ProjectMemoryItem& item = (*got.Items)[i];
    EXPECT_EQ(item.SessionID, fmt::format("p{:02}", i + 1));
    EXPECT_EQ(item.ChunkID, item.SessionID + ":c0");
    EXPECT_EQ(item.Snippet, fmt::format("chunk of session {}", i + 1));
    EXPECT_EQ(item.Title, "title " + item.SessionID);
    EXPECT_EQ(item.Source, "codex");
    EXPECT_EQ(item.Citation, item.SessionID + ":0-1");
    citations.push_back(item.Citation);
  }
  EXPECT_EQ(got.Citations, citations);
  EXPECT_FALSE(got.InsufficientContext);
  EXPECT_TRUE(base::HasPrefix(got.Markdown,
                              "Local project memory for /work/App:\n"
                              "- title p01 p01:0-1: chunk of session 1\n"
                              "- title p02 p02:0-1: chunk of session 2\n"))
      << got.Markdown;
  // One heading line and eight item lines, each ended by a line feed.
  EXPECT_EQ(std::count(got.Markdown.begin(), got.Markdown.end(), '\n'), 9);
}

TEST_F(ProjectMemoryTest, WhichSessionsMatch) {
  using V = std::vector<std::string>;
  struct Case {
    std::string args;
    V want;
  };
  // The session's path may lie within the fragment or the fragment within the path:
  // "/work/app/src/module" contains "/work/app", and "work/a" is part of it. project_path wins
  // over path unless it is blank, a limit may be given as text, and path and remote must both fit
  // the same session.
  const Case cases[] = {
      // A deeper path than the stored one, part of it, any letter case.
      {R"({"project_path":"/work/app/src/module","limit":2})", {"p01", "p02"}},
      {R"({"path":"WORK/A","limit":"1"})", {"p01"}},
      {R"({"project_path":"/elsewhere","path":"/work/App"})", {"other"}},
      {R"({"project_path":"  ","path":"/elsewhere"})", {"other"}},
      {R"({"repo_remote":"ACME/tool"})", {"other"}},
      {R"({"project_path":"/work/app","repo_remote":"acme"})", {}},
      // A session without a project path never matches a project fragment.
      {R"({"project_path":"/","query":"deploy"})", {"other"}},
      // Nothing matches the fragment, so the whole archive is searched.
      {R"({"project_path":"/nowhere","query":"deploy"})", {"blank", "other"}},
  };
  for (const Case& c : cases) {
    V got = Sessions(c.args);
    // Without a query the order is part of the expectation; the order of search hits is not, so
    // only those are sorted.
    if (c.args.find("query") != std::string::npos) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.args;
  }
}

TEST_F(ProjectMemoryTest, QueryHitsAreLimitedBeforeOtherSessionsAreDropped) {
  // Three hits at most are searched; all of p-sessions, so none is left for
  // the acme remote.
  ProjectMemoryResponse got = Memory(R"({"repo_remote":"acme","query":"chunk session","limit":3})");
  EXPECT_TRUE(got.InsufficientContext);
  EXPECT_EQ(got.Markdown, "Insufficient local context for acme.");
  // The same query and limit with a fitting path gives three sessions, so the empty answer above
  // comes from the remote and not from the search.
  EXPECT_EQ(Sessions(R"({"project_path":"/work","query":"chunk session","limit":3})").size(), 3u);
}

TEST_F(ProjectMemoryTest, ItemsAreRedacted) {
  ProjectMemoryResponse got = Memory(R"({"project_path":"/elsewhere","repo_remote":"acme"})");
  // The heading joins path and remote with a space, and the secret is replaced in the title as
  // well as in the snippet.
  EXPECT_EQ(got.Markdown, std::string("Local project memory for /elsewhere acme:\n- deploy ") +
                              kMarker + " other:0-0: deploy tool with " + kMarker + "\n");
  ASSERT_TRUE(got.Items.has_value());
  ASSERT_EQ(got.Items->size(), 1u);
  EXPECT_EQ((*got.Items)[0].Source, "cline");
  EXPECT_EQ(Compact(got).find(kSecret), std::string::npos);

  ProjectMemoryResponse searched = Memory(R"({"query":"deploy tool"})");
  ASSERT_TRUE(searched.Items.has_value());
  // "blank" holds "deploy" but not "tool", and must not appear.
  ASSERT_EQ(searched.Items->size(), 1u);
  EXPECT_NE((*searched.Items)[0].Snippet.find(kMarker), std::string::npos);
  EXPECT_TRUE(base::HasPrefix(searched.Markdown, "Local project memory:\n")) << searched.Markdown;
}

TEST_F(ProjectMemoryTest, InsufficientAnswersAndMissingArguments) {
  struct Case {
    std::string args;
    std::string markdown;
  };
  const Case cases[] = {
      {R"({"project_path":"/nowhere"})", "Insufficient local context for /nowhere."},
      {R"({"path":" /No Where ","repo_remote":"zz"})",
       "Insufficient local context for /No Where zz."},
      {R"({"query":"zebra"})", "Insufficient local context for requested project."},
  };
  // The requested path is trimmed at its ends but keeps its letter case and inner space. A query
  // alone is not echoed; the text then says "requested project".
  for (const Case& c : cases) {
    ProjectMemoryResponse got = Memory(c.args);
    EXPECT_EQ(got.Markdown, c.markdown) << c.args;
    // Lists without content are written as null here, not as []. The text can be pasted in
    // unescaped because none of the cases holds a quote or backslash.
    EXPECT_EQ(
        Compact(got),
        R"({"markdown":")" + c.markdown +
            R"(","citations":null,"items":null,"insufficient_context":true,"redacted":true})");
  }
  // A blank path counts as missing, and a limit does not stand in for a search criterion.
  for (const char* args : {R"({})", R"({"limit":3,"project_path":"  "})"}) {
    auto r = Call("get_project_memory", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), "project_path, repo_remote, or query is required");
  }
}

}  // namespace
}  // namespace strovia::mcp
