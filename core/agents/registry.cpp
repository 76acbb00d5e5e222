// The table of agents. One row per agent; the rules a row points to live in
// rules.cpp, parse.cpp and locations.cpp, the parsers in their packages.
#include <algorithm>
#include <array>

#include "core/agents/agents.h"
#include "core/agents/rules.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/claudecode/claudecode.h"
#include "core/parsers/cline/cline.h"
#include "core/parsers/codex/codex.h"
#include "core/parsers/codex/titles.h"
#include "core/parsers/conductor/conductor.h"
#include "core/parsers/cursor/cursor.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/pi/pi.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::agents {
namespace {

using namespace internal;
namespace p = parsers;

// ---- aliases ----
constexpr std::string_view kClaudeCodeAliases[] = {"claude", "claude-code"};
// Aliases must be written in lower case: FromOption lowers what the user typed but compares the
// aliases as they stand.
constexpr std::string_view kHermesAliases[] = {"hermes-agent", "hermes_agent"};
constexpr std::string_view kT3CodeAliases[] = {"t3code", "t3-code"};

// ---- memory files ----
constexpr MemoryRules kCodexMemory{IsCodexMemoryFile, 1, DetectCodexMemory};
// The first predicate gets a file together with its root, the last a path alone. The last knows
// only the usual ~/.claude layout, so a memory file below .claude-profiles passes the first and
// not the last.
constexpr MemoryRules kClaudeCodeMemory{IsClaudeCodeMemoryFile, 2, DetectClaudeCodeMemory};

// ---- thread titles ----
constexpr TitleOps kCodexTitles{p::codex::TitleRoot, p::codex::ReadTitles, p::codex::TitleForPath};

// ---- databases and session files ----
constexpr FailureBundle kOpenCodeBundle{p::opencode::kFailureBundleFormat,
                                        p::opencode::BuildFailureBundle,
                                        p::opencode::ParseFailureBundleFile};
// The format, the builder and the parser of a bundle belong together and must come from the same
// parser package, as a bundle is read back by the function that knows its format.
constexpr FailureBundle kT3CodeBundle{p::t3code::kFailureBundleFormat,
                                      p::t3code::BuildFailureBundle,
                                      p::t3code::ParseFailureBundleFile};

// Designated initialisers have to follow the order in which the struct declares its fields. A
// field left out takes the default from its declaration, so a new field with a fitting default
// needs no edit here.
constexpr DatabaseOps kOpenCodeDatabase{
    .Walk = p::opencode::WalkDatabase,
    .ParseSourceSnapshot = p::opencode::ParseSourceSnapshot,
    .Bundle = &kOpenCodeBundle,
};
constexpr DatabaseOps kT3CodeDatabase{
    .Walk = p::t3code::WalkDatabase,
    .ParseSourceSnapshot = p::t3code::ParseSourceSnapshot,
    .Bundle = &kT3CodeBundle,
};
// Sets no Bundle, and neither does Hermes below; code that uses the pointer has to allow for
// agents without one.
constexpr DatabaseOps kConductorDatabase{
    .Walk = p::conductor::WalkDatabase,
    .ParseSourceSnapshot = p::conductor::ParseSourceSnapshot,
    .RereadUntilImported = true,
};
constexpr DatabaseOps kHermesDatabase{
    .Walk = p::hermes::WalkDatabase,
    .ParseSourceSnapshot = p::hermes::ParseSourceSnapshot,
    .RereadUntilImported = true,
    .SessionsCarryIdentity = true,
    .SnapshotsUntested = true,
};

// OpenCode's older form, in which sessions lie in JSON files instead of a database.
// IsSessionInfoPath is also what CountsOpenCodeFile asks for ".json" files, so discovery and this
// table agree on which files are sessions. DatabaseFormat comes from the database parser rather
// than the legacy one, which ties these files to their database counterpart. The bundle is held by
// value here, whereas DatabaseOps points to one.
constexpr SessionFileOps kOpenCodeLegacyFiles{
    .Label = "legacy OpenCode",
    .ParserVersion = p::opencodelegacy::kParserVersion,
    .VersionFamily = p::opencodelegacy::kParserVersionFamily,
    .DatabaseFormat = p::opencode::kSessionFormat,
    .IsSessionFile = p::opencodelegacy::IsSessionInfoPath,
    .RelatedFiles = p::opencodelegacy::RelatedFiles,
    .ParseSessionFile = p::opencodelegacy::ParseSessionFile,
    .ParseSourceSnapshot = p::opencodelegacy::ParseSourceSnapshot,
    .Bundle = {p::opencodelegacy::kFailureBundleFormat, p::opencodelegacy::BuildFailureBundle,
               p::opencodelegacy::ParseFailureBundleFile},
};

// ---- discovery layouts ----
constexpr std::string_view kClineTaskFiles[] = {"api_conversation_history.json",
                                                "claude_messages.json", "ui_messages.json"};
// Patterns are relative to the root. The first finds databases, the other two the legacy session
// files, so one root can yield both forms. What they find still has to agree with
// CountsOpenCodeFile.
constexpr std::string_view kOpenCodePatterns[] = {"opencode*.db", "storage/session/*/*.json",
                                                  "project/*/storage/session/info/*.json"};
// A root that is itself the legacy "storage" directory.
constexpr std::string_view kOpenCodeStoragePatterns[] = {"session/*/*.json", "session/info/*.json"};
// The list lets a root be the folder that holds the database or the one above it: for
// ~/.t3/userdata the first entry fits, for ~/.t3 the second or third.
constexpr std::string_view kT3CodeCandidates[] = {"state.sqlite", "userdata/state.sqlite",
                                                  "dev/state.sqlite"};
// ConductorRoots returns only the application's folder; this supplies the file inside it.
constexpr std::string_view kConductorFile[] = {"conductor.db"};
// The same name ends the path built by DefaultHermesSource and appears in the row's
// DirectoryImportFile, CountsHermesFile and IsHermesFileName. A change to one has to reach them
// all.
constexpr std::string_view kHermesFile[] = {"state.db"};

// ---- detection of JSON-lines transcripts, in rank order ----
constexpr RecordRule kPiRecords[] = {{1, IsPiRecord}};
// The number is the rank that OfRecord compares, and the lowest matching rank wins across all
// agents. Ranks are distinct, so the result doesn't depend on the order of the rows; a new rule
// needs a number of its own.
constexpr RecordRule kClaudeCodeRecords[] = {{2, IsClaudeCodeRecord}};
// Codex has a strong and a weak rule, with Cursor ranked between them. A record with "session_id",
// "timestamp" and "created_at" but no telling "type" meets ranks 4 and 5 and so goes to Cursor.
constexpr RecordRule kCodexRecords[] = {{3, IsCodexTypedRecord}, {5, IsCodexTimedRecord}};
constexpr RecordRule kCursorRecords[] = {{4, IsCursorRecord}};

// ---- fuzzing ----
constexpr std::string_view kClaudeCodeSeeds[] = {"core/parsers/claudecode/testdata",
                                                 "realworld/claude_code"};
constexpr std::string_view kCodexSeeds[] = {"core/parsers/codex/testdata", "realworld/codex"};
constexpr std::string_view kCursorSeeds[] = {"core/parsers/cursor/testdata"};
constexpr std::string_view kClineSeeds[] = {"core/parsers/cline/testdata"};
constexpr std::string_view kPiSeeds[] = {"core/parsers/pi/testdata"};
// The path is part of what is tested, because some parsers read meaning from it: ParseClaudeCode,
// for one, passes it to SeparateSubAgentSession. It therefore imitates the agent's real directory
// layout.
constexpr FuzzForm kClaudeCodeFuzz[] = {
    {"claude_code", FuzzReader::kFile,
     "projects/-work-app/0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", kClaudeCodeSeeds}};
// The rollout's home holds the titles: session_index.jsonl and
// state_<n>.sqlite (an input writes it as state_<n>.sql) beside "sessions".
constexpr FuzzForm kCodexFuzz[] = {
    {"codex", FuzzReader::kFile,
     "sessions/2026/01/05/rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
     kCodexSeeds}};
constexpr FuzzForm kCursorFuzz[] = {{"cursor", FuzzReader::kFile, "export.json", kCursorSeeds}};
// Two forms for one parser, covering both kinds of name that isClineMessageFile accepts: the
// ".messages.json" ending and a fixed legacy name. The legacy form lists no seeds.
constexpr FuzzForm kClineFuzz[] = {
    {"cline", FuzzReader::kFile, "sessions/task/task.messages.json", kClineSeeds},
    {"cline_legacy", FuzzReader::kFile, "data/tasks/1731234567890/api_conversation_history.json"}};
constexpr FuzzForm kPiFuzz[] = {
    {"pi", FuzzReader::kFile, "sessions/--work-app--/session.jsonl", kPiSeeds}};
constexpr FuzzForm kHermesFuzz[] = {{"hermes", FuzzReader::kDatabase, "state.db"}};
constexpr FuzzForm kConductorFuzz[] = {{"conductor", FuzzReader::kDatabase, "conductor.db"}};
// One form for each way the row reads sessions: the first belongs to its Database, the second to
// its SessionFiles.
constexpr FuzzForm kOpenCodeFuzz[] = {
    {"opencode", FuzzReader::kDatabase, "opencode.db"},
    {"opencode_legacy", FuzzReader::kSessionFiles, "storage/session/info/ses_1.json"}};
constexpr FuzzForm kT3CodeFuzz[] = {{"t3code", FuzzReader::kDatabase, "state.sqlite"}};

constexpr int kTaskNamePriority = 100;
// Shared by the four database agents. They can't compete for one file, since state.db,
// conductor.db, state.sqlite and names of the form opencode*.db exclude each other.
constexpr int kDatabaseNamePriority = 90;

// ---- backup ----
constexpr ArtifactRule kGrowingTranscripts[] = {{".jsonl", ArtifactKind::kGrowingSegments}};
// OpenCode needs both entries because its sessions lie either in a database or in legacy JSON
// files. ArtifactKindFor compares against a lower-cased extension that includes the dot, so
// entries must have that form.
constexpr ArtifactRule kOpenCodeArtifacts[] = {{".db", ArtifactKind::kDatabase},
                                               {".json", ArtifactKind::kProjection}};
// Only the exact extension counts: "state.db-wal" has the extension ".db-wal", matches neither
// entry and falls to the row's Otherwise kind.
constexpr ArtifactRule kDatabaseArtifacts[] = {{".sqlite", ArtifactKind::kDatabase},
                                               {".db", ArtifactKind::kDatabase}};

// ---- resume commands ----
constexpr ResumeCommand kClaudeCodeResume{"claude --resume", ResumeArgument::kSourceSessionID, ""};
// Takes a Codex thread ID, where the Claude Code, Hermes and OpenCode commands take the source
// session ID.
constexpr ResumeCommand kCodexResume{"codex resume", ResumeArgument::kCodexThreadID, ""};
constexpr ResumeCommand kHermesResume{"hermes --resume", ResumeArgument::kSourceSessionID,
                                      "sessions"};
constexpr ResumeCommand kOpenCodeResume{"opencode --session", ResumeArgument::kSourceSessionID,
                                        "session"};
// Pi is given the path of the session's file instead of an ID.
constexpr ResumeCommand kPiResume{"pi --session", ResumeArgument::kSourcePath, ""};

// Each row reads its sessions either through ParseFile or through Database, and no row sets both;
// OpenCode adds SessionFiles to its Database. Word has to be unique, because Find stops at the
// first match. HelpOrder runs from 1 to 9 without repeats and is independent of the order of rows.
// DaemonHelpOrder runs from 1 to 8, as Conductor leaves it out. The table has static storage, so
// pointers to its rows stay valid for the whole run and callers neither own nor free them.
constexpr Agent kAgents[] = {
    {
        .Word = schema::kSourceClaudeCode,
        .Aliases = kClaudeCodeAliases,
        .DisplayName = "Claude Code",
        .ListLabel = "claude_code",
        .DashboardID = "claude",
        .HelpOrder = 2,
        .DaemonHelpOrder = 2,
        .LocationHint = "~/.claude/projects/**/*.jsonl",
        .ParserVersion = p::claudecode::kParserVersion,
        .Resumable = true,
        .ParseFile = ParseClaudeCode,
        .Memory = &kClaudeCodeMemory,
        .Discovery = {.CountsFile = CountsTranscript, .DefaultRoots = ClaudeCodeRoots},
        .Detection = {.ByRecord = kClaudeCodeRecords},
        .Backup = {.ByExtension = kGrowingTranscripts},
        .Resume = &kClaudeCodeResume,
        .Fuzz = kClaudeCodeFuzz,
    },
    {
        .Word = schema::kSourceCodex,
        .DisplayName = "Codex",
        .ListLabel = "codex",
        .DashboardID = "codex",
        .HelpOrder = 1,
        .DaemonHelpOrder = 1,
        .LocationHint = "~/.codex/sessions/**/*.jsonl",
        .ParserVersion = p::codex::kParserVersion,
        .Resumable = true,
        .ParseFile = ParseCodex,
        .Memory = &kCodexMemory,
        .Titles = &kCodexTitles,
        .Discovery = {.CountsFile = CountsTranscript, .DefaultRoots = CodexRoots},
        .Detection = {.ByRecord = kCodexRecords},
        .Backup = {.ByExtension = kGrowingTranscripts},
        .Resume = &kCodexResume,
        .Fuzz = kCodexFuzz,
    },
    {
        .Word = schema::kSourceCline,
        .DisplayName = "Cline",
        .ListLabel = "cline",
        .DashboardID = "cline",
        .HelpOrder = 3,
        .DaemonHelpOrder = 3,
        .LocationHint = "~/.cline/data/sessions/**/*.messages.json",
        .ParserVersion = p::cline::kParserVersion,
        .ParseFile = ParseCline,
        .Discovery = {.Layout = FileLayout::kTaskWalk,
                      .TaskFiles = kClineTaskFiles,
                      .CountsFile = CountsClineFile,
                      .Watermark = WatermarkForm::kRelatedFiles,
                      .RelatedFiles = p::cline::RelatedFiles,
                      .DefaultRoots = ClineRoots},
        .Detection = {.ByName = IsClineFileName, .NamePriority = kTaskNamePriority},
        .Backup = {.Otherwise = ArtifactKind::kProjection},
        .Fuzz = kClineFuzz,
    },
    {
        .Word = schema::kSourceCursor,
        .DisplayName = "Cursor",
        .ListLabel = "cursor beta (export files)",
        .DashboardID = "cursor",
        .HelpOrder = 9,
        .DaemonHelpOrder = 8,
        .LocationHint = "configured Cursor JSON/JSONL exports",
        .ParserVersion = p::cursor::kParserVersion,
        .ParseFile = ParseCursor,
        .Discovery = {.CountsFile = CountsCursorFile, .DefaultRoots = NoRoots},
        .Detection = {.ByDocument = IsCursorDocument, .ByRecord = kCursorRecords},
        .Fuzz = kCursorFuzz,
    },
    {
        .Word = schema::kSourcePi,
        .DisplayName = "Pi",
        .ListLabel = "pi",
        .DashboardID = "pi",
        .HelpOrder = 6,
        .DaemonHelpOrder = 4,
        .LocationHint = "~/.pi/agent/sessions/**/*.jsonl",
        .ParserVersion = p::pi::kParserVersion,
        .ParseFile = ParsePi,
        .Discovery = {.CountsFile = CountsTranscript, .DefaultRoots = PiRoots},
        .Detection = {.ByRecord = kPiRecords},
        .Backup = {.Otherwise = ArtifactKind::kGrowingWhole},
        .Resume = &kPiResume,
        .Fuzz = kPiFuzz,
    },
    {
        .Word = schema::kSourceHermes,
        .Aliases = kHermesAliases,
        .DisplayName = "Hermes",
        .ListLabel = "Hermes (SQLite)",
        .DashboardID = "hermes",
        .HelpOrder = 5,
        .DaemonHelpOrder = 7,
        .LocationHint = "~/.hermes/state.db",
        .ParserVersion = p::hermes::kParserVersion,
        .Database = &kHermesDatabase,
        .DirectoryImportFile = "state.db",
        .Discovery = {.Layout = FileLayout::kSingleFile,
                      .Paths = kHermesFile,
                      .CountsFile = CountsHermesFile,
                      .Watermark = WatermarkForm::kDatabase,
                      .DefaultRoots = HermesRoots},
        .Detection = {.ByName = IsHermesFileName, .NamePriority = kDatabaseNamePriority},
        .Backup = {.ByExtension = kDatabaseArtifacts},
        .Resume = &kHermesResume,
        .Fuzz = kHermesFuzz,
    },
    {
        .Word = schema::kSourceConductor,
        .DisplayName = "Conductor",
        .ListLabel = "Conductor (SQLite)",
        .DashboardID = "conductor",
        .HelpOrder = 4,
        .LocationHint = "~/Library/Application Support/com.conductor.app/conductor.db",
        .ParserVersion = p::conductor::kParserVersion,
        .Database = &kConductorDatabase,
        .Discovery = {.Layout = FileLayout::kSingleFile,
                      .Paths = kConductorFile,
                      .CountsFile = CountsConductorFile,
                      .Watermark = WatermarkForm::kDatabase,
                      .DefaultRoots = ConductorRoots},
        .Detection = {.ByName = IsConductorFileName, .NamePriority = kDatabaseNamePriority},
        .Backup = {.ByExtension = kDatabaseArtifacts},
        .Fuzz = kConductorFuzz,
    },
    {
        .Word = schema::kSourceOpenCode,
        .DisplayName = "OpenCode",
        .ListLabel = "opencode (SQLite)",
        .DashboardID = "opencode",
        .HelpOrder = 7,
        .DaemonHelpOrder = 5,
        .LocationHint = "~/.local/share/opencode/opencode*.db",
        .ParserVersion = p::opencode::kParserVersion,
        .Database = &kOpenCodeDatabase,
        .SessionFiles = &kOpenCodeLegacyFiles,
        .Discovery = {.Layout = FileLayout::kPatterns,
                      .Paths = kOpenCodePatterns,
                      .StoragePaths = kOpenCodeStoragePatterns,
                      .CountsFile = CountsOpenCodeFile,
                      .Watermark = WatermarkForm::kDatabase,
                      .DefaultRoots = OpenCodeRoots},
        .Detection = {.ByName = IsOpenCodeFileName, .NamePriority = kDatabaseNamePriority},
        .Backup = {.ByExtension = kOpenCodeArtifacts},
        .Resume = &kOpenCodeResume,
        .Fuzz = kOpenCodeFuzz,
    },
    {
        .Word = schema::kSourceT3Code,
        .Aliases = kT3CodeAliases,
        .DisplayName = "T3 Code",
        .ListLabel = "T3 Code (SQLite)",
        .DashboardID = "t3_code",
        .HelpOrder = 8,
        .DaemonHelpOrder = 6,
        .LocationHint = "~/.t3/userdata/state.sqlite",
        .ParserVersion = p::t3code::kParserVersion,
        .Database = &kT3CodeDatabase,
        .Discovery = {.Layout = FileLayout::kCandidates,
                      .Paths = kT3CodeCandidates,
                      .CountsFile = CountsT3CodeFile,
                      .Watermark = WatermarkForm::kDatabase,
                      .DefaultRoots = T3CodeRoots},
        .Detection = {.ByName = IsT3CodeFileName, .NamePriority = kDatabaseNamePriority},
        .Backup = {.ByExtension = kDatabaseArtifacts},
        .Fuzz = kT3CodeFuzz,
    },
};

}  // namespace

// Rows come in table order, not in HelpOrder; a caller that prints them for help has to sort.
std::span<const Agent> All() { return kAgents; }

// Finds the agent whose matching rule has the lowest rank, or null when no rule matches. Agents
// without record rules, such as Cline and the database ones, can't be returned.
const Agent* OfRecord(json::Value record) {
  const Agent* found = nullptr;
  int rank = 0;
  for (const Agent& a : kAgents) {
    for (const RecordRule& rule : a.Detection.ByRecord) {
      // `rank` means nothing until something is found, hence the null test. Comparing ranks first
      // also skips predicates that could no longer win. For a record with type "session", an "id"
      // and a "sessionId", Claude Code matches at rank 2, the Codex and Cursor rules are passed
      // over, and Pi then replaces it at rank 1.
      if ((found == nullptr || rule.Rank < rank) && rule.Matches(record)) {
        found = &a;
        rank = rule.Rank;
      }
    }
  }
  return found;
}

// Exact lookup by Word: no trimming, no change of case and no aliases. Text typed by a user
// belongs in FromOption. Returns null for an unknown word.
const Agent* Find(std::string_view word) {
  for (const Agent& a : kAgents) {
    if (a.Word == word) return &a;
  }
  return nullptr;
}

// Accepts an agent's Word or one of its aliases, whatever the case and surrounding blanks: "
// Claude-Code " becomes "claude-code" and finds Claude Code by its alias. Display names and list
// labels are not consulted. Returns null when nothing fits.
const Agent* FromOption(std::string_view option) {
  const std::string key = base::ToLower(base::TrimSpace(option));
  for (const Agent& a : kAgents) {
    // A row's aliases are tried before the next row's Word, so an alias equal to a later agent's
    // Word would hide that agent.
    if (a.Word == key) return &a;
    for (std::string_view alias : a.Aliases) {
      if (alias == key) return &a;
    }
  }
  return nullptr;
}

// Chooses how a file is treated in backup from its agent and extension. The source type is looked
// up with Find and so has to be the exact Word, not an alias.
ArtifactKind ArtifactKindFor(std::string_view source_type, std::string_view path) {
  const Agent* a = Find(source_type);
  // A file of an unknown agent counts as immutable.
  if (a == nullptr) return ArtifactKind::kImmutableFile;
  // Lowering the extension lets "A.JSONL" of Codex match ".jsonl" and yield kGrowingSegments.
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  for (const ArtifactRule& rule : a->Backup.ByExtension) {
    if (rule.Ext == ext) return rule.Kind;
  }
  // Reached when no extension rule fits. Cline and Pi have no such rules, so their Otherwise kind
  // applies to every file of theirs.
  return a->Backup.Otherwise;
}

}  // namespace strovia::agents
