// Helpers for the store's tests: temporary archives, small records and raw
// SQL reads that bypass the store.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/schema/records_testing.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/store.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace strovia::sqlite::testing {

using TempDir = ::strovia::testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline const base::Clock& TestClock() {
  static testsupport::FakeClock clock(
      base::Time::Unix(1767348000, 500000000));  // 2026-01-02T10:00:00.5Z
  return clock;
}

// Whether a lookup failed with the store's not-found error.
template <typename T>
bool IsNotFound(const base::Result<T>& r) {
  return !r.has_value() && base::Is(r.error(), ErrNotFound);
}

inline std::unique_ptr<Store> OpenOrDie(const std::string& path) {
  auto store = Store::Open(path, TestClock());
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// The first column of the first row of a query, as text ("" when no row).
inline std::string QueryText(Store& store, const std::string& sql) {
  auto lease = internal::StoreAccess::pool(store).Acquire();
  EXPECT_TRUE(lease) << lease.error().message();
  auto st = (*lease)->db().Prepare(sql);
  EXPECT_TRUE(st) << st.error().message() << " in " << sql;
  if (!st) return "";
  auto row = st->Step();
  EXPECT_TRUE(row) << row.error().message();
  if (!row || !*row) return "";
  return std::string(st->ColumnText(0));
}

inline int64_t QueryInt(Store& store, const std::string& sql) {
  return std::stoll("0" + QueryText(store, sql));
}

inline void ExecOrDie(Store& store, const std::string& sql) {
  auto lease = internal::StoreAccess::pool(store).Acquire();
  ASSERT_TRUE(lease);
  auto st = (*lease)->db().Exec(sql);
  ASSERT_TRUE(st) << st.error().message() << " in " << sql;
}

// The archive's small records (see core/schema/records_testing.h).
using schema::testing::EventFields;
using schema::testing::FindingFields;
using schema::testing::MakeChunk;
using schema::testing::MakeEvent;
using schema::testing::MakeFinding;
using schema::testing::MakeMessage;
using schema::testing::MakeSession;
using schema::testing::MessageFields;
using schema::testing::SessionFields;

// What is wrong with the full-text index, "" when it holds exactly the
// terms of every chunk's text under the chunk's row id and nothing else.
inline std::string FTSIndexProblem(Store& store) {
  auto lease = internal::StoreAccess::pool(store).Acquire();
  if (!lease) return lease.error().message();
  auto st =
      (*lease)->db().Exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  return st ? "" : st.error().message();
}

// chunks_fts rows whose text matches an FTS5 query.
inline int64_t FTSMatches(Store& store, const std::string& query) {
  return QueryInt(store, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH '" + query + "'");
}

}  // namespace strovia::sqlite::testing
