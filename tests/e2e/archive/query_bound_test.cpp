// A search is bounded by what the full-text index runs for it. Chains of a
// few words joined by what the index cuts at (underscores, dashes, dots, a
// mix of scripts), as long as a query may be, are answered by the command
// line and the MCP server within the work of their few words typed plainly,
// both counted by the search budget (STROVIA_TEST_SEARCH_BUDGET: steps of
// the index's work, the same on a busy machine as on a quiet one): their
// length costs nothing. Past its budget a search is refused with one clear
// error in each; a pack's long goal is searched, never refused.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/json/record.h"
#include "tests/e2e/query_chains.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kBudgetError[] =
    "search stopped: the query needs more work than one search may do; search for fewer or rarer "
    "words";

class QueryBoundE2E : public GeneratedArchiveTest {
 protected:
  static Env WithBudget(int64_t steps) { return WithSearchBudget(Env(home()), steps); }
  static Result Search(const std::string& query, int64_t budget) {
    return RunStrovia({"search", query, "--data-dir", data()}, WithBudget(budget));
  }
  static Result MCPSearch(const std::string& query, int64_t budget) {
    auto args = json::Marshal(std::map<std::string, std::string>{{"query", query}});
    EXPECT_TRUE(args);
    return RunStrovia({"mcp", "call", "search_sessions", *args, "--data-dir", data()},
                      WithBudget(budget));
  }
};

TEST_F(QueryBoundE2E, ChainsAtTheBoundAnswerWithinTheBudgetOfTheirFewWords) {
  const std::vector<std::string> common = CommonWords(data() + "/strovia.db", 2);
  ASSERT_EQ(common.size(), 2u);
  for (const Chain& chain : BoundChains(common)) {
    SCOPED_TRACE(chain.name);
    const int64_t plain = LeastSearchBudget(data(), Env(home()), chain.words);
    ASSERT_GT(plain, 0);
    RecordProperty("budget_of_" + chain.name, std::to_string(plain));
    Result cli = Search(chain.text, ChainBudget(plain));
    EXPECT_EQ(cli.status, 0) << cli.err;
    Result mcp = MCPSearch(chain.text, ChainBudget(plain));
    EXPECT_EQ(mcp.status, 0) << mcp.err;
    EXPECT_THAT(mcp.out, HasSubstr("\"results\""));
  }
}

TEST_F(QueryBoundE2E, PastItsBudgetASearchIsRefusedWithOneClearError) {
  Result cli = Search("error", 1);
  EXPECT_EQ(cli.status, 1);
  EXPECT_EQ(cli.err, std::string("search failed: ") + kBudgetError + "\n");
  Result call = MCPSearch("error", 1);
  EXPECT_EQ(call.status, 1);
  EXPECT_EQ(call.err, std::string("mcp failed: ") + kBudgetError + "\n");
  Process serve({"mcp", "serve", "--data-dir", data()}, WithBudget(1));
  serve.Write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"error"}}})"
      "\n");
  EXPECT_EQ(serve.ReadLine(testsupport::kPatience),
            std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")") +
                kBudgetError + "\"}}");
  serve.CloseInput();
  EXPECT_EQ(serve.Wait().status, 0);
}

// A goal is not a search query: one of more words than a query may hold is
// searched by its first ones.
TEST_F(QueryBoundE2E, APackOfALongGoalIsBuilt) {
  std::string goal = "continue the work on the error";
  for (int i = 0; i < 70; ++i) goal += fmt::format(" step{}", i);
  Result pack = RunStrovia({"pack", goal, "--data-dir", data()}, Env(home()));
  EXPECT_EQ(pack.status, 0) << pack.err;
  EXPECT_THAT(pack.out, HasSubstr("# Continuation Pack"));
  auto args = json::Marshal(std::map<std::string, std::string>{{"query", goal}});
  ASSERT_TRUE(args);
  Result mcp = RunStrovia({"mcp", "call", "create_continuation_pack", *args, "--data-dir", data()},
                          Env(home()));
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  EXPECT_THAT(mcp.out, HasSubstr("# Continuation Pack"));
}

}  // namespace
}  // namespace strovia::e2e
