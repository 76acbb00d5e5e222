// ImportFile: the input checks, the route by source type and file kind, and
// the file route that parses one transcript or memory file.
#include <chrono>
#include <utility>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/parsers/agentmemory/agentmemory.h"
#include "core/parsers/claudecode/claudecode.h"
#include "core/parsers/cline/cline.h"
#include "core/parsers/codex/codex.h"
#include "core/parsers/cursor/cursor.h"
#include "core/parsers/pi/pi.h"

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

base::Result<parsers::ParsedSession> ParseFile(const ImportOptions& options,
                                               std::string_view source_type,
                                               const ImportPlan& plan) {
  const parsers::ParseOptions popts = ParserOptions(options, plan);
  if (HasExtFold(options.Path, ".md")) {
    return parsers::agentmemory::ParseFile(options.Path, source_type, popts);
  }
  const std::string option = base::ToLower(base::TrimSpace(options.SourceType));
  if (option == "pi") return parsers::pi::ParseFile(options.Path, popts);
  if (option == "cline") return parsers::cline::ParseFile(options.Path, popts);
  if (option == "cursor") return parsers::cursor::ParseFile(options.Path, popts);
  if (option == "codex") {
    return parsers::codex::ParseFileFromOffset(options.Path, plan.ResumeOffset, popts);
  }
  if (option == "claude" || option == "claude-code" || option == "claude_code") {
    auto parsed = parsers::claudecode::ParseFileFromOffset(options.Path, plan.ResumeOffset, popts);
    if (parsed) SeparateSubAgentSession(*parsed, options.Path);
    return parsed;
  }
  return base::Fail(base::Errorf("unsupported source {}", base::Quote(options.SourceType)));
}

base::Result<ImportResult> ImportTranscriptFile(const base::Context& ctx, sqlite::Store& store,
                                                const std::string& source_type,
                                                const std::string& parser_version,
                                                const ImportOptions& options) {
  const ImportPlan plan = TRY(PlanImport(store, source_type, parser_version, options));
  auto start = SteadyClock::now();
  parsers::ParsedSession parsed = TRY(ParseFile(options, source_type, plan));
  const int64_t parse_ns = PhaseSince(start);
  if (parsed.ParserVersion.empty()) parsed.ParserVersion = parser_version;
  const std::string prefix_hash = TRY(HashFileWindow(options.Path, parsed.ParseOffset));

  if (parsed.Session.ID.empty()) {
    ImportResult r;
    r.SessionID = plan.SessionID();
    r.SourceType = source_type;
    r.ParserVersion = parsed.ParserVersion;
    r.ParseOffset = parsed.ParseOffset;
    r.PartialTail = parsed.PartialTail;
    r.PrefixHash = prefix_hash;
    r.Replace = plan.Replace;
    r.Timings.Parse = parse_ns;
    return r;
  }
  ImportResult r = TRY(PersistParsedSession(ctx, store, source_type, plan, prefix_hash,
                                            /*raw_file=*/true, options, parsed));
  r.Timings.Parse += parse_ns;
  return r;
}

// A ".json" file that is not a SQLite database may be a snapshot or bundle.
base::Result<bool> IsJSONFile(std::string_view path, bool test_header) {
  if (!HasExtFold(path, ".json")) return false;
  if (!test_header) return true;
  return !TRY(HasSQLiteHeader(path));
}

using TryRoute = base::Result<RouteOutcome> (*)(const RouteArgs&);

// Tries the routes in order; the first that recognises the file imports it.
base::Result<std::optional<ImportResult>> FirstMatching(std::initializer_list<TryRoute> routes,
                                                        const RouteArgs& args) {
  for (TryRoute route : routes) {
    RouteOutcome out = TRY(route(args));
    if (out.Matched) return std::optional<ImportResult>(std::move(out.Result));
  }
  return std::optional<ImportResult>();
}

base::Result<ImportResult> RouteOpenCode(const RouteArgs& args, bool json_file) {
  if (json_file) {
    auto done = TRY(FirstMatching(
        {TrySourceSnapshot, TryOpenCodeFailureBundle, TryOpenCodeLegacyFailureBundle}, args));
    if (done) return std::move(*done);
  }
  if (IsOpenCodeLegacySessionPath(args.Options.Path)) return ImportOpenCodeLegacySession(args);
  return WalkDatabase(args);
}

}  // namespace
}  // namespace internal

base::Result<ImportResult> ImportFile(const base::Context& ctx, sqlite::Store* store,
                                      ImportOptions options) {
  using namespace internal;
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  if (base::TrimSpace(options.Path).empty()) return base::Fail(base::NewError("path is required"));
  if (options.MachineID.empty()) options.MachineID = "machine_unconfigured";
  const std::string source_type = TRY(SourceTypeFromOption(options.SourceType));
  const std::string parser_version = ParserVersionForPath(source_type, options.Path);
  const RouteArgs args{ctx, *store, source_type, parser_version, options};

  if (source_type == "t3_code") {
    if (TRY(IsJSONFile(options.Path, /*test_header=*/true))) {
      auto done = TRY(FirstMatching({TrySourceSnapshot, TryT3CodeFailureBundle}, args));
      if (done) return std::move(*done);
    }
    return WalkDatabase(args);
  }
  if (source_type == "conductor") {
    if (TRY(IsJSONFile(options.Path, /*test_header=*/true))) {
      auto done = TRY(FirstMatching({TrySourceSnapshot}, args));
      if (done) return std::move(*done);
    }
    return WalkDatabase(args);
  }
  if (source_type == "hermes") {
    if (TRY(IsJSONFile(options.Path, /*test_header=*/false))) {
      auto done = TRY(FirstMatching({TrySourceSnapshot}, args));
      if (done) return std::move(*done);
    }
    return WalkDatabase(args);
  }
  if (source_type == "opencode") {
    return RouteOpenCode(args, TRY(IsJSONFile(options.Path, /*test_header=*/true)));
  }
  return ImportTranscriptFile(ctx, *store, source_type, parser_version, options);
}

}  // namespace strovia::importer
