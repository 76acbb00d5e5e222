// Parser options and summed results of the routes that read databases,
// snapshots and failure bundles.
#include "core/importer/routes.h"

namespace strovia::importer::internal {

// Starts from default options and copies only what the route kind allows; a walk therefore leaves
// CodexTitles at its default, while project, remote and branch go to every kind.
parsers::ParseOptions RouteParseOptions(const ImportOptions& options, RouteKind kind) {
  parsers::ParseOptions p;
  if (kind == RouteKind::kReplay) p.CodexTitles = options.CodexTitles;
  if (kind != RouteKind::kIdentityWalk) {
    p.AccountHint = options.AccountHint;
    p.MachineID = options.MachineID;
  }
  p.ProjectPath = options.ProjectPath;
  p.RepoRemote = options.RepoRemote;
  p.Branch = options.Branch;
  return p;
}

ImportResult SummaryStart(const RouteArgs& args) {
  ImportResult r;
  r.SourceType = args.SourceType;
  r.ParserVersion = args.ParserVersion;
  r.Replace = true;
  return r;
}

// Counts one session per call and ignores one.Sessions, so a result built from recorded counts can
// be added too. Offsets are not summed: 40 followed by 25 leaves 40.
void AddSummary(ImportResult& summary, const ImportResult& one) {
  summary.Sessions += 1;
  summary.Messages += one.Messages;
  summary.Events += one.Events;
  summary.Chunks += one.Chunks;
  summary.Redactions += one.Redactions;
  summary.Artifacts += one.Artifacts;
  summary.ParseOffset = std::max(summary.ParseOffset, one.ParseOffset);
  summary.Timings.Add(one.Timings);
}

}  // namespace strovia::importer::internal

namespace strovia::importer::internal {

// ---- a session written as it comes ----

base::Status PlainSessionUnit::Prepare(sqlite::Reader read) {
  // Checked before the cutting and embedding, so that no work goes into a file whose state has
  // moved on. A null seen_ means there is no file state to check.
  if (seen_ != nullptr && !TRY(FileStillSeen(read, args_, *seen_))) {
    return base::Fail(ErrPlanMoved);
  }
  // A fresh copy each time, so that a repeated Prepare starts from what the source gave and not
  // from the previous round's result.
  parsed_ = given_;
  chunks_ = PrepareParsedSession(args_.Options, FullParsePlan(), parsed_);
  return EmbedChunksOf(args_.Ctx, args_.Options, chunks_);
}

// Compares only the file's state; the stored session needs no check here because merging with it
// happens inside the write.
base::Result<bool> PlainSessionUnit::Holds(sqlite::Tx& tx) {
  if (seen_ == nullptr) return true;
  return FileStillSeen(tx, args_, *seen_);
}

base::Status PlainSessionUnit::Write(sqlite::Tx& tx) {
  result_ = TRY(WritePreparedSession(tx, args_.SourceType, FullParsePlan(), prefix_hash_, raw_file_,
                                     args_.Options, parsed_, chunks_));
  return base::Ok();
}

// ---- a session file ----

namespace {

parsers::ParsedSession WithFilesVersion(const RouteArgs& args, parsers::ParsedSession parsed) {
  if (parsed.ParserVersion.empty()) {
    parsed.ParserVersion = std::string(args.Agent.SessionFiles->ParserVersion);
  }
  return parsed;
}

// Whether the session, as the archive holds it, was captured from the
// agent's database already.
bool FromDatabase(const RouteArgs& args, const std::optional<schema::Session>& stored) {
  if (!stored) return false;
  auto format = stored->Metadata.find("format");
  const bool from_database =
      format != stored->Metadata.end() && format->second == args.Agent.SessionFiles->DatabaseFormat;
  // A row with the database's format but no messages and no events does not count as captured, so
  // the session files are still imported.
  return from_database && (stored->MessageCount > 0 || stored->EventCount > 0);
}

}  // namespace

// parsed_id_ must stay declared before plain_: members are initialised in declaration order, and
// the id has to be copied before parsed is moved away.
SessionFileUnit::SessionFileUnit(const RouteArgs& args, parsers::ParsedSession parsed,
                                 std::string prefix_hash, bool raw_file, const FileSeen* seen)
    : parsed_id_(parsed.Session.ID),
      plain_(args, WithFilesVersion(args, std::move(parsed)), std::move(prefix_hash), raw_file,
             seen) {}

base::Status SessionFileUnit::Prepare(sqlite::Reader read) {
  // Looked up by the parsed id, before a forced identity applies: the
  // database copy of a session has the same id as its legacy files.
  stored_ = TRY(sqlite::IfFound(sqlite::GetSession(read, parsed_id_)));
  skip_ = FromDatabase(plain_.args(), stored_);
  if (!skip_) return plain_.Prepare(read);
  // plain_.Prepare is not run on this path, so the file check it would have made is repeated here.
  if (plain_.seen() != nullptr && !TRY(FileStillSeen(read, plain_.args(), *plain_.seen()))) {
    return base::Fail(ErrPlanMoved);
  }
  skipped_ = ImportResult{};
  skipped_.SessionID = stored_->ID;
  skipped_.SourceType = plain_.args().SourceType;
  skipped_.ParserVersion = plain_.given().ParserVersion;
  skipped_.ParseOffset = plain_.given().ParseOffset;
  skipped_.Replace = true;
  return base::Ok();
}

// Compares the decision, not the whole row. If a database import stores the session's messages
// after Prepare chose to write, skip_ is false but the check now gives true, and the unit must be
// prepared again.
base::Result<bool> SessionFileUnit::Holds(sqlite::Tx& tx) {
  if (skip_ !=
      FromDatabase(plain_.args(), TRY(sqlite::IfFound(sqlite::GetSession(tx, parsed_id_))))) {
    return false;
  }
  return plain_.Holds(tx);
}

base::Status SessionFileUnit::Write(sqlite::Tx& tx) {
  if (skip_) return base::Ok();
  return plain_.Write(tx);
}

const ImportResult& SessionFileUnit::Result() const { return skip_ ? skipped_ : plain_.Result(); }

// ---- the sessions of a database, in batches ----

void RouteBatch::Add(RouteRead& read, std::vector<parsers::ParsedSession> sessions) {
  for (parsers::ParsedSession& parsed : sessions) {
    // Walkers that stamp no version of their own take the route's.
    if (parsed.ParserVersion.empty()) parsed.ParserVersion = args_.ParserVersion;
    auto unit =
        std::make_unique<RouteSessionUnit>(*this, NewRouteSession(args_, std::move(parsed)));
    // The batch keeps a plain pointer while read.Sessions owns the unit, so the units must live as
    // long as the batch uses them. Moving the unique_ptr does not move the unit itself.
    units_.push_back(unit.get());
    read.Sessions.push_back(std::move(unit));
  }
}

base::Status RouteBatch::PrepareAll(sqlite::Reader read) {
  std::vector<RouteSessionUnit*> some;
  for (RouteSessionUnit* u : units_) {
    if (!u->ever_) some.push_back(u);
  }
  TRY(PrepareSome(read, some));
  // Marked only after the whole group succeeded; after a failure all of them still count as
  // unprepared and the next attempt takes them together.
  for (RouteSessionUnit* u : some) {
    u->ready_ = true;
    u->ever_ = true;
  }
  return base::Ok();
}

// With three new units, the first call prepares all three and uses up its own ready_; the other
// two then only clear theirs. A second call on one unit finds ever_ set and ready_ cleared, and
// prepares that unit alone.
base::Status RouteSessionUnit::Prepare(sqlite::Reader read) {
  if (!ever_) TRY(batch_.PrepareAll(read));
  if (ready_) {
    ready_ = false;
    return base::Ok();
  }
  // Prepared again: another writer wrote the session meanwhile.
  return batch_.PrepareSome(read, {this});
}

}  // namespace strovia::importer::internal
