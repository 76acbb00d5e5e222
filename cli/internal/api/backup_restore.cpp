/*
 * Gathers one record from the local archive, the cloud session and a restore manifest, and answers
 * the request with it. The handler calls the snapshot builder, which fills the local part first:
 * artifactFreshness seeds an entry per machine, source, project and chat, picks one upload row per
 * lineage and counts it into its entries. Only with an active session does it go on to the
 * manifest, from the cache or the cloud, which restorePreviewFromManifest turns into the preview.
 * Each early return hands back the record as filled so far, so a missing preview does not cost the
 * caller the local lists.
 */
#include "cli/internal/api/backup_restore.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/api/server.h"
#include "cli/internal/api/session_records.h"
#include "cli/internal/apiserve/reply.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/machine/identity.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

namespace fp = base::filepath;
namespace restore = artifactsync::restore;

constexpr std::string_view kRestoreUnavailable = "Cloud restore is temporarily unavailable: ";

// Gives empty text when the time cannot be formatted; the time fields filled from it are left out
// of the JSON when empty.
std::string SnapshotTime(const base::Time& t) {
  auto text = base::FormatRFC3339Nano(t.UTC());
  return text ? *text : "";
}

bool AcknowledgedState(std::string_view state) {
  return state == "verified" || state == "processing" || state == "searchable";
}

// Adds one row to one entry. A state that is neither rejected nor acknowledged, an unknown one
// included, counts as pending. `latest` is keyed by the entry's address, so the entry must not
// move between calls.
void Count(acknowledgedBackupDTO& entry, std::map<acknowledgedBackupDTO*, base::Time>& latest,
           const sqlite::ArtifactUpload& row) {
  ++entry.ArtifactCount;
  if (row.State == "blocked" || row.State == "retrying") {
    ++entry.RejectedUploads;
  } else if (AcknowledgedState(row.State)) {
    // The times themselves are compared, not their text: with trailing zeros dropped, "09:30:00Z"
    // sorts after "09:30:00.25Z" as text although it is earlier.
    const base::Time at = row.UpdatedAt.UTC();
    auto it = latest.find(&entry);
    if (it == latest.end() || at.After(it->second)) {
      latest[&entry] = at;
      entry.AcknowledgedAt = SnapshotTime(at);
    }
  } else {
    ++entry.PendingUploads;
  }
}

// Runs once all rows are counted, as the worst standing wins: three artifacts, one blocked, one
// waiting and one verified, give "rejected". An entry no row counted for becomes
// "not_acknowledged".
void SetBackupState(std::map<std::string, acknowledgedBackupDTO>& entries) {
  for (auto& [key, e] : entries) {
    if (e.RejectedUploads > 0) {
      e.BackupState = "rejected";
    } else if (e.PendingUploads > 0) {
      e.BackupState = "pending";
    } else if (e.ArtifactCount == 0) {
      e.BackupState = "not_acknowledged";
    } else {
      e.BackupState = "verified";
    }
  }
}

// The counts start at zero and BackupState stays empty until SetBackupState has run.
acknowledgedBackupDTO Acknowledged(std::string id, std::string label, std::string kind) {
  acknowledgedBackupDTO e;
  e.ID = std::move(id);
  e.Label = std::move(label);
  e.Kind = std::move(kind);
  return e;
}

std::string MetadataValue(const schema::Session& s, const std::string& key) {
  auto it = s.Metadata.find(key);
  return it == s.Metadata.end() ? "" : it->second;
}

}  // namespace

// The map hands the entries over in key order and the sort is stable, so entries with equal
// labels, such as two projects whose paths end in the same name, keep a fixed order between
// requests.
std::vector<acknowledgedBackupDTO> sortedAcknowledged(
    const std::map<std::string, acknowledgedBackupDTO>& entries) {
  std::vector<acknowledgedBackupDTO> out;
  out.reserve(entries.size());
  for (const auto& [key, e] : entries) out.push_back(e);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Label < b.Label; });
  return out;
}

// Entries are seeded from the sessions before any row is read, so that a chat or project without
// uploads is still listed, with zero counts.
acknowledgedLists artifactFreshness(const std::vector<sqlite::ArtifactUpload>& rows,
                                    const std::vector<schema::Session>& sessions,
                                    std::string_view machine_id, std::string_view machine_label) {
  std::map<std::string, acknowledgedBackupDTO> machines, sources, projects, chats;
  const std::string id(base::TrimSpace(machine_id));
  if (!id.empty()) {
    std::string label(base::TrimSpace(machine_label));
    if (label.empty()) label = kThisMachineLabel;
    machines[id] = Acknowledged(id, label, "machine");
  }

  std::map<std::string, const schema::Session*> by_id;
  for (const schema::Session& s : sessions) {
    // Points into `sessions`, which must outlive the map. Of two sessions with the same id the
    // later one is used, here and in `chats`.
    by_id[s.ID] = &s;
    if (!sources.contains(s.SourceType)) {
      sources[s.SourceType] = Acknowledged(s.SourceType, s.SourceType, "source");
    }
    // The title and the project path are captured text: shown redacted, as
    // everywhere in the API. The path is redacted whole before its last
    // element is taken, so that a secret the cut would split is still found.
    std::string label = redact::RedactStandard(s.Title.empty() ? s.SourceSessionID : s.Title);
    chats[s.ID] = Acknowledged(s.ID, std::move(label), "chat");
    const std::string project(base::TrimSpace(s.ProjectPath));
    // Keyed by the unredacted path, so two projects whose paths look alike once redacted remain
    // separate entries.
    if (!project.empty() && !projects.contains(project)) {
      const std::string shown = redact::RedactStandard(project);
      projects[project] = Acknowledged(shown, fp::Base(shown), "project");
    }
  }

  // One row per artifact lineage.
  std::map<std::string, const sqlite::ArtifactUpload*> lineages;
  for (const sqlite::ArtifactUpload& row : rows) {
    auto session = by_id.find(row.SessionID);
    if (session == by_id.end()) continue;
    const std::string source_path(base::TrimSpace(MetadataValue(*session->second, "source_path")));
    // Both paths are cleaned first, so "/a//b" matches "/a/b". A session that records no source
    // path takes rows of any file.
    if (!source_path.empty() && fp::Clean(source_path) != fp::Clean(row.SourcePath)) continue;
    // The NUL between the parts keeps different lineages from running together: "ab" with "c" and
    // "a" with "bc" would otherwise give the same key.
    std::string key = row.SourceType;
    for (const std::string* part : {&row.SourceID, &row.SourceSessionID, &row.SessionID}) {
      key.push_back('\0');
      key += *part;
    }
    auto [it, inserted] = lineages.try_emplace(std::move(key), &row);
    if (inserted) continue;
    const sqlite::ArtifactUpload& kept = *it->second;
    // A later generation wins whatever its state: a pending generation 2 replaces a verified
    // generation 1, and the lineage then counts as pending. On a full tie the row already kept
    // stays.
    if (row.Generation > kept.Generation ||
        (row.Generation == kept.Generation && row.UpdatedAt.After(kept.UpdatedAt))) {
      it->second = &row;
    }
  }

  // Holds addresses of map elements, which std::map keeps in place; nothing is added to or removed
  // from the four maps from here on.
  std::map<acknowledgedBackupDTO*, base::Time> latest;
  for (const auto& [key, row] : lineages) {
    // Cannot miss: rows of unknown sessions were skipped before they reached `lineages`.
    const schema::Session& session = *by_id.at(row->SessionID);
    std::vector<acknowledgedBackupDTO*> targets;
    if (auto m = machines.find(id); !id.empty() && m != machines.end())
      targets.push_back(&m->second);
    // Sources were seeded from the sessions' types, so a row of a type that no session has counts
    // for no source, though still for its chat.
    if (auto src = sources.find(row->SourceType); src != sources.end())
      targets.push_back(&src->second);
    if (auto chat = chats.find(row->SessionID); chat != chats.end())
      targets.push_back(&chat->second);
    const std::string project(base::TrimSpace(session.ProjectPath));
    if (auto p = projects.find(project); !project.empty() && p != projects.end()) {
      targets.push_back(&p->second);
    }
    for (acknowledgedBackupDTO* target : targets) Count(*target, latest, *row);
  }

  // Must come before the lists are built, since sortedAcknowledged copies the entries.
  for (auto* kind : {&machines, &sources, &projects, &chats}) SetBackupState(*kind);
  return acknowledgedLists{sortedAcknowledged(machines), sortedAcknowledged(sources),
                           sortedAcknowledged(projects), sortedAcknowledged(chats)};
}

restorePreviewDTO restorePreviewFromManifest(const restore::Manifest& manifest) {
  restorePreviewDTO out;
  out.SourceBackedCount = manifest.SourceBackedCount;
  out.NormalizedOnlyCount = manifest.NormalizedOnlyCount;
  out.BackfillAvailableCount = manifest.BackfillAvailableCount;
  out.UnavailableCount = manifest.UnavailableCount;
  out.Partial = manifest.Partial;

  // Shared by artifacts and session records. Two artifacts of one session followed by its session
  // record with 10 messages give SessionCount 1 and add nothing to MessageCount, which grows only
  // when a session is first met as a session record.
  std::set<std::string> seen;
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    const restore::Entry& entry = manifest.Entries[i];
    restorePreviewEntryDTO e;
    // Stays only for an entry with neither artifact nor session; the position keeps such ids
    // distinct within the manifest.
    e.ID = "entry:" + std::to_string(i);
    e.Classification = entry.Classification;
    e.Reason = entry.Reason;
    e.Selectable = entry.Classification != restore::kClassificationUnavailable;
    if (entry.Artifact) {
      const restore::Artifact& a = *entry.Artifact;
      e.ID = "artifact:" + a.ArtifactID;
      e.Label = a.SourceType + " \u00b7 " + redact::RedactStandard(a.SourceSessionID);
      e.Kind = "artifact";
      e.MachineID = a.MachineID;
      e.SessionID = a.SessionID;
      e.ArtifactID = a.ArtifactID;
      if (!a.LastActivityAt.IsZero()) e.LastActivityAt = SnapshotTime(a.LastActivityAt);
      e.SourceType = a.SourceType;
      e.CapturedAt = SnapshotTime(a.CapturedAt);
      if (seen.insert(a.SessionID).second) ++out.SessionCount;
    } else if (entry.Session) {
      const restore::LegacySession& s = *entry.Session;
      e.ID = "session:" + s.SessionID;
      e.Label = redact::RedactStandard(s.Title);
      e.Kind = "session";
      e.MachineID = s.MachineID;
      e.SessionID = s.SessionID;
      e.SourceType = s.SourceType;
      e.CapturedAt = SnapshotTime(s.UpdatedAt);
      e.LastActivityAt = e.CapturedAt;
      if (seen.insert(s.SessionID).second) {
        ++out.SessionCount;
        out.MessageCount += s.MessageCount;
      }
    }
    out.Entries.push_back(std::move(e));
  }

  std::map<std::string, restoreSourceMachineDTO> machines;
  // Counted per pair, so a session found on two machines counts once for each, and the machines'
  // counts may add up to more than SessionCount.
  std::set<std::pair<std::string, std::string>> machine_sessions;
  for (const restorePreviewEntryDTO& e : out.Entries) {
    // Such an entry is still listed and counted in the preview, but belongs to no source machine.
    if (e.MachineID.empty()) continue;
    auto [it, created] = machines.try_emplace(e.MachineID);
    restoreSourceMachineDTO& m = it->second;
    if (created) {
      m.ID = e.MachineID;
      auto label = manifest.MachineLabels.find(e.MachineID);
      m.Label = label != manifest.MachineLabels.end() && !label->second.empty() ? label->second
                                                                                : e.MachineID;
    }
    if (machine_sessions.emplace(e.MachineID, e.SessionID).second) ++m.SessionCount;
    if (e.LastActivityAt > m.NewestSessionAt) m.NewestSessionAt = e.LastActivityAt;
  }
  for (auto& [id, m] : machines) out.SourceMachines.push_back(std::move(m));
  return out;
}

base::Result<backupRestoreSnapshotDTO> backupRestoreSnapshot(const Server& s,
                                                             const base::Context& ctx) {
  if (s.Store == nullptr) return base::Fail(base::NewError("store is required"));
  backupRestoreSnapshotDTO out;
  out.LocalSessionCount = TRY(s.Store->CountRows("sessions"));
  const std::string data_dir = s.dataDir();
  // A sync state that does not load is read as the default one rather than failing the request.
  cloudsync::State sync = cloudsync::Load(data_dir).value_or(cloudsync::State{});
  const CloudSession session = s.cloudSession(ctx);

  backupRestoreStateDTO& state = out.State;
  state.CloudSession = normalizeCloudSessionState(session.State);
  state.SyncEnabled = sync.Enabled;
  const bool active = session.State == kCloudSessionActive;
  state.CloudAvailable = active;

  auto rows = sqlite::ListArtifactUploads(*s.Store);
  auto sessions = s.Store->ListSessions();
  std::string machine_id;
  std::string machine_label = kThisMachineLabel;
  // Without a readable identity the id stays empty, and artifactFreshness then lists no machine.
  if (auto identity = machine::Load(machine::Path(data_dir))) {
    machine_id = identity->ID;
    if (!base::TrimSpace(identity->Label).empty()) machine_label = identity->Label;
  }
  // If the upload rows cannot be listed, every entry reads "not_acknowledged"; if the sessions
  // cannot, at most this machine remains, with zero counts.
  acknowledgedLists lists = artifactFreshness(rows ? *rows : std::vector<sqlite::ArtifactUpload>{},
                                              sessions ? *sessions : std::vector<schema::Session>{},
                                              machine_id, machine_label);
  state.Machines = std::move(lists.Machines);
  state.Sources = std::move(lists.Sources);
  state.Projects = std::move(lists.Projects);
  state.Chats = std::move(lists.Chats);

  // With an active session, a restore failure further down replaces this one: the record holds a
  // single failure.
  if (!session.Failure.empty()) state.Failure = backupFailureDTO{"cloud_access", session.Failure};
  if (!active) return out;

  // A failed lookup leaves the list empty, and the manifest is asked for all the same.
  std::vector<std::string> backfill =
      localBackfillAvailableSessionIDs(s, ctx, sync).value_or(std::vector<std::string>{});
  std::shared_ptr<restore::RestoreClient> client = s.CloudRestoreClient;
  // A client set on the server takes precedence; otherwise one is made for this request from the
  // session's endpoint and token.
  if (!client) {
    client = std::make_shared<artifactsync::HTTPClient>(
        artifactsync::NewHTTPClient(session.Endpoint, session.Token));
  }
  const restore::Scope scope{
      .Mode = "whole", .ParserVersionPolicy = "reparse_current", .ConflictPolicy = "reject"};
  // A valid manifest of the same request is shown again: the cloud's view
  // of the backup changes slowly, and each new manifest costs it work.
  const std::string cache_key = restoreManifestKey(session, data_dir, scope, backfill);
  if (s.restoreManifests) {
    if (auto kept = s.restoreManifests->Find(cache_key, base::Now())) {
      state.RestorePreview = restorePreviewFromManifest(*kept);
      return out;
    }
  }
  auto manifest = createRestoreManifest(ctx, *client, backfill, restoreIdempotencyKey(), scope);
  if (!manifest) {
    // An unavailable endpoint leaves both the preview and the restore failure unset. Any other
    // error, also one that is no ClientError, is shown as a "restore" failure, and the record is
    // still returned.
    const auto* ce = base::As<artifactsync::ClientError>(manifest.error());
    if (ce == nullptr || ce->Code != artifactsync::kCodeEndpointUnavailable) {
      state.Failure = backupFailureDTO{
          "restore", std::string(kRestoreUnavailable) + manifest.error().message()};
    }
    return out;
  }
  // Stored before the manifest is kept: if storing fails, the request fails with nothing cached,
  // and the next one asks for a manifest and tries to store the names again.
  TRY(rememberRestoreMachines(s, ctx, *manifest));
  if (s.restoreManifests) s.restoreManifests->Keep(cache_key, *manifest);
  state.RestorePreview = restorePreviewFromManifest(*manifest);
  return out;
}

// Cloud failures written into the record still answer 200; only a snapshot that could not be built
// gives 500.
void handleBackupRestore(const Server& s, Request& r, ResponseWriter& w) {
  auto snapshot = backupRestoreSnapshot(s, r.context);
  if (!snapshot) {
    writeError(w, 500, snapshot.error().message());
    return;
  }
  writeJSON(w, 200, *snapshot);
}

}  // namespace strovia::api
