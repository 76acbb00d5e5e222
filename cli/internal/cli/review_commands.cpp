#include "cli/internal/cli/review_commands.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "cli/internal/cli/init_command.h"
#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/printed_text.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/redaction_review.h"
#include "core/store/sqlite/risk_events.h"
#include "core/store/sqlite/artifacts.h"

namespace strovia::cli {

namespace {

// The newest sync-queue entries that `audit egress` counts.
constexpr int64_t kAuditQueueEntries = 1000;

// Upload-ledger states whose job has sent all of its bytes to the cloud.
const std::set<std::string, std::less<>> kUploadedArtifactStates = {"uploaded", "verified", "processing",
                                                                    "searchable"};

}  // namespace

int runRisks(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("risks", err);
  std::string data_dir, since;
  int64_t limit = 0;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&since, "since", "", "only show events newer than this duration, e.g. 24h");
  fs->IntVar(&limit, "limit", 50, "maximum events to list");
  if (!clibase::parseFlags(*fs, args)) return kStatusUsage;

  base::Time lower;  // zero: no lower bound
  if (!base::TrimSpace(since).empty()) {
    auto d = base::ParseDuration(since);
    if (!d || *d < 0) {
      err << "risks failed: --since must be a positive duration\n";
      return kStatusUsage;
    }
    lower = base::Now().UTC().Add(-*d);
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    err << "risks failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  auto events = sqlite::ListRiskEvents(archive->store(), lower, limit <= 0 ? 50 : limit);
  if (!events) {
    err << "risks failed: " << events.error().message() << "\n";
    return kStatusFailure;
  }
  if (events->empty()) {
    out << "no risky events\n";
    return kStatusOK;
  }
  for (const schema::Event& e : *events) {
    out << fmt::format("{} session={} event={} type={} risk={} command={} file={}\n",
                       clibase::formatCLITime(e.At), e.SessionID, e.ID, e.Type, e.Risk, clibase::redactedText(e.Command),
                       clibase::redactedText(e.FilePath));
  }
  return kStatusOK;
}

std::string safeRedactionMetadata(const schema::StringMap& metadata) {
  std::vector<std::string> parts;
  for (const char* key : {"message_seq", "message_id", "chunk_id"}) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    const std::string_view value = base::TrimSpace(it->second);
    if (!value.empty()) parts.push_back(fmt::format("{}={}", key, value));
  }
  return parts.empty() ? "-" : base::Join(parts, ",");
}

int runRedactionsList(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("redactions list", err);
  std::string data_dir;
  int64_t limit = 0;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->IntVar(&limit, "limit", 50, "maximum findings to list");
  if (!clibase::parseFlags(*fs, args)) return kStatusUsage;

  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    err << "redactions failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  auto findings = sqlite::ListRedactionFindings(archive->store(), limit <= 0 ? 50 : limit);
  if (!findings) {
    err << "redactions failed: " << findings.error().message() << "\n";
    return kStatusFailure;
  }
  out << "redaction findings: " << findings->size() << "\n";
  for (const sqlite::RedactionReview& f : *findings) {
    out << fmt::format("- {} session={} source={} rule={} severity={} status={} metadata={}\n",
                       f.ID, f.SessionID, f.SourceType, f.RuleID, f.Severity, f.Status,
                       safeRedactionMetadata(f.Metadata));
  }
  return kStatusOK;
}

base::Result<RedactionIDArgs> parseRedactionIDArgs(const Args& args, std::string_view subcommand) {
  RedactionIDArgs parsed;
  parsed.DataDir = clibase::defaultDataDir();
  std::vector<std::string> plain;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      return base::Fail(base::Errorf(
          "redactions usage: strovia redactions {} <id> [--data-dir <path>]", subcommand));
    }
    if (arg == "-data-dir" || arg == "--data-dir") {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} requires a value", arg));
      parsed.DataDir = args[++i];
      continue;
    }
    plain.push_back(arg);
  }
  if (plain.empty() || base::TrimSpace(plain[0]).empty()) {
    return base::Fail(base::NewError("redaction finding id is required"));
  }
  if (plain.size() > 1) {
    return base::Fail(base::Errorf("unexpected argument {}", base::Quote(plain[1])));
  }
  parsed.ID = std::string(base::TrimSpace(plain[0]));
  return parsed;
}

int runRedactionsAck(const Args& args, std::ostream& out, std::ostream& err) {
  auto parsed = parseRedactionIDArgs(args, "ack");
  if (!parsed) {
    err << "redactions failed: " << parsed.error().message() << "\n";
    return kStatusUsage;
  }
  auto archive = lifecycle::openCLIStore(parsed->DataDir);
  if (!archive) {
    err << "redactions failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  auto finding = sqlite::UpdateRedactionStatus(archive->store(), parsed->ID, "acked");
  if (!finding) {
    err << "redactions failed: " << finding.error().message() << "\n";
    return kStatusFailure;
  }
  out << fmt::format("acked {} session={} rule={} status={}\n", finding->ID, finding->SessionID,
                     finding->RuleID, finding->Status);
  return kStatusOK;
}

int runRedactionsPurge(const Args& args, std::ostream& out, std::ostream& err) {
  auto parsed = parseRedactionIDArgs(args, "purge");
  if (!parsed) {
    err << "redactions failed: " << parsed.error().message() << "\n";
    return kStatusUsage;
  }
  auto archive = lifecycle::openCLIStore(parsed->DataDir);
  if (!archive) {
    err << "redactions failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  auto purged = sqlite::PurgeRedactionFinding(archive->store(), parsed->ID);
  if (!purged) {
    err << "redactions failed: " << purged.error().message() << "\n";
    return kStatusFailure;
  }
  const sqlite::RedactionReview& f = purged->Finding;
  out << fmt::format(
      "purged {} session={} rule={} status={} messages={} chunks={} raw_blobs=retained\n", f.ID,
      f.SessionID, f.RuleID, f.Status, purged->MessagesUpdated, purged->ChunksUpdated);
  return kStatusOK;
}

int runAuditEgress(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("audit egress", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return kStatusUsage;

  auto state = credentials::ensureCloudSyncState(data_dir);
  if (!state) {
    err << "audit failed: " << state.error().message() << "\n";
    return kStatusFailure;
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    err << "audit failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  auto remote = sqlite::CountRemoteArtifacts(archive->store());
  if (!remote) {
    err << "audit failed: " << remote.error().message() << "\n";
    return kStatusFailure;
  }
  auto entries = sqlite::ListSyncQueueEntries(archive->store(), kAuditQueueEntries);
  if (!entries) {
    err << "audit failed: " << entries.error().message() << "\n";
    return kStatusFailure;
  }
  auto ledger = sqlite::ArtifactUploadStateCounts(archive->store());
  if (!ledger) {
    err << "audit failed: " << ledger.error().message() << "\n";
    return kStatusFailure;
  }
  int64_t uploads = 0, rejections = 0;
  for (const sqlite::SyncQueueEntry& e : *entries) {
    if (e.Status == "uploaded") ++uploads;
    if (e.Status == "rejected") ++rejections;
  }
  // Source artifacts whose bytes reached the cloud: the backup's own ledger,
  // which remote artifact keys do not cover.
  int64_t artifact_uploads = 0;
  for (const auto& [job_state, count] : ledger->Counts) {
    if (kUploadedArtifactStates.contains(job_state)) artifact_uploads += count;
  }
  // A rejected batch was sent before the cloud refused it.
  const bool egress = uploads + rejections + *remote + artifact_uploads > 0;
  out << "global sync: " << syncStateLabel(state->Enabled) << "\n"
      << "sync uploads: " << uploads << "\n"
      << "sync rejections: " << rejections << "\n"
      << "remote artifacts: " << *remote << "\n"
      << "artifact uploads: " << artifact_uploads << "\n"
      << "egress: " << (egress ? "data left this machine" : "none") << "\n";
  return kStatusOK;
}

}  // namespace strovia::cli
