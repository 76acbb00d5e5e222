/*
 * Serves the routes that show, configure and apply storage optimization and that restore an
 * optimized session. The first three answer with a snapshot, which joins the saved policy, a
 * preview from the engine and the Cloud state. The snapshot carries a review id, a digest of what
 * the preview would affect; turning the policy on requires that id back and compares it with a
 * newly computed preview. Restore hands the engine a callback that fetches a manifest and writes
 * the file, and failures carry tags that choose the HTTP answer. An engine is built for each
 * request and borrows the server's store, so handlers check the store first.
 */
#include "cli/internal/api/storage_optimization.h"

#include <memory>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/api/restore_route.h"
#include "cli/internal/api/server.h"
#include "cli/internal/api/session_records.h"
#include "cli/internal/api/source_settings.h"
#include "cli/internal/apiserve/reply.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/capture/sources_file.h"
#include "core/cloudsync/state.h"
#include "core/restore/runner.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::firstJSONValue;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeJSON;

namespace {

namespace cloudrestore = artifactsync::restore;

// Apply and restore pass the same actor to the engine.
constexpr std::string_view kDesktopActor = "desktop_user";
// Passed to Engine::Apply, which the handler calls once per request without looping; whatever that
// call leaves undone waits for another request.
constexpr int kApplyLimit = 32;

// The range is spelled out here, while the query check uses kMinKeepDays and kMaxKeepDays;
// changing those bounds means changing this text too.
constexpr std::string_view kKeepDaysInvalid = "Keep days must be between 1 and 36500";
constexpr std::string_view kStatusUnavailable = "Storage optimization status is unavailable";
constexpr std::string_view kSettingsUnavailable = "Storage optimization settings are unavailable";

// The facts about one eligible session that the user's consent covers. A change in size, checksum
// or artifacts gives another review id, so consent to the earlier state no longer counts.
struct reviewedEntry {
  std::string sessionId;
  int64_t bytes = 0;
  std::string sourceChecksum;
  std::vector<std::string> artifactIds;
};
// These keys are part of the hashed text: renaming one, or changing how an empty list is written,
// changes review ids that clients may still hold.
constexpr auto JsonFields(const reviewedEntry*) {
  return std::tuple{json::Field{"sessionId", &reviewedEntry::sessionId},
                    json::Field{"bytes", &reviewedEntry::bytes},
                    json::Field{"sourceChecksum", &reviewedEntry::sourceChecksum},
                    json::Field{"artifactIds", &reviewedEntry::artifactIds, json::kNullWhenEmpty}};
}

// The text that is hashed into the review id. The period is part of it, so 30 and 60 days give
// different ids even when the same sessions are eligible.
struct storageReview {
  int64_t keepDays = 0;
  std::vector<reviewedEntry> entries;
};
constexpr auto JsonFields(const storageReview*) {
  return std::tuple{json::Field{"keepDays", &storageReview::keepDays},
                    json::Field{"entries", &storageReview::entries, json::kNullWhenEmpty}};
}

// Where a restore through the route failed on its way to the file, beyond
// what the engine tells (RestoreStepFailure).
enum class restoreStage { kManifest, kInitialization, kNative };

// Reads one JSON object into `out`: keys the record lacks are refused, and
// nothing but white space may follow it within the body the route read.
template <typename T>
base::Status decodeStorageOptimizationRequest(const Request& r, T& out) {
  const std::string_view value = firstJSONValue(r.body);
  if (value.empty()) return base::Fail(base::NewError("request body is required"));
  TRY(json::Unmarshal(value, out, json::DecodeOptions{.strict = true}));
  // firstJSONValue must return a view into r.body, since the end is found by pointer distance. For
  // the body "{} {}" the value has offset 0 and size 2, so the rest is " {}", which is not blank
  // and is refused.
  const size_t end = static_cast<size_t>(value.data() - r.body.data()) + value.size();
  if (!base::TrimSpace(r.body.substr(end)).empty())
    return base::Fail(base::NewError("request must contain one JSON object"));
  return base::Ok();
}

}  // namespace

// An absent or blank parameter gives 0, which the snapshot takes as "use the saved period". A
// number that is given must parse and lie within the bounds, so 0 never stands for a rejected
// value: that returns an error.
base::Result<int64_t> storageOptimizationKeepDaysFromRequest(const Request& r) {
  auto it = r.query.find("keepDays");
  if (it == r.query.end()) return 0;
  const std::string_view text = base::TrimSpace(it->second);
  if (text.empty()) return 0;
  auto days = base::ParseInt(text);
  if (!days || *days < storageopt::kMinKeepDays || *days > storageopt::kMaxKeepDays)
    return base::Fail(base::NewError("invalid keep days"));
  return *days;
}

// Identifies what a user reviewed. The same period and the same eligible entries in the same order
// give the same id, so the configure route can recompute it and needs no stored review.
std::string storageOptimizationReviewID(const storageopt::Preview& preview) {
  storageReview review;
  review.keepDays = preview.Policy.KeepDays;
  for (const storageopt::Entry& e : preview.Entries) {
    // Sessions that are not eligible would not be offloaded, so changes to them do not invalidate
    // a review.
    if (e.State != storageopt::kStateEligible) continue;
    review.entries.push_back(reviewedEntry{e.SessionID, e.Bytes, e.SourceChecksum, e.ArtifactIDs});
  }
  // The records hold only texts and integers: encoding cannot fail.
  const std::string text = json::Marshal(review).value_or("");
  const base::Sha256Digest digest = base::Sha256(text);
  // Keeps the first 16 of the digest's 32 bytes, written as 32 hex characters after the prefix.
  return "storage-review-" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

base::Result<std::vector<capture::SourceConfig>> storageOptimizationSources(const Server& s) {
  capture::LoadedSourcesFile loaded =
      capture::LoadLocalSourcesFileForEdit(base::filepath::Join(s.dataDir(), "sources.json"));
  // Checked before Found, so both an unreadable and an unparseable file stop the engine from being
  // built. The settings view is more lenient and shows a broken file as "invalid"; here, falling
  // back to the default sources would let the engine work on folders the user did not configure.
  if (!loaded.Config) return base::Fail(loaded.Config.error());
  if (loaded.Found) return loaded.Config->SourceConfigs();
  return capture::DefaultSourceConfigs(defaultHomeDir());
}

// The engine gets the store as a plain pointer and must not outlive the server. A null store is
// not caught here; callers check it first.
base::Result<storageopt::Engine> storageOptimizationEngine(const Server& s) {
  std::vector<capture::SourceConfig> sources = TRY(storageOptimizationSources(s));
  return storageopt::Engine{
      .Store = s.Store, .DataDir = s.dataDir(), .Sources = std::move(sources)};
}

// Ready means an active session plus a sync state that is enabled and includes source artifacts.
// The second value is the normalized session state, filled in even when not ready, so a client can
// tell a sign-in problem from a backup setting.
std::pair<bool, std::string> storageOptimizationCloudReady(const Server& s,
                                                           const base::Context& ctx) {
  const CloudSession session = s.cloudSession(ctx);
  bool ready = session.State == kCloudSessionActive;
  if (ready) {
    auto state = cloudsync::Load(s.dataDir());
    // A sync state that cannot be loaded counts as not ready; it is not reported as an error.
    ready = state && state->Enabled && cloudsync::HasDataClass(*state, "source_artifacts");
  }
  return {ready, normalizeCloudSessionState(session.State)};
}

// With keep_days other than 0 the preview is a what-if and nothing is saved: if 30 days are saved
// and 90 are asked for, policy still says 30 while preview and reviewId describe 90. The range is
// not checked here; the query parser does that for the status route.
base::Result<storageOptimizationSnapshotDTO> storageOptimizationSnapshot(const Server& s,
                                                                         const base::Context& ctx,
                                                                         int64_t keep_days) {
  if (s.Store == nullptr) return base::Fail(base::NewError("store is required"));
  storageopt::Policy saved = TRY(storageopt::LoadPolicy(s.dataDir()));
  storageopt::Policy shown = saved;
  if (keep_days != 0) shown.KeepDays = keep_days;
  storageopt::Engine engine = TRY(storageOptimizationEngine(s));
  storageopt::Preview preview = TRY(engine.Preview(ctx, shown));
  auto [ready, cloud_session] = storageOptimizationCloudReady(s, ctx);
  storageOptimizationSnapshotDTO out;
  out.policy = saved;
  // Must run before preview is moved into the result below.
  out.reviewId = storageOptimizationReviewID(preview);
  // Titles are captured text; the review id above does not cover them.
  for (storageopt::Entry& e : preview.Entries) e.Title = redact::RedactStandard(e.Title);
  out.preview = std::move(preview);
  out.cloudSession = std::move(cloud_session);
  out.cloudReady = ready;
  return out;
}

// Gives the short code that the restore callback attaches to a failed native restore. The text for
// the client is chosen separately in writeOptimizedRestoreError, so a new error kind may need a
// case in both.
std::string optimizedRestoreErrorCode(const base::Error& err) {
  if (base::Is(err, restore::ErrRestoreConflict)) return "restore_conflict";
  if (base::Is(err, restore::ErrRestoreChecksumMismatch)) return "checksum_mismatch";
  if (base::Is(err, restore::ErrRestoreUnavailable)) return "restore_unavailable";
  return "restore_failed";
}

// Chooses the answer for restore failures the handler has not dealt with itself. Some causes are
// recognised by error kind, others only by a token in the message, so rewording those messages
// elsewhere would turn their answers into the general 500. The first match wins, and the
// underlying message is not sent to the client.
void writeOptimizedRestoreError(ResponseWriter& w, const base::Error& err) {
  const std::string& text = err.message();
  if (base::Is(err, restore::ErrRestoreConflict) ||
      base::Contains(text, "restore_destination_exists")) {
    return writeError(
        w, 409, "Codex already has a file at this session location; Strovia did not overwrite it");
  }
  if (base::Is(err, restore::ErrRestoreUnavailable) ||
      base::Contains(text, "source_not_cloud_only")) {
    return writeError(w, 409, "This session is not available for Cloud restore");
  }
  if (base::Is(err, restore::ErrRestoreChecksumMismatch)) {
    return writeError(w, 502, "Cloud restore bytes did not match the verified offload record");
  }
  if (base::Contains(text, "source_root_not_configured")) {
    return writeError(w, 409,
                      "The original Codex source folder is no longer configured on this Mac");
  }
  writeError(w, 500, "The Codex session could not be restored safely");
}

// A bad keepDays is the client's error and gives 400; other failures give 500 with a fixed text
// that leaves out the cause.
void handleStorageOptimization(const Server& s, Request& r, ResponseWriter& w) {
  auto keep_days = storageOptimizationKeepDaysFromRequest(r);
  if (!keep_days) return writeError(w, 400, kKeepDaysInvalid);
  auto snapshot = storageOptimizationSnapshot(s, r.context, *keep_days);
  if (!snapshot) return writeError(w, 500, kStatusUnavailable);
  writeJSON(w, 200, *snapshot);
}

// Saves the policy and answers with a new snapshot. Turning it on needs confirmation, a ready
// Cloud and a matching review id, checked in that order; turning it off skips all three, so it
// also works while signed out.
void handleConfigureStorageOptimization(const Server& s, Request& r, ResponseWriter& w) {
  if (s.Store == nullptr) return writeError(w, 500, "store is required");
  storageOptimizationConfigureRequest req;
  if (!decodeStorageOptimizationRequest(r, req))
    return writeError(w, 400, "Invalid storage optimization request");
  const std::string data_dir = s.dataDir();
  auto loaded = storageopt::LoadPolicy(data_dir);
  if (!loaded) return writeError(w, 500, kSettingsUnavailable);

  // A copy is changed because ConfigurePolicy below is given the policy as it was loaded, next to
  // the new values.
  storageopt::Policy candidate = *loaded;
  candidate.Version = storageopt::kPolicyVersion;
  candidate.Enabled = req.enabled;
  // A period of 0 selects the default, not the period saved before.
  candidate.KeepDays = req.keepDays == 0 ? storageopt::kDefaultKeepDays : req.keepDays;
  if (!storageopt::ValidatePolicy(candidate)) return writeError(w, 400, kKeepDaysInvalid);

  if (req.enabled) {
    if (!req.confirmOffload)
      return writeError(w, 409,
                        "Confirm the exact local sessions and storage that may become Cloud-only");
    if (!storageOptimizationCloudReady(s, r.context).first)
      return writeError(
          w, 409,
          "Cloud source backup must be enabled and signed in before storage optimization can be "
          "turned on");
    auto engine = storageOptimizationEngine(s);
    if (!engine) return writeError(w, 500, kSettingsUnavailable);
    // The preview is computed for the requested policy, not the saved one, so it matches a
    // snapshot fetched with the same keepDays.
    auto preview = engine->Preview(r.context, candidate);
    if (!preview)
      return writeError(w, 409, "The storage optimization preview changed; review it again");
    const std::string_view review = base::TrimSpace(req.reviewId);
    // If the user reviewed 30 days and now sends 60, or a session has become eligible since, the
    // ids differ and nothing is saved. The client has to fetch a new preview and confirm again.
    if (review.empty() || req.reviewId != storageOptimizationReviewID(*preview))
      return writeError(w, 409,
                        "The exact sessions or storage estimate changed; review the latest preview "
                        "before enabling");
  }

  if (!storageopt::ConfigurePolicy(data_dir, *loaded, req.enabled, req.keepDays, base::Now()))
    return writeError(w, 500, "Storage optimization settings could not be saved");
  // The policy is already saved at this point, so a 500 from here does not mean the old settings
  // still apply. Passing 0 previews the period just saved.
  auto snapshot = storageOptimizationSnapshot(s, r.context, 0);
  if (!snapshot) return writeError(w, 500, kStatusUnavailable);
  writeJSON(w, 200, *snapshot);
}

// Runs the optimization once under the saved policy. It takes no consent of its own and relies on
// the enabled flag, which the configure route sets only after a matching review.
void handleApplyStorageOptimization(const Server& s, Request& r, ResponseWriter& w) {
  if (s.Store == nullptr) return writeError(w, 500, "store is required");
  auto policy = storageopt::LoadPolicy(s.dataDir());
  // A policy that cannot be loaded is treated like a disabled one, so doubt leads to no action.
  if (!policy || !policy->Enabled) return writeError(w, 409, "Storage optimization is not enabled");
  // Checked again because the user may have signed out or switched backup off since enabling.
  if (!storageOptimizationCloudReady(s, r.context).first)
    return writeError(
        w, 409,
        "Cloud source backup must be enabled and signed in before local files can be optimized");
  auto engine = storageOptimizationEngine(s);
  if (!engine) return writeError(w, 500, "Storage optimization is unavailable");
  auto result = engine->Apply(r.context, kDesktopActor, kApplyLimit);
  if (!result) return writeError(w, 500, "Storage optimization could not finish safely");
  // Taken after Apply so that the client sees the state the run left behind. If it fails, the run
  // itself has still taken place.
  auto snapshot = storageOptimizationSnapshot(s, r.context, 0);
  if (!snapshot) return writeError(w, 500, kStatusUnavailable);
  writeJSON(w, 200, storageOptimizationApplyResponse{std::move(*result), std::move(*snapshot)});
}

// Brings one session's file back from the Cloud. The engine controls the sequence and calls the
// callback for the download; afterwards the tags on the error tell how far it got.
void handleRestoreOptimizedSession(const Server& s, Request& r, ResponseWriter& w) {
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (s.Store == nullptr) return writeError(w, 500, "store is required");
  optimizedSessionRestoreRequest req;
  if (!decodeStorageOptimizationRequest(r, req))
    return writeError(w, 400, "Invalid restore request");
  if (!req.confirmRestore)
    return writeError(w, 409, "Confirm restore to recreate this session in Codex");
  const CloudSession session = s.cloudSession(r.context);
  // Only an active session is asked for, not the full readiness test, so this check does not block
  // a restore while source backup is switched off.
  if (session.State != kCloudSessionActive)
    return writeError(w, 401, "An active Cloud session is required to restore this Codex session");
  auto engine = storageOptimizationEngine(s);
  if (!engine) return writeError(w, 500, "Session restore is unavailable");

  // Between the engine's claim and its completion: a manifest of exactly
  // this session's artifacts, and the file written back from it. Each
  // failure carries the code the engine records and where it happened.
  auto native =
      [&](const base::Context& ctx,
          const storageopt::RestoreTarget& t) -> base::Result<storageopt::NativeRestoreOutcome> {
    // Wraps an error twice: the stage is for this handler, which reads it back with base::As, and
    // the code is for the engine. The message is kept, as the manifest answer shows it.
    auto tagged = [](const base::Error& err, restoreStage stage, std::string code) {
      return storageopt::WithRestoreFailureCode(base::WithPayload(err.message(), stage, err),
                                                std::move(code));
    };
    // Limited to this session and the artifacts the engine names. A partial restore is not
    // accepted, and an existing file counts as a conflict.
    const cloudrestore::Scope scope{
        .Mode = "selective",
        .SessionIDs = {t.SessionID},
        .ArtifactIDs = t.ArtifactIDs,
        .AllowPartial = false,
        .ParserVersionPolicy = std::string(restore::kParserReparseCurrent),
        .ConflictPolicy = std::string(restore::kConflictReject)};
    // A client set on the server takes precedence; otherwise one is made from this session's
    // endpoint and token. The shared pointer keeps it alive for RestoreNative, which gets only a
    // raw pointer.
    std::shared_ptr<cloudrestore::RestoreClient> client = s.CloudRestoreClient;
    if (!client) {
      client = std::make_shared<artifactsync::HTTPClient>(
          artifactsync::NewHTTPClient(session.Endpoint, session.Token));
    }
    auto manifest = createRestoreManifest(ctx, *client, {}, restoreIdempotencyKey(), scope);
    if (!manifest) return base::Fail(tagged(manifest.error(), restoreStage::kManifest, "restore"));
    auto runner =
        restore::NewRunner({.Store = s.Store,
                            .DataDir = s.dataDir(),
                            .ConflictPolicy = std::string(restore::kConflictReject),
                            .ParserVersionPolicy = std::string(restore::kParserReparseCurrent)});
    if (!runner)
      return base::Fail(
          tagged(runner.error(), restoreStage::kInitialization, "restore_initialization_failed"));
    // Path, size and checksum come from the engine's target and not from the manifest, so the
    // runner gets the local record of the file alongside what the Cloud delivers.
    restore::NativeOutcome out = runner->RestoreNative(ctx, client.get(), *manifest,
                                                       restore::NativeRestoreTarget{
                                                           .SessionID = t.SessionID,
                                                           .SourceType = t.SourceType,
                                                           .SourceRoot = t.SourceRoot,
                                                           .SourcePath = t.SourcePath,
                                                           .SourceBytes = t.SourceBytes,
                                                           .SourceChecksum = t.SourceChecksum,
                                                           .ArtifactIDs = t.ArtifactIDs,
                                                           .SourceMode = t.SourceMode,
                                                       });
    // Err is a status, so a false value means the restore failed.
    if (!out.Err)
      return base::Fail(tagged(out.Err.error(), restoreStage::kNative,
                               optimizedRestoreErrorCode(out.Err.error())));
    return storageopt::NativeRestoreOutcome{.Bytes = out.Result.Bytes,
                                            .CleanupPending = out.Result.CleanupPending};
  };

  // The callback borrows locals of this handler by reference and is valid only while this call
  // runs.
  auto restored = engine->RestoreSession(r.context, id, kDesktopActor, native);
  if (!restored) {
    const base::Error& err = restored.error();
    const auto* step = base::As<storageopt::RestoreStepFailure>(err);
    // Checked first because the file is already back and only the engine's final step failed; a
    // general failure text would wrongly suggest that nothing was restored.
    if (step != nullptr && step->Step == storageopt::RestoreStep::kComplete)
      return writeError(w, 500,
                        "The session was restored but its local status could not be finalized");
    const restoreStage* stage = base::As<restoreStage>(err);
    // The only answer here that includes the underlying message; its status comes from
    // cloudRestoreStatus instead of being fixed.
    if (stage != nullptr && *stage == restoreStage::kManifest)
      return writeError(w, cloudRestoreStatus(err),
                        "Cloud restore is temporarily unavailable: " + err.message());
    if (stage != nullptr && *stage == restoreStage::kInitialization)
      return writeError(w, 500, "Session restore could not be initialized");
    // Reached by native failures and by errors without a stage, such as those the engine raises
    // outside the callback.
    return writeOptimizedRestoreError(w, err);
  }
  // State and keptLocal come from the engine's row after completion, the byte count and
  // cleanupPending from the callback's outcome.
  writeJSON(w, 200,
            optimizedSessionRestoreResponse{.sessionId = id,
                                            .state = restored->Row.State,
                                            .restoredBytes = restored->Native.Bytes,
                                            .keptLocal = restored->Row.KeepLocal,
                                            .cleanupPending = restored->Native.CleanupPending});
}

}  // namespace strovia::api
