#include <gtest/gtest.h>

#include "core/searchcore/searchcore.h"

namespace strovia::searchcore {
namespace {

TEST(FTS5QueryTest, QuotesEveryTokenAndRefusesEmptyQueries) {
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"Hello, World!", R"("hello" "world")"},
      {"foo-bar.baz", R"("foo" "bar" "baz")"},
      // Operators are plain words: three required terms.
      {"Foo OR bar", R"("foo" "or" "bar")"},
      {"snake_case_name", R"("snake_case_name")"},
      {"café", R"("café")"},
      {"Привет, МИР", R"("привет" "мир")"},
      {"数据库 迁移", R"("数据库" "迁移")"},
      // An accent written as a combining mark stays inside its word.
      {"cafe\u0301 au lait", "\"cafe\u0301\" \"au\" \"lait\""},
      // Every piece of FTS5 syntax is a separator.
      {R"(NEAR("a" b) AND c* OR -d col:e ^f {g h}:i + "j""k")",
       R"("near" "a" "b" "and" "c" "or" "d" "col" "e" "f" "g" "h" "i" "j" "k")"},
      {"  \tx\n", R"("x")"},
      // An invalid byte only separates.
      {std::string("ab\xff") + "cd", R"("ab" "cd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = FTS5Query(c.query);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string bad : {"", "  ", "!!!", "\"\" * ^ ()", "© ™ →"}) {
    SCOPED_TRACE(bad);
    auto got = FTS5Query(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "query must contain at least one searchable token");
  }
}

TEST(FTS5AnyQueryTest, OnePhrasePerWordJoinedByOr) {
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"fix login", R"("fix" OR "login")"},
      {"deploy", R"("deploy")"},
      {"crash src/main.go:42 a-b_c", R"("crash" OR "src main go 42" OR "a b_c")"},
      // Nothing a user types acts as FTS5 syntax; words without tokens drop out.
      {"NEAR(a) ... OR \"x\" *", R"("near a" OR "or" OR "x")"},
      {"  Café\tAUTH\n", R"("café" OR "auth")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = FTS5AnyQuery(c.query);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string bad : {"", "  ", "... !!!"}) {
    SCOPED_TRACE(bad);
    auto got = FTS5AnyQuery(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "query must contain at least one searchable token");
  }
}

// A term costs the search a walk of its postings each time it is given: a
// query folds its repeats and is refused past its bounds, whichever match
// it makes.
TEST(FTS5QueryTest, FoldsRepeatsAndBoundsTermsAndLength) {
  std::string repeated;
  while (repeated.size() + 8 <= kMaxQueryBytes) repeated += "Invoice ";
  std::string words, many_words, long_query(kMaxQueryBytes - 1, ' ');
  for (size_t i = 0; i < kMaxQueryTerms; ++i) words += "w" + std::to_string(i) + " ";
  many_words = words + "one-more";
  long_query += "xy";
  struct Case {
    std::string query;
    std::string all;  // FTS5Query's, or its error
    std::string any;  // FTS5AnyQuery's, or its error
  };
  const Case cases[] = {
      {"invoice INVOICE paid invoice", R"("invoice" "paid")", R"("invoice" OR "paid")"},
      {repeated, R"("invoice")", R"("invoice")"},
      // The any-match folds whole phrases, not their tokens.
      {"a-b b-a a-b", R"("a" "b")", R"("a b" OR "b a")"},
      {words, "", ""},
      {many_words, "query has too many distinct words: 66 (at most 64)",
       "query has too many distinct words: 65 (at most 64)"},
      {long_query, "query is too long: 16385 bytes (at most 16384)",
       "query is too long: 16385 bytes (at most 16384)"},
      {std::string(200000, 'a'), "query is too long: 200000 bytes (at most 16384)",
       "query is too long: 200000 bytes (at most 16384)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    for (bool any : {false, true}) {
      auto got = any ? FTS5AnyQuery(c.query) : FTS5Query(c.query);
      const std::string& want = any ? c.any : c.all;
      if (want.empty()) {
        EXPECT_TRUE(got) << got.error().message();
      } else if (want.front() == '"') {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want);
      } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message(), want);
      }
    }
  }
}

TEST(TokensTest, LowerCasesUnicode) {
  EXPECT_EQ(Tokens("ÉCOLE Straße ΣΟΦΙΑ"), (std::vector<std::string>{"école", "straße", "σοφια"}));
  EXPECT_TRUE(Tokens(" ... ").empty());
}

TEST(ClassifyQueryTest, ClassesAndWeights) {
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"src/main.rs", "path"},
      {"readme.md changes", "path"},
      {"notes.mdx", "path"},
      {"C:\\work", "path"},
      {"how did src/app.ts change?", "path"},
      {"git rebase onto main", "command"},
      {"please run git status", "exact"},
      {"npm install --save", "command"},
      {"echo $ foo", "command"},
      {"build && test", "command"},
      {"panic in parser", "forensic"},
      {"Token", "forensic"},
      {"what did we decide?", "vague"},
      {"we continued later", "vague"},
      {"recap", "vague"},
      {"refactor the storage layer for faster imports", "vague"},
      {"fix login flow", "exact"},
      {"ошибка в парсере", "exact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ClassifyQuery(c.query).name, c.want);
  }
  struct Weights {
    std::string query;
    double lexical, vector;
  };
  const Weights weights[] = {
      {"a/b", 1.0, 0.2},   {"git x", 1.0, 0.25},  {"crash", 1.0, 0.65},
      {"recap", 0.8, 1.0}, {"fix it", 1.0, 0.35},
  };
  for (const Weights& w : weights) {
    SCOPED_TRACE(w.query);
    QueryClass c = ClassifyQuery(w.query);
    EXPECT_DOUBLE_EQ(c.lexical_weight, w.lexical);
    EXPECT_DOUBLE_EQ(c.vector_weight, w.vector);
    EXPECT_DOUBLE_EQ(c.k, 60);
  }
}

}  // namespace
}  // namespace strovia::searchcore
