// For tests of what judges the archive: a database file whose rows fill
// pages of their own, and a page of it damaged as a failing disk or a stray
// write leaves it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "core/store/sqlite/daemon_health.h"
#include "core/store/sqlite/store.h"

namespace strovia::sqlite::testing {

// Adds 40 daemon-health rows of 300 bytes to `store` (whose file is `path`)
// and returns the first page of that table's rows (0 on failure).
inline int64_t FillRowPages(Store& store, const std::string& path) {
  for (int i = 0; i < 40; ++i) {
    DaemonHealth row;
    row.ID = "filler-" + std::to_string(i);
    row.LastError = std::string(300, 'x');
    EXPECT_TRUE(UpsertDaemonHealth(store, row).has_value());
  }
  auto conn = sql::Connection::Open(path);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return 0;
  auto st = conn->Prepare("SELECT rootpage FROM sqlite_master WHERE name = 'daemon_health'");
  EXPECT_TRUE(st.has_value());
  if (!st) return 0;
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return row.has_value() && *row ? st->ColumnInt64(0) : 0;
}

// A new archive at `path` with FillRowPages done and closed again.
inline int64_t MakeArchiveWithRowPages(const std::string& path) {
  int64_t page = 0;
  {
    auto store = Store::Open(path);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return 0;
    page = FillRowPages(**store, path);
    EXPECT_TRUE((*store)->Close().has_value());
  }
  return page;
}

// Overwrites page `page` (from 1; 4096-byte pages) of the file with bytes
// that are no b-tree page.
inline void DamagePage(const std::string& path, int64_t page) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  const std::string junk(4096, '\x5a');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * 4096), 4096);
  ::close(fd);
}

}  // namespace strovia::sqlite::testing
