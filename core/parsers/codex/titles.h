// Codex thread titles. Codex keeps thread names outside its rollout files: in
// "session_index.jsonl" in its home directory and in the "threads" table of
// its newest "state_N.sqlite". Renaming a thread in Codex should rename the
// archived session, so titles are read here and looked up per rollout file.
//
// Nothing here fails: whatever cannot be read (a missing home, bad lines, a
// locked, corrupt or slow database) just leaves titles out. Thread-safe;
// nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/schema/schema.h"

namespace strovia::parsers::codex {

// Thread id -> title, titles as written (not trimmed), ids compared exactly.
using Titles = schema::StringMap;

// The Codex home of a rollout file: the parent of its nearest ancestor
// directory named "sessions" or "archived_sessions"; empty when there is none.
std::string TitleRoot(std::string_view rollout_path);

// Every title known in the Codex home: the index file first, then the state
// database with the highest N (opened read-only, queried within 500 ms of
// ctx, or less when ctx ends sooner), whose titles win. An empty home gives an
// empty map.
Titles ReadTitles(const base::Context& ctx, std::string_view home);

// The title for a rollout: of the recorded thread id, else of the file's stem,
// else of the stem's last 36 bytes (rollout names end with the thread id);
// empty when none is known.
std::string TitleForPath(const Titles& titles, std::string_view rollout_path,
                         std::string_view thread_id);

}  // namespace strovia::parsers::codex
