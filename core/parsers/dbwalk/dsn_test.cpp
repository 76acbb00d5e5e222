/*
 * Pins the exact text of the data-source name and the lexical path rules with tables of input and
 * expected output. The relative AbsPath check looks only at the first character and the ending,
 * because the working directory differs between runs.
 */
#include "core/parsers/dbwalk/dsn.h"

#include <gtest/gtest.h>

namespace strovia::parsers::dbwalk {
namespace {

// Written out literally rather than built with the escaper, so that a change in key order or
// escaping shows up in every case.
constexpr std::string_view kQuery =
    "?_pragma=query_only%281%29&_pragma=busy_timeout%285000%29&mode=ro";

TEST(ReadOnlyDSN, EncodesThePathAndKeepsOneQuery) {
  struct Case {
    std::string path, want_path;
  } cases[] = {
      {"/data/agent.db", "file:///data/agent.db"},
      {"/Users/me/a b/conductor.db", "file:///Users/me/a%20b/conductor.db"},
      {"/x/odd#name?(1)%.db", "file:///x/odd%23name%3F%281%29%25.db"},
      {"/k/$&+,:;=@-_.~", "file:///k/$&+,:;=@-_.~"},
      {"/caf\xc3\xa9.db", "file:///caf%C3%A9.db"},
      {"C:/data/agent.db", "file:///C:/data/agent.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReadOnlyDSN(c.path), c.want_path + std::string(kQuery));
  }
}

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},       {"/", "/"},        {"a//b/", "a/b"},     {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"../a/..", ".."}, {"/repo/.", "/repo"}, {"a/b/../../..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(AbsPath, JoinsRelativePathsWithTheWorkingDirectory) {
  // The ".." removes "x" although no such directory need exist, since cleaning does not consult
  // the file system.
  auto abs = AbsPath("x/../y.db");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->front(), '/');
  EXPECT_TRUE(abs->ends_with("/y.db"));
  EXPECT_EQ(*AbsPath("/a//b/"), "/a/b");
}

}  // namespace
}  // namespace strovia::parsers::dbwalk
