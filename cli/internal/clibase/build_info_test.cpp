/*
 * Checks the version line, the source words and the shared patterns in process, and the build's
 * commit script from outside by running CMake and git as child processes. For the script, a
 * scratch repository gains two commits while CommitWritten regenerates one unit and reads the
 * commit back out of its text. The order matters there: the unit's modification time is compared
 * between two runs at the same commit, before HEAD moves.
 */
#include "cli/internal/clibase/build_info.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace strovia::clibase {
namespace {

TEST(VersionLineTest, CommitOnlyWhenNotBlank) {
  EXPECT_EQ(versionLine(), formatVersionLine(kVersion, buildCommit()));
  EXPECT_EQ(formatVersionLine("1.2.3", " abc \n"), "strovia 1.2.3 (abc)");
  EXPECT_EQ(formatVersionLine("1.2.3", " \t"), "strovia 1.2.3");
  EXPECT_EQ(formatVersionLine("1.2.3", ""), "strovia 1.2.3");
}

// Runs a program to its end; its standard output, trimmed of the last
// newline, or "" when it failed.
std::string Output(const std::string& program, const std::vector<std::string>& args) {
  testsupport::ProcessResult r = testsupport::ChildProcess(program, args).Wait();
  // A non-zero status fails the test here but does not stop it, so the caller goes on with "".
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.status == 0 ? r.out : "";
}

// The commit the build script writes for `tree` into a fresh file.
std::string CommitWritten(const std::string& tree, const std::string& output) {
  (void)Output(STROVIA_CMAKE_COMMAND,
               {"-DSOURCE_DIR=" + tree, "-DOUTPUT=" + output, "-P", STROVIA_BUILD_COMMIT_SCRIPT});
  // An unreadable file becomes "", so the missing marker below reports it.
  const std::string text = base::ReadFile(output).value_or("");
  const std::string marker = "return \"";
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  // Differs from "", which is the expected result for a tree without a commit.
  if (at == std::string::npos) return "<none>";
  const size_t from = at + marker.size();
  // For the text return "abc1234"; the marker is 8 characters long, so from is 8, the closing
  // quote is at 15 and 7 characters are taken.
  return text.substr(from, text.find('"', from) - from);
}

int64_t ModifiedNanos(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Nanoseconds are kept because a rewrite within the same second would be invisible in tv_sec
  // alone.
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// The build reads the commit from the tree it builds: the checked-out
// commit in a work tree, nothing in an export, also one unpacked inside
// another repository; and a second run at the same commit leaves the unit
// as it was, so nothing compiles again.
TEST(BuildCommitTest, ReadFromTheTreeBuilt) {
  testsupport::TempDir dir("build-commit");
  const std::string repo = dir.Mkdir("repo");
  // The identity is passed with -c so that the commits work on a machine with no git user
  // configured.
  const std::vector<std::string> git = {"-C",          repo, "-c",
                                        "user.name=t", "-c", "user.email=t@example.invalid"};
  auto run_git = [&](std::vector<std::string> args) {
    std::vector<std::string> all = git;
    all.insert(all.end(), args.begin(), args.end());
    return Output("/usr/bin/git", all);
  };
  (void)run_git({"init", "-q"});
  dir.Write("repo/a.txt", "a");
  (void)run_git({"add", "a.txt"});
  (void)run_git({"commit", "-q", "-m", "first"});
  const std::string first = run_git({"rev-parse", "--short=7", "HEAD"});
  // git lengthens an abbreviation that is ambiguous, and an earlier git failure gives ""; either
  // would make the comparisons below meaningless.
  ASSERT_EQ(first.size(), 7u);

  const std::string unit = dir / "build_commit.cpp";
  EXPECT_EQ(CommitWritten(repo, unit), first);
  // Taken after the first run, so only the second run can change it.
  const int64_t written = ModifiedNanos(unit);
  EXPECT_EQ(CommitWritten(repo, unit), first);
  EXPECT_EQ(ModifiedNanos(unit), written) << "the same commit rewrote the unit";

  dir.Write("repo/b.txt", "b");
  (void)run_git({"add", "b.txt"});
  (void)run_git({"commit", "-q", "-m", "second"});
  const std::string second = run_git({"rev-parse", "--short=7", "HEAD"});
  EXPECT_NE(second, first);
  EXPECT_EQ(CommitWritten(repo, unit), second) << "a new HEAD shows without a reconfigure";

  EXPECT_EQ(CommitWritten(dir.Mkdir("export"), dir / "export.cpp"), "");
  // This directory lies below repo's .git, so a plain upward search by git would find the outer
  // repository and its second commit.
  EXPECT_EQ(CommitWritten(dir.Mkdir("repo/export"), dir / "inner.cpp"), "")
      << "an export inside another repository takes that repository's commit";
}

TEST(SourceWordsTest, EveryAgentsWordAndNothingElse) {
  // Equal sizes, together with finding each agent's word below, prove that no two agents share a
  // word and that the map holds no extra ones.
  EXPECT_EQ(sourceWords().size(), agents::All().size());
  for (const agents::Agent& agent : agents::All()) {
    SCOPED_TRACE(agent.Word);
    EXPECT_TRUE(isSourceWord(agent.Word));
    auto it = sourceWords().find(agent.Word);
    ASSERT_NE(it, sourceWords().end());
    EXPECT_EQ(it->second, agent.LocationHint);
    EXPECT_FALSE(isSourceWord(agent.DisplayName)) << "a display name is no source word";
    for (std::string_view alias : agent.Aliases) EXPECT_FALSE(isSourceWord(alias)) << alias;
  }
  // The lookup is case-sensitive and has no entry for the empty word.
  for (const char* word : {"import", "Codex", ""}) {
    EXPECT_FALSE(isSourceWord(word)) << word;
  }
}

TEST(PatternsTest, WholeTextMatches) {
  struct Case {
    const RE2* re;
    std::string text;
    bool match;
  } cases[] = {
      {&releaseTagPattern(), "strovia@0.1.0-beta.35", true},
      {&releaseTagPattern(), "strovia@1", true},
      {&releaseTagPattern(), "strovia@1" + std::string(80, 'a'), true},
      {&releaseTagPattern(), "strovia@1" + std::string(81, 'a'), false},
      {&releaseTagPattern(), "strovia@v1.0", false},
      {&releaseTagPattern(), "strovia@1.0 beta", false},
      {&releaseTagPattern(), "xstrovia@1.0", false},
      {&exitCodeTagPattern(), "-1", true},
      {&exitCodeTagPattern(), "137", true},
      {&exitCodeTagPattern(), "123456", true},
      {&exitCodeTagPattern(), "1234567", false},
      {&exitCodeTagPattern(), "1.0", false},
      {&exitCodeTagPattern(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RE2::FullMatch(c.text, *c.re), c.match);
    // PartialMatch accepts a match anywhere in the text, so agreeing with FullMatch shows that the
    // pattern carries its own anchors.
    EXPECT_EQ(RE2::PartialMatch(c.text, *c.re), c.match);  // anchored on both ends
  }
}

TEST(PatternsTest, LaunchdLinesAreCapturedInMultiLineText) {
  // The last two values inside the braces are traps: a space follows -9, which the pattern must
  // tolerate, and "program pid" must not count as a pid line because only whitespace may come
  // before the key.
  const std::string print =
      "gui/501/com.strovia.daemon = {\n"
      "\tstate = running\n"
      "\tpid = 4242\n"
      "\tlast exit code = -9 \n"
      "\tprogram pid = 7\n"
      "}\n";
  std::string pid, code;
  EXPECT_TRUE(RE2::PartialMatch(print, launchdPIDPattern(), &pid));
  EXPECT_EQ(pid, "4242");
  EXPECT_TRUE(RE2::PartialMatch(print, launchdExitCodePattern(), &code));
  EXPECT_EQ(code, "-9");
  // In 12x the digits are not followed by the line's end, so the match must fail rather than
  // capture 12.
  EXPECT_FALSE(RE2::PartialMatch("\tpid = 12x\n\tprogram pid = 7\n", launchdPIDPattern()));
  EXPECT_FALSE(RE2::PartialMatch("last exit code = (never exited)\n", launchdExitCodePattern()));
}

}  // namespace
}  // namespace strovia::clibase
