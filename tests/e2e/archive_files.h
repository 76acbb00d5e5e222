// Files the writer suites put in a scratch home, and a look at the archive
// they wrote, from outside any strovia process.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"

namespace strovia::e2e {

// A Claude Code transcript of one question and its answer about `word`.
inline std::string ClaudeTranscript(const std::string& session, const std::string& word) {
  return fmt::format(
      R"({{"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":"{0}","type":"user","message":{{"role":"user","content":"Explain the {1} module"}},"uuid":"u-1","timestamp":"2026-03-02T09:00:00.000Z"}})"
      "\n"
      R"({{"parentUuid":"u-1","isSidechain":false,"cwd":"/home/dev/api","sessionId":"{0}","message":{{"id":"msg_1","type":"message","role":"assistant","content":[{{"type":"text","text":"The {1} module parses input."}}]}},"type":"assistant","uuid":"a-1","timestamp":"2026-03-02T09:00:02.000Z"}})"
      "\n",
      session, word);
}

// Writes `text` at `path`, making its folder.
inline void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/'))).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(path, text).has_value()) << path;
}

// The first column of the first row `sql` gives over the archive at `db`,
// opened read-only; "" for no row, the error's words for a failure.
inline std::string QueryText(const std::string& db, const std::string& sql) {
  auto conn = sql::Connection::Open(db, sql::OpenOptions{.flags = 0x00000001});  // read-only
  if (!conn) return conn.error().message();
  auto st = conn->Prepare(sql);
  if (!st) return st.error().message();
  auto row = st->Step();
  if (!row) return row.error().message();
  return *row ? std::string(st->ColumnText(0)) : "";
}

}  // namespace strovia::e2e
