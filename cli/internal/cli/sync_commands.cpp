/*
 * Runs the commands that turn cloud sync on or off, report its state and list its queue. Turning
 * it on or off takes two steps: without the confirming option the command prints what would happen
 * and returns success, and with it the same text is printed again before the change is made.
 * Enabling builds a review from the enabled source roots and the local archive, then passes that
 * review's id along with the choice. Listing the queue has the enabled state as its precondition,
 * while the status command also answers when sync is off or nobody is logged in.
 */
#include "cli/internal/cli/sync_commands.h"

#include <fmt/format.h>

#include <set>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "cli/internal/credentials/credentials.h"
#include "cli/internal/credentials/session_client.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"
#include "core/cloudsync/state.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/syncbatch/sync_batch.h"
#include "core/syncboundary/syncboundary.h"

namespace strovia::cli {

namespace {

constexpr std::string_view kDataDirUsage = "local Strovia data directory";

// Writes the full scope of the review as text and changes nothing. keep_local only adds a mark to
// matching chats; an id that matches no captured session leaves no trace here.
void printReview(std::ostream& out, const syncboundary::Review& review,
                 const std::vector<std::string>& keep_local) {
  // The set makes the lookup for each session quick and absorbs an id given twice.
  const std::set<std::string, std::less<>> kept(keep_local.begin(), keep_local.end());
  out << "cloud sync enable review:\n";
  out << "sources whose source-faithful artifacts may upload:\n";
  for (const std::string& root : review.SourceRoots) out << "- " << root << "\n";
  out << "captured chats (keep local with --keep-local-chat <session-id>):\n";
  if (review.Sessions.empty()) out << "- none captured\n";
  for (const syncboundary::ReviewSession& s : review.Sessions) {
    const std::string project =
        base::TrimSpace(s.ProjectPath).empty() ? std::string("No project") : s.ProjectPath;
    out << fmt::format("- {}: source={} title={} project={}{}\n", s.ID, s.SourceType,
                       base::Quote(s.Title), project,
                       kept.contains(s.ID) ? "; keep local-only" : "");
  }
  out << "upload choice: all captured sessions except the chats marked local-only above\n";
  out << "data classes: " << base::Join(review.DataClasses, ", ") << "\n";
  out << "Cloud processing: " << review.CloudProcessingBoundary << "\n";
  out << "search and restore: " << review.SearchRestoreBehavior << "\n";
  out << "temporary local spool: " << review.TemporarySpoolBehavior << "\n";
  out << "backup: selected source-faithful artifacts upload unredacted to private Cloud storage "
         "for "
         "processing\n";
  out << "sharing: recipient-specific redaction is separate and applied just in time\n";
  out << "remote retention: " << review.RemoteRetentionPolicy
      << "; disabling stops new egress and never deletes local data\n";
}

}  // namespace

// Keeps the order of the entries and leaves out disabled ones. Roots are expanded but not checked,
// so one that does not exist is still returned.
std::vector<std::string> enabledSourceRoots(const std::vector<capture::LocalSource>& sources) {
  std::vector<std::string> roots;
  for (const capture::LocalSource& s : sources) {
    if (s.EnabledValue()) roots.push_back(capture::ExpandHome(s.RootPath));
  }
  return roots;
}

// Splits at commas, trims each piece and drops empty ones: " a, ,b," gives "a" and "b". An empty
// text gives an empty list, which means nothing is kept local. Repeated ids are not merged.
std::vector<std::string> splitReviewChoices(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// The order matters: the review is built and shown first, then confirmation is checked, then the
// login, and only then is sync enabled. A failure at any step returns before the enabling call.
base::Status runSyncEnable(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("sync enable", err);
  std::string data_dir, keep_local_text;
  bool confirm = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), kDataDirUsage);
  fs->StringVar(&keep_local_text, "keep-local-chat", "",
                "comma-separated captured chat session ids to keep local-only");
  fs->BoolVar(&confirm, "confirm", false, "confirm the displayed Cloud sync scope");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // The archive stays open to the end of the function, since both the review and the enabling call
  // work on its store.
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive)
    return base::Fail(base::Wrap(archive.error(), "sync enable failed: open local store"));
  auto sources = clibase::loadLocalSourcesForDisplay(data_dir);
  if (!sources) return base::Fail(base::Wrap(sources.error(), "sync enable failed"));
  // The same list goes into the review and into Enable, so what is enabled matches the roots just
  // displayed.
  const std::vector<std::string> roots = enabledSourceRoots(sources->Entries);
  const base::Context ctx = base::Context::Background();
  auto review = syncboundary::BuildReview(ctx, &archive->store(), data_dir, roots);
  if (!review) return base::Fail(base::Wrap(review.error(), "sync enable failed"));

  const std::vector<std::string> keep_local = splitReviewChoices(keep_local_text);
  // Printed before the check below, so a confirmed run shows its scope as well.
  printReview(out, *review, keep_local);
  // A run for review only ends with success and never reaches the login, so the scope can be read
  // without an account.
  if (!confirm) {
    out << "sync remains disabled; review only (re-run with --confirm)\n";
    return base::Ok();
  }

  // Only a stored login counts: enabling is an account's decision, not a
  // token's that happens to stand in the environment.
  auto store = credentials::NewDefaultStore(data_dir);
  auto login = store->Load();
  if (!login) {
    // Being logged out gets its own message naming the command to run; other failures to load the
    // login keep their cause.
    if (base::Is(login.error(), credentials::ErrNotLoggedIn))
      return base::Fail(base::NewError("sync enable failed: login required (run strovia login)"));
    return base::Fail(base::Wrap(login.error(), "sync enable failed: load login"));
  }
  // The session is refreshed before anything is enabled, so an expired login that cannot be
  // renewed stops the command here.
  if (auto fresh = credentials::cloudSessionClient{}.EnsureFresh(ctx, *store, *login); !fresh)
    return base::Fail(base::Wrap(fresh.error(), "sync enable failed"));

  // Passing the review's id ties the call to the scope printed above, and keep_local names the
  // chats to leave out.
  auto enabled =
      syncboundary::Enable(ctx, &archive->store(), data_dir, roots, review->ID, keep_local);
  if (!enabled) return base::Fail(base::Wrap(enabled.error(), "sync enable failed"));
  // The count comes from the result and not from the option's text, so it can differ from the
  // number of ids typed.
  if (!enabled->LocalOnlySessions.empty())
    out << fmt::format("kept {} captured chat(s) local-only\n", enabled->LocalOnlySessions.size());
  out << fmt::format("cloud sync enabled for {} source roots\n", roots.size());
  out << "selected source-faithful artifacts upload unredacted to private Cloud storage for "
         "asynchronous "
         "processing\n";
  out << "Share redaction is separate and applied just in time for each recipient\n";
  return base::Ok();
}

// No login is asked for: turning sync off works on the state in the data directory alone.
base::Status runSyncDisable(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("sync disable", err);
  std::string data_dir;
  bool confirm = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), kDataDirUsage);
  fs->BoolVar(&confirm, "confirm-retain-remote", false,
              "stop new uploads while retaining existing Cloud records");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // Read before the review is printed, so that an unreadable state fails at once; the same state
  // is handed to Disable below.
  auto state = credentials::ensureCloudSyncState(data_dir);
  if (!state) {
    return base::Fail(base::Wrap(state.error(), "sync disable failed"));
  }
  out << "disable review:\n"
         "- stops new source-artifact planning/direct uploads, compatibility queue uploads, and "
         "Cloud "
         "heartbeats\n"
         "- local capture, FTS search, inspection, context transfer, and export continue\n"
         "- already uploaded source artifacts and compatibility records remain in Cloud\n"
         "- remote deletion is a separate authenticated action and is not performed here\n";
  // The option's name spells out the consequence that has to be accepted: records already uploaded
  // stay where they are.
  if (!confirm) {
    out << "sync state unchanged; confirm remote retention with --confirm-retain-remote\n";
    return base::Ok();
  }
  // The closing line is printed only when Disable succeeded, so it can be taken as proof that the
  // state was changed.
  if (auto off = cloudsync::Disable(data_dir, *state); !off) {
    return base::Fail(base::Wrap(off.error(), "sync disable failed"));
  }
  out << "cloud sync disabled; existing Cloud records retained until explicit deletion\n";
  return base::Ok();
}

base::Status runSyncStatus(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("sync status", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), kDataDirUsage);
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  auto state = credentials::ensureCloudSyncState(data_dir);
  if (!state) {
    return base::Fail(base::Wrap(state.error(), "sync status failed"));
  }
  // Any failure to read the login counts as logged out.
  auto login = credentials::NewDefaultStore(data_dir)->Load();
  // This stays in place when the load failed, so a login problem never makes the status command
  // fail.
  std::string account = "logged_out";
  if (login) {
    // The trimmed view only decides whether a plan is shown. A blank plan gives "logged_in"; a
    // plan named "x" gives "logged_in plan=x".
    const std::string_view plan = base::TrimSpace(login->Principal.Plan);
    account = plan.empty() ? "logged_in" : "logged_in plan=" + login->Principal.Plan;
  }
  out << "account: " << account << "\n";
  out << "global sync: " << (state->Enabled ? "enabled" : "disabled") << "\n";
  out << "data classes: " << base::Join(state->DataClasses, ", ") << "\n";
  // The global switch is tested first, so an authorized data class is still reported as blocked
  // while sync is off. With sync on, a missing class means that the scope has to be reviewed
  // again.
  if (!state->Enabled) {
    out << "source-faithful artifacts: blocked; global sync is disabled\n";
  } else if (cloudsync::HasDataClass(*state, cloudsync::kDataClassSourceArtifacts)) {
    out << "source-faithful artifacts: authorized by the reviewed source_artifacts scope\n";
  } else {
    out << "source-faithful artifacts: blocked; review and reconfirm sync to authorize this data "
           "class\n";
  }
  out << "Share redaction: separate and applied just in time for each recipient\n";
  out << "migration: " << state->Migration << "\n";
  // Only the number of roots is shown here; `sync enable` without --confirm lists the roots
  // currently enabled.
  out << "reviewed source roots: " << state->ReviewedSourceRoots.size() << "\n";
  out << "backup boundary: " << state->BackupBoundary << "\n";
  out << "remote retention: " << state->RemoteRetentionPolicy << "\n";
  // A copy of this data directory elsewhere backing up under this machine's
  // id stops the backup: said here as doctor says it.
  daemon::printSharedMachineIDStatus(out, data_dir);
  return base::Ok();
}

// Lists what the queue planning returns, one line for each entry, and starts no upload itself.
base::Status runSyncPlan(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("sync plan", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), kDataDirUsage);
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // The gate comes before the archive is opened, so with sync off the command fails without
  // touching the local store.
  if (auto gate = credentials::requireCloudSyncEnabled(data_dir); !gate) {
    return base::Fail(base::Wrap(gate.error(), "sync failed"));
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "sync failed: open local store"));
  }
  auto entries = sqlite::PlanSyncQueue(archive->store());
  if (!entries) {
    return base::Fail(base::Wrap(entries.error(), "sync failed"));
  }
  out << "sync queue entries: " << entries->size() << "\n";
  // An empty queue is a success: it prints a count of 0 followed by this line, and the loop adds
  // nothing.
  if (entries->empty()) out << "sync plan: nothing queued\n";
  for (const sqlite::SyncQueueEntry& e : *entries) {
    out << fmt::format(
        "- id={} status={} redaction_gate={} watermark={} sessions={} chunks={} redactions={}\n",
        e.ID, e.Status, e.RedactionGate, e.Watermark, e.SessionCount, e.ChunkCount, e.FindingCount);
  }
  return base::Ok();
}

}  // namespace strovia::cli
