#include "cli/internal/clibase/build_info.h"

#include <string>

#include <gtest/gtest.h>

#include "core/agents/agents.h"

namespace strovia::clibase {
namespace {

TEST(VersionLineTest, CommitOnlyWhenNotBlank) {
  EXPECT_EQ(versionLine(), "strovia 0.1.0-beta.35 (a74e7ca)");
  EXPECT_EQ(formatVersionLine("1.2.3", " abc \n"), "strovia 1.2.3 (abc)");
  EXPECT_EQ(formatVersionLine("1.2.3", " \t"), "strovia 1.2.3");
  EXPECT_EQ(formatVersionLine("1.2.3", ""), "strovia 1.2.3");
}

TEST(SourceWordsTest, EveryAgentsWordAndNothingElse) {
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
    EXPECT_EQ(RE2::PartialMatch(c.text, *c.re), c.match);  // anchored on both ends
  }
}

TEST(PatternsTest, LaunchdLinesAreCapturedInMultiLineText) {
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
  EXPECT_FALSE(RE2::PartialMatch("\tpid = 12x\n\tprogram pid = 7\n", launchdPIDPattern()));
  EXPECT_FALSE(RE2::PartialMatch("last exit code = (never exited)\n", launchdExitCodePattern()));
}

}  // namespace
}  // namespace strovia::clibase
