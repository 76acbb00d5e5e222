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
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"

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

// Overwrites page `page` (from 1, of the page size the file's header gives)
// of the file with bytes that are no b-tree page.
inline void DamagePage(const std::string& path, int64_t page) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  unsigned char size[2] = {0, 0};
  ASSERT_EQ(::pread(fd, size, sizeof size, 16), 2);
  const int64_t page_size = size[0] == 0 && size[1] == 1 ? 65536 : size[0] << 8 | size[1];
  const std::string junk(static_cast<size_t>(page_size), '\x5a');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * page_size), page_size);
  ::close(fd);
}

}  // namespace strovia::sqlite::testing
