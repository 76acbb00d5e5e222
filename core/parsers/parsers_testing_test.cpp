#include "core/parsers/parsers_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovia::parsers::testing {
namespace {

TEST(TruncationOffsets, EveryBoundaryWithItsNeighboursAndAStrideBetween) {
  const std::string content = std::string(10, 'a') + "\n" + std::string(40, 'b') + "\nc";
  EXPECT_EQ(TruncationOffsets(content),
            (std::vector<size_t>{0, 9, 10, 11, 12, 13, 26, 39, 50, 51, 52, 53}));
  // A file that starts or ends with a line feed stays within its bounds.
  EXPECT_EQ(TruncationOffsets("\n"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(TruncationOffsets(""), (std::vector<size_t>{0}));
}

}  // namespace
}  // namespace strovia::parsers::testing
