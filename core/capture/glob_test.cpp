/*
 * Checks the matcher on its own with a table of patterns and names, then the directory search on
 * small trees built in a temporary directory. The trees hold decoys beside the wanted paths, so a
 * pattern that reaches too far fails the exact list comparison.
 */
#include "core/capture/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/capture/capture_testing.h"

namespace strovia::capture::internal {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

TEST(MatchPattern, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  };
  // The malformed rows fail at different points: "a[" against "b" mismatches on its first byte and
  // must still report the open class, while "x*[" meets it only after the star.
  const Case cases[] = {
      {"*", "abc", true, false},
      {"*", "a/b", false, false},
      {"opencode*.db", "opencode.db", true, false},
      {"opencode*.db", "opencode-x.db", true, false},
      {"opencode*.db", "Opencode.db", false, false},
      {"opencode*.db", "opencode.db.bak", false, false},
      {"a*b*c", "axxbyyc", true, false},
      {"a?c", "abc", true, false},
      {"a?c", "a/c", false, false},
      {"[a-c]x", "bx", true, false},
      {"[^a-c]x", "bx", false, false},
      {"\\*x", "*x", true, false},
      {"\\*x", "ax", false, false},
      {"[", "a", false, true},
      {"a[", "b", false, true},
      {"x*[", "xyz", false, true},
      {"\\", "a", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    base::Result<bool> got = MatchPattern(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrBadPattern));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.match);
  }
}

TEST(Glob, MatchesWithinOneElementInByteOrder) {
  TempDir dir;
  dir.Mkdir("p/work/sessions");
  // A leading dot gets no special treatment, so the star matches this directory too. It also sorts
  // first, as "." comes before "A" and "w" in byte order.
  dir.Mkdir("p/.hidden/sessions");
  dir.Write("p/Alpha/sessions");
  dir.Mkdir("p/deep/x/sessions");
  dir.Mkdir("p/other/memories");
  auto got = Glob(dir.Path("p/*/sessions"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(dir.Path("p/.hidden/sessions"), dir.Path("p/Alpha/sessions"),
                                dir.Path("p/work/sessions")));

  auto literal = Glob(dir.Path("p/work/sessions"));
  ASSERT_TRUE(literal.has_value());
  EXPECT_THAT(*literal, ElementsAre(dir.Path("p/work/sessions")));
  auto missing = Glob(dir.Path("p/none/*"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  // The open bracket draws the slash and the star into its class, which then ends without "]".
  auto bad = Glob(dir.Path("p/[/*"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrBadPattern));
}

TEST(Glob, AnEscapedNameMatchesOnlyItself) {
  TempDir dir;
  // Read unescaped, "x[1]" would match the directory "x1" and "*?" would match "ab"; the other two
  // files catch either slip.
  dir.Write("x[1]/*?/a.db");
  dir.Write("x1/*?/b.db");
  dir.Write("x[1]/ab/c.db");
  const std::string base = EscapePattern(dir.Path("x[1]"));
  EXPECT_EQ(base, EscapePattern(dir.path()) + "/x\\[1]");
  auto got = Glob(base + "/" + EscapePattern("*?") + "/*.db");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(dir.Path("x[1]/*?/a.db")));
  auto literal = Glob(base);
  ASSERT_TRUE(literal.has_value());
  EXPECT_THAT(*literal, ElementsAre(dir.Path("x[1]")));
}

}  // namespace
}  // namespace strovia::capture::internal
