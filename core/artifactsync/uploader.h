// The artifact uploader: the engine of the cloud backup of the agents'
// source files. It works on the upload ledger of the archive (one
// ArtifactUpload row, a "job", per source, session and generation): the
// planner records new generations, the uploader moves each job through its
// states until the cloud reports the artifact verified, and keeps a small
// health summary for the daemon.
//
//   Uploader u = NewUploader({.Store = store, .DataDir = dir, .Sources = sources,
//                             .MachineID = id});
//   for (;;) {                                    // the daemon, once a pass
//     u.SetCredentials(endpoint, token);          // blank when not logged in
//     u.Drain(ctx);
//     if (u.CredentialRevoked()) drop_login();
//     merge(daemon_metadata, u.HealthMetadata());
//     out << u.StatusLine() << "\n";
//   }
//
// One Drain is one upload pass behind its gates (the store's machine gate,
// cloud sync with source artifacts, upload consent, a login): it sends
// gate-blocked jobs back to work, plans new generations, settles quota
// refusals, polls the cloud for jobs that wait on it, uploads due jobs in
// parts, and refreshes the health. Real work happens at most once per
// UploadInterval; a call inside it only refreshes the health. A drain holds
// an exclusive lock on the spool directory: a second drain of the same data
// directory (another process, or another Uploader) that finds it held does
// nothing but report SkipReason "drain_in_progress".
//
// A refusal of a generation's key under this machine's id (the cloud holds
// other bytes under it) makes the drain ask the cloud what it holds of that
// session under this id: a ledger that lost generations (a lost archive, a
// data directory put back from an older copy) takes them on and goes on
// after them, sending nothing the cloud has. Only generations this copy's
// files do not continue, and that went on growing since it first saw them,
// prove another copy of the data directory backing up under the same id;
// the finding is recorded (machine/history.h) and every drain after it
// skips with "machine_id_shared" until a sign-in gives this copy an id of
// its own. The id is never replaced here.
//
// Nothing is returned as an error from Drain: what a pass learns goes into
// the ledger (a safe snake_case code per failed job, never a message, a
// token or a signed URL) and into the health.
//
// Thread-safety: none. An Uploader is used from one thread at a time; it
// starts no threads. The requests of one drain share one HTTP session, so
// the parts of a multi-part upload reuse the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/artifactsync/client/client.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/time.h"
#include "core/capture/source_config.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"

namespace strovia::artifactsync {

namespace internal {
struct uploaderState;
}

// The settings of one Uploader. Defaults are applied by NewUploader.
struct Config {
  sqlite::Store* Store = nullptr;  // not owned; none: every drain is blocked
  // cloud-sync.json, consent.json and the "artifact-spool" directory.
  std::string DataDir{};
  // Planned from, and a job must lie under one of them to be sent.
  std::vector<capture::SourceConfig> Sources{};
  std::string MachineID{};
  std::string Endpoint{};  // blank: not logged in
  std::string Token{};     // blank: not logged in
  // The base of each drain's control-plane client. Without a transport of
  // its own, every drain gets a fresh HTTP session.
  std::optional<http::Client> HTTPClient{};
  // Used instead of building a control-plane client; not owned.
  artifactsync::Client* Client = nullptr;
  const base::Clock* Now = nullptr;  // not owned; none: the system clock (UTC)
  int64_t SpoolLimitBytes = 0;       // <= 0: 512 MiB
  int64_t MinFreeBytes = 0;          // <= 0: 128 MiB
  int64_t MaxJobs = 0;               // projections built per pass; <= 0: 4
  // Per drain: the most status polls, upload attempts and recovery status
  // calls (each counted apart). <= 0: MaxJobs as given when above 0, else
  // 64; never below MaxJobs.
  int64_t DrainJobLimit = 0;
  base::Duration UploadInterval = 0;  // <= 0: 30 s
  // Bytes available to the user on the file system of a directory; nullopt
  // when unknown (the free-space test is then skipped). Absent: statvfs.
  std::function<std::optional<int64_t>(std::string_view path)> FreeSpace{};
};

// The health summary of the last drain.
struct Health {
  // "idle", "blocked", "retrying", or the state of the most recently
  // updated job.
  std::string State{};
  int64_t Planned = 0, Hashing = 0, Uploading = 0, Uploaded = 0, Verified = 0, Processing = 0,
          Searchable = 0, Blocked = 0, Retrying = 0;
  // Per-session progress of this machine's sessions.
  int64_t ThreadTotal = 0, ThreadBackedUp = 0, ThreadUploading = 0, ThreadConfirming = 0;
  bool ThreadProgressKnown = false;
  int64_t ThreadSynced = 0, ThreadSyncing = 0, ThreadQueued = 0, ThreadAttention = 0;
  std::string ThreadAttentionReason{};  // most common code among sessions needing attention
  std::string LastError{};              // a safe code, never a message
  std::string SkipReason{};             // why the last drain uploaded nothing; empty when it ran
  base::Time LastSuccess{};             // start of the last drain in which a job made progress

  friend bool operator==(const Health&, const Health&) = default;
};

// One job whose failure a drain recorded (the refusal of a quota included).
struct DrainFailure {
  std::string SourceType{};
  std::string SourcePath{};
  std::string Code{};  // the safe code stored on the job
  friend bool operator==(const DrainFailure&, const DrainFailure&) = default;
};

class Uploader {
 public:
  explicit Uploader(Config config);
  ~Uploader();
  Uploader(Uploader&&) noexcept;
  Uploader& operator=(Uploader&&) noexcept;

  // The login for the next drains; the daemon passes two blank texts when
  // it has none.
  void SetCredentials(std::string endpoint, std::string token);

  // One upload pass (see the top of this file).
  void Drain(const base::Context& ctx);

  // The restore command's explicit backfill: requires source-artifact sync
  // and the upload consent (their errors returned unchanged), then drains
  // at once. A drain that was skipped gives "backfill blocked: <reason>".
  std::pair<artifactsync::Health, base::Status> Backfill(const base::Context& ctx);

  // Whether the last drain met "machine_revoked": the caller then drops the
  // stored login.
  bool CredentialRevoked() const;

  // The machine id the drains send under: the configuration's, until
  // SetMachineID.
  const std::string& MachineID() const;
  // Goes on under `id`, which the data directory's machine.json holds now
  // (a sign-in gave it an id of its own): the sources of the old id take it,
  // and the ids the data directory gave up are read again. Nothing for the
  // id in use or a blank one.
  void SetMachineID(const std::string& id);

  artifactsync::Health Health() const;

  // The jobs whose failure the last Drain recorded, in the order it met
  // them; empty after a drain that failed nothing or only refreshed the
  // health.
  std::vector<DrainFailure> DrainFailures() const;

  // The health as the daemon-health row's metadata: "artifact_sync_state",
  // the nine state counts, "artifact_sync_last_error",
  // "artifact_sync_skip_reason", and the thread counts and attention reason
  // only while the thread progress is known.
  schema::StringMap HealthMetadata() const;

  // "artifact backup: state=... planned=.. hashing=.. uploading=..
  // confirming=.. verified=.. blocked=.. retrying=..", then the thread part
  // when known and " skipped=<reason>" when there is one.
  std::string StatusLine() const;

 private:
  std::unique_ptr<internal::uploaderState> s_;
};

// Applies the defaults to a copy of `config`; never fails.
Uploader NewUploader(Config config);

}  // namespace strovia::artifactsync
