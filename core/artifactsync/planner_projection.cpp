// Source-native projections: a Cline task as a tar of its files, an OpenCode
// legacy session and every session of an agent database as the parser's
// source snapshot, each written once into the spool. A pass begins at most
// MaxJobs of them; the rest follow on later passes.
#include <algorithm>

#include "core/agents/agents.h"
#include "core/artifactsync/cline_tar.h"
#include "core/artifactsync/planner.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

// Used when the configured MaxJobs is zero or negative.
constexpr int64_t kDefaultMaxJobs = 4;
constexpr std::string_view kSnapshotContentType = "application/json";
constexpr std::string_view kTarContentType = "application/x-tar";

// Watermark "w1" gives "source:w1". This form carries no byte range, and the byte checkpoint
// parser refuses it.
std::string sourceCheckpoint(std::string_view watermark) {
  return "source:" + std::string(watermark);
}

// The newest job already holds this state of the source.
bool projectionCurrent(const sqlite::ArtifactUpload& job, std::string_view watermark,
                       std::string_view checkpoint) {
  // A matching checkpoint is not enough: planProjection stores the row before the snapshot is
  // written and sets the checksum only after spooling. The spool check comes last and makes a job
  // whose bytes are no longer available count as stale.
  return job.Watermark == watermark && job.Checkpoint == checkpoint && !job.Checksum.empty() &&
         spoolAvailable(job);
}

// The writer shares ownership of the snapshot, so it stays valid after the parsed session is gone.
// It does not check for null; callers must ask hasSnapshot first.
projectionWriter snapshotWriter(std::shared_ptr<const parsers::SourceSnapshot> snapshot) {
  return
      [snapshot = std::move(snapshot)](byteSink& sink) { return writeBytes(sink, snapshot->Data); };
}

bool hasSnapshot(const parsers::ParsedSession& parsed) {
  return parsed.SourceSnapshot != nullptr && !parsed.SourceSnapshot->Data.empty();
}

}  // namespace

base::Result<spoolFile> planner::createSpool(std::string_view job_id,
                                             const projectionWriter& writer) const {
  spoolLimits limits{.limit = config_.SpoolLimitBytes,
                     .min_free = config_.MinFreeBytes,
                     .free_space = config_.FreeSpace};
  // The qualifier is required: inside the class the plain name would find this method instead of
  // the free function.
  return internal::createSpool(config_.DataDir, job_id, limits, writer);
}

// Plans one projection from slot to spool. It takes a slot of the pass, stores the job as planned
// and then hashing, and only then calls make for the writer whose bytes go into the spool. Path,
// length and checksum are stored last, together with the return to planned. On an error the slot
// is given back, but the row keeps the state last stored.
base::Result<sqlite::ArtifactUpload> planner::planProjection(
    const capture::SourceFile& file, const capture::SourceConfig& source,
    const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest,
    std::string_view parser_hint, std::string_view content_type, const projectionSource& make) {
  const int64_t max_jobs = config_.MaxJobs > 0 ? config_.MaxJobs : kDefaultMaxJobs;
  // Checked before the count goes up, so a refusal changes neither the counter nor the ledger.
  // With the default of 4, the fifth projection is refused while four hold their slots.
  if (projections_ >= max_jobs) return base::Fail(errPlanningBounded);
  ++projections_;
  // Gives the slot back so that a failed projection does not use up the room of a later one. Every
  // error return after the increment has to go through it.
  auto fail = [this](base::Error err) {
    projections_ = std::max<int64_t>(0, projections_ - 1);
    return base::Fail(std::move(err));
  };

  const std::string checkpoint = sourceCheckpoint(file.Watermark);
  sqlite::ArtifactUpload job =
      jobForGeneration(file, source, session, latest, kKindSourceNativeProjection, checkpoint);
  job.Kind = kKindSourceNativeProjection;
  job.Coverage = kCoverageProjection;
  job.Checkpoint = checkpoint;
  job.ParserHint = parser_hint;
  job.ContentType = content_type;
  job.State = kStatePlanned;
  if (auto st = sqlite::UpsertArtifactUpload(*config_.Store, job); !st) return fail(st.error());
  job.State = kStateHashing;
  if (auto st = sqlite::UpsertArtifactUpload(*config_.Store, job); !st) return fail(st.error());

  // Called this late so that a job refused for lack of a slot costs no parsing.
  auto writer = make();
  if (!writer) return fail(writer.error());
  auto spooled = createSpool(job.ID, *writer);
  if (!spooled) {
    const base::Error& err = spooled.error();
    // A code already in the error survives, and only errors without one become "snapshot_failed".
    // Disk pressure therefore stays recognizable to isDiskPressureError in the callers.
    return fail(newPlannerError(plannerErrorCode(err, "snapshot_failed"), true, err));
  }
  job.SpoolPath = spooled->path;
  job.ByteLength = spooled->bytes;
  job.Checksum = spooled->checksum;
  job.State = kStatePlanned;
  if (auto st = sqlite::UpsertArtifactUpload(*config_.Store, job); !st) return fail(st.error());
  return job;
}

base::Result<std::optional<sqlite::ArtifactUpload>> planner::planProjectionFile(
    const base::Context& ctx, const capture::SourceFile& file, const capture::SourceConfig& source,
    const schema::Session& session, const std::string&,
    const std::optional<sqlite::ArtifactUpload>& latest) {
  const agents::Agent* agent = agents::Find(file.SourceType);
  // An agent with session file operations takes the legacy snapshot path; everything else, an
  // unknown agent included, is packed as a tar.
  auto planned = (agent != nullptr && agent->SessionFiles != nullptr)
                     ? planOpenCodeLegacyProjection(ctx, file, source, session, latest)
                     : planClineProjection(ctx, file, source, session, latest);
  if (!planned) return base::Fail(planned.error());
  return std::optional<sqlite::ArtifactUpload>(std::move(*planned));
}

base::Result<sqlite::ArtifactUpload> planner::planClineProjection(
    const base::Context&, const capture::SourceFile& file, const capture::SourceConfig& source,
    const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest) {
  const agents::Agent* agent = agents::Find(file.SourceType);
  // The hint is type, colon, parser version; for an unknown agent the version is empty and the
  // colon stays.
  const std::string hint =
      file.SourceType + ":" +
      std::string(agent != nullptr ? agent->ParserVersion : std::string_view());
  const std::string path = file.Path;
  return planProjection(file, source, session, latest, hint, kTarContentType,
                        [path]() -> base::Result<projectionWriter> {
                          // Making the writer cannot fail here. Errors in reading the task come up
                          // while the spool is written and are given their code by planProjection.
                          return projectionWriter(
                              [path](byteSink& sink) { return writeClineProjection(sink, path); });
                        });
}

base::Result<sqlite::ArtifactUpload> planner::planOpenCodeLegacyProjection(
    const base::Context&, const capture::SourceFile& file, const capture::SourceConfig& source,
    const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest) {
  const agents::Agent* agent = agents::Find(file.SourceType);
  // Repeated from planProjectionFile because the operations are dereferenced just below.
  if (agent == nullptr || agent->SessionFiles == nullptr) {
    return base::Fail(newPlannerError("parser_unsupported", false));
  }
  const agents::SessionFileOps& ops = *agent->SessionFiles;
  const std::string hint = file.SourceType + "_legacy:" + std::string(ops.ParserVersion);
  const std::string path = file.Path;
  parsers::ParseOptions options;
  options.MachineID = config_.MachineID;
  return planProjection(
      file, source, session, latest, hint, kSnapshotContentType,
      [&ops, path, options]() -> base::Result<projectionWriter> {
        // Parsing runs inside make, so after the slot is taken and the row stored. The writer it
        // returns holds the snapshot, which lets the parsed session go out of scope here.
        auto parsed = ops.ParseSessionFile(path, options);
        if (!parsed) return base::Fail(newPlannerError("snapshot_failed", true, parsed.error()));
        if (!hasSnapshot(*parsed))
          return base::Fail(newPlannerError("snapshot_failed", true, errSnapshotRequired));
        return snapshotWriter(parsed->SourceSnapshot);
      });
}

// Digest of the indexed sessions of one source type, used to tell whether a remembered database
// walk still applies. It is computed once per type and then kept, so a planner must not be given a
// changed index later: the first digest would still be returned. It also depends on the order in
// which byID is iterated.
const std::string& planner::sessionsFingerprint(std::string_view source_type,
                                                const sessionIndex& index) {
  if (auto it = fingerprints_.find(source_type); it != fingerprints_.end()) return it->second;
  base::Sha256Hasher h;
  auto field = [&h](std::string_view s) {
    h.Write(s);
    // The end mark keeps neighbouring fields apart: "ab" and "c" hash differently from "a" and
    // "bc". The length is given because the literal alone would read as empty.
    h.Write("\0", 1);
  };
  for (const auto& [id, s] : index.byID) {
    if (s.SourceType != source_type) continue;
    field(id);
    field(s.SourceSessionID);
    field(s.MachineID);
    auto path = s.Metadata.find("source_path");
    field(path == s.Metadata.end() ? "" : path->second);
    // Excluding a session or taking it back changes the digest, so the database is walked again
    // under the new scope.
    field(index.excluded.contains(id) ? "excluded" : "");
  }
  return fingerprints_.emplace(std::string(source_type), base::HexEncode(h.Sum())).first->second;
}

// Returns the jobs that stand for the sessions of one database. If watermark and sessions equal
// those of the last complete walk and its jobs are all still current, they come straight from the
// ledger. Otherwise the agent's Walk runs: SkipUnchanged keeps current jobs without building the
// session, and visit handles the others. Both add to the same list, which is remembered only when
// the walk succeeds.
base::Result<std::vector<sqlite::ArtifactUpload>> planner::planDatabaseFile(
    const base::Context&, const capture::SourceFile& file, const capture::SourceConfig& source,
    const sessionIndex& index) {
  const agents::Agent* agent = agents::Find(file.SourceType);
  if (agent == nullptr || agent->Database == nullptr || agent->Database->Walk == nullptr) {
    return base::Fail(newPlannerError("parser_unsupported", false));
  }
  const std::string watermark = file.Watermark;
  const std::string checkpoint = sourceCheckpoint(watermark);
  const std::string source_id = sourceIdentity(file.SourceType, file.Path);
  const std::string hint = file.SourceType + ":source-native-projection";
  const std::string& sessions = sessionsFingerprint(file.SourceType, index);

  // Unchanged since its last complete walk: what that walk planned still
  // stands, and nothing of the database is read.
  if (config_.WalkMemo != nullptr) {
    auto memo = config_.WalkMemo->by_source_id.find(source_id);
    if (memo != config_.WalkMemo->by_source_id.end() && memo->second.watermark == watermark &&
        memo->second.sessions == sessions) {
      std::vector<sqlite::ArtifactUpload> current;
      for (const std::string& id : memo->second.job_ids) {
        std::optional<sqlite::ArtifactUpload> job =
            TRY(sqlite::IfFound(sqlite::GetArtifactUpload(*config_.Store, id)));
        // One missing or stale job leaves the list short, and the size check below then falls
        // through to a full walk. With three ids and the second one stale, it is 1 against 3.
        if (!job || !projectionCurrent(*job, watermark, checkpoint)) break;
        current.push_back(std::move(*job));
      }
      // An empty memo matches as well, 0 against 0, so a database that yielded no jobs is not
      // walked again until it or the sessions change.
      if (current.size() == memo->second.job_ids.size()) return current;
    }
  }

  std::vector<sqlite::ArtifactUpload> jobs;
  auto latestOf = [&](const std::string& source_session_id) {
    return sqlite::FindLatestArtifactUpload(*config_.Store, file.SourceType, source_id,
                                            source_session_id);
  };
  parsers::ParseOptions options;
  options.MachineID = config_.MachineID;
  // A session whose newest job is already current is not even built.
  options.SkipUnchanged = [&](const parsers::SessionRows& rows) {
    // A failed lookup, whether not found or a real error, only means "do not skip". The visit
    // repeats the lookup and reports a real error there.
    auto latest = latestOf(rows.SourceSessionID);
    if (!latest || formerLineage(*latest) || !projectionCurrent(*latest, watermark, checkpoint))
      return false;
    if (latest->SessionID != rows.SessionID) return false;
    jobs.push_back(std::move(*latest));
    return true;
  };
  auto visit = [&](parsers::ParsedSession parsed) -> base::Status {
    auto session = sessionForParsed(file.SourceType, file.Path, parsed, index);
    // Returning Ok passes over the session and lets the walk go on. This comes before the snapshot
    // check, so a session out of scope cannot fail the whole file for lacking one.
    if (!session || !sessionInScope(*session, index)) return base::Ok();
    if (!hasSnapshot(parsed)) {
      return base::Fail(newPlannerError("snapshot_failed", true, errSnapshotRequired));
    }
    std::optional<sqlite::ArtifactUpload> latest =
        TRY(sqlite::IfFound(latestOf(session->SourceSessionID)));
    // A row of a former lineage is not skipped above, so that it reaches this step. When
    // takeLineage accepts it, the row itself is the job and nothing new is spooled.
    if (takeLineage(latest, file.Watermark)) {
      jobs.push_back(std::move(*latest));
      return base::Ok();
    }
    if (latest && projectionCurrent(*latest, watermark, checkpoint)) {
      jobs.push_back(std::move(*latest));
      return base::Ok();
    }
    auto snapshot = parsed.SourceSnapshot;
    // When the slots are used up, TRY hands errPlanningBounded to the walk, and it is sorted out
    // after the walk ends.
    sqlite::ArtifactUpload job = TRY(planProjection(
        file, source, *session, latest, hint, kSnapshotContentType,
        [snapshot]() -> base::Result<projectionWriter> { return snapshotWriter(snapshot); }));
    jobs.push_back(std::move(job));
    return base::Ok();
  };

  base::Status walked = agent->Database->Walk(file.Path, file.Path, visit, options);
  if (walked) {
    if (config_.WalkMemo != nullptr) {
      databaseWalkMemo::entry& e = config_.WalkMemo->by_source_id[source_id];
      e.watermark = watermark;
      e.sessions = sessions;
      // The entry may be left from an earlier walk, so its ids are dropped before the new ones go
      // in.
      e.job_ids.clear();
      for (const auto& j : jobs) e.job_ids.push_back(j.ID);
    }
    return jobs;
  }
  const base::Error& err = walked.error();
  // A broken-off walk has only part of the jobs. Were the old entry kept, it could pass for a
  // complete answer on a later pass.
  if (config_.WalkMemo != nullptr) config_.WalkMemo->by_source_id.erase(source_id);
  // Reaching the limit is not a failure: the jobs so far are returned. With ten new sessions and a
  // limit of 4, the first pass plans four; later passes skip those still current and plan the next
  // ones.
  if (base::Is(err, errPlanningBounded)) return jobs;
  if (isDiskPressureError(err)) return base::Fail(err);
  // Errors that already carry a planner code pass through unchanged; only foreign ones are wrapped
  // below.
  if (base::As<plannerError>(err) != nullptr) return base::Fail(err);
  return base::Fail(newPlannerError("snapshot_failed", true, err));
}

}  // namespace strovia::artifactsync::internal
