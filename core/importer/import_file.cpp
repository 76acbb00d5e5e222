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
#include "core/retrieval/embeddings.h"
#include "core/store/tables/import_state.h"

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
                                                   ImportPlan plan, bool cut) {
  PreparedTranscript p;
  p.Plan = std::move(plan);
  auto start = SteadyClock::now();
  p.Parsed = TRY(ParseFile(options, agent, p.Plan));
  p.ParseNanos = PhaseSince(start);
  TRY(CheckRecognised(agent, options.Path, p.Plan));
  if (p.Parsed.ParserVersion.empty()) p.Parsed.ParserVersion = parser_version;
  p.PrefixHash = TRY(HashFileWindow(options.Path, p.Parsed.ParseOffset));
  if (!p.Parsed.Session.ID.empty()) {
    p.Chunks = PrepareParsedSession(options, p.Plan, p.Parsed, cut);
    p.Uncut = !cut;
  }
  return p;
}

void CutPrepared(PreparedTranscript& p) {
  if (!p.Uncut) return;
  const int64_t before = p.Chunks.Nanos;
  p.Chunks = CutParsed(p.Parsed);
  p.Chunks.Nanos += before;
  p.Uncut = false;
}

base::Status EmbedPrepared(const base::Context& ctx, const ImportOptions& options,
                           PreparedTranscript& p) {
  if (!options.Embedder || p.Parsed.Session.ID.empty() || p.Uncut) return base::Ok();
  const auto start = SteadyClock::now();
  p.Chunks.Embeddings = TRY(retrieval::EmbedChunks(ctx, options.Embedder.get(), p.Chunks.Chunks));
  p.Chunks.EmbedNanos = PhaseSince(start);
  return base::Ok();
}

base::Result<bool> HasOtherCopies(sqlite::Store& store, std::string_view session_id,
                                  std::string_view source_type, std::string_view path) {
  if (session_id.empty()) return false;
  // A session new to the archive has no copies: the states, which no index
  // reads by session, are listed only for one it holds.
  if (!TRY(sqlite::IfFound(store.GetSession(std::string(session_id))))) return false;
  for (const sqlite::ImportState& s :
       TRY(sqlite::ListImportStatesOfSession(store, std::string(session_id)))) {
    if (s.SourceType != source_type || s.SourcePath != path) return true;
  }
  return false;
}

base::Result<ImportResult> WriteTranscript(const base::Context& ctx, sqlite::Tx& tx,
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
  TRY(DeriveFromCopies(tx, agent, options, p, shared));
  ImportResult r = TRY(WritePreparedSession(ctx, tx, source_type, p.Plan, p.PrefixHash,
                                            /*raw_file=*/true, options, p.Parsed, p.Chunks));
  r.Timings.Parse += p.ParseNanos;
  r.Replace = r.Replace || shared.Replace;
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

// In the caller's transaction the plan is made where no other writer can
// move it, so it holds when written.
base::Result<ImportResult> ImportTranscriptFileIn(sqlite::Tx& tx, const base::Context& ctx,
                                                  const agents::Agent& agent,
                                                  const std::string& parser_version,
                                                  const ImportOptions& options) {
  ImportPlan plan = TRY(PlanImport(tx, agent.Word, parser_version, options));
  PreparedTranscript p = TRY(PrepareTranscript(options, agent, parser_version, std::move(plan)));
  return CommitTranscript(tx, ctx, agent, options, p);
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
  return WalkDatabase(args);
}

// What the caller keeps of the import, written last in its transaction.
base::Status RecordInto(sqlite::Tx& tx, const ImportOptions& options, const ImportResult& result) {
  if (options.RecordResult) TRY(options.RecordResult(tx, result));
  crashhook::Maybe("importer.before_commit");
  return base::Ok();
}

bool SameFileState(const std::optional<sqlite::ImportState>& a,
                   const std::optional<sqlite::ImportState>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->Watermark == b->Watermark && a->ParserVersion == b->ParserVersion &&
         a->ParseOffset == b->ParseOffset && a->PrefixHash == b->PrefixHash &&
         a->SessionID == b->SessionID && a->RawPreserved == b->RawPreserved &&
         a->LastImportedAt == b->LastImportedAt;
}

// A database's sessions are committed in groups, each whole (its sessions
// with their chunks and the digests a later walk passes them over by: where
// a walk interrupted between groups resumes), the last one with the caller's
// record of the file. Each group is begun only to write and first checks,
// inside it, that no other import of the file completed since this one
// read its state: one that did may have read the source later, and this
// walk then starts again on what it left, passing over what it wrote. After
// a few rounds the walk writes what it read, as a walk's every session is
// whole in itself. A failure rolls the whole group back.
base::Result<ImportResult> ImportInGroups(const base::Context& ctx, sqlite::Store& store,
                                          const agents::Agent& agent,
                                          const std::string& source_type,
                                          const std::string& parser_version,
                                          const ImportOptions& options) {
  constexpr int kRounds = 3;
  for (int round = 0;; ++round) {
    const auto seen =
        TRY(sqlite::IfFound(sqlite::GetImportState(store, source_type, options.Path)));
    std::function<base::Result<bool>(sqlite::Tx&)> holds;
    if (round < kRounds) {
      holds = [&](sqlite::Tx& tx) -> base::Result<bool> {
        return SameFileState(
            seen, TRY(sqlite::IfFound(sqlite::GetImportState(tx, source_type, options.Path))));
      };
    }
    RouteTx tx(store, std::move(holds));
    auto imported = [&]() -> base::Result<ImportResult> {
      ImportResult result = TRY(
          ImportStorage(RouteArgs{ctx, store, agent, source_type, parser_version, options, tx}));
      sqlite::Tx& last = *TRY(tx.Open());
      TRY(RecordInto(last, options, result));
      TRY(last.Commit());
      return result;
    }();
    if (!imported && base::Is(imported.error(), ErrPlanMoved)) continue;
    return imported;
  }
}

// In the caller's transaction: the caller commits.
base::Result<ImportResult> ImportStorageIn(sqlite::Tx& caller, const base::Context& ctx,
                                           sqlite::Store& store, const agents::Agent& agent,
                                           const std::string& source_type,
                                           const std::string& parser_version,
                                           const ImportOptions& options) {
  RouteTx tx(caller);
  ImportResult result =
      TRY(ImportStorage(RouteArgs{ctx, store, agent, source_type, parser_version, options, tx}));
  TRY(RecordInto(caller, options, result));
  return result;
}

// What an import of one source took from its options before it writes.
struct Source {
  const agents::Agent* Agent = nullptr;
  std::string SourceType;
  std::string ParserVersion;
};

base::Result<Source> CheckSource(sqlite::Store* store, ImportOptions& options) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  if (base::TrimSpace(options.Path).empty()) return base::Fail(base::NewError("path is required"));
  if (options.MachineID.empty()) options.MachineID = "machine_unconfigured";
  Source s;
  s.Agent = TRY(AgentFromOption(options.SourceType));
  s.SourceType = std::string(s.Agent->Word);
  s.ParserVersion = ParserVersionForPath(s.SourceType, options.Path);
  return s;
}

}  // namespace

const base::Error ErrPlanMoved =
    base::NewSentinel("another import of the file completed meanwhile");

base::Result<sqlite::Tx*> RouteTx::Open() {
  if (caller_ != nullptr) return caller_;
  if (group_) return &*group_;
  if (committed_) {
    const auto free_for = SteadyClock::now() - *committed_;
    if (free_for < WalkGroups().Pause) std::this_thread::sleep_for(WalkGroups().Pause - free_for);
  }
  auto begun = sqlite::BeginHolding(*store_, "import group", holds_);
  if (!begun) {
    if (!base::Is(begun.error(), sqlite::ErrMoved)) return base::Fail(begun.error());
    committed_ = SteadyClock::now();
    return base::Fail(ErrPlanMoved);
  }
  group_.emplace(std::move(*begun));
  opened_ = SteadyClock::now();
  return &*group_;
}

bool RouteTx::Due() const {
  return group_.has_value() && SteadyClock::now() - opened_ >= WalkGroups().Hold;
}

base::Status RouteTx::Commit() {
  if (!group_) return base::Ok();
  base::Status st = group_->Commit();
  group_.reset();
  committed_ = SteadyClock::now();
  TRY(std::move(st));
  crashhook::Maybe("importer.walk.between_groups");
  return base::Ok();
}

WalkGroupBounds& WalkGroups() {
  static WalkGroupBounds bounds;
  return bounds;
}

}  // namespace internal

base::Result<ImportResult> ImportFile(const base::Context& ctx, sqlite::Store* store,
                                      ImportOptions options) {
  using namespace internal;
  const Source s = TRY(CheckSource(store, options));
  if (TakesFileRoute(*s.Agent)) {
    return ImportTranscriptFile(ctx, *store, *s.Agent, s.ParserVersion, options);
  }
  return ImportInGroups(ctx, *store, *s.Agent, s.SourceType, s.ParserVersion, options);
}

base::Result<ImportResult> ImportFile(const base::Context& ctx, sqlite::Tx& tx,
                                      ImportOptions options) {
  using namespace internal;
  const Source s = TRY(CheckSource(&tx.store(), options));
  if (TakesFileRoute(*s.Agent)) {
    return ImportTranscriptFileIn(tx, ctx, *s.Agent, s.ParserVersion, options);
  }
  return ImportStorageIn(tx, ctx, tx.store(), *s.Agent, s.SourceType, s.ParserVersion, options);
}

}  // namespace strovia::importer
