// T3 Code's projection tables as its recent versions lay them out, with a few
// columns the reader does not know (model, scripts_json, last_error) and one
// it knows left out (provider_instance_id, which older versions lack): the one
// copy for every test and benchmark that builds a state.sqlite. A macro, so
// that a fixture can follow it with its rows as one string literal:
//
//   inline constexpr char kState[] = STROVIA_T3CODE_TABLES_SQL R"(INSERT INTO ...)";
#pragma once

#define STROVIA_T3CODE_TABLES_SQL                                                                  \
  "\n"                                                                                             \
  "CREATE TABLE projection_projects (project_id TEXT PRIMARY KEY, title TEXT, workspace_root "     \
  "TEXT,\n"                                                                                        \
  "  default_model TEXT, scripts_json TEXT, created_at TEXT, updated_at TEXT, deleted_at TEXT);\n" \
  "CREATE TABLE projection_threads (thread_id TEXT PRIMARY KEY, project_id TEXT, title TEXT, "     \
  "model TEXT,\n"                                                                                  \
  "  branch TEXT, worktree_path TEXT, latest_turn_id TEXT, created_at TEXT, updated_at TEXT, "     \
  "deleted_at TEXT,\n"                                                                             \
  "  archived_at TEXT, runtime_mode TEXT, interaction_mode TEXT);\n"                               \
  "CREATE TABLE projection_thread_messages (message_id TEXT PRIMARY KEY, thread_id, turn_id, "     \
  "role TEXT,\n"                                                                                   \
  "  text TEXT, attachments_json TEXT, is_streaming INTEGER, created_at TEXT, updated_at TEXT);\n" \
  "CREATE TABLE projection_thread_activities (activity_id TEXT PRIMARY KEY, thread_id TEXT, "      \
  "turn_id TEXT,\n"                                                                                \
  "  tone TEXT, kind TEXT, summary TEXT, payload_json TEXT, sequence, created_at TEXT);\n"         \
  "CREATE TABLE projection_thread_sessions (thread_id TEXT PRIMARY KEY, status TEXT, "             \
  "provider_name TEXT,\n"                                                                          \
  "  provider_session_id TEXT, provider_thread_id TEXT, runtime_mode TEXT, active_turn_id TEXT, "  \
  "last_error TEXT,\n"                                                                             \
  "  updated_at TEXT);\n"

namespace strovia::parsers::t3code::testing {

inline constexpr char kTables[] = STROVIA_T3CODE_TABLES_SQL;

}  // namespace strovia::parsers::t3code::testing
