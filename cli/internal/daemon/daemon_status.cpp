/*
 * Renders the stored state of the capture daemon and its archive as plain text. runDaemonStatus
 * reads the import states, the import failures and the health row before it writes its first line,
 * so a failed read leaves `out` empty and reports on `err` alone. printDaemonHealth then formats
 * the row, taking counts and messages out of its string metadata through value, blank and countOf.
 * The health write mark, a file kept in the data directory apart from the archive, overrides the
 * liveness that the row alone would give.
 */
#include "cli/internal/daemon/daemon_status.h"

#include <fmt/format.h>

#include <vector>

#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/clibase/safe_text.h"
#include "cli/internal/daemon/daemon_loop.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/text.h"
#include "core/consent/record.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/import_state.h"

namespace strovia::daemon {

namespace {

// The value as stored, "" when the key is absent.
std::string value(const schema::StringMap& m, std::string_view key) {
  // An absent key and a key stored as "" look the same to callers; where presence alone matters,
  // as for upload_queued, the map is asked with contains instead.
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The first of `keys` whose value is not blank, as stored; "0" when none.
std::string countOf(const schema::StringMap& m, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority: with the first stored as "" and the second as "4",
  // the result is "4". The text is not parsed, so a value that is no number is printed as it
  // stands.
  for (std::string_view key : keys) {
    std::string v = value(m, key);
    if (!blank(v)) return v;
  }
  return "0";
}

int fail(std::ostream& err, std::string_view message) {
  err << "daemon status failed: " << message << "\n";
  return clibase::kStatusFailure;
}

// The archive is closed before the failure is reported.
int failClosed(lifecycle::CLIStore& archive, std::ostream& err, const base::Error& e) {
  (void)archive.Close();
  return fail(err, e.message());
}

}  // namespace

std::string daemonStatusSourceLabel(std::string_view source_type) {
  return clibase::sourceListLabel(source_type);
}

void printDaemonHealth(std::ostream& out, bool found, const base::Time& now,
                       const sqlite::DaemonHealth& row, bool write_failed) {
  // The row is not read on this path, so the caller may pass a default one.
  if (!found) {
    out << (write_failed ? "daemon health: error (not recorded)\n" : "daemon health: never run\n");
    return;
  }
  const schema::StringMap& m = row.Metadata;
  // `write_failed` replaces the liveness word only. Status, heartbeat and age still come from the
  // row and describe it as stored.
  out << fmt::format("daemon health: {} status={} heartbeat={} age={}\n",
                     write_failed ? "error" : daemonLiveness(now, row), row.Status,
                     clibase::formatCLITime(row.HeartbeatAt),
                     formatDuration(now.Sub(row.HeartbeatAt)));
  // The line is left open here because the quarantined count may still follow.
  out << fmt::format("last reconcile: {} scanned={} imported={} skipped={} failed={}",
                     clibase::formatCLITime(row.LastReconcileAt), row.LastScanned, row.LastImported,
                     row.LastSkipped, row.LastFailed);
  // Set aside, not failed: the health stays "ok" and says how many.
  if (const std::string quarantined = value(m, kQuarantinedMetadataKey);
      !base::TrimSpace(quarantined).empty())
    out << " quarantined=" << quarantined;
  out << "\n";
  // Rows written by other builds may carry the older upload summary.
  if (m.contains("upload_queued") || !value(m, "upload_uploaded").empty()) {
    // An upload_queued that is present but empty is enough to get here and prints queued=0; an
    // empty upload_uploaded is not.
    out << fmt::format("upload: queued={} uploaded={} rejected={}\n", countOf(m, {"upload_queued"}),
                       countOf(m, {"upload_uploaded"}), countOf(m, {"upload_rejected"}));
    if (std::string v = value(m, "upload_skip_reason"); !v.empty()) {
      out << "upload skipped: " << clibase::scrubErrorText(v) << "\n";
    }
    if (std::string v = value(m, "upload_last_success"); !v.empty()) {
      out << "upload last success: " << v << "\n";
    }
    if (std::string v = value(m, "upload_last_error"); !v.empty()) {
      out << "upload last error: " << clibase::scrubErrorText(v) << "\n";
    }
  }
  // The state opens the whole backup block: without it, a stored skip reason or last error is not
  // printed either.
  if (std::string state = value(m, "artifact_sync_state"); !state.empty()) {
    // Some labels differ from the keys behind them: "confirming" shows artifact_sync_uploaded and
    // "thread_waiting" shows artifact_sync_thread_queued. Where two keys are given, the second is
    // read only when the first is blank.
    out << fmt::format(
        "artifact backup: state={} planned={} hashing={} uploading={} confirming={} verified={} "
        "blocked={} "
        "retrying={} threads={}/{} thread_uploading={} thread_confirming={} thread_waiting={} "
        "thread_attention={}\n",
        state, countOf(m, {"artifact_sync_planned"}), countOf(m, {"artifact_sync_hashing"}),
        countOf(m, {"artifact_sync_uploading"}), countOf(m, {"artifact_sync_uploaded"}),
        countOf(m, {"artifact_sync_verified"}), countOf(m, {"artifact_sync_blocked"}),
        countOf(m, {"artifact_sync_retrying"}),
        countOf(m, {"artifact_sync_thread_backed_up", "artifact_sync_thread_synced"}),
        countOf(m, {"artifact_sync_thread_total"}),
        countOf(m, {"artifact_sync_thread_uploading", "artifact_sync_thread_syncing"}),
        countOf(m, {"artifact_sync_thread_confirming"}),
        countOf(m, {"artifact_sync_thread_queued"}),
        countOf(m, {"artifact_sync_thread_attention"}));
    if (std::string v = value(m, "artifact_sync_skip_reason"); !v.empty()) {
      out << "artifact sync skipped: " << clibase::scrubErrorText(v) << "\n";
    }
    // The hint is chosen by the stored value, not the scrubbed text, because artifactSyncErrorHint
    // compares whole codes; other error texts get no hint.
    if (std::string v = value(m, "artifact_sync_last_error"); !v.empty()) {
      out << "artifact sync last error: " << clibase::scrubErrorText(v) << artifactSyncErrorHint(v)
          << "\n";
    }
  }
  if (std::string v = value(m, "cloud_heartbeat"); !v.empty()) {
    out << "cloud heartbeat: " << clibase::scrubErrorText(v) << "\n";
  }
  // Trimming only decides whether the line appears. The text keeps its own spaces, so " codex:
  // capture_failed " prints with both of them.
  if (!blank(row.LastError))
    out << "last error: " << clibase::scrubErrorText(row.LastError) << "\n";
}

int runDaemonStatus(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon status", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;

  // A failed open has no archive to close, hence plain fail; the reads below report through
  // failClosed.
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) return fail(err, "open local store: " + archive.error().message());
  sqlite::Store& store = archive->store();
  auto states = sqlite::ListImportStates(store);
  if (!states) return failClosed(*archive, err, states.error());
  auto failures = sqlite::ListImportFailures(store);
  if (!failures) return failClosed(*archive, err, failures.error());
  // A missing row is not an error here. The outer result carries a read failure, the inner
  // optional says whether the daemon ever stored a row.
  auto health = sqlite::IfFound(sqlite::GetDaemonHealth(store));
  if (!health) return failClosed(*archive, err, health.error());

  out << "data dir: " << data_dir << "\n";
  // Only the presence of the mark counts for the health line; printHealthWriteMark reads it again
  // for the time and the error.
  printDaemonHealth(out, health->has_value(), base::Now(), health->value_or(sqlite::DaemonHealth{}),
                    readHealthWriteMark(archive->dataDir()).has_value());
  printHealthWriteMark(out, archive->dataDir());
  printMachineIDReplacement(out, archive->dataDir());
  out << "capture files: " << states->size() << "\n";
  out << "quarantined files: " << failures->size() << "\n";
  // Only a record that was never written brings the note. A damaged consent.json fails to load
  // with another error and prints nothing here.
  if (auto record = consent::Load(archive->dataDir());
      !record && base::Is(record.error(), consent::ErrConsentNotRecorded)) {
    out << "upload consent: missing (cloud upload disabled; review and confirm with strovia sync "
           "enable --confirm)\n";
  }
  // Element 0 is read below, so an empty list has to leave here, and the per-file lines are
  // skipped with it.
  if (states->empty()) {
    out << "last import: never\n";
    return clibase::kStatusOK;
  }
  // The latest time is searched for over the whole list, so the result does not depend on the
  // order of the states.
  base::Time last = (*states)[0].LastImportedAt;
  for (const sqlite::ImportState& s : *states) {
    if (s.LastImportedAt.After(last)) last = s.LastImportedAt;
  }
  out << "last import: " << clibase::formatCLITime(last) << "\n";
  for (const sqlite::ImportState& s : *states) {
    out << fmt::format("- {} {} {}\n", daemonStatusSourceLabel(s.SourceType), s.SourcePath,
                       s.Watermark);
  }
  // A quarantined file may be among the states too; it then has both a "- " and a "! " line.
  for (const sqlite::ImportFailure& f : *failures) {
    out << fmt::format("! {} {} {}\n", daemonStatusSourceLabel(f.SourceType), f.SourcePath,
                       clibase::scrubErrorText(f.Error));
  }
  return clibase::kStatusOK;
}

}  // namespace strovia::daemon
