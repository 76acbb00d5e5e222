// A search's work is counted in what the index runs for it, and bounded:
// past its budget a search ends with one error of its own, leaving its
// connection as it found it; a chain of a few words as long as a query may
// be costs what its few words cost.
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

// Words in the shares of natural text: the first few in most chunks, the
// rest ever rarer.
std::vector<std::string> Vocabulary() {
  std::vector<std::string> words = {"the", "a",    "error", "test", "to",   "of",   "and",
                                    "in",  "is",   "for",   "it",   "that", "on",   "with",
                                    "as",  "this", "file",  "run",  "fix",  "build"};
  for (int i = 0; words.size() < 400; ++i) words.push_back(fmt::format("w{}", i));
  return words;
}

class SearchBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
    const std::vector<std::string> words = Vocabulary();
    std::mt19937 rng(97);
    // Zipf-like: word i drawn with weight 1 / (i + 1).
    std::vector<double> weights;
    for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> word(weights.begin(), weights.end());
    for (int s = 0; s < 30; ++s) {
      SessionImport in;
      in.Session = testing::MakeSession(fmt::format("s{}", s));
      for (int c = 0; c < 40; ++c) {
        std::string text;
        for (int n = 0; n < 60; ++n) text += words[word(rng)] + " ";
        in.Chunks.push_back(
            testing::MakeChunk(in.Session.ID, fmt::format("s{}-c{}", s, c), text, c, c));
      }
      ASSERT_TRUE(ImportSession(*store_, in));
    }
  }

  // The steps one session search (as the command line runs it) took, or -1
  // when it failed.
  int64_t StepsOf(std::string_view query) {
    const uint64_t before = SearchSteps();
    SearchOptions options;
    options.Limit = 10;
    auto got = SearchSessionsWithOptions(*store_, query, 3, options);
    EXPECT_TRUE(got) << got.error().message();
    return got ? static_cast<int64_t>(SearchSteps() - before) : -1;
  }

  std::string Shown(const base::Result<std::vector<SearchResult>>& got) {
    if (!got) return "error: " + got.error().message();
    std::string out;
    for (const SearchResult& r : *got) out += r.ChunkID + " " + r.Snippet + "\n";
    return out;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(SearchBudgetTest, ASearchPastItsBudgetEndsWithItsOwnErrorAndLeavesItsConnection) {
  const std::string cache = testing::QueryText(*store_, "PRAGMA cache_size");
  const uint64_t before = SearchSteps();
  const std::string first = Shown(SearchChunks(*store_, "error test", 20));
  const int64_t took = static_cast<int64_t>(SearchSteps() - before);
  ASSERT_GT(took, 4000);
  {
    ScopedSearchBudget budget(took / 2);
    auto chunks = SearchChunks(*store_, "error test", 20);
    ASSERT_FALSE(chunks);
    EXPECT_TRUE(base::Is(chunks.error(), ErrSearchBudget));
    EXPECT_EQ(chunks.error().message(),
              "search stopped: the query needs more work than one search may do; search for "
              "fewer or rarer words");
    auto sessions = SearchSessionsWithOptions(*store_, "error test", 3, SearchOptions{});
    ASSERT_FALSE(sessions);
    EXPECT_TRUE(base::Is(sessions.error(), ErrSearchBudget));
  }
  {
    // The same search again is within twice what it took (it is counted
    // from where SQLite reports it, every hundred steps of a statement).
    ScopedSearchBudget budget(2 * took);
    EXPECT_EQ(Shown(SearchChunks(*store_, "error test", 20)), first);
  }
  EXPECT_EQ(Shown(SearchChunks(*store_, "error test", 20)), first);
  EXPECT_EQ(testing::QueryText(*store_, "PRAGMA cache_size"), cache);
}

// A chain of a few words joined by what the index cuts at, as long as a
// query may be, costs the index what its few words cost typed plainly: its
// length adds nothing, as it did when the chain was run as one phrase of
// thousands of tokens. The index's own count of work decides, not the clock.
TEST_F(SearchBudgetTest, AChainAtTheBoundCostsWhatItsFewWordsCost) {
  const struct {
    std::string unit;
    std::string words;
  } chains[] = {
      {"the_a_", "the a"}, {"error_test_", "error test"}, {"a_", "a"},
      {"the-a-", "the a"}, {"the.a.", "the a"},           {"run_Ω-fix.", "run ω fix"},
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(c.unit);
    std::string chain;
    while (chain.size() + c.unit.size() <= searchcore::kMaxQueryBytes) chain += c.unit;
    const int64_t plain = StepsOf(c.words);
    const int64_t steps = StepsOf(chain);
    RecordProperty("steps_of_" + c.unit, std::to_string(steps));
    ASSERT_GT(plain, 0);
    // SQLite reports steps by the hundred for each statement.
    EXPECT_LE(steps, plain + plain / 5 + 500) << c.words << ": " << plain;
  }
}

}  // namespace
}  // namespace strovia::sqlite
