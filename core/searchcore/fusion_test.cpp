/*
 * Runs the rank fusion on small lists whose scores can be worked out by hand. The cases cover
 * weights, ties, skipped lists, the default constant, blank or repeated entries and two lists of
 * one name.
 */
#include <gtest/gtest.h>

#include "core/searchcore/searchcore.h"

namespace strovia::searchcore {
namespace {

std::vector<std::string> IDs(const std::vector<FusedResult>& results) {
  std::vector<std::string> out;
  for (const FusedResult& r : results) out.push_back(r.ID);
  return out;
}

TEST(ReciprocalRankFusionTest, WeightsPositionsAndRanks) {
  auto got = ReciprocalRankFusion({{"lexical", 1.0, {"a", "b"}}, {"vector", 0.35, {"b", "c"}}}, 60);
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"b", "a", "c"}));
  // b is second in the first list and first in the other: 1/62 + 0.35/61 = 0.0218667, ahead of a
  // with 1/61.
  EXPECT_NEAR(got[0].Score, 0.0218667, 1e-7);
  EXPECT_NEAR(got[1].Score, 0.0163934, 1e-7);
  EXPECT_NEAR(got[2].Score, 0.0056452, 1e-7);
  EXPECT_EQ(got[0].Ranks, (std::map<std::string, int>{{"lexical", 2}, {"vector", 1}}));
  EXPECT_EQ(got[1].Ranks, (std::map<std::string, int>{{"lexical", 1}}));
}

TEST(ReciprocalRankFusionTest, EqualScoresOrderById) {
  // Both ids score 1/61 + 1/62, so only the id decides.
  auto got = ReciprocalRankFusion({{"lexical", 1.0, {"b", "a"}}, {"vector", 1.0, {"a", "b"}}}, 60);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"a", "b"}));
  EXPECT_DOUBLE_EQ(got[0].Score, got[1].Score);
}

TEST(ReciprocalRankFusionTest, SkippedListsAndDefaultK) {
  EXPECT_TRUE(ReciprocalRankFusion({{"zero", 0, {"a"}}, {"neg", -1, {"b"}}}, 60).empty());
  // Neither value is above zero, so 60 is used and the first place scores 1/61.
  for (double k : {0.0, -3.0}) {
    auto got = ReciprocalRankFusion({{"l", 1.0, {"a"}}}, k);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].Score, 1.0 / 61);
  }
}

TEST(ReciprocalRankFusionTest, BlankAndRepeatedEntriesTakePositions) {
  // y is the fourth entry and scores 1/64, although only one id was counted before it.
  auto got = ReciprocalRankFusion({{"  ", 1.0, {"x", "", "x", " y "}}}, 60);
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"x", "y"}));
  EXPECT_DOUBLE_EQ(got[0].Score, 1.0 / 61);
  EXPECT_DOUBLE_EQ(got[1].Score, 1.0 / 64);
  EXPECT_EQ(got[1].Ranks, (std::map<std::string, int>{{"unnamed", 4}}));
}

TEST(ReciprocalRankFusionTest, SameKeyLaterListOverwritesRank) {
  auto got = ReciprocalRankFusion({{"l", 1.0, {"a"}}, {"l", 1.0, {"b", "a"}}}, 60);
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"a", "b"}));
  // Both lists add to the score, but they share a key, so rank 2 replaces rank 1.
  EXPECT_DOUBLE_EQ(got[0].Score, 1.0 / 61 + 1.0 / 62);
  EXPECT_EQ(got[0].Ranks.at("l"), 2);
}

}  // namespace
}  // namespace strovia::searchcore
