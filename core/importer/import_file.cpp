// ImportFile: the input checks, the route by source type and file kind, and
// the file route that parses one transcript or memory file.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/importer/routes.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/parsers/agentmemory/agentmemory.h"
#include "core/retrieval/embeddings.h"
#include "core/store/sqlite/committer.h"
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
  if (p.Parsed.Session.ID.empty() || p.Uncut) return base::Ok();
  return EmbedChunksOf(ctx, options, p.Chunks);
}

base::Status EmbedChunksOf(const base::Context& ctx, const ImportOptions& options,
                           PreparedChunks& chunks) {
  if (!options.Embedder) return base::Ok();
  const auto start = SteadyClock::now();
  chunks.Embeddings = TRY(retrieval::EmbedChunks(ctx, options.Embedder.get(), chunks.Chunks));
  chunks.EmbedNanos = PhaseSince(start);
  return base::Ok();
}

base::Result<bool> HasOtherCopies(sqlite::Reader read, std::string_view session_id,
                                  std::string_view source_type, std::string_view path) {
  if (session_id.empty()) return false;
  // A session new to the archive has no copies: the states, which no index
  // reads by session, are listed only for one it holds.
  if (!TRY(sqlite::IfFound(sqlite::GetSession(read, std::string(session_id))))) return false;
  for (const sqlite::ImportState& s :
       TRY(sqlite::ListImportStatesOfSession(read, std::string(session_id)))) {
    if (s.SourceType != source_type || s.SourcePath != path) return true;
  }
  return false;
}

const base::Error ErrPlanMoved =
    base::NewSentinel("another import of the file completed meanwhile");

namespace {

bool SameFileState(const std::optional<sqlite::ImportState>& a,
                   const std::optional<sqlite::ImportState>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->Watermark == b->Watermark && a->ParserVersion == b->ParserVersion &&
         a->ParseOffset == b->ParseOffset && a->PrefixHash == b->PrefixHash &&
         a->SessionID == b->SessionID && a->RawPreserved == b->RawPreserved &&
         a->LastImportedAt == b->LastImportedAt;
}

}  // namespace

base::Result<bool> FileStillSeen(sqlite::Reader read, const RouteArgs& args, const FileSeen& seen) {
  if (!seen.Checked) return true;
  return SameFileState(
      seen.State,
      TRY(sqlite::IfFound(sqlite::GetImportState(read, args.SourceType, args.Options.Path))));
}

base::Status RecordUnit::Write(sqlite::Tx& tx) {
  if (options_.RecordResult) TRY(options_.RecordResult(tx, result_()));
  crashhook::Maybe("importer.before_commit");
  return base::Ok();
}

ImportResult RouteResult(const RouteArgs& args, const RouteRead& read) {
  if (!read.Summed && read.Sessions.size() == 1) {
    ImportResult r = read.Sessions.front()->Result();
    r.Timings.Parse += read.ParseNanos;
    return r;
  }
  ImportResult summary = SummaryStart(args);
  summary.Timings.Parse = read.ParseNanos;
  for (const auto& s : read.Sessions) AddSummary(summary, s->Result());
  return summary;
}

namespace {

// A ".json" file that is not a SQLite database may be a snapshot or bundle.
base::Result<bool> IsJSONFile(std::string_view path, bool test_header) {
  if (!HasExtFold(path, ".json")) return false;
  if (!test_header) return true;
  return !TRY(HasSQLiteHeader(path));
}

using ReadRoute = base::Result<RouteRead> (*)(const RouteArgs&, const FileSeen*);

// The route that reads the agent's own storage: a source snapshot, a
// failure bundle of the database or of a session file, a session file, or
// else the database (null: walked in batches by the caller, or read whole
// when `whole`).
base::Result<RouteRead> ReadStorage(const RouteArgs& args, const FileSeen* seen, bool whole) {
  const agents::Agent& agent = args.Agent;
  const bool test_header = agent.Database == nullptr || !agent.Database->SnapshotsUntested;
  const bool json = TRY(IsJSONFile(args.Options.Path, test_header));
  const bool session_file =
      agent.SessionFiles != nullptr && agent.SessionFiles->IsSessionFile(args.Options.Path);
  if (json) {
    std::vector<ReadRoute> routes = {ReadSourceSnapshot};
    if (agent.Database != nullptr && agent.Database->Bundle != nullptr) {
      routes.push_back(ReadDatabaseFailureBundle);
    }
    if (agent.SessionFiles != nullptr) routes.push_back(ReadSessionFileFailureBundle);
    // The first route that recognises the file imports it.
    for (ReadRoute route : routes) {
      RouteRead read = TRY(route(args, seen));
      if (read.Matched) return read;
    }
  }
  if (session_file) return ReadSessionFile(args, seen);
  if (whole) return ReadDatabase(args);
  return RouteRead{};  // the database: walked by the caller
}

// A database's sessions are committed in groups, each whole (its sessions
// with their chunks and the digests a later walk passes them over by: where
// a walk interrupted between groups resumes), the last one with the caller's
// record of the file. Each session holds only while no other import of the
// file completed since this one read the file's state: one that did may have
// read the source later, and the import then starts again on what it left,
// passing over what it wrote. After a few rounds the import writes what it
// read, as its every session is whole in itself. A failure fails the whole
// group.
base::Result<ImportResult> ImportStorage(const base::Context& ctx, sqlite::Store& store,
                                         const agents::Agent& agent, const std::string& source_type,
                                         const std::string& parser_version,
                                         const ImportOptions& options) {
  constexpr int kRounds = 3;
  const RouteArgs args{ctx, store, agent, source_type, parser_version, options};
  for (int round = 0;; ++round) {
    FileSeen seen;
    seen.State = TRY(sqlite::IfFound(sqlite::GetImportState(store, source_type, options.Path)));
    seen.Checked = round < kRounds;
    RouteRead read = TRY(ReadStorage(args, &seen, /*whole=*/false));
    base::Result<ImportResult> imported = ImportResult{};
    if (!read.Matched) {
      imported = WalkDatabase(args, seen);
    } else {
      RecordUnit record(options, [&] { return RouteResult(args, read); });
      std::vector<sqlite::Unit*> units;
      for (auto& u : read.Sessions) units.push_back(u.get());
      units.push_back(&record);
      std::optional<base::Error> failed;
      sqlite::CommitLimits limits = sqlite::DefaultCommitLimits();
      limits.StopAtFailure = true;
      sqlite::Commit(
          store, units,
          [&](size_t, const base::Status& st) {
            if (!st && !failed) failed = st.error();
          },
          limits);
      if (failed) {
        imported = base::Fail(*failed);
      } else {
        imported = RouteResult(args, read);
      }
    }
    if (!imported && base::Is(imported.error(), ErrPlanMoved)) continue;
    return imported;
  }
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
}  // namespace internal

base::Result<ImportResult> ImportFile(const base::Context& ctx, sqlite::Store* store,
                                      ImportOptions options) {
  using namespace internal;
  const Source s = TRY(CheckSource(store, options));
  if (TakesFileRoute(*s.Agent)) {
    TranscriptUnit unit(ctx, *s.Agent, s.ParserVersion, std::move(options));
    TRY(sqlite::Commit(*store, unit));
    return unit.Result();
  }
  return ImportStorage(ctx, *store, *s.Agent, s.SourceType, s.ParserVersion, options);
}

// ---- one source as one unit ----

struct ImportUnit::Impl {
  Impl(const base::Context& ctx, sqlite::Store& store, ImportOptions options,
       internal::Source source)
      : ctx(ctx), store(store), options(std::move(options)), source(std::move(source)) {}
  const base::Context& ctx;
  sqlite::Store& store;
  ImportOptions options;
  internal::Source source;
  std::optional<internal::RouteArgs> args;
  // A transcript or memory file,
  std::optional<internal::TranscriptWrite> transcript;
  // or the sessions of the agent's storage and the record after them.
  internal::RouteRead read;
  std::optional<internal::RecordUnit> record;
  ImportResult result;
};

base::Result<std::unique_ptr<ImportUnit>> ImportUnit::New(const base::Context& ctx,
                                                          sqlite::Store& store,
                                                          ImportOptions options) {
  const internal::Source source = TRY(internal::CheckSource(&store, options));
  std::unique_ptr<ImportUnit> unit(new ImportUnit());
  unit->impl_.reset(new Impl(ctx, store, std::move(options), source));
  Impl& m = *unit->impl_;
  if (internal::TakesFileRoute(*source.Agent)) {
    m.transcript.emplace(ctx, *source.Agent, source.ParserVersion, m.options);
  } else {
    m.args.emplace(internal::RouteArgs{ctx, store, *m.source.Agent, m.source.SourceType,
                                       m.source.ParserVersion, m.options});
  }
  return unit;
}

ImportUnit::ImportUnit() = default;
ImportUnit::~ImportUnit() = default;

base::Status ImportUnit::Prepare(sqlite::Reader read) {
  Impl& m = *impl_;
  if (m.transcript) return m.transcript->Prepare(read);
  // The storage read whole, every session prepared (the other databases
  // read once for them all).
  m.read = TRY(internal::ReadStorage(*m.args, nullptr, /*whole=*/true));
  for (auto& s : m.read.Sessions) TRY(s->Prepare(read));
  m.record.emplace(m.options, [&m] { return internal::RouteResult(*m.args, m.read); });
  return base::Ok();
}

base::Result<bool> ImportUnit::Holds(sqlite::Tx& tx) {
  Impl& m = *impl_;
  if (m.transcript) return m.transcript->Holds(tx);
  for (auto& s : m.read.Sessions) {
    if (!TRY(s->Holds(tx))) return false;
  }
  return true;
}

base::Status ImportUnit::Write(sqlite::Tx& tx) {
  Impl& m = *impl_;
  if (m.transcript) return m.transcript->Write(tx, nullptr);
  for (auto& s : m.read.Sessions) TRY(s->Write(tx));
  return base::Ok();
}

base::Status ImportUnit::Finish(sqlite::Tx& tx) {
  Impl& m = *impl_;
  if (m.transcript) {
    TRY(m.transcript->Finish(tx, nullptr));
    m.result = m.transcript->Result();
    return base::Ok();
  }
  for (auto& s : m.read.Sessions) TRY(s->Finish(tx));
  m.result = internal::RouteResult(*m.args, m.read);
  return m.record->Write(tx);
}

void ImportUnit::Undo() {
  Impl& m = *impl_;
  if (m.transcript) m.transcript->Undo(nullptr);
  for (auto& s : m.read.Sessions) s->Undo();
}

const ImportResult& ImportUnit::Result() const { return impl_->result; }

}  // namespace strovia::importer
