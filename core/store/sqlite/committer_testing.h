// A look at the committer for tests: every unit it prepares is announced,
// so that a test can tell whether a unit is prepared while the archive's
// write lock is held.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sql/sql.h"

namespace strovia::sqlite {
class Store;
}  // namespace strovia::sqlite

namespace strovia::sqlite::testing {

// Called with the unit's What() right before each Prepare, on the thread
// that prepares it; an empty function stops the calls.
using PrepareProbe = std::function<void(std::string_view what)>;
void SetPrepareProbe(PrepareProbe probe);

// How many calls wait in the store's queue, the one writing included.
size_t QueuedWriters(Store& store);

// While it lives, notes every unit the committer prepares, and those it
// prepares while the archive at `path` is write-locked: another connection
// cannot take the lock at once (the check the importer's embedder tests
// make).
class PrepareWatch {
 public:
  explicit PrepareWatch(std::string path) : path_(std::move(path)) {
    SetPrepareProbe([this](std::string_view what) {
      auto conn = sql::Connection::Open(path_);
      const bool locked =
          !conn || !conn->Exec("PRAGMA busy_timeout = 0") || !conn->Exec("BEGIN IMMEDIATE");
      if (!locked) (void)conn->Exec("ROLLBACK");
      std::lock_guard<std::mutex> lock(mu_);
      prepared_.emplace_back(what);
      if (locked) under_lock_.emplace_back(what);
    });
  }
  PrepareWatch(const PrepareWatch&) = delete;
  PrepareWatch& operator=(const PrepareWatch&) = delete;
  ~PrepareWatch() { SetPrepareProbe(nullptr); }

  // The What() of every unit prepared, in order.
  std::vector<std::string> Prepared() {
    std::lock_guard<std::mutex> lock(mu_);
    return prepared_;
  }
  // Those prepared while the lock was held.
  std::vector<std::string> UnderLock() {
    std::lock_guard<std::mutex> lock(mu_);
    return under_lock_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<std::string> prepared_;
  std::vector<std::string> under_lock_;
};

}  // namespace strovia::sqlite::testing
