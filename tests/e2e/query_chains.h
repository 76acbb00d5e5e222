// An archive of a small generated home (bench/homegen: the shape and words
// of real histories) and the queries the search bound is tested with: the
// most common words of the archive as its index counts them, and chains of a
// few words joined by what the index cuts at, as long as a query may be,
// with the budget of work each is to be answered within.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bench/homegen/homegen.h"
#include "core/base/sql/sql.h"
#include "core/searchcore/searchcore.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {

// Generates a home of about `bytes` of transcripts under `root` and imports
// it into `data_dir`.
inline void ImportGeneratedHome(const std::string& root, const std::string& data_dir,
                                const Env& env, int64_t bytes) {
  auto home = homegen::Generate(
      root, {.TotalBytes = bytes, .MinFileBytes = 4 * homegen::kKiB, .MaxFileBytes = bytes / 4});
  ASSERT_TRUE(home) << home.error().message();
  for (const auto& [source, path] :
       {std::pair<std::string, std::string>{"claude_code", home->ClaudeProjects()},
        {"codex", home->CodexSessions()}}) {
    Result r =
        RunStrovia({"import", "--source", source, "--path", path, "--data-dir", data_dir}, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// A suite whose tests share the archive of one generated home of 2 MiB,
// made once for the suite (data(), with its scratch home at home()).
class GeneratedArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    ImportGeneratedHome(*tmp_ / "gen", data(), Env(home()), 2 * homegen::kMiB);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static std::string data() { return *tmp_ / "data"; }
  static std::string home() { return *tmp_ / "home"; }

 private:
  static inline TempDir* tmp_ = nullptr;
};

// The `n` words of the most chunks, as the archive's full-text index holds
// them, most common first.
inline std::vector<std::string> CommonWords(const std::string& db, int n) {
  std::vector<std::string> out;
  auto conn = sql::Connection::OpenReadOnly(db);
  EXPECT_TRUE(conn);
  if (!conn) return out;
  EXPECT_TRUE(conn->Exec("CREATE VIRTUAL TABLE temp.words USING fts5vocab(main, chunks_fts, row)"));
  auto st =
      conn->Prepare(fmt::format("SELECT term FROM temp.words ORDER BY doc DESC, term LIMIT {}", n));
  EXPECT_TRUE(st);
  if (!st) return out;
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) return out;
    out.emplace_back(st->ColumnText(0));
  }
}

// The environment of a strovia whose searches have a budget of `steps`.
inline Env WithSearchBudget(Env env, int64_t steps) {
  return env.Set("STROVIA_TEST_SEARCH_BUDGET", std::to_string(steps));
}

// The least budget, to the hundred steps SQLite reports them in, within
// which `search` answers `query` on the archive of `data_dir`; -1 when none
// up to billions of steps does.
inline int64_t LeastSearchBudget(const std::string& data_dir, const Env& env,
                                 const std::string& query) {
  auto answers = [&](int64_t budget) {
    return RunStrovia({"search", query, "--data-dir", data_dir}, WithSearchBudget(env, budget))
               .status == 0;
  };
  int64_t hi = 100;
  while (!answers(hi)) {
    hi *= 2;
    if (hi > (int64_t{1} << 34)) return -1;
  }
  int64_t lo = hi / 2;  // refused, or below any search's first hundred steps
  while (hi - lo > 100) {
    const int64_t mid = (lo + hi) / 2 / 100 * 100;
    if (mid <= lo) break;
    (answers(mid) ? hi : lo) = mid;
  }
  return hi;
}

struct Chain {
  std::string name;
  std::string text;   // as long as a query may be
  std::string words;  // its few words, typed plainly
};

// The chains of the bound's tests: of the issue's own words and of the
// archive's two most common ones, joined by the underscore, the dash, the
// dot and a mix of scripts, each as long as a query may be.
inline std::vector<Chain> BoundChains(const std::vector<std::string>& common) {
  const std::string w1 = common.at(0), w2 = common.at(1);
  const struct {
    std::string name, unit, words;
  } units[] = {
      {"underscore", "the_a_", "the a"},
      {"underscore words", "error_test_", "error test"},
      {"one letter", "a_", "a"},
      {"common underscore", w1 + "_" + w2 + "_", w1 + " " + w2},
      {"common dash", w1 + "-" + w2 + "-", w1 + " " + w2},
      {"common dot", w1 + "." + w2 + ".", w1 + " " + w2},
      {"mixed scripts", "日本_Ωμέγα-" + w1 + ".", "日本 ωμέγα " + w1},
  };
  std::vector<Chain> out;
  for (const auto& u : units) {
    std::string text;
    while (text.size() + u.unit.size() <= searchcore::kMaxQueryBytes) text += u.unit;
    out.push_back({u.name, std::move(text), u.words});
  }
  return out;
}

// The budget a chain is answered within: what its words typed plainly need,
// and a little for the hundred steps SQLite reports each statement's in.
inline int64_t ChainBudget(int64_t plain) { return plain + plain / 5 + 500; }

}  // namespace strovia::e2e
