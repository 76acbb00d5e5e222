/*
 * Runs the restore and pull commands and turns their failures into text that says what to do next.
 * A restore resolves the data directory and login, opens the archive, backfills if asked, requests
 * a manifest from the cloud, and then either prints it as a preview or hands it to a runner that
 * applies it. A pull fetches one session and opens the archive only when the pull itself calls for
 * it. The describing helpers turn error codes and recorded items into one line each, so the same
 * code gets the same advice wherever it surfaces. A separate check reads the archive's record of a
 * stopped restore and reports it for the doctor output.
 */
#include "cli/internal/cli/restore_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/safe_text.h"
#include "cli/internal/credentials/redacted_args.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/daemon/daemon_loop.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/machine/identity.h"
#include "core/restore/classify.h"
#include "core/restore/manifest_ids.h"
#include "core/restore/preview.h"
#include "core/restore/pull.h"
#include "core/restore/restore_errors.h"
#include "core/restore/runner.h"
#include "core/restore/selection.h"
#include "core/restore/staging_files.h"
#include "core/syncclient/client.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::cli {

namespace {

namespace arestore = artifactsync::restore;

// The data class that cloud sync must have switched on before any local session is offered as
// available for backfill.
constexpr std::string_view kSourceArtifacts = "source_artifacts";
// Used both for a single item and for a failure of the whole restore, so a refused write reads the
// same in either place.
constexpr std::string_view kLocalWriteHint =
    "free space on this machine (or make the data directory writable) and run strovia restore "
    "again to resume the download";
// Pull keeps nothing of a transfer that failed, so it begins anew.
constexpr std::string_view kPullGaveUpHint =
    "the cloud failed or broke off its answer on every try; check the network connection and "
    "run strovia pull again";
// The cloud answered every try, with a refusal it may lift later.
constexpr std::string_view kPullRefusedHint =
    "the cloud answered {} on every try; run strovia pull again later";
constexpr std::string_view kPullLocalWriteHint =
    "free space on this machine (or make the data directory writable) and run strovia pull "
    "again";
// Goes out as the message of an error, because parsePullArgs has no stream to print to.
constexpr std::string_view kPullUsage =
    "pull usage: strovia pull <session-id> [--endpoint <url>] [--token <token>] [--data-dir "
    "<path>]";

// An unset variable comes back as an empty string, the same as one set to nothing. The null test
// matters because building a std::string from a null pointer is undefined. The name is copied
// first since getenv needs a terminated string, which a string_view does not promise.
std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// The data directory as the archive opener will resolve it, so that the
// stored login, the backfill and the runner all name the same directory the
// archive lives in. A path that does not resolve is kept as typed: opening
// the archive then reports why.
std::string resolvedDataDir(const std::string& typed) {
  // Failure is not reported here; the typed path goes on to the opener unchanged.
  auto resolved = clibase::resolveServicePath(typed);
  return resolved ? *resolved : typed;
}

}  // namespace

// Turns a comma-separated flag value into a sorted list without blanks or repeats, so the order
// and spacing the user typed do not change the request. For example " b, a,,b" gives "a" and "b",
// and a text of commas alone gives an empty list.
std::vector<std::string> splitRestoreIDs(std::string_view text) {
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  for (std::string_view piece : base::Split(text, ",")) {
    std::string id(base::TrimSpace(piece));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Takes the key from the clock, so a later run does not present the key of an earlier request. The
// runner's follow-up manifest requests get a key of their own the same way.
std::string restoreIdempotencyKey() {
  return fmt::format("strovia-restore-{}", base::Now().UnixNanoseconds());
}

// A zero time means no expiry was given, and is shown as a word rather than as a date.
std::string formatRestorePreviewTime(const base::Time& t) {
  if (t.IsZero()) return "unknown";
  return clibase::formatCLITime(t);
}

// Writes the manifest's totals, one line per entry, then what was asked for but not found. skips
// runs parallel to m.Entries by index: an empty string, or a list that ends early, means the entry
// is not skipped.
void printSourceRestorePreview(std::ostream& out, const arestore::Manifest& m,
                               const std::vector<std::string>& skips) {
  out << fmt::format(
      "restore preview: scope=source_backed_private_archive manifest={} expires={} "
      "source_backed={} "
      "normalized_only={} backfill_available={} unavailable={}\n",
      m.ManifestID, formatRestorePreviewTime(m.ExpiresAt), m.SourceBackedCount,
      m.NormalizedOnlyCount, m.BackfillAvailableCount, m.UnavailableCount);
  for (size_t i = 0; i < m.Entries.size(); ++i) {
    const arestore::Entry& e = m.Entries[i];
    // An entry is printed as an artifact when it holds one, otherwise as a session. One that holds
    // neither gets no line, though the totals above come from the manifest and not from this loop.
    if (e.Artifact) {
      const arestore::Artifact& a = *e.Artifact;
      // The leading space belongs to the value, so a line without a skip ends right after its
      // classification.
      const std::string skip =
          i < skips.size() && !skips[i].empty() ? " skip=" + skips[i] : std::string();
      out << fmt::format(
          "artifact: id={} generation={} source={} machine={} bytes={} checksum={} parser={}@{} "
          "classification={}{}\n",
          a.ArtifactID, a.Generation, a.SourceType, a.MachineID, a.ByteLength, a.Checksum,
          a.ParserKey, a.ParserVersion, e.Classification, skip);
    } else if (e.Session) {
      const arestore::LegacySession& s = *e.Session;
      out << fmt::format("session: id={} machine={} messages={} classification={}\n", s.SessionID,
                         s.MachineID, s.MessageCount, e.Classification);
    }
  }
  // Each miss is named by the first id it carries, in the order artifact, session, machine.
  for (const restore::ItemError& miss : restore::selectionMisses(m)) {
    if (!miss.ArtifactID.empty())
      out << "not in backup: artifact=" << miss.ArtifactID << "\n";
    else if (!miss.SessionID.empty())
      out << "not in backup: session=" << miss.SessionID << "\n";
    else
      out << "not in backup: machine=" << miss.MachineID << "\n";
  }
  out << "restore behavior: verified source artifacts download into Strovia's private data area, "
         "are "
         "checksum-verified, reparsed, and never written to third-party live source directories\n";
}

// RestoredArtifacts is printed under two names, source_artifacts and raw_source_files_restored, so
// those two figures are always equal.
void printSourceRestoreResult(std::ostream& out, const restore::Result& r) {
  out << fmt::format(
      "restore complete: scope=source_backed_private_archive manifest={} source_artifacts={} "
      "downloaded={} "
      "sessions={} messages={} events={} chunks={} conflicts={} unavailable={} partial={} "
      "raw_source_files_restored={} reused={} skipped={}\n",
      r.ManifestID, r.RestoredArtifacts, r.DownloadedArtifacts, r.Sessions, r.Messages, r.Events,
      r.Chunks, r.Conflicts, r.Unavailable, r.Partial, r.RestoredArtifacts, r.ReusedArtifacts,
      r.Skipped);
}

// Chooses advice by the item's code. Branches that return at once give the full answer; the others
// set own, and the end of the function adds the --partial advice unless partial says it was
// already given. For a conflict on session s1 without --partial the result is "the archive already
// holds session s1; rerun with --conflict replace to overwrite it, or with --partial to restore
// the rest".
std::string restoreItemHint(const restore::ItemError& item, bool partial) {
  const std::string& code = item.Code;
  // What helps with this item itself, then (unless --partial was given
  // already) how to restore the rest without it.
  std::string own;
  if (code == restore::kCodeConflict) {
    own = "the archive already holds " +
          (item.SessionID.empty() ? std::string("it") : "session " + item.SessionID) +
          "; rerun with --conflict replace to overwrite it";
  } else if (code == restore::kCodeDownloadUnavailable || code == restore::kCodeDownloadExpired ||
             code == restore::kCodeSizeMismatch) {
    // Returns without offering --partial, since a rerun carries on with this very item.
    return "run strovia restore again to resume the download";
  } else if (code == restore::kCodeChecksumMismatch) {
    // A copy that arrives whole and wrong arrives so on every run: only
    // leaving it out gets the rest restored.
    own =
        "the copy the cloud sent does not match the backup's checksum; run strovia restore "
        "again to fetch it anew";
    if (partial) return own;
    return own + ", and if it fails the same way, rerun with --partial to restore the rest";
  } else if (code == restore::kCodeManifestIDInvalid) {
    own = "the cloud's manifest names it by an id this archive does not take";
  } else if (code == restore::kCodeLocalWrite) {
    // Leaving the item out would not make room on the disk, so --partial is not mentioned.
    return std::string(kLocalWriteHint);
  } else if (code == restore::kCodeParserUnsupported) {
    own = "no reader here takes this kind of source";
  } else if (code == restore::kCodeUnavailable) {
    own = "the cloud holds no restorable copy of it";
  } else if (code == restore::kCodeNotInBackup) {
    own = "strovia restore --preview lists what the backup holds";
  } else if (code == restore::kCodeArtifactLimit) {
    own = "it is larger than one restore accepts";
  } else if (code == restore::kCodeStagingLimit) {
    // The limit is on the artifacts taken together, so the cure is a narrower selection rather
    // than anything about this item.
    return "the artifacts exceed what one restore stages; restore fewer at once with --machine, "
           "--session or "
           "--artifact";
  } else if (code == restore::kCodeManifestExpired) {
    return "run strovia restore again for a new manifest";
  } else if (code.empty()) {
    // Without a code there is nothing to advise on. A code that is present but matches no branch
    // goes on with own empty.
    return "";
  }
  // For an unmatched code this returns an empty string, and callers then leave out the joining
  // semicolon too.
  if (partial) return own;
  if (own.empty()) return "rerun with --partial to restore the rest";
  // The conflict text already contains "rerun with", so its second choice is joined as an
  // alternative instead of repeating the verb.
  return own + (code == restore::kCodeConflict ? ", or with --partial to restore the rest"
                                               : "; rerun with --partial to restore the rest");
}

// Returns a remark that begins with a space, ready to be set directly behind the code, or an empty
// string. Generation 0 counts as not known, so the two remarks that quote a generation are dropped
// for it.
std::string restoreItemNote(const restore::ItemError& item) {
  if (item.Code == restore::kCodeGenerationMissing && item.Generation != 0)
    return fmt::format(" (generation {} is not in the backup; what follows it is left out)",
                       item.Generation);
  if (item.Code == restore::kCodeAlreadyRestored && item.Generation != 0)
    return fmt::format(" (the archive holds generation {} of its session)", item.Generation);
  if (item.Code == restore::kCodeNotInBackup) return " (the backup holds nothing under this id)";
  return "";
}

// Builds "where: code note; hint" for one item. With artifact a1 and session s1 it starts
// "artifact a1 of session s1: ". An artifact whose id equals its session's is named as the session
// only, and the machine is named only when neither of the others is present.
std::string describeRestoreItem(const restore::ItemError& item, bool partial) {
  std::string text;
  if (!item.ArtifactID.empty() && item.ArtifactID != item.SessionID)
    text = "artifact " + item.ArtifactID;
  if (!item.SessionID.empty())
    text += (text.empty() ? "session " : " of session ") + item.SessionID;
  if (text.empty() && !item.MachineID.empty()) text = "machine " + item.MachineID;
  // Keeps the line readable for an item that carries no id at all.
  if (text.empty()) text = "an entry";
  text += ": " + item.Code + restoreItemNote(item);
  const std::string hint = restoreItemHint(item, partial);
  if (!hint.empty()) text += "; " + hint;
  return text;
}

// Looks for the cause in a fixed order: a refused local write first, then the last recorded item
// if it matches the error, then the manifest as a whole. archive_path is used only when the
// refused write does not say which file it concerned.
std::string describeRestoreFailure(const restore::Result& result, const base::Error& err,
                                   std::string_view archive_path) {
  const std::string code = restore::restoreErrorCode(err);
  // This machine's disk refused a write: what refused which file, never the
  // code of the step that was writing.
  if (auto local = restore::localWriteFailure(err)) {
    // A failure with an empty Path is put down to the archive file; otherwise Detail is used
    // alone.
    std::string text =
        fmt::format("{}: {}", restore::kCodeLocalWrite,
                    local->Path.empty() ? fmt::format("write {}: {}", archive_path, local->Detail)
                                        : local->Detail);
    // The last item is named only when its code equals the error's. Without that test the ids of
    // an item that failed earlier for another reason would be attached to this write.
    if (!result.Items.empty() && result.Items.back().Code == code) {
      const restore::ItemError& item = result.Items.back();
      std::string where;
      if (!item.ArtifactID.empty() && item.ArtifactID != item.SessionID)
        where = "artifact " + item.ArtifactID;
      if (!item.SessionID.empty())
        where += (where.empty() ? "session " : " of session ") + item.SessionID;
      if (!where.empty()) text = where + ": " + text;
    }
    return text + "; " + std::string(kLocalWriteHint);
  }
  // The failing item is the last one recorded, when it carries this code;
  // failures of the whole manifest (its limit, its expiry) have none.
  const std::string text = err.message();
  const restore::ItemError* item = nullptr;
  if (!result.Items.empty()) {
    const restore::ItemError& last = result.Items.back();
    // The error's own code may be broader than the item's, so an item also matches when the
    // message contains its code. Empty codes are ruled out because every text contains the empty
    // string.
    if (last.Code == code || (!last.Code.empty() && base::Contains(text, last.Code))) item = &last;
  }
  if (item == nullptr) {
    restore::ItemError whole{.Code = code};
    // The message can carry a more exact code than restoreErrorCode returned, and that code picks
    // the better hint. If both appear, expiry wins because it is tested last.
    if (base::Contains(text, restore::kCodeStagingLimit)) whole.Code = restore::kCodeStagingLimit;
    if (base::Contains(text, restore::kCodeManifestExpired))
      whole.Code = restore::kCodeManifestExpired;
    // A general failure with no more exact code gets no hint. restoreItemHint would otherwise fall
    // through to its --partial advice, although no item is known that could be left out.
    const std::string hint = code == restore::kCodeRestoreFailed && whole.Code == code
                                 ? ""
                                 : restoreItemHint(whole, false);
    return hint.empty() ? text : text + "; " + hint;
  }
  std::string where;
  if (!item->ArtifactID.empty() && item->ArtifactID != item->SessionID)
    where = "artifact " + item->ArtifactID;
  if (!item->SessionID.empty())
    where += (where.empty() ? "session " : " of session ") + item->SessionID;
  // Ids are in the text already when it names them ("restore <id>: ...").
  std::string out =
      base::Contains(text, item->ArtifactID) || where.empty() ? text : where + ": " + text;
  // The note and hint are added after the message, so the original wording stays whole in front of
  // them.
  out += restoreItemNote(*item);
  const std::string hint = restoreItemHint(*item, false);
  if (!hint.empty()) out += "; " + hint;
  return out;
}

// Goes from the causes a user can cure by logging in, through errors that did not come from the
// artifact client, to the cloud's own status. For instance a blank code with status 503 becomes
// "cloud_error: the cloud answered 503 on every try; run strovia restore again later".
std::string describeManifestFailure(const base::Error& err) {
  if (base::Is(err, cloudcall::ErrInsecureEndpoint)) {
    return err.message() + ": " + cloudcall::ErrInsecureEndpoint.message() +
           "; give an https --endpoint or run strovia login";
  }
  const auto* ce = base::As<artifactsync::ClientError>(err);
  if (ce != nullptr && (ce->Code == artifactsync::kCodeAuthRequired ||
                        ce->Code == artifactsync::kCodeMachineRevoked))
    return err.message() + ": the cloud refused this login; run strovia login";
  // An error that is not a ClientError has no cloud code or status to read, so its message is
  // passed on as it is.
  if (ce == nullptr) return err.message();
  // The cloud's own code, as far as it is a plain code: its reply is never
  // shown.
  std::string code(base::TrimSpace(ce->Code));
  // The code is shown only if safeUploadErrorCode gives it back unchanged; anything it would alter
  // is replaced by a fixed word.
  if (code.empty() || clibase::safeUploadErrorCode(code) != code) code = "cloud_error";
  // Status 0 together with this code means no answer arrived to quote, so the advice is about the
  // connection.
  if (ce->StatusCode == 0 && ce->Code == artifactsync::kCodeControlUnavailable)
    return code +
           ": the cloud did not answer, or broke off its answer; check the network connection "
           "and run strovia restore again";
  if (ce->StatusCode >= 500)
    return fmt::format("{}: the cloud answered {} on every try; run strovia restore again later",
                       code, ce->StatusCode);
  // Statuses below 500, such as 404, get no advice to run again.
  if (ce->StatusCode != 0) return fmt::format("{}: the cloud answered {}", code, ce->StatusCode);
  return code;
}

// Lists sessions whose sources this machine could still upload. Sync state or consent that was
// never recorded is an ordinary case and gives an empty list; any other failure to load them is
// returned as an error.
base::Result<std::vector<std::string>> localBackfillAvailableSessionIDs(const base::Context&,
                                                                        std::string_view data_dir,
                                                                        sqlite::Store& store) {
  std::vector<std::string> none;
  auto state = cloudsync::Load(data_dir);
  if (!state) {
    if (base::Is(state.error(), cloudsync::ErrCloudSyncStateNotRecorded)) return none;
    return base::Fail(state.error());
  }
  // Sync must be enabled and must cover this data class. Testing it here avoids loading consent,
  // sources and sessions when the answer is already empty.
  if (!state->Enabled || !cloudsync::HasDataClass(*state, kSourceArtifacts)) return none;
  auto record = consent::Load(data_dir);
  if (!record) {
    if (base::Is(record.error(), consent::ErrConsentNotRecorded)) return none;
    return base::Fail(record.error());
  }
  daemon::DaemonSources sources = TRY(daemon::daemonSourceConfigs(data_dir, "", "", false));
  std::vector<schema::Session> sessions = TRY(store.ListSessions());
  return restore::BackfillAvailableSessionIDs(sessions, sources.Configs, *record, *state);
}

// Uploads local sources once, for the endpoint and token the restore has already resolved. Each
// TRY returns the first failure, so nothing is uploaded unless the identity, archive and sources
// are all at hand.
base::Result<artifactsync::Health> runExplicitArtifactBackfill(const base::Context& ctx,
                                                               std::string_view data_dir,
                                                               std::string_view endpoint,
                                                               std::string_view token) {
  machine::Identity identity = TRY(machine::LoadOrCreate(data_dir));
  // Must be declared before the uploader, which keeps a pointer to this store: locals are
  // destroyed in reverse order, so the store outlives it.
  lifecycle::CLIStore archive = TRY(lifecycle::openCLIStore(data_dir));
  daemon::DaemonSources sources = TRY(daemon::daemonSourceConfigs(data_dir, "", "", false));
  artifactsync::Uploader uploader =
      artifactsync::NewUploader({.Store = &archive.store(),
                                 .DataDir = std::string(data_dir),
                                 .Sources = std::move(sources.Configs),
                                 .MachineID = identity.ID,
                                 .Endpoint = std::string(endpoint),
                                 .Token = std::string(token)});
  // Health and status come back side by side, and the health is dropped when the status failed.
  auto [health, status] = uploader.Backfill(ctx);
  if (!status) return base::Fail(status.error());
  return health;
}

// Results go to out and skipped items to err. A bad flag value or a missing endpoint is returned
// as a usage error; later failures carry a prefix naming the step that stopped.
base::Status runRestore(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("restore", err);
  std::string data_dir, endpoint, token, conflict, machines, sessions, artifacts;
  bool preview = false, partial = false, backfill = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  // The environment is only the default here, so an endpoint given as a flag takes its place.
  fs->StringVar(&endpoint, "endpoint", envValue(credentials::kCloudEndpointEnv),
                "Strovia cloud API endpoint");
  // The environment's token is taken after parsing, not as the flag's
  // default: the usage text prints defaults, and a token must never show.
  fs->StringVar(&token, "token", "", "Strovia cloud bearer token");
  fs->BoolVar(&preview, "preview", false,
              "inspect Cloud restore classifications without changing the local archive");
  fs->BoolVar(&partial, "partial", false,
              "keep successful source restores when selected entries fail");
  fs->BoolVar(&backfill, "backfill", false, "backfill selected local sources before restoring");
  fs->StringVar(&conflict, "conflict", std::string(restore::kConflictReject),
                "source restore conflict policy: reject or replace");
  fs->StringVar(&machines, "machine", "", "comma-separated source machine IDs to restore");
  fs->StringVar(&sessions, "session", "", "comma-separated session IDs to restore");
  fs->StringVar(&artifacts, "artifact", "", "comma-separated source artifact IDs to restore");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));
  // Asks whether the flag was given, not whether it is empty, so an explicit empty --token is not
  // replaced by the environment's.
  if (!fs->IsSet("token")) token = envValue(credentials::kCloudTokenEnv);

  // Checked before credentials, archive or cloud are touched, so a mistyped policy costs nothing.
  if (conflict != restore::kConflictReject && conflict != restore::kConflictReplace) {
    return base::Fail(clibase::UsageError(fmt::format("restore failed: --conflict must be {} or {}",
                                                      base::Quote(restore::kConflictReject),
                                                      base::Quote(restore::kConflictReplace))));
  }
  const base::Context ctx = base::Context::Background();
  const std::string dir = resolvedDataDir(data_dir);
  auto cloud = credentials::resolveCloudCredentials(ctx, dir, endpoint, token);
  if (!cloud) {
    return base::Fail(base::Wrap(cloud.error(), "restore failed"));
  }
  // Reached when flag, environment and stored login all left the endpoint blank; spaces alone
  // count as blank.
  if (base::TrimSpace(cloud->Endpoint).empty()) {
    return base::Fail(clibase::UsageError(
        "restore failed: --endpoint, STROVIA_CLOUD_ENDPOINT, or a stored login is required"));
  }

  // Opened before the manifest is requested, so an archive that cannot be opened stops the run
  // without asking the cloud for one.
  auto archive = lifecycle::openCLIStore(dir);
  if (!archive) {
    return base::Fail(
        base::Wrap(archive.error(), "restore failed at local restore: open local archive"));
  }
  // Has to run before the manifest request, so that what it uploads can be counted in the
  // manifest. If it fails, the restore does not start.
  if (backfill) {
    auto health =
        runExplicitArtifactBackfill(ctx, archive->dataDir(), cloud->Endpoint, cloud->Token);
    if (!health) {
      return base::Fail(base::Wrap(health.error(), "restore backfill failed"));
    }
  }

  arestore::ManifestRequest request;
  // A reference into request: what is set below is what gets sent.
  arestore::Scope& scope = request.Scope;
  scope.MachineIDs = splitRestoreIDs(machines);
  scope.SessionIDs = splitRestoreIDs(sessions);
  scope.ArtifactIDs = splitRestoreIDs(artifacts);
  // The mode is worked out from the cleaned lists, not from the flags. One id in any of the three
  // makes the restore selective.
  const bool whole =
      scope.MachineIDs.empty() && scope.SessionIDs.empty() && scope.ArtifactIDs.empty();
  scope.Mode = whole ? "whole" : "selective";
  // The partial, conflict and parser settings are given to the runner again below. The two places
  // must stay the same, or the manifest would be made for other rules than those applied.
  scope.AllowPartial = partial;
  scope.ConflictPolicy = conflict;
  scope.ParserVersionPolicy = std::string(restore::kParserReparseCurrent);

  artifactsync::HTTPClient client = artifactsync::NewHTTPClient(cloud->Endpoint, cloud->Token);
  // Downloads end, and are tried again, once they stall for the user's time.
  client.DataHTTP = http::Client({.low_speed_limit = cloudcall::kLowSpeedLimit,
                                  .low_speed_time = cloudcall::StallTimeFromEnv()});
  // The list is extra information for the cloud, so a failure to build it counts as an empty list
  // and the restore goes on.
  request.BackfillAvailableSessionIDs =
      localBackfillAvailableSessionIDs(ctx, archive->dataDir(), archive->store())
          .value_or(std::vector<std::string>{});
  auto manifest = client.CreateRestoreManifest(ctx, request, restoreIdempotencyKey());
  if (!manifest) {
    return base::Fail(base::WrapMessage("restore failed at Cloud access or persistence: " +
                                            describeManifestFailure(manifest.error()),
                                        manifest.error()));
  }
  // Returns before the sweep and the runner, so nothing is downloaded or applied. A backfill asked
  // for in the same command has already run by now.
  if (preview) {
    auto skips = restore::PreviewSkips(archive->store(), *manifest, {});
    if (!skips) return base::Fail(base::Wrap(skips.error(), "restore failed at local restore"));
    printSourceRestorePreview(out, *manifest, *skips);
    return base::Ok();
  }

  // What a killed pull left is no one's; a failure to look is no reason to
  // stop the restore.
  (void)syncrestore::SweepAbandonedPulls(archive->dataDir());
  // The callback holds client by reference, which works because client is declared earlier in this
  // function and so outlives the runner. It requests a further manifest for whatever scope the
  // runner passes in.
  auto runner = restore::NewRunner(
      {.Store = &archive->store(),
       .DataDir = archive->dataDir(),
       .AllowPartial = partial,
       .ConflictPolicy = conflict,
       .ParserVersionPolicy = std::string(restore::kParserReparseCurrent),
       .Snapshots = restore::CloudSnapshots(cloud->Endpoint, cloud->Token),
       .EarlierGenerations = restore::CloudEarlierGenerations(
           [&client](const base::Context& c, const arestore::Scope& s) {
             arestore::ManifestRequest more{.Scope = s};
             return client.CreateRestoreManifest(c, more, restoreIdempotencyKey());
           })});
  if (!runner) {
    return base::Fail(base::Wrap(runner.error(), "restore failed at local restore"));
  }
  // The outcome carries a result as well as a status, and the result is read on failure too, since
  // its items tell what went wrong.
  restore::ApplyOutcome applied = runner->Apply(ctx, &client, *manifest);
  // Here the recorded items are the requested ids that matched nothing, so they are listed by name
  // instead of going through describeRestoreFailure.
  if (!applied.Err && base::Is(applied.Err.error(), restore::ErrNothingSelected)) {
    std::vector<std::string> named;
    for (const restore::ItemError& miss : applied.Result.Items) {
      if (!miss.ArtifactID.empty())
        named.push_back("artifact " + miss.ArtifactID);
      else if (!miss.SessionID.empty())
        named.push_back("session " + miss.SessionID);
      else if (!miss.MachineID.empty())
        named.push_back("machine " + miss.MachineID);
    }
    return base::Fail(base::WrapMessage(
        fmt::format("restore failed at source-backed restore: {} ({}); strovia restore --preview "
                    "lists what the backup holds",
                    applied.Err.error().message(), base::Join(named, ", ")),
        applied.Err.error()));
  }
  if (!applied.Err) {
    return base::Fail(base::WrapMessage(
        "restore failed at source-backed restore: " +
            describeRestoreFailure(
                applied.Result, applied.Err.error(),
                base::filepath::Join(archive->dataDir(), lifecycle::kArchiveFileName)),
        applied.Err.error()));
  }
  // Printed before the check for a partial run, so the counts appear even when the command then
  // ends in failure.
  printSourceRestoreResult(out, applied.Result);
  // Passing true keeps the --partial advice out of these lines whether or not the flag was given.
  for (const restore::ItemError& item : applied.Result.SkippedItems)
    err << "restore skipped " << describeRestoreItem(item, true) << "\n";
  // What --partial passed over, one line each, as the daemon reports a
  // failed file.
  for (const restore::ItemError& item : applied.Result.Items)
    err << "restore skipped " << describeRestoreItem(item, partial) << "\n";
  // A run that left something out succeeds only when --partial asked it to.
  if (applied.Result.Partial && !partial) {
    return base::Fail(base::NewError(
        "restore failed at source-backed restore: part of the selection was left out (see "
        "above); rerun with --partial to keep what was restored"));
  }
  return base::Ok();
}

// Prints one line if the archive records a restore that did not finish. Every failure on the way
// is silent, so this check cannot make the doctor output fail.
void printDoctorStoppedRestore(std::ostream& out, std::string_view data_dir) {
  const std::string file = base::filepath::Join(data_dir, lifecycle::kArchiveFileName);
  // Without an archive file there can be no stopped restore, so the opener is not called. A failed
  // existence check is treated the same way.
  if (!base::Exists(file).value_or(false)) return;
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) return;  // the archive's own line says why
  auto stopped = restore::StoppedRestore(archive->store(), archive->dataDir());
  // Two separate outcomes end here: the lookup failed, or it worked and found no stopped restore.
  if (!stopped || !*stopped) return;
  const sqlite::RestoreManifestState& row = **stopped;
  // The wording for any state but failed. A failed row with code X reads "failed with X", and one
  // without a code just "failed".
  std::string how = "was interrupted";
  if (row.State == restore::kManifestFailed)
    how = row.ErrorCode.empty() ? "failed" : "failed with " + row.ErrorCode;
  // A full disk stops every rerun until there is room again.
  const std::string first =
      row.ErrorCode == restore::kCodeLocalWrite ? "free space on this machine and " : "";
  out << fmt::format(
      "restore: stopped (manifest {} {}); {}run strovia restore again to resume it\n", row.ID, how,
      first);
}

// Reads flags and the session id in any order. Environment values are filled in first, so a flag
// overrides them, and a repeated flag keeps its last value. A flag's value must be the next
// argument; the "--endpoint=value" form is rejected as an unknown flag.
base::Result<PullArgs> parsePullArgs(const Args& args) {
  PullArgs parsed;
  parsed.DataDir = clibase::defaultDataDir();
  parsed.Endpoint = envValue(credentials::kCloudEndpointEnv);
  parsed.Token = envValue(credentials::kCloudTokenEnv);
  std::vector<std::string> positional;
  std::vector<size_t> positional_at;  // where each stands in args
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return base::Fail(base::NewError(std::string(kPullUsage)));
    std::string* target = nullptr;
    if (a == "--data-dir" || a == "-data-dir") {
      target = &parsed.DataDir;
    } else if (a == "--endpoint" || a == "-endpoint") {
      target = &parsed.Endpoint;
    } else if (a == "--token" || a == "-token") {
      target = &parsed.Token;
    }
    if (target != nullptr) {
      if (i + 1 >= args.size()) return base::Fail(base::NewError(a + " requires a value"));
      *target = args[++i];
      continue;
    }
    if (a.starts_with("-")) {
      return base::Fail(base::NewError("unknown flag " + credentials::quotedArgument(args, i)));
    }
    positional.push_back(a);
    positional_at.push_back(i);
  }
  // A blank first argument counts as a missing id, and this is tested before surplus arguments
  // are.
  if (positional.empty() || base::TrimSpace(positional[0]).empty()) {
    return base::Fail(base::NewError("session id is required"));
  }
  // The message points at the second positional argument by its place in args, because
  // quotedArgument takes the whole list and an index.
  if (positional.size() > 1) {
    return base::Fail(base::NewError("unexpected argument " +
                                     credentials::quotedArgument(args, positional_at[1])));
  }
  parsed.SessionID = std::string(base::TrimSpace(positional[0]));
  return parsed;
}

namespace {

// `err` with what to do when this machine's disk refused a write: the
// system's temporary directory is named when the reply waited there.
base::Error withPullLocalWriteHint(base::Error err, const std::string& tmp_dir) {
  // Other errors pass through untouched, so callers can wrap any failure without testing it first.
  // An empty tmp_dir selects the advice about the data directory.
  if (!restore::localWriteFailure(err)) return err;
  std::string hint(kPullLocalWriteHint);
  if (!tmp_dir.empty()) {
    hint = fmt::format(
        "the temporary directory {} has no room for the cloud's reply: free space there, or set "
        "TMPDIR to a directory with room, and run strovia pull again",
        tmp_dir);
  }
  return base::WrapMessage(err.message() + "; " + hint, err);
}

}  // namespace

// Fetches one session and reports either what was imported or that the archive's own copy was
// kept. The login is resolved before the pull begins, while the archive is left to the callback
// below.
base::Status runPull(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto parsed = parsePullArgs(args);
  if (!parsed) {
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "pull failed")));
  }
  const base::Context ctx = base::Context::Background();
  const std::string dir = resolvedDataDir(parsed->DataDir);
  auto cloud = credentials::resolveCloudCredentials(ctx, dir, parsed->Endpoint, parsed->Token);
  if (!cloud) {
    return base::Fail(base::Wrap(cloud.error(), "pull failed: resolve Cloud session"));
  }
  if (base::TrimSpace(cloud->Endpoint).empty()) {
    return base::Fail(clibase::UsageError(
        "pull failed: --endpoint, STROVIA_CLOUD_ENDPOINT, or a stored login is required"));
  }
  const std::string& id = parsed->SessionID;
  std::optional<lifecycle::CLIStore> archive;  // closed, its lock released, on every way out
  restore::PullOptions options;
  options.SessionID = id;
  options.DataDir = dir;
  options.TempDir = envValue("TMPDIR");
  options.Client = syncclient::Client{.Endpoint = cloud->Endpoint, .Token = cloud->Token};
  // The returned pointer leads into archive, which sits outside the callback so that the store
  // stays open after the callback returns.
  options.OpenArchive = [&]() -> base::Result<sqlite::Store*> {
    // The opener says what to do when the disk has no room.
    archive.emplace(TRY(lifecycle::openCLIStore(dir)));
    return &archive->store();
  };
  auto pulled = restore::Pull(ctx, options);
  if (!pulled) {
    base::Error err = base::Wrap(pulled.error(), "pull failed");
    // A PullFailure tells at which step the pull stopped. Without one there is no ground for
    // choosing advice, and the error goes out with its prefix only.
    const restore::PullFailure* failure = base::As<restore::PullFailure>(pulled.error());
    if (failure == nullptr) return base::Fail(std::move(err));
    switch (failure->Step) {
      case restore::PullStep::Fetch:
        // Every try failed. If the last cause was a refusal, its status is quoted, for example
        // "the cloud answered 429 on every try"; otherwise the advice is to check the connection.
        if (base::Is(err, syncclient::ErrSnapshotTransferGaveUp)) {
          const auto* refused = base::As<syncclient::SnapshotRefused>(err);
          const std::string hint =
              refused != nullptr ? fmt::format(fmt::runtime(kPullRefusedHint), refused->Status)
                                 : std::string(kPullGaveUpHint);
          err = base::WrapMessage(err.message() + "; " + hint, err);
        }
        // The temporary directory is named only if the reply was waiting there; otherwise an empty
        // string asks for the data directory advice.
        return base::Fail(withPullLocalWriteHint(std::move(err),
                                                 failure->ReplyInTempDir ? failure->ReplyDir : ""));
      // By this step the write concerns the local archive, so the temporary directory is not
      // brought up.
      case restore::PullStep::Apply:
        return base::Fail(withPullLocalWriteHint(std::move(err), ""));
      // These steps add no advice of their own and leave with the prefixed error below.
      case restore::PullStep::Open:
      case restore::PullStep::Begin:
        break;
    }
    return base::Fail(std::move(err));
  }
  // Keeping the archive's copy is a success, not an error: the reason is printed and the import
  // counts are skipped.
  if (!pulled->Kept.empty()) {
    out << "pull kept session=" << id << ": the archive's copy was " << pulled->Kept
        << "; the cloud's redacted copy was not written\n";
    return base::Ok();
  }
  const syncrestore::SnapshotImportResult& imported = pulled->Imported;
  // raw_blobs_restored is a fixed 0 in the text, not a count taken from the import.
  out << fmt::format(
      "pulled session={} watermark={} sessions={} messages={} chunks={} redactions={} "
      "raw_blobs_restored=0\n",
      parsed->SessionID, imported.ServerWatermark, imported.Sessions, imported.Messages,
      imported.Chunks, imported.RedactionFindings);
  return base::Ok();
}

}  // namespace strovia::cli
