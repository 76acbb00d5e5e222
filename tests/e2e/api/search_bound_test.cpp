// The local API's search is bounded by what the full-text index runs: eight
// chains of a few words at the bound, asked at once, are answered within
// the budget their few words need typed plainly (STROVIA_TEST_SEARCH_BUDGET
// counts the index's work, not the clock), and the server's resident
// memory, at their peak and after them, stays within 64 MiB of its idle
// size. Past its budget a search is the request's fault: 400 with the one
// error.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/api_process.h"
#include "tests/e2e/process_memory.h"
#include "tests/e2e/query_chains.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;

constexpr uint64_t kSearchMemoryBound = 64 * 1024 * 1024;

class SearchBoundApiE2E : public GeneratedArchiveTest {};

TEST_F(SearchBoundApiE2E, ChainsAtOnceAreAnsweredWithinTheBudgetAndTheirMemoryGivenBack) {
  const std::vector<std::string> common = CommonWords(data() + "/strovia.db", 2);
  ASSERT_EQ(common.size(), 2u);
  const std::vector<Chain> chains = BoundChains(common);
  // The costliest chain's few words: every chain is to be answered within
  // what they need.
  std::set<std::string> words;
  for (const Chain& chain : chains) words.insert(chain.words);
  int64_t most = 0;
  for (const std::string& w : words) {
    most = std::max(most, LeastSearchBudget(data(), Env(home()), w));
  }
  ASSERT_GT(most, 0);

  ApiProcess api(data(), WithSearchBudget(SmallQuarantineEnv(home()), ChainBudget(most)));
  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
  {
    auto warm = LocalClient(api.port())->Get("/api/search", {{"q", common[0]}}, api.Bearer());
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->status, 200) << warm->body;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t idle = ResidentBytes(api.process().pid());
  ASSERT_GT(idle, 0u);

  std::vector<std::string> answers(8);
  {
    PeakMemory peak(api.process().pid());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        const Chain& chain = chains[i % chains.size()];
        auto got = LocalClient(api.port())->Get("/api/search", {{"q", chain.text}}, api.Bearer());
        answers[i] =
            !got ? chain.name + ": no answer"
                 : chain.name + ": " + std::to_string(got->status) + " " + got->body.substr(0, 200);
      });
    }
    for (std::thread& t : clients) t.join();
    RecordProperty("peak_above_idle_kib",
                   std::to_string((peak.peak() - std::min(peak.peak(), idle)) / 1024));
    EXPECT_LT(peak.peak(), idle + kSearchMemoryBound) << "idle " << idle;
  }
  for (const std::string& a : answers) {
    EXPECT_THAT(a, HasSubstr(": 200 {\"hits\":[")) << a;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t after = ResidentBytes(api.process().pid());
  RecordProperty("resident_above_idle_kib", std::to_string((after - std::min(after, idle)) / 1024));
  EXPECT_LT(after, idle + kSearchMemoryBound) << "idle " << idle;
  EXPECT_EQ(api.Terminate().status, 0);
}

TEST_F(SearchBoundApiE2E, PastItsBudgetASearchIsTheRequestsFault) {
  ApiProcess api(data(), WithSearchBudget(Env(home()), 1));
  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
  auto got = LocalClient(api.port())->Get("/api/search", {{"q", "error"}}, api.Bearer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(got->body,
            "{\"error\":\"search stopped: the query needs more work than one search may do; "
            "search for fewer or rarer words\"}\n");
  EXPECT_EQ(api.Terminate().status, 0);
}

}  // namespace
}  // namespace strovia::e2e
