/*
 * Checks the unit reader against small units built in memory, without files or a running manager.
 * Two table-driven tests feed in [Service] lines and compare both the argument vector and the
 * problems, first for units that read cleanly and then for ones with a single defect; a third
 * covers environment values. Backslashes in the tables are doubled for C++, so the reader sees
 * half of them.
 */
#include "tests/fakes/systemctl/unit_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::fakes {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The sections around the given lines also show that assignments outside [Service] raise no
// problem.
std::string unitWith(const std::string& service_lines) {
  return "[Unit]\nDescription=x\n\n[Service]\n" + service_lines +
         "\n[Install]\nWantedBy=default.target\n";
}

TEST(ReadUnitTest, ExecStartWordsAsTheManagerRunsThem) {
  struct Case {
    std::string name;
    std::string lines;
    std::vector<std::string> argv;
  } cases[] = {
      {"blanks separate words", "ExecStart=/bin/prog  a\tb", {"/bin/prog", "a", "b"}},
      {"single and double quotes keep blanks",
       "ExecStart=/bin/prog 'a b' \"c d\"",
       {"/bin/prog", "a b", "c d"}},
      {"a quote may close and reopen inside a word",
       "ExecStart=/bin/prog 'a'\\''b'",
       {"/bin/prog", "a'b"}},
      {"C escapes inside quotes",
       "ExecStart=/bin/prog 'x\\\\y' \"q\\\"r\" 'n\\nl' '\\x41'",
       {"/bin/prog", "x\\y", "q\"r", "n\nl", "A"}},
      {"doubled specifier and dollar",
       "ExecStart=/bin/prog '50%%' 'cost$$5'",
       {"/bin/prog", "50%", "cost$5"}},
      {"braced variable inside a word",
       "Environment=\"V=1.0\"\nExecStart=/bin/prog v${V}x",
       {"/bin/prog", "v1.0x"}},
      {"a whole-word variable is split at blanks",
       "Environment=\"A=x  y\"\nExecStart=/bin/prog $A",
       {"/bin/prog", "x", "y"}},
      {"a later ExecStart replaces an earlier one",
       "ExecStart=/bin/one\nExecStart=/bin/two",
       {"/bin/two"}},
      {"a continued line", "ExecStart=/bin/prog a \\\n  b", {"/bin/prog", "a", "b"}},
      {"the executable's path is not expanded",
       "ExecStart='/opt/a b/$$x%%/prog' $$x",
       {"/opt/a b/$$x%/prog", "$x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitReading r = ReadUnit(unitWith(c.lines));
    EXPECT_THAT(r.ExecStart, ElementsAreArray(c.argv));
    // Matching arguments are not enough: the reader also returns a usable vector after a problem,
    // so the list must be checked too.
    EXPECT_THAT(r.Problems, IsEmpty());
  }
}

TEST(ReadUnitTest, WhatTheManagerWouldNotRunAsWritten) {
  struct Case {
    std::string name;
    std::string lines;
    std::vector<std::string> argv;
  } cases[] = {
      {"an unbalanced quote", "ExecStart=/bin/prog 'a", {"/bin/prog", "a"}},
      {"a lone specifier", "ExecStart=/bin/prog 50%d", {"/bin/prog", "50"}},
      {"an unset variable", "ExecStart=/bin/prog a$HOMEb", {"/bin/prog", "a"}},
      {"an unknown escape", "ExecStart=/bin/prog 'a\\qb'", {"/bin/prog", "a\\qb"}},
      {"a quote in the executable's path", "ExecStart='/opt/it'\\''s/prog'", {"/opt/it's/prog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitReading r = ReadUnit(unitWith(c.lines));
    EXPECT_THAT(r.ExecStart, ElementsAreArray(c.argv));
    // Each case holds one defect and must report it once. The arguments are still compared, which
    // pins the fallback: "50%d" gives "50", and the unknown \q stays as written.
    EXPECT_EQ(r.Problems.size(), 1u);
  }
  // With no command the reader returns early, and this is its only message.
  EXPECT_THAT(ReadUnit(unitWith("Type=simple")).Problems, ElementsAreArray({"no ExecStart"}));
}

TEST(ReadUnitTest, EnvironmentAssignments) {
  UnitReading r =
      ReadUnit(unitWith("Environment=\"A=a \\\"quoted\\\" \\\\ 5%%\"\n"
                        "Environment=B=plain C='single quoted'\n"
                        "ExecStart=/bin/prog"));
  EXPECT_THAT(r.Problems, IsEmpty());
  EXPECT_EQ(r.Environment["A"], "a \"quoted\" \\ 5%");
  EXPECT_EQ(r.Environment["B"], "plain");
  EXPECT_EQ(r.Environment["C"], "single quoted");
}

}  // namespace
}  // namespace strovia::fakes
