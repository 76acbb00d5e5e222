// Test helpers for the database parsers: a temporary directory and small
// SQLite databases built from SQL text. Tests only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "core/parsers/dbwalk/value.h"
#include "tests/support/temp_dir.h"

namespace strovia::parsers::dbwalk::testing {

// `Join` is the name these tests know `Path` by.
class TempDir : public ::strovia::testsupport::TempDir {
 public:
  std::string Join(std::string_view name) const { return Path(name); }
};

// Creates (or extends) the database at path by running sql, then closes it.
inline void RunSQL(const std::string& path, const std::string& sql) {
  auto db = sql::Connection::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto st = db->Exec(sql);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A row with these keys and values, in this order.
inline Row MakeRow(std::initializer_list<std::pair<std::string, Value>> cells) {
  auto names = std::make_shared<Columns>();
  std::vector<Value> values;
  for (const auto& [name, value] : cells) {
    names->push_back(name);
    values.push_back(value);
  }
  return Row(std::move(names), std::move(values));
}

}  // namespace strovia::parsers::dbwalk::testing
