// A generated home of Claude Code and Codex transcripts, for measuring import
// and search on histories of realistic size and shape.
//
// The transcripts are written in each agent's own JSON-lines format under
// <root>/.claude/projects/<project>/<session>.jsonl and
// <root>/.codex/sessions/YYYY/MM/DD/rollout-...-<session>.jsonl. A turn holds
// what agents write in practice: prompts, thinking, answers, tool calls with
// their outputs (test runs, compiler errors, stack traces, file contents,
// diffs, searches), the same output kept twice where the agent keeps it twice,
// encrypted reasoning and token counts. File sizes spread from a few KB to
// 50 MB, most of them small; the total is a parameter.
//
// Everything is a pure function of the options: the same options give the
// same bytes, file by file. Each transcript draws from its own seeded stream,
// so growing one file leaves the others untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::homegen {

inline constexpr int64_t kKiB = int64_t{1} << 10;
inline constexpr int64_t kMiB = int64_t{1} << 20;

// A word in about one turn in 3,000: a search for it finds a handful of chunks.
inline constexpr std::string_view kRareWord = "quetzalcoatl";
// A word in most chunks, as it is in real histories.
inline constexpr std::string_view kCommonWord = "error";

struct HomeOptions {
  int64_t TotalBytes = 64 * kMiB;  // transcripts are written until their sum reaches it
  int64_t MinFileBytes = 4 * kKiB;
  int64_t MaxFileBytes = 50 * kMiB;
  uint64_t Seed = 1;
};

struct Transcript {
  std::string SourceType;  // "claude_code" or "codex"
  std::string Path;
  std::string SessionID;  // the agent's own id
  uint64_t Seed = 0;      // of this transcript's stream
  int64_t Turns = 0;
  int64_t Bytes = 0;
};

struct Home {
  std::string Root;
  std::vector<Transcript> Files;
  int64_t Bytes = 0;

  std::string ClaudeProjects() const { return Root + "/.claude/projects"; }
  std::string CodexSessions() const { return Root + "/.codex/sessions"; }
};

// Writes a home under `root` (created when missing). Files that exist at the
// generated paths are overwritten. Errors: the file system's.
base::Result<Home> Generate(const std::string& root, const HomeOptions& options);

// Appends whole turns to the transcript until it holds at least `target`
// bytes; the new lines continue the same session, as an agent appends to a
// transcript it is still writing.
base::Status Grow(Transcript& t, int64_t target);

// The bytes of turn `turn` of a transcript (what Grow appends), and of its
// first lines (written before turn 0). Exposed for tests and for benchmarks
// that feed a parser without touching the disk.
std::string TurnLines(const Transcript& t, int64_t turn);
std::string HeaderLines(const Transcript& t);

}  // namespace strovia::homegen
