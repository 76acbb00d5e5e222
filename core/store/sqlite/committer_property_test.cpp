// The committer's contract under random work: calls of random units on
// several threads at once (sizes, keys that must not share a group, units
// written with the one before, preparations and writes that fail, reads
// that move), each transaction checked against the bounds and each unit's
// outcome against what its chain deserves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

using testing::MakeSession;

// What the units did, in the order they did it, on whichever thread.
class FuzzLog {
 public:
  enum Kind { kWrite, kFinish };
  struct Event {
    std::thread::id thread;
    Kind kind;
    int unit;
  };
  void Add(Kind kind, int unit) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::this_thread::get_id(), kind, unit});
  }
  // The units of each committed transaction: a transaction's units finish
  // one after another on its thread, after all of them wrote and before it
  // commits (a transaction that failed finishes none).
  std::vector<std::vector<int>> Committed() {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::thread::id, std::vector<int>> open;
    std::vector<std::vector<int>> out;
    for (const Event& e : events_) {
      std::vector<int>& run = open[e.thread];
      if (e.kind == kFinish) {
        run.push_back(e.unit);
        continue;
      }
      if (!run.empty()) out.push_back(std::exchange(run, {}));
    }
    for (auto& [thread, run] : open) {
      if (!run.empty()) out.push_back(std::move(run));
    }
    return out;
  }
  // Units written by a thread other than their call's.
  int Joined(const std::map<int, std::thread::id>& caller) {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<int> out;
    for (const Event& e : events_) {
      if (e.kind == kWrite && caller.at(e.unit) != e.thread) out.insert(e.unit);
    }
    return static_cast<int>(out.size());
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

struct UnitPlan {
  int id = 0;
  int64_t bytes = 0;
  std::string key;
  bool with_previous = false;
  bool fail_prepare = false;
  bool fail_write = false;
  int moves = 0;  // Holds says no this many times first
};

class FuzzUnit final : public Unit {
 public:
  FuzzUnit(FuzzLog& log, UnitPlan plans) : log_(log), plan_(std::move(plans)) {}
  std::string_view What() const override { return "fuzz"; }
  base::Status Prepare(Reader) override {
    if (plan_.fail_prepare) return base::Fail(base::Errorf("prepare {}", plan_.id));
    return base::Ok();
  }
  base::Result<bool> Holds(Tx&) override {
    if (moves_ < plan_.moves) {
      ++moves_;
      return false;
    }
    return true;
  }
  base::Status Write(Tx& tx) override {
    log_.Add(FuzzLog::kWrite, plan_.id);
    if (plan_.fail_write) return base::Fail(base::Errorf("write {}", plan_.id));
    SessionImport in;
    in.Session = MakeSession(fmt::format("u{}", plan_.id));
    return ImportSession(tx, in);
  }
  base::Status Finish(Tx&) override {
    log_.Add(FuzzLog::kFinish, plan_.id);
    return base::Ok();
  }
  int64_t Bytes() const override { return plan_.bytes; }
  std::string Key() const override { return plan_.key; }
  bool WithPrevious() const override { return plan_.with_previous; }

 private:
  FuzzLog& log_;
  const UnitPlan plan_;
  int moves_ = 0;
};

TEST(CommitterPropertyTest, RandomUnitsOnSeveralThreadsKeepTheCommittersContract) {
  constexpr int kThreads = 4, kCallsPerThread = 24;
  const CommitLimits limits{.GroupUnits = 4, .GroupBytes = 100, .Rounds = 4};
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    testing::TempDir dir;
    auto store = testing::OpenOrDie(dir.path() + "/fuzz.db");
    auto other = testing::OpenOrDie(dir.path() + "/fuzz.db");
    ASSERT_TRUE(store && other);

    // The calls, made up front from the seed: each thread's calls, each a
    // list of units. A third of the calls hold one unit, which may join
    // another call's group.
    std::mt19937 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    std::vector<std::vector<std::vector<UnitPlan>>> calls(kThreads);
    std::map<int, int> chain_of;                 // unit -> the unit its chain begins with
    std::map<int, std::pair<int, int>> call_of;  // unit -> (thread, call)
    int next_id = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int c = 0; c < kCallsPerThread; ++c) {
        const int n = chance(35) ? 1 : 2 + static_cast<int>(rng() % 6);
        std::vector<UnitPlan> call;
        for (int i = 0; i < n; ++i) {
          UnitPlan s;
          s.id = next_id++;
          s.bytes = static_cast<int64_t>(rng() % 61);
          if (chance(30)) s.key = std::string(1, static_cast<char>('a' + rng() % 3));
          s.with_previous = i > 0 && chance(25);
          s.fail_prepare = chance(7);
          s.fail_write = chance(5);
          if (chance(10)) s.moves = 1 + static_cast<int>(rng() % 2);
          chain_of[s.id] = s.with_previous ? chain_of[s.id - 1] : s.id;
          call_of[s.id] = {t, c};
          call.push_back(std::move(s));
        }
        calls[t].push_back(std::move(call));
      }
    }
    std::map<int, UnitPlan> plans;
    for (const auto& thread : calls) {
      for (const auto& call : thread) {
        for (const UnitPlan& s : call) plans[s.id] = s;
      }
    }
    // A chain fails whole when one of its units cannot be prepared or
    // written; every other chain is written whole.
    std::set<int> bad_chains;
    for (const auto& [id, s] : plans) {
      if (s.fail_prepare || s.fail_write) bad_chains.insert(chain_of[id]);
    }

    FuzzLog log;
    std::mutex outcome_mu;
    std::map<int, std::vector<bool>> outcomes;  // unit -> each report's success
    std::map<int, std::thread::id> caller;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const std::vector<UnitPlan>& call : calls[t]) {
          std::vector<std::unique_ptr<FuzzUnit>> units;
          std::vector<Unit*> ptrs;
          {
            std::lock_guard<std::mutex> lock(outcome_mu);
            for (const UnitPlan& s : call) caller[s.id] = std::this_thread::get_id();
          }
          for (const UnitPlan& s : call) {
            units.push_back(std::make_unique<FuzzUnit>(log, s));
            ptrs.push_back(units.back().get());
          }
          size_t reported = 0;
          Commit(
              *store, ptrs,
              [&](size_t i, const base::Status& st) {
                EXPECT_EQ(i, reported++) << "reported out of order";
                std::lock_guard<std::mutex> lock(outcome_mu);
                outcomes[call[i].id].push_back(st.has_value());
              },
              limits);
          EXPECT_EQ(reported, call.size());
        }
      });
    }
    for (std::thread& t : threads) t.join();

    // Every transaction within the bounds: no two units of one key unless
    // of one chain, and no more bytes than the bound unless it is one chain
    // (which is never cut).
    std::map<int, int> committed_in;  // unit -> its transaction
    const std::vector<std::vector<int>> txs = log.Committed();
    for (size_t x = 0; x < txs.size(); ++x) {
      const std::vector<int>& tx = txs[x];
      SCOPED_TRACE(fmt::format("transaction {} of {} units", x, tx.size()));
      int64_t bytes = 0;
      std::map<std::string, int> key_chain;
      std::set<int> chains;
      for (int u : tx) {
        EXPECT_TRUE(committed_in.emplace(u, static_cast<int>(x)).second) << "unit " << u;
        bytes += plans[u].bytes;
        chains.insert(chain_of[u]);
        if (plans[u].key.empty()) continue;
        auto [it, fresh] = key_chain.emplace(plans[u].key, chain_of[u]);
        EXPECT_TRUE(fresh || it->second == chain_of[u])
            << "units " << it->second << " and " << u << " share key " << plans[u].key;
      }
      EXPECT_TRUE(bytes <= limits.GroupBytes || chains.size() == 1)
          << bytes << " bytes in " << chains.size() << " chains";
    }
    // Every unit reported once; written exactly when its chain is good,
    // and its chain in the same transaction.
    for (const auto& [id, s] : plans) {
      SCOPED_TRACE(fmt::format("unit {} (chain {})", id, chain_of[id]));
      ASSERT_EQ(outcomes[id].size(), 1u);
      const bool good = !bad_chains.contains(chain_of[id]);
      EXPECT_EQ(outcomes[id][0], good);
      EXPECT_EQ(committed_in.contains(id), good);
      if (good && committed_in.contains(chain_of[id])) {
        EXPECT_EQ(committed_in[id], committed_in[chain_of[id]]) << "a chain cut";
      }
    }
    int64_t good_units = 0;
    for (const auto& [id, s] : plans) good_units += !bad_chains.contains(chain_of[id]);
    EXPECT_EQ(testing::QueryInt(*other, "SELECT COUNT(*) FROM sessions"), good_units);
    RecordProperty(fmt::format("joined_{}", seed), log.Joined(caller));
  }
}

}  // namespace
}  // namespace strovia::sqlite
