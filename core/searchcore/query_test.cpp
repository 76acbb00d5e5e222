#include <gtest/gtest.h>

#include <fmt/format.h>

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
      // The index cuts at the underscore, and so does the query.
      {"snake_case_name", R"("snake" "case" "name")"},
      // Folded as the index folds: case, and diacritics whether precomposed
      // or written as a combining mark.
      {"Café", R"("cafe")"},
      {"cafe\u0301 au lait", R"("cafe" "au" "lait")"},
      {"Привет, МИР", R"("привет" "мир")"},
      {"数据库 迁移", R"("数据库" "迁移")"},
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
  for (std::string bad : {"", "  ", "!!!", "___", "\"\" * ^ ()", "© ™ →"}) {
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
      {"crash src/main.go:42 a-b_c", R"("crash" OR "src main go 42" OR "a b c")"},
      // Nothing a user types acts as FTS5 syntax; words without tokens drop out.
      {"NEAR(a) ... OR \"x\" *", R"("near a" OR "or" OR "x")"},
      {"  Café\tAUTH\n", R"("cafe" OR "auth")"},
      // A phrase keeps its first 16 tokens.
      {"a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q_r_s", R"("a b c d e f g h i j k l m n o p")"},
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
  // Four words of 16 tokens each: the most phrases may hold.
  std::string phrases;
  for (int w = 0; w < 4; ++w) {
    for (int t = 0; t < 16; ++t) phrases += fmt::format("{}t{}_", static_cast<char>('a' + w), t);
    phrases += " ";
  }
  struct Case {
    std::string query;
    std::string all;  // FTS5Query's, or its error ("" for any success)
    std::string any;  // FTS5AnyQuery's, or its error
  };
  const Case cases[] = {
      {"invoice INVOICE paid invoice", R"("invoice" "paid")", R"("invoice" OR "paid")"},
      {repeated, R"("invoice")", R"("invoice")"},
      // The any-match folds whole phrases, not their tokens.
      {"a-b b-a a-b", R"("a" "b")", R"("a b" OR "b a")"},
      {words, "", ""},
      {many_words, "query has too many distinct words: 66 (at most 64)",
       "query has too many distinct words: 66 (at most 64)"},
      // A phrase's every token counts.
      {phrases, "", ""},
      {phrases + "one more", "query has too many distinct words: 66 (at most 64)",
       "query has too many distinct words: 66 (at most 64)"},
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

// Chains of a few words joined by what the index cuts at, as long as a
// query may be: one "word" to a tokenizer that keeps the joint, thousands of
// tokens to the index. The bound counts them as the index does, so each is
// the query of its few distinct words and each word of the any-match one
// short phrase.
TEST(FTS5QueryTest, ChainsJoinedByWhatTheIndexCutsAtAreTheirFewWords) {
  struct Chain {
    std::string name;
    std::string unit;
    std::string all;
    std::string phrase;  // the any-match's one phrase
  };
  const Chain chains[] = {
      {"underscore", "the_a_", R"("the" "a")", "the a the a the a the a the a the a the a the a"},
      {"words", "error_test_", R"("error" "test")",
       "error test error test error test error test error test error test error test error "
       "test"},
      {"one letter", "a_", R"("a")", "a a a a a a a a a a a a a a a a"},
      {"dash", "x-y-", R"("x" "y")", "x y x y x y x y x y x y x y x y"},
      {"dot", "v1.", R"("v1")", "v1 v1 v1 v1 v1 v1 v1 v1 v1 v1 v1 v1 v1 v1 v1 v1"},
      {"mixed scripts", "日本_Ωμέγα-abc.", R"("日本" "ωμέγα" "abc")",
       "日本 ωμέγα abc 日本 ωμέγα abc 日本 ωμέγα abc 日本 ωμέγα abc 日本 ωμέγα abc 日本"},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    std::string chain;
    while (chain.size() + c.unit.size() <= kMaxQueryBytes) chain += c.unit;
    ASSERT_GT(chain.size(), kMaxQueryBytes - c.unit.size());
    auto all = FTS5Query(chain);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, c.all);
    auto any = FTS5AnyQuery(chain);
    ASSERT_TRUE(any) << any.error().message();
    EXPECT_EQ(*any, "\"" + c.phrase + "\"");
  }
}

// A pack's goal or a question is searched by as much of it as a query may
// hold, never refused for its length.
TEST(WithinQueryBoundsTest, KeepsTheFirstWordsAQueryMayHold) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += fmt::format("word{} ", i);
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += fmt::format("{}word{}", i == 0 ? "" : " ", i);
  std::string first_tokens;  // of one word of 70 tokens
  std::string one_word;
  for (int i = 0; i < 70; ++i) one_word += fmt::format("t{}_", i);
  for (int i = 0; i < 64; ++i) first_tokens += fmt::format("{}t{}", i == 0 ? "" : " ", i);
  std::string paths;  // 5 words of 16 tokens: the fifth does not fit
  for (int w = 0; w < 5; ++w) {
    for (int t = 0; t < 16; ++t) paths += fmt::format("{}{}/", static_cast<char>('a' + w), t);
    paths += " ";
  }
  std::string long_word(kMaxQueryBytes + 10, 'z');
  struct Case {
    std::string name;
    std::string text;
    Match match;
    std::string want;
  };
  const Case cases[] = {
      {"short goal", "  fix the login   flow ", Match::kAll, "fix the login flow"},
      {"repeats are free", "a b a b a b c", Match::kAll, "a b a b a b c"},
      {"70 words", seventy, Match::kAll, first64},
      {"70 words, any", seventy, Match::kAny, first64},
      {"one word of 70 tokens", one_word, Match::kAll, first_tokens},
      {"phrases", paths, Match::kAny, paths.substr(0, paths.size() - 1 - paths.size() / 5)},
      {"longer than a query", long_word, Match::kAll, std::string(kMaxQueryBytes - 1, 'z')},
      {"no token", "... !!! ___", Match::kAll, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = WithinQueryBounds(c.text, c.match);
    EXPECT_EQ(got, c.want);
    if (!got.empty()) {
      auto match = c.match == Match::kAll ? FTS5Query(got) : FTS5AnyQuery(got);
      EXPECT_TRUE(match) << match.error().message();
    }
  }
}

TEST(TokensTest, FoldsAsTheIndexDoes) {
  EXPECT_EQ(Tokens("ÉCOLE Straße ΣΟΦΙΑ"), (std::vector<std::string>{"ecole", "straße", "σοφια"}));
  EXPECT_TRUE(Tokens(" ... ").empty());
  // Where each token stands in the text given.
  const std::vector<IndexToken> tokens = IndexTokens("a_Bc é.d");
  ASSERT_EQ(tokens.size(), 4u);
  const std::pair<size_t, size_t> want[] = {{0, 1}, {2, 4}, {5, 7}, {8, 9}};
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].begin, want[i].first) << i;
    EXPECT_EQ(tokens[i].end, want[i].second) << i;
  }
  EXPECT_EQ(tokens[2].text, "e");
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
