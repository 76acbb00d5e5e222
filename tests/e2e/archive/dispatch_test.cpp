// The dispatcher as a user meets it: the exact bytes and exit status of the
// help texts, unknown words, group dispatch and the version line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/child_process.h"

namespace strovia::e2e {
namespace {

std::string Golden(const std::string& name) {
  auto text = base::ReadFile(std::string(STROVIA_TESTDATA_DIR) + "/help-" + name + ".golden");
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The commit the tree is at, as the build reads it ("" outside a work tree).
std::string TreeCommit() {
  testsupport::ProcessResult top =
      testsupport::ChildProcess("/usr/bin/git",
                                {"-C", STROVIA_SOURCE_DIR, "rev-parse", "--show-toplevel"})
          .Wait();
  if (top.status != 0) return "";
  testsupport::ProcessResult head =
      testsupport::ChildProcess("/usr/bin/git",
                                {"-C", STROVIA_SOURCE_DIR, "rev-parse", "--short=7", "HEAD"})
          .Wait();
  if (head.status != 0) return "";
  if (!head.out.empty() && head.out.back() == '\n') head.out.pop_back();
  return head.out;
}

class DispatchTest : public ::testing::Test {
 protected:
  Result Run(const std::vector<std::string>& args) {
    return RunStrovia(args, Env(tmp_ / "home").Set("STROVIA_DATA_DIR", tmp_ / "data"));
  }
  TempDir tmp_;
};

TEST_F(DispatchTest, RootHelpOnStandardOutput) {
  const std::string root = Golden("root");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, root);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DispatchTest, UnknownCommandPrintsRootHelpOnStandardError) {
  const std::string root = Golden("root");
  struct Case {
    std::string word, quoted;
  } cases[] = {{"x", "\"x\""}, {"-help", "\"-help\""}, {"Help", "\"Help\""}, {"", "\"\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Result r = Run({c.word, "--data-dir", tmp_ / "data"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + root);
  }
}

TEST_F(DispatchTest, VersionLine) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "--bogus", "x"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    const std::string commit = TreeCommit();
    EXPECT_EQ(r.out, commit.empty() ? "strovia 0.1.0-beta.35\n"
                                    : "strovia 0.1.0-beta.35 (" + commit + ")\n");
    EXPECT_EQ(r.err, "");
  }
}

struct GroupCase {
  std::vector<std::string> words;
  std::string golden;
  std::string failure;
};

const GroupCase kGroups[] = {
    {{"index"}, "index", "index failed"},
    {{"sources"}, "sources", "sources failed"},
    {{"sync"}, "sync", "sync failed"},
    {{"redactions"}, "redactions", "redactions failed"},
    {{"share"}, "share", "share failed"},
    {{"mcp"}, "mcp", "mcp failed"},
    {{"audit"}, "audit", "audit failed"},
    {{"daemon"}, "daemon", "daemon failed"},
    {{"daemon", "service"}, "daemon-service", "daemon service failed"},
};

TEST_F(DispatchTest, EveryGroupHelpByteForByte) {
  for (const auto& g : kGroups) {
    const std::string help = Golden(g.golden);
    std::vector<std::vector<std::string>> asks;
    for (const char* word : {"help", "-h", "--help"}) {
      asks.push_back(g.words);
      asks.back().push_back(word);
    }
    if (g.golden != "sources") asks.push_back(g.words);  // bare `sources` lists sources instead
    for (const auto& args : asks) {
      SCOPED_TRACE(::testing::PrintToString(args));
      Result r = Run(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, help);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(DispatchTest, GroupWithABadSubcommand) {
  for (const auto& g : kGroups) {
    std::vector<std::string> args = g.words;
    args.push_back("frobnicate");
    args.push_back("--data-dir");
    args.push_back(tmp_ / "data");
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, g.failure + ": unknown subcommand \"frobnicate\"\n" + Golden(g.golden));
  }
}

}  // namespace
}  // namespace strovia::e2e
