/*
 * Checks the path functions against fixed inputs and exact results, in tables for Clean and Rel
 * and as single expectations for the others. The Abs test depends on the real working directory,
 * so for a relative name it checks just the shape of the result. The ExpandHome test changes HOME
 * for the whole process and, at its end, puts back the earlier value if there was one.
 */
#include "core/base/path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace strovia::base::filepath {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Rows with more ".." than names show what a root changes: "abc/def/../../.." climbs out to
  // "..", while "/abc/def/../../.." stops at "/". "..." and "..b" are ordinary names, since dots
  // are special only as a whole element.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"...", "..."},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Path, JoinBaseDirExt) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("", "", ""), "");
  EXPECT_EQ(Join("", "a"), "a");
  // The parts are joined before cleaning: "/a//../b/c/" becomes "/b/c", so a later ".." can cancel
  // an earlier part.
  EXPECT_EQ(Join("/a/", "../b", "c/"), "/b/c");
  EXPECT_EQ(Join(std::string("/x"), std::string_view("y")), "/x/y");
  EXPECT_EQ(JoinList(std::vector<std::string>{"a", "", "b"}), "a/b");

  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("b"), "b");

  EXPECT_EQ(Dir(""), ".");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a/b/"), "/a/b");
  EXPECT_EQ(Dir("/"), "/");

  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("a.b/c"), "");
  EXPECT_EQ(Ext("file."), ".");

  EXPECT_EQ(Split("a/b/c.txt"), (std::pair<std::string, std::string>{"a/b/", "c.txt"}));
  EXPECT_EQ(Split("c.txt"), (std::pair<std::string, std::string>{"", "c.txt"}));
}

TEST(Path, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // From "a" to ".." nothing is shared, so one ".." leaves "a" and the target follows, giving
  // "../..". The "/ab" and "/a" row fails if names are matched by characters instead of whole
  // elements.
  const Case cases[] = {
      {"a/b", "a/b", "."},     {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c", "c"},   {"a/b", "a/c", "../c"},
      {"a/b/c", "a", "../.."}, {"a/b", "x/y", "../../x/y"},
      {".", "a/b", "a/b"},     {"", "a", "a"},
      {"/", "/a/b", "a/b"},    {"/a/b", "/", "../.."},
      {"/ab", "/a", "../a"},   {"../a", "b", nullptr},  // would need the current directory
      {"..", "a", nullptr},    {"/a", "a", nullptr},
      {"a", "/a", nullptr},    {"a", "..", "../.."},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.base << " " << c.target << " gave " << *r;
      EXPECT_EQ(r.error().message(),
                std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.target << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(Path, AbsAndWithin) {
  EXPECT_EQ(*Abs("/a/../b/"), "/b");
  // The working directory is unknown here, so only the end of the name can be pinned down: "x/.."
  // folds away and "y" remains.
  auto rel = Abs("x/../y");
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(IsAbs(*rel));
  EXPECT_EQ(Base(*rel), "y");

  EXPECT_TRUE(IsWithin("/data", "/data"));
  EXPECT_TRUE(IsWithin("/data/", "/data/x/y"));
  EXPECT_FALSE(IsWithin("/data", "/database"));
  // The ".." is folded before the comparison, which leaves "/etc", outside the directory despite
  // the matching start.
  EXPECT_FALSE(IsWithin("/data", "/data/../etc"));
  EXPECT_TRUE(IsWithin("/", "/etc"));
  EXPECT_TRUE(IsWithin(".", "a/b"));
  EXPECT_FALSE(IsWithin(".", "../a"));
}

TEST(Path, ExpandHome) {
  EXPECT_EQ(*ExpandHome("~", "/home/u"), "/home/u");
  EXPECT_EQ(*ExpandHome("~/", "/home/u"), "/home/u");
  EXPECT_EQ(*ExpandHome("~/.codex/x", "/home/u/"), "/home/u/.codex/x");
  EXPECT_EQ(*ExpandHome("~other/x", "/home/u"), "~other/x");
  EXPECT_EQ(*ExpandHome("/abs/~", "/home/u"), "/abs/~");
  EXPECT_EQ(*ExpandHome("", "/home/u"), "");

  const char* saved = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the text getenv pointed to; afterwards the
  // pointer serves only to tell whether HOME was set.
  std::string old = saved ? saved : "";
  setenv("HOME", "/from/env", 1);
  EXPECT_EQ(*ExpandHome("~/a"), "/from/env/a");
  unsetenv("HOME");
  auto missing = ExpandHome("~/a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "$HOME is not defined");
  EXPECT_EQ(*ExpandHome("rel"), "rel");  // no home needed
  if (saved) setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace strovia::base::filepath
