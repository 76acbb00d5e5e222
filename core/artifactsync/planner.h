// The artifact upload planner: on every drain of the uploader it decides
// which artifact generations each captured source of this machine needs and
// records them in the archive's upload ledger, hashed, in the state
// "planned". It never talks to the cloud.
//
//   internal::planner p = internal::newPlanner(config);
//   auto jobs = p.plan(ctx);   // the rows in the store are what counts
//
// A source is planned only when the cloud-sync state allows source
// artifacts, this machine has an id, the file lies under a selected source
// of this machine and belongs to an archived session of this machine that is
// not kept local. Growing Codex and Claude Code transcripts are planned as
// segments that continue one another (checked on a 64 KiB tail window);
// Cline tasks, OpenCode legacy sessions and every session of an agent
// database as source-native projections written into the upload spool (at
// most MaxJobs begun per pass); other files whole. An unchanged source costs
// one ledger lookup and reads nothing (an unchanged database, with a walk
// memo, not even its sessions).
//
// A planner is built afresh for every pass and used from one thread; one
// planner at a time may plan for a data directory (nothing here coordinates
// two processes). Rows written stay written when a pass fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/artifactsync/spool.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/capture/discover.h"
#include "core/capture/source_config.h"
#include "core/parsers/parser.h"
#include "core/schema/schema.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"

namespace strovia::artifactsync::internal {

// What the last complete walk of each agent database planned, so that a
// database whose watermark and archived sessions are unchanged is not walked
// (read in full) again. The uploader keeps one across its drains; a planner
// without one walks every database on every pass.
struct databaseWalkMemo {
  struct entry {
    std::string watermark;
    std::string sessions;  // fingerprint of the archived sessions of the type
    std::vector<std::string> job_ids;
  };
  std::map<std::string, entry> by_source_id;
};

// What a planning pass is given; the uploader fills it from its own
// settings.
struct PlannerConfig {
  sqlite::Store* Store = nullptr;  // not owned; none makes every pass fail
  std::string DataDir;
  std::vector<capture::SourceConfig> Sources;
  std::string MachineID;
  // Ids this data directory gave up (machine::FormerIDs): what it captured
  // under them is still its own, while the generations it planned under
  // them are another lineage, which its own does not continue.
  std::vector<std::string> FormerMachineIDs;
  const base::Clock* Now = nullptr;  // none: the system clock; times are taken in UTC
  int64_t SpoolLimitBytes = 0;
  int64_t MinFreeBytes = 0;
  int64_t MaxJobs = 0;                   // projections begun per pass; <= 0: 4
  freeSpaceFn FreeSpace{};               // absent: availableDiskBytes
  databaseWalkMemo* WalkMemo = nullptr;  // not owned; may be null
};

// The archived sessions as one pass sees them.
struct sessionIndex {
  std::map<std::string, schema::Session> byID;
  // Normalized "source_path" metadata to session ids, in id order.
  std::map<std::string, std::vector<std::string>> byPath;
  // Type NUL source session id NUL machine id to session ids, in id order.
  std::map<std::string, std::vector<std::string>> byIdentity;
  std::set<std::string> excluded;  // kept local ("local_only")
};

class planner {
 public:
  explicit planner(PlannerConfig config);

  // One planning pass. Returns the jobs planned or found current, by id.
  // On failure the rows already written stay written and are all that
  // counts: a disk-pressure error (isDiskPressureError) still leaves the
  // planned rows to upload; any other error ends the drain.
  base::Result<std::vector<sqlite::ArtifactUpload>> plan(const base::Context& ctx);

  // ---- scope ----

  // The configured sources of this machine (or of none) with a root, each
  // carrying its normalized root.
  std::vector<capture::SourceConfig> selectedSources() const;
  bool sourceMachineAllowed(const capture::SourceFile& file,
                            const capture::SourceConfig& source) const;
  base::Result<sessionIndex> loadSessionIndex(const base::Context& ctx) const;
  std::optional<schema::Session> sessionForFile(const base::Context& ctx,
                                                std::string_view source_type, std::string_view path,
                                                const sessionIndex& index) const;
  std::optional<schema::Session> sessionForParsed(std::string_view source_type,
                                                  std::string_view path,
                                                  const parsers::ParsedSession& parsed,
                                                  const sessionIndex& index) const;
  // Whether the session has an id, is this machine's and is not kept local.
  bool sessionInScope(const schema::Session& session, const sessionIndex& index) const;
  // This machine's id, or one this data directory gave up.
  bool thisMachine(std::string_view machine_id) const;
  // Whether the job was planned under an id this data directory gave up.
  bool formerLineage(const sqlite::ArtifactUpload& job) const;
  // The newest job of a source session as this data directory goes on from
  // it. A generation planned under an id it gave up, or another copy's, is
  // never continued: the next one starts the source anew under this id (its
  // number still follows). True when that job is current as it is: the cloud took it
  // and the source has not changed since (`watermark`). Otherwise `latest`
  // is left only to number the next generation, and the stored job, when
  // the cloud never took it, is superseded.
  bool takeLineage(std::optional<sqlite::ArtifactUpload>& latest, std::string_view watermark);
  // A row of a generation another copy wrote under this machine's key (or a
  // number given up to an upload the cloud never finished): only its number
  // counts, and the next generation starts the source anew.
  static bool anotherCopys(const sqlite::ArtifactUpload& job);
  // Clears all but the number: what the planner continues from nothing.
  static void numberOnly(sqlite::ArtifactUpload& job);
  // Supersedes an unfinished job that the cloud never took, removing its
  // spool file. Best effort.
  void retire(sqlite::ArtifactUpload job);
  bool jobWithinScope(const sqlite::ArtifactUpload& job, const sessionIndex& index) const;
  // Blocks with "scope_blocked" every unfinished job that left the scope.
  base::Status cleanOutOfScopeJobs(const base::Context& ctx, const sessionIndex& index);

  // ---- files and generations ----

  // Plans one file that is not a database; none when nothing is due.
  base::Result<std::optional<sqlite::ArtifactUpload>> planFile(const base::Context& ctx,
                                                               const capture::SourceFile& file,
                                                               const capture::SourceConfig& source,
                                                               const sessionIndex& index);

  // The job to fill in for a new generation of kind `kind` at checkpoint
  // `checkpoint`: the newest job itself while it is unhashed and unsent and
  // describes the same state of the source, otherwise a new generation (an
  // unhashed, unsent newest job is then deleted).
  sqlite::ArtifactUpload jobForGeneration(const capture::SourceFile& file,
                                          const capture::SourceConfig& source,
                                          const schema::Session& session,
                                          std::optional<sqlite::ArtifactUpload> latest,
                                          std::string_view kind, std::string_view checkpoint);
  sqlite::ArtifactUpload newJob(const capture::SourceFile& file,
                                const capture::SourceConfig& source, const schema::Session& session,
                                const std::optional<sqlite::ArtifactUpload>& latest);

  // The raw-source artifact's hash of the session when the archive keeps a
  // copy exactly `length` bytes long; "" otherwise.
  std::string preservedRawPrefix(const std::string& session_id, int64_t length) const;

  // ---- handed to the projection and spool planners ----

  base::Result<std::vector<sqlite::ArtifactUpload>> planDatabaseFile(
      const base::Context& ctx, const capture::SourceFile& file,
      const capture::SourceConfig& source, const sessionIndex& index);
  // A Cline task file or an OpenCode legacy session file whose newest job
  // is not current.
  base::Result<std::optional<sqlite::ArtifactUpload>> planProjectionFile(
      const base::Context& ctx, const capture::SourceFile& file,
      const capture::SourceConfig& source, const schema::Session& session,
      const std::string& source_id, const std::optional<sqlite::ArtifactUpload>& latest);
  base::Result<sqlite::ArtifactUpload> planClineProjection(
      const base::Context& ctx, const capture::SourceFile& file,
      const capture::SourceConfig& source, const schema::Session& session,
      const std::optional<sqlite::ArtifactUpload>& latest);
  base::Result<sqlite::ArtifactUpload> planOpenCodeLegacyProjection(
      const base::Context& ctx, const capture::SourceFile& file,
      const capture::SourceConfig& source, const schema::Session& session,
      const std::optional<sqlite::ArtifactUpload>& latest);
  // Writes the job's spool file within the configured budget.
  base::Result<spoolFile> createSpool(std::string_view job_id,
                                      const projectionWriter& writer) const;
  // Removes every ".bin" and ".tmp" file of the spool except, with
  // `keep_active`, the files of jobs that still have to send them; jobs
  // whose file went lose their spool path.
  base::Status cleanupSpool(const base::Context& ctx, bool keep_active);

  const PlannerConfig& config() const { return config_; }

 private:
  base::Time now() const;
  base::Result<std::optional<sqlite::ArtifactUpload>> planGrowingLog(
      const capture::SourceFile& file, const capture::SourceConfig& source,
      const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest);
  base::Result<std::optional<sqlite::ArtifactUpload>> planWholeFile(
      const capture::SourceFile& file, const capture::SourceConfig& source,
      const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest,
      bool pi_log);
  // Writes the job (first as "hashing" when it is large), hashes its bytes
  // and writes it back "planned" with its checksum. `known_checksum` is a
  // hash of exactly those bytes already taken in this pass.
  base::Result<sqlite::ArtifactUpload> hashAndStore(sqlite::ArtifactUpload job, int64_t offset,
                                                    const std::string& path,
                                                    const std::string& known_checksum);

  // The writer of a projection, made once its job is written "hashing";
  // its failure leaves the job there.
  using projectionSource = std::function<base::Result<projectionWriter>()>;
  // Takes a slot, writes the job "planned" then "hashing", spools it and
  // writes it "planned" with its spool file, length and checksum.
  base::Result<sqlite::ArtifactUpload> planProjection(
      const capture::SourceFile& file, const capture::SourceConfig& source,
      const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest,
      std::string_view parser_hint, std::string_view content_type, const projectionSource& make);
  const std::string& sessionsFingerprint(std::string_view source_type, const sessionIndex& index);

  PlannerConfig config_;
  int64_t projections_ = 0;                                       // begun in this pass
  std::map<std::string, std::string, std::less<>> fingerprints_;  // by source type, this pass
};

planner newPlanner(const PlannerConfig& config);

// Whether the job's spool file is there when its kind needs one (or the
// cloud already holds the artifact).
bool spoolAvailable(const sqlite::ArtifactUpload& job);

// Whether the newest job already covers an unchanged growing log whose
// watermark is `watermark`.
bool unchangedGrowingLogAlreadyPlanned(const std::optional<sqlite::ArtifactUpload>& latest,
                                       std::string_view watermark);

}  // namespace strovia::artifactsync::internal
