// ImportFile: the input checks, the route by source type and file kind, and
// the file route that parses one transcript or memory file.
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/parsers/agentmemory/agentmemory.h"

namespace strovia::importer {

void PhaseTimings::Add(const PhaseTimings& other) {
  Parse += other.Parse;
  Snapshot += other.Snapshot;
  Store += other.Store;
  Chunk += other.Chunk;
  Embed += other.Embed;
}

namespace internal {
namespace {

parsers::ParseOptions ParserOptions(const ImportOptions& options, const ImportPlan& plan) {
  parsers::ParseOptions p;
  p.CodexTitles = options.CodexTitles;
  p.AccountHint = options.AccountHint;
  p.MachineID = options.MachineID;
  p.ProjectPath = options.ProjectPath;
  p.RepoRemote = options.RepoRemote;
  p.Branch = options.Branch;
  p.SeqBase = plan.StoredMessageCount;
  p.EventBase = plan.StoredEventCount;
  p.LastMessage = plan.LastMessage;
  return p;
}

// Memory files go to the memory parser under the import's source type
// (which refuses agents without memory files); every other file to the
// agent's own parser.
base::Result<parsers::ParsedSession> ParseFile(const ImportOptions& options,
                                               const agents::Agent& agent, const ImportPlan& plan) {
  const parsers::ParseOptions popts = ParserOptions(options, plan);
  if (HasExtFold(options.Path, ".md")) {
    return parsers::agentmemory::ParseFile(options.Path, agent.Word, popts);
  }
  if (agent.ParseFile == nullptr) {
    return base::Fail(base::Errorf("unsupported source {}", base::Quote(options.SourceType)));
  }
  return agent.ParseFile(options.Path, plan.ResumeOffset, popts);
}

}  // namespace

base::Result<PreparedTranscript> PrepareTranscript(const ImportOptions& options,
                                                   const agents::Agent& agent,
                                                   const std::string& parser_version,
                                                   ImportPlan plan) {
  PreparedTranscript p;
  p.Plan = std::move(plan);
  auto start = SteadyClock::now();
  p.Parsed = TRY(ParseFile(options, agent, p.Plan));
  p.ParseNanos = PhaseSince(start);
  TRY(CheckRecognised(agent, options.Path, p.Plan, p.Parsed));
  if (p.Parsed.ParserVersion.empty()) p.Parsed.ParserVersion = parser_version;
  p.PrefixHash = TRY(HashFileWindow(options.Path, p.Parsed.ParseOffset));
  if (!p.Parsed.Session.ID.empty()) p.Chunks = PrepareParsedSession(options, p.Plan, p.Parsed);
  return p;
}

base::Result<ImportResult> WriteTranscript(const base::Context& ctx, sqlite::Store& store,
                                           const agents::Agent& agent, const ImportOptions& options,
                                           PreparedTranscript& p) {
  const std::string source_type(agent.Word);
  if (p.Parsed.Session.ID.empty()) {
    ImportResult r;
    r.SessionID = p.Plan.SessionID();
    r.SourceType = source_type;
    r.ParserVersion = p.Parsed.ParserVersion;
    r.ParseOffset = p.Parsed.ParseOffset;
    r.PartialTail = p.Parsed.PartialTail;
    r.PrefixHash = p.PrefixHash;
    r.Replace = p.Plan.Replace;
    r.Timings.Parse = p.ParseNanos;
    return r;
  }
  ImportResult shared;
  TRY(DeriveFromCopies(store, agent, options, p, shared));
  ImportResult r = TRY(WritePreparedSession(ctx, store, source_type, p.Plan, p.PrefixHash,
                                            /*raw_file=*/true, options, p.Parsed, p.Chunks));
  r.Timings.Parse += p.ParseNanos;
  if (shared.Merged) {
    r.Merged = true;
    r.Messages = shared.Messages;
    r.Duplicates = shared.Duplicates;
  }
  return r;
}

namespace {

base::Result<ImportResult> ImportTranscriptFile(const base::Context& ctx, sqlite::Store& store,
                                                const agents::Agent& agent,
                                                const std::string& parser_version,
                                                const ImportOptions& options) {
  ImportPlan plan = TRY(PlanImport(store, agent.Word, parser_version, options));
  PreparedTranscript p = TRY(PrepareTranscript(options, agent, parser_version, std::move(plan)));
  return WriteTranscriptWhole(ctx, store, agent, parser_version, options, p);
}

// A ".json" file that is not a SQLite database may be a snapshot or bundle.
base::Result<bool> IsJSONFile(std::string_view path, bool test_header) {
  if (!HasExtFold(path, ".json")) return false;
  if (!test_header) return true;
  return !TRY(HasSQLiteHeader(path));
}

using TryRoute = base::Result<RouteOutcome> (*)(const RouteArgs&);

// The agent's own storage: a source snapshot, a failure bundle of the
// database or of a session file, a session file, or else the database.
base::Result<ImportResult> ImportStorage(const RouteArgs& args) {
  const agents::Agent& agent = args.Agent;
  const bool test_header = agent.Database == nullptr || !agent.Database->SnapshotsUntested;
  const bool json = TRY(IsJSONFile(args.Options.Path, test_header));
  const bool session_file =
      agent.SessionFiles != nullptr && agent.SessionFiles->IsSessionFile(args.Options.Path);
  if ((json || session_file) && args.BeforeRoute) TRY(args.BeforeRoute());
  if (json) {
    std::vector<TryRoute> routes = {TrySourceSnapshot};
    if (agent.Database != nullptr && agent.Database->Bundle != nullptr) {
      routes.push_back(TryDatabaseFailureBundle);
    }
    if (agent.SessionFiles != nullptr) routes.push_back(TrySessionFileFailureBundle);
    // The first route that recognises the file imports it.
    for (TryRoute route : routes) {
      RouteOutcome out = TRY(route(args));
      if (out.Matched) return std::move(out.Result);
    }
  }
  if (session_file) return ImportSessionFile(args);
  // The walk begins its transaction when it first writes, so that reading
  // the database takes no lock.
  return WalkDatabase(args);
}

// A database's sessions are committed in groups, each whole (its sessions
// with their chunks and the digests a later walk passes them over by: where
// a walk interrupted between groups resumes), the last one with the caller's
// record of the file. A group is begun only to write: the walk reads its
// source with no transaction open, and a group holds the write lock for a
// bounded time. The routes' own writes keep their savepoints.
base::Result<ImportResult> ImportInGroups(const base::Context& ctx, sqlite::Store& store,
                                          const agents::Agent& agent,
                                          const std::string& source_type,
                                          const std::string& parser_version,
                                          const ImportOptions& options) {
  std::optional<sqlite::WriteGroup> group;
  auto opened = SteadyClock::now();
  int64_t sessions = 0;  // written in the open group
  // When a group of this walk was last committed: the next one leaves the
  // lock free for the pause since then, so that a writer waiting beside the
  // walk gets its turn.
  std::optional<SteadyClock::time_point> committed;
  auto begin = [&]() -> base::Status {
    if (committed) {
      const auto free_for = SteadyClock::now() - *committed;
      if (free_for < WalkGroups().Pause) std::this_thread::sleep_for(WalkGroups().Pause - free_for);
    }
    group.emplace(TRY(store.GroupWrites()));
    opened = SteadyClock::now();
    sessions = 0;
    return base::Ok();
  };
  auto commit = [&]() -> base::Status {
    if (!group) return base::Ok();
    TRY(group->Commit());
    group.reset();
    committed = SteadyClock::now();
    crashhook::Maybe("importer.walk.between_groups");
    return base::Ok();
  };
  RouteArgs args{ctx, store, agent, source_type, parser_version, options};
  args.BeforeRoute = [&]() -> base::Status {
    if (!group && !committed) TRY(begin());
    return base::Ok();
  };
  args.BetweenSessions = [&]() -> base::Status {
    if (group && sessions > 0 && SteadyClock::now() - opened >= WalkGroups().Hold) TRY(commit());
    if (!group) TRY(begin());
    ++sessions;
    return base::Ok();
  };
  args.BeforeReading = commit;
  ImportResult result = TRY(ImportStorage(args));
  if (!group) TRY(begin());
  if (options.RecordResult) TRY(options.RecordResult(result));
  crashhook::Maybe("importer.before_commit");
  TRY(group->Commit());
  return result;
}

}  // namespace

WalkGroupBounds& WalkGroups() {
  static WalkGroupBounds bounds;
  return bounds;
}

}  // namespace internal

base::Result<ImportResult> ImportFile(const base::Context& ctx, sqlite::Store* store,
                                      ImportOptions options) {
  using namespace internal;
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  if (base::TrimSpace(options.Path).empty()) return base::Fail(base::NewError("path is required"));
  if (options.MachineID.empty()) options.MachineID = "machine_unconfigured";
  const agents::Agent* agent = TRY(AgentFromOption(options.SourceType));
  const std::string source_type(agent->Word);
  const std::string parser_version = ParserVersionForPath(source_type, options.Path);
  if (TakesFileRoute(*agent)) {
    return ImportTranscriptFile(ctx, *store, *agent, parser_version, options);
  }
  if (store->InWriteGroup()) {
    // Inside the caller's transaction: it decides when to commit.
    return WriteWhole(
        *store, /*guarded=*/true,
        [&] {
          return ImportStorage(
              RouteArgs{ctx, *store, *agent, source_type, parser_version, options});
        },
        options.RecordResult);
  }
  return ImportInGroups(ctx, *store, *agent, source_type, parser_version, options);
}

}  // namespace strovia::importer
