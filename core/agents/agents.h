// The agents whose sessions the system captures, one row each: the words that
// name the agent, how its files are parsed, where they lie by default, how
// discovery finds them and detection recognises them, how they are backed up
// and how one of its sessions is resumed in the agent. Every other package
// reads these rows instead of switching on source type words; adding an agent
// is a parser package plus one row in registry.cpp.
//
//   const agents::Agent* agent = agents::Find(file.SourceType);
//   if (agent != nullptr && agent->Database != nullptr) ...
//
// The table is fixed at compile time. Rows, and everything they point to,
// live for the whole program and never change; everything here is safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/locations.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/parsers/parser.h"
#include "core/parsers/storage.h"
#include "core/schema/schema.h"

namespace strovia::agents {

// ---- parsing ----

// A transcript or export file parser: the one session of the file at `path`,
// read from byte `offset`. The offset is 0 unless the agent is Resumable; a
// resumable parser given a range without records returns the offset-only
// result (no session id) instead of an error.
using ParseFileFn = base::Result<parsers::ParsedSession> (*)(std::string_view path, int64_t offset,
                                                             const parsers::ParseOptions& options);

// A self-contained copy of a malformed source that quarantine keeps in the
// blob store, and its reader, which the importer tries on ".json" files.
struct FailureBundle {
  std::string_view Format{};  // the bundle document's "format"
  parsers::BuildFailureBundleFn Build{};
  parsers::ParseFailureBundleFn Parse{};
};

// An agent database: one file, many sessions, read without writing it.
struct DatabaseOps {
  parsers::WalkDatabaseFn Walk{};
  parsers::ParseSourceSnapshotFn ParseSourceSnapshot{};
  // Null: a malformed database is kept as a plain copy of the file.
  const FailureBundle* Bundle = nullptr;
  // A malformed database is read again on every pass until it imports:
  // nothing of it is kept and its import state is not pinned.
  bool RereadUntilImported = false;
  // The walk is given no account hint and no machine id: its sessions carry
  // their own, and the import's fall back in only where they have none.
  bool SessionsCarryIdentity = false;
  // A ".json" file is tried as a source snapshot without first testing it
  // for the SQLite header.
  bool SnapshotsUntested = false;
};

// Sessions an agent keeps as trees of small files beside or before its
// database (OpenCode's older split-JSON storage), one import per
// session-info file.
struct SessionFileOps {
  std::string_view Label{};          // names the storage in messages: "legacy OpenCode"
  std::string_view ParserVersion{};  // stamped on sessions read from these files
  // Source snapshots whose parser version begins with this were taken from
  // these files and are replayed by ParseSourceSnapshot below.
  std::string_view VersionFamily{};
  // The session "format" the database copy of a session carries: a stored
  // session of that format with messages or events is the same session
  // already captured from the database, and these files leave it alone.
  std::string_view DatabaseFormat{};
  bool (*IsSessionFile)(std::string_view path) = nullptr;  // lexical: the path alone decides
  parsers::RelatedFilesFn RelatedFiles{};
  parsers::ParseSessionFileFn ParseSessionFile{};
  parsers::ParseSourceSnapshotFn ParseSourceSnapshot{};
  FailureBundle Bundle{};
};

// The agent's memory files (Markdown), read by the shared agent-memory
// parser under the agent's source type.
struct MemoryRules {
  // Discovery: whether the cleaned path of a ".md" file below the cleaned
  // `root` is one of the agent's memory files.
  bool (*IsMemoryFile)(std::string_view path, std::string_view root) = nullptr;
  // Detection, from the cleaned path alone; rules of lower rank are tried
  // first across agents.
  int DetectRank{};
  bool (*Detect)(std::string_view path) = nullptr;
};

// Thread titles kept by the agent beside its transcripts (Codex).
struct TitleOps {
  // The agent's home for a transcript path; blank when there is none.
  std::string (*Root)(std::string_view transcript_path) = nullptr;
  // Thread id -> title, read from the home; never fails.
  schema::StringMap (*Read)(const base::Context& ctx, std::string_view home) = nullptr;
  // The title of a transcript, blank when none.
  std::string (*ForPath)(const schema::StringMap& titles, std::string_view transcript_path,
                         std::string_view thread_id) = nullptr;
};

// ---- discovery ----

// How discovery finds the agent's files below a configured directory.
enum class FileLayout {
  kWalk,        // every file of the tree that CountsFile accepts (".git" left out)
  kTaskWalk,    // the walk without symbolic links, one file per task directory
  kPatterns,    // the regular files matching Paths (and StoragePaths when the
                // root's last element is "storage"), each counted once
  kCandidates,  // the regular files among Paths that exist
  kSingleFile,  // Paths[0] in the root, when it is a regular file
};

// The watermark form of the agent's files.
enum class WatermarkForm {
  kFile,          // size and modification time
  kDatabase,      // the file's and its write-ahead log's
  kRelatedFiles,  // a digest over RelatedFiles of the file
};

struct DiscoveryRules {
  FileLayout Layout = FileLayout::kWalk;
  // kPatterns, kCandidates, kSingleFile: paths relative to the root.
  std::span<const std::string_view> Paths{};
  std::span<const std::string_view> StoragePaths{};  // kPatterns
  // kTaskWalk: the file names of a task directory, most preferred first; a
  // task file is passed over when one preferred to it lies beside it.
  std::span<const std::string_view> TaskFiles{};
  // Whether a file that is not Markdown counts, given its path, its last
  // element in lower case and its extension in lower case (dot included).
  bool (*CountsFile)(std::string_view path, std::string_view name, std::string_view ext) = nullptr;
  WatermarkForm Watermark = WatermarkForm::kFile;
  parsers::RelatedFilesFn RelatedFiles = nullptr;  // kRelatedFiles
  // The agent's default roots for a home directory, in the order they are
  // added (the earlier of two roots of one identity wins).
  std::vector<DefaultRoot> (*DefaultRoots)(std::string_view home, const Getenv& env) = nullptr;
};

// ---- detection ----

// A rule on one JSON-lines record; across agents, rules of lower rank are
// tried first and the first that matches names the agent.
struct RecordRule {
  int Rank{};
  bool (*Matches)(json::Value record) = nullptr;
};

struct DetectionRules {
  // A file name (lower case) that alone names the agent, and the priority
  // of such files among the candidates of a tree.
  bool (*ByName)(std::string_view name) = nullptr;
  int NamePriority = 0;
  // A ".json" file whose whole document (an object) names the agent.
  bool (*ByDocument)(json::Value root) = nullptr;
  std::span<const RecordRule> ByRecord{};  // ".jsonl" files
};

// ---- cloud backup of source files ----

// What the artifact planner makes of one of the agent's files.
enum class ArtifactKind {
  kImmutableFile,    // the whole file, once per change
  kGrowingSegments,  // byte segments that continue the previous one
  kGrowingWhole,     // a growing log uploaded whole
  kProjection,       // a document built from the source
  kDatabase,         // one projection per session of the database
};

struct ArtifactRule {
  std::string_view Ext{};  // lower case, dot included
  ArtifactKind Kind{};
};

struct BackupRules {
  std::span<const ArtifactRule> ByExtension{};
  ArtifactKind Otherwise = ArtifactKind::kImmutableFile;
};

// ---- resuming a session in the agent ----

enum class ResumeArgument {
  kSourceSessionID,  // the session's source session id
  kCodexThreadID,    // the Codex thread id of the rollout
  kSourcePath,       // the path of the session's file
};

struct ResumeCommand {
  std::string_view Command{};  // "claude --resume"
  ResumeArgument Argument{};
  // A table of the agent's database (the source file) whose "id" column must
  // hold the source session id; blank for agents without one.
  std::string_view NativeTable{};
};

// ---- fuzzing ----

// How a fuzz target (tests/fuzz) reads its input as the agent's files.
enum class FuzzReader {
  kFile,          // the input is the transcript at Path, read by ParseFile
  kDatabase,      // the input is SQL building the database at Path, walked by Database
  kSessionFiles,  // the input is the session-info file at Path, read by SessionFiles
};

// One fuzz target of the agent: the fuzzer fuzz_<Target>, whose dictionary
// (tests/fuzz/dicts/<Target>.dict), written seeds (tests/fuzz/seeds/<Target>)
// and kept findings (tests/fuzz/regressions/<Target>) go by the same name.
struct FuzzForm {
  std::string_view Target{};
  FuzzReader Reader = FuzzReader::kFile;
  // The input's place in its scratch tree; an input of several files
  // ("=== <path>" lines) brings the files that lie beside it.
  std::string_view Path{};
  // Directories of seed inputs, relative to the top of the source tree;
  // "realworld/<dir>" is a directory of the shared real-world folder beside
  // it, used where that folder is there.
  std::span<const std::string_view> Seeds{};
};

// ---- the row ----

struct Agent {
  // The source type word stored in the archive and exchanged everywhere.
  std::string_view Word{};
  // Other option words that name the agent (matched trimmed, lower-cased).
  std::span<const std::string_view> Aliases{};
  std::string_view DisplayName{};  // "Claude Code"
  std::string_view ListLabel{};    // `sources list` without a display name
  std::string_view DashboardID{};  // the local dashboard's id of its only source
  // Where the word stands among the agents that `sources` help lists
  // (ascending, one place per row).
  int HelpOrder = 0;
  // Where the display name stands in the daemon help's line of the agents it
  // polls (ascending, one place per row); 0: not named there.
  int DaemonHelpOrder = 0;
  std::string_view LocationHint{};  // the default location, as the command table names it

  // The version word of the agent's parser, from the parser package.
  std::string_view ParserVersion{};
  // Its transcripts grow by appending, and an import resumes at the stored
  // offset while the consumed part is unchanged.
  bool Resumable = false;
  ParseFileFn ParseFile = nullptr;               // file agents
  const DatabaseOps* Database = nullptr;         // database agents
  const SessionFileOps* SessionFiles = nullptr;  // session files beside the database
  const MemoryRules* Memory = nullptr;
  const TitleOps* Titles = nullptr;
  // `import` of a directory of this agent imports this file in it rather
  // than reconciling the directory; blank for every other agent.
  std::string_view DirectoryImportFile{};

  DiscoveryRules Discovery{};
  DetectionRules Detection{};
  BackupRules Backup{};
  const ResumeCommand* Resume = nullptr;  // null: no resume command

  std::span<const FuzzForm> Fuzz{};  // at least one per row
};

// Every row, in a fixed order.
std::span<const Agent> All();

// The row of a source type word (exact), or null: "import" and unknown
// words have none.
const Agent* Find(std::string_view word);

// The row of the lowest-ranked record rule that `record` matches, or null.
const Agent* OfRecord(json::Value record);

// The row an option names: its word or an alias, after trimming white space
// and lower-casing; null for any other text.
const Agent* FromOption(std::string_view option);

// What the artifact planner makes of `path` as a file of `source_type`; an
// immutable file for a type without a row.
ArtifactKind ArtifactKindFor(std::string_view source_type, std::string_view path);

}  // namespace strovia::agents
