// The dispatcher as a user meets it: the exact bytes and exit status of the
// help texts, unknown words, group dispatch and the version line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

// Runs the strovia binary with command lines that the dispatcher answers and compares standard
// output, standard error and exit status in full, so one changed byte in a help text fails.
// Expected help texts are read from the golden files of the test data, and the expected commit
// from the source unit that the build wrote it to. The tests run the binary through their fixture,
// which points home and data directory into a temporary directory. One table of groups drives both
// group tests: asked-for help goes to standard output with status 0, and after an unknown
// subcommand the same text goes to standard error with status 2.
std::string Golden(const std::string& name) {
  auto text = base::ReadFile(std::string(STROVIA_TESTDATA_DIR) + "/help-" + name + ".golden");
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The commit the build read from the tree for the binary under test ("" for
// a tree that is no work tree), from the one unit that holds it; that the
// build reads it right is the clibase tests' business.
std::string BuiltCommit() {
  const std::string unit = base::ReadFile(STROVIA_BUILD_COMMIT_UNIT).value_or("");
  const std::string marker = "return \"";
  // Takes the text between the first marker and the next quote: `return "abc123";` gives abc123,
  // and `return "";` gives the empty string, which VersionLine takes as a build without a commit.
  // A unit that cannot be read becomes empty text and fails the check on the marker.
  const size_t at = unit.find(marker);
  EXPECT_NE(at, std::string::npos) << unit;
  // EXPECT_NE does not end the function, so npos must be caught before the marker's length is
  // added to it.
  if (at == std::string::npos) return "<none>";
  const size_t from = at + marker.size();
  return unit.substr(from, unit.find('"', from) - from);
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
  // An empty word is still a word and is refused, while no word at all prints the help with status
  // 0. -help is refused although -h and --help are known, and Help because case counts.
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
  // The second command line adds a flag and a word, and must still give the same line and status
  // 0.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "--bogus", "x"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    const std::string commit = BuiltCommit();
    EXPECT_EQ(r.out, commit.empty() ? "strovia 0.1.0-beta.35\n"
                                    : "strovia 0.1.0-beta.35 (" + commit + ")\n");
    EXPECT_EQ(r.err, "");
  }
}

// The golden name is kept apart from the words because `daemon service` has its help under
// daemon-service.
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
    // The help follows the error line directly, whereas an unknown root command has an empty line
    // between them.
    EXPECT_EQ(r.err, g.failure + ": unknown subcommand \"frobnicate\"\n" + Golden(g.golden));
  }
}

}  // namespace
}  // namespace strovia::e2e
