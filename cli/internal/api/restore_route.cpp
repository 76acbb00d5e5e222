/*
 * Turns a restore request into a scope, has the cloud make a manifest for it, and applies that
 * manifest to the local store. handleRestore carries the data through in one pass: body, optional
 * DTO, restore::Scope, manifest, runner result, reply DTO. A step that fails writes its own reply
 * and returns, so later steps can rely on the earlier ones. The session's endpoint and token serve
 * the default client and the snapshot readers alike. The runner goes first and the legacy session
 * restore second, and the reply adds up their counts.
 */
#include "cli/internal/api/restore_route.h"

#include <algorithm>
#include <memory>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"
#include "core/cloudsync/state.h"
#include "core/restore/activity_window.h"
#include "core/restore/legacy_sessions.h"
#include "core/restore/runner.h"
#include "core/restore/selection.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::decodeJSONBody;
using apiserve::firstJSONValue;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

namespace arestore = artifactsync::restore;

// The two prefixes tell the stages apart: this one means no manifest was obtained, the next that a
// manifest was there but the runner failed on it.
constexpr std::string_view kRestoreUnavailable = "Cloud restore is temporarily unavailable: ";
constexpr std::string_view kRestoreNotApplied = "Local restore could not be applied: ";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The result has two levels: a failed Result is a refused body, while a good Result with an empty
// optional means no scope was sent. Callers must test the outer level before they read the inner
// one.
base::Result<std::optional<restoreScopeDTO>> decodeRestoreRequest(const Request& r) {
  if (firstJSONValue(r.body).empty()) return std::optional<restoreScopeDTO>();
  restoreRequestDTO request;
  TRY(decodeJSONBody(r, request));
  return request.Scope;
}

std::vector<std::string> normalizedRestoreIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // Blanks are judged after trimming, so " " is dropped and " a " is kept as "a".
    std::string trimmed = Trimmed(id);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  // std::unique removes adjacent repeats, so the sort has to come first: "b", "b", "a" becomes
  // "a", "b", "b" and then "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

restore::Scope restoreScopeFromRequest(const std::optional<restoreScopeDTO>& requested) {
  restore::Scope scope;
  scope.Mode = "whole";
  scope.ParserVersionPolicy = std::string(restore::kParserReparseCurrent);
  scope.ConflictPolicy = std::string(restore::kConflictReject);
  if (!requested) return scope;
  // The window is copied untrimmed, so a leading space in activityFrom reaches the window check as
  // sent.
  scope.ActivityFrom = requested->ActivityFrom;
  scope.ActivityTo = requested->ActivityTo;
  scope.MachineIDs = normalizedRestoreIDs(requested->MachineIDs);
  scope.SessionIDs = normalizedRestoreIDs(requested->SessionIDs);
  scope.ArtifactIDs = normalizedRestoreIDs(requested->ArtifactIDs);
  scope.AllowPartial = requested->AllowPartial;
  scope.Mode = Trimmed(requested->Mode);
  if (scope.Mode.empty()) {
    // This looks at the normalized lists, not the sent ones: sessionIds [" "] leaves no id, so a
    // blank mode becomes "whole".
    const bool any =
        !scope.MachineIDs.empty() || !scope.SessionIDs.empty() || !scope.ArtifactIDs.empty();
    scope.Mode = any ? "selective" : "whole";
  }
  const std::string parser = Trimmed(requested->ParserVersionPolicy);
  if (!parser.empty()) scope.ParserVersionPolicy = parser;
  const std::string conflict = Trimmed(requested->ConflictPolicy);
  if (!conflict.empty()) scope.ConflictPolicy = conflict;
  return scope;
}

base::Status validateRestoreScope(const restore::Scope& scope) {
  // The window goes first, so a scope with a bad window and a bad policy answers with the window's
  // text.
  TRY(restore::ValidateActivityWindow(scope));
  if (scope.ConflictPolicy != restore::kConflictReject &&
      scope.ConflictPolicy != restore::kConflictReplace) {
    return base::Fail(base::NewError("restore conflict policy is invalid"));
  }
  if (scope.ParserVersionPolicy != restore::kParserReparseCurrent &&
      scope.ParserVersionPolicy != restore::kParserRequireManifest) {
    return base::Fail(base::NewError("restore parser version policy is invalid"));
  }
  return base::Ok();
}

int cloudRestoreStatus(const base::Error& err) {
  const auto* ce = base::As<artifactsync::ClientError>(err);
  if (ce == nullptr) return 503;
  // Codes are compared whole, so "sync_forbidden" does not match "forbidden" and falls through to
  // 503.
  const std::string& code = ce->Code;
  if (code == "unauthorized" || code == "forbidden") return 401;
  if (code == "conflict") return 409;
  if (code == "bad_request") return 400;
  return 503;
}

void handleRestore(const Server& s, Request& r, ResponseWriter& w) {
  // requireStore has already written the error reply when it returns null, so the handler must not
  // write another.
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  auto requested = decodeRestoreRequest(r);
  // Tests the outer Result, so an empty body passes here with an empty optional. Decoding comes
  // before the session check: malformed JSON answers 400 even without a session, while a bad
  // policy without one answers 401.
  if (!requested) {
    writeError(w, 400, "invalid restore request");
    return;
  }
  const CloudSession session = s.cloudSession(r.context);
  if (session.State != kCloudSessionActive) {
    writeError(w, 401, "An active Cloud session is required for restore");
    return;
  }
  const restore::Scope scope = restoreScopeFromRequest(*requested);
  if (auto valid = validateRestoreScope(scope); !valid) {
    writeError(w, 400, valid.error().message());
    return;
  }

  const std::string data_dir = s.dataDir();
  // A sync state that cannot be loaded, or a backfill list that cannot be built, counts as empty,
  // so the restore goes on without backfill ids.
  const cloudsync::State sync = cloudsync::Load(data_dir).value_or(cloudsync::State{});
  const std::vector<std::string> backfill =
      localBackfillAvailableSessionIDs(s, r.context, sync).value_or(std::vector<std::string>{});
  // A client set on the server takes precedence over one built from the session.
  std::shared_ptr<arestore::RestoreClient> client = s.CloudRestoreClient;
  if (!client) {
    auto cloud = std::make_shared<artifactsync::HTTPClient>(
        artifactsync::NewHTTPClient(session.Endpoint, session.Token));
    // Downloads end, and are tried again, once they stall for the user's time.
    cloud->DataHTTP = http::Client({.low_speed_limit = cloudcall::kLowSpeedLimit,
                                    .low_speed_time = cloudcall::StallTimeFromEnv()});
    client = std::move(cloud);
  }
  auto manifest =
      createRestoreManifest(r.context, *client, backfill, restoreIdempotencyKey(), scope);
  if (!manifest) {
    writeError(w, cloudRestoreStatus(manifest.error()),
               std::string(kRestoreUnavailable) + manifest.error().message());
    return;
  }
  // Labels are stored before the runner starts, so they remain when the restore itself then fails.
  if (!rememberRestoreMachines(s, r.context, *manifest)) {
    writeError(w, 500, "could not persist source machine names");
    return;
  }

  auto runner = restore::NewRunner(
      {.Store = store,
       .DataDir = data_dir,
       .AllowPartial = scope.AllowPartial,
       .ConflictPolicy = scope.ConflictPolicy,
       .ParserVersionPolicy = scope.ParserVersionPolicy,
       .Snapshots = restore::CloudSnapshots(session.Endpoint, session.Token),
       .EarlierGenerations = restore::CloudEarlierGenerations(
           [client](const base::Context& c, const restore::Scope& more) {
             // The lambda holds its own reference to the client, and each further manifest gets a
             // fresh idempotency key.
             return client->CreateRestoreManifest(c, more, restoreIdempotencyKey());
           })});
  if (!runner) {
    writeError(w, 500, "Local restore could not be initialized");
    return;
  }
  restore::ApplyOutcome applied = runner->Apply(r.context, client.get(), *manifest);
  // Err is a status, not an error, so ! is true when the restore failed.
  if (!applied.Err) {
    // A selection that names what the backup lacks is a request this route
    // cannot serve, not the cloud's trouble: asking again brings the same
    // answer.
    const bool unmatched = base::Is(applied.Err.error(), restore::ErrNothingSelected) ||
                           restore::restoreErrorCode(applied.Err) == restore::kCodeNotInBackup;
    writeError(w, unmatched ? 400 : cloudRestoreStatus(applied.Err.error()),
               std::string(kRestoreNotApplied) + applied.Err.error().message());
    return;
  }

  const restore::Result& result = applied.Result;
  restoreResultDTO out;
  out.Sessions = result.Sessions;
  out.Messages = result.Messages;
  out.Chunks = result.Chunks;
  // Both artifact counts come from the same runner figure.
  out.RawSourceFilesRestored = result.RestoredArtifacts;
  out.SourceBackedArtifacts = result.RestoredArtifacts;
  out.NormalizedOnly = result.NormalizedOnly;
  out.BackfillAvailable = result.BackfillAvailable;
  out.Unavailable = result.Unavailable;
  out.Conflicts = result.Conflicts;
  out.Partial = result.Partial;
  out.Skipped = result.Items;
  out.Skipped.insert(out.Skipped.end(), result.SkippedItems.begin(), result.SkippedItems.end());

  // Trouble here does not change the status: a snapshot that cannot be fetched still answers 200,
  // with Unavailable raised and Partial set.
  const restore::LegacyResult legacy = restore::RestoreLegacySessions(
      r.context, *store, restore::CloudSnapshots(session.Endpoint, session.Token), *manifest);
  out.Sessions += legacy.Sessions;
  out.Messages += legacy.Messages;
  out.Chunks += legacy.Chunks;
  out.Unavailable += legacy.Unavailable;
  out.Conflicts += legacy.Conflicts;
  out.Partial = out.Partial || legacy.Partial;
  writeJSON(w, 200, out);
}

}  // namespace strovia::api
