// OpenCode's tables as its storage creates them (constraints left out, so
// that tests can store the odd values OpenCode's readers must survive): the
// one copy for every test and benchmark that builds an opencode.db. A macro,
// so that a fixture can follow it with its rows as one string literal:
//
//   inline constexpr char kDB[] = STROVIA_OPENCODE_TABLES_SQL R"(INSERT INTO ...)";
#pragma once

#define STROVIA_OPENCODE_TABLES_SQL                                                               \
  "\n"                                                                                            \
  "CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT, vcs TEXT, name TEXT, time_created "  \
  "INTEGER,\n"                                                                                    \
  "  time_updated INTEGER, time_initialized INTEGER, sandboxes TEXT);\n"                          \
  "CREATE TABLE session (id TEXT, project_id TEXT, parent_id TEXT, slug TEXT, directory TEXT, "   \
  "path TEXT,\n"                                                                                  \
  "  title TEXT, version TEXT, share_url TEXT, summary_additions INTEGER, summary_deletions "     \
  "INTEGER,\n"                                                                                    \
  "  summary_files INTEGER, summary_diffs TEXT, revert TEXT, permission TEXT, time_created "      \
  "INTEGER,\n"                                                                                    \
  "  time_updated INTEGER, time_compacting INTEGER, time_archived INTEGER);\n"                    \
  "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "            \
  "time_updated INTEGER,\n"                                                                       \
  "  data TEXT);\n"                                                                               \
  "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created "       \
  "INTEGER,\n"                                                                                    \
  "  time_updated INTEGER, data TEXT);\n"                                                         \
  "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT, type TEXT, seq INTEGER,\n" \
  "  time_created INTEGER, time_updated INTEGER, data TEXT);\n"

namespace strovia::parsers::opencode::testing {

inline constexpr char kTables[] = STROVIA_OPENCODE_TABLES_SQL;

}  // namespace strovia::parsers::opencode::testing
