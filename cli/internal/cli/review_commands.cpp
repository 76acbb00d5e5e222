#include "cli/internal/cli/review_commands.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "cli/internal/cli/init_command.h"
#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/redaction_review.h"
#include "core/store/tables/risk_events.h"

namespace strovia::cli {

namespace {

// The newest sync-queue entries that `audit egress` counts.
constexpr int64_t kAuditQueueEntries = 1000;

// Upload-ledger states whose job has sent all of its bytes to the cloud.
const std::set<std::string, std::less<>> kUploadedArtifactStates = {"uploaded", "verified",
                                                                    "processing", "searchable"};

}  // namespace

base::Status runRisks(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("risks", err);
  std::string data_dir, since;
  int64_t limit = 0;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&since, "since", "", "only show events newer than this duration, e.g. 24h");
  fs->IntVar(&limit, "limit", 50, "maximum events to list");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  base::Time lower;  // zero: no lower bound
  if (!base::TrimSpace(since).empty()) {
    auto d = base::ParseDuration(since);
    if (!d || *d < 0) {
      return base::Fail(clibase::UsageError("risks failed: --since must be a positive duration"));
    }
    lower = base::Now().UTC().Add(-*d);
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "risks failed: open local store"));
  }
  auto events = sqlite::ListRiskEvents(archive->store(), lower, limit <= 0 ? 50 : limit);
  if (!events) {
    return base::Fail(base::Wrap(events.error(), "risks failed"));
  }
  if (events->empty()) {
    out << "no risky events\n";
    return base::Ok();
  }
  // A command or path may repeat, bare, a secret found elsewhere in its
  // session.
  sqlite::SessionSecretsCache secrets(archive->store());
  for (const schema::Event& e : *events) {
    auto known = secrets.For(e.SessionID);
    if (!known) return base::Fail(base::Wrap(known.error(), "risks failed"));
    out << fmt::format("{} session={} event={} type={} risk={} command={} file={}\n",
                       clibase::formatCLITime(e.At), e.SessionID, e.ID, e.Type, e.Risk,
                       (*known)->Redact(e.Command), (*known)->Redact(e.FilePath));
  }
  return base::Ok();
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

base::Status runRedactionsList(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("redactions list", err);
  std::string data_dir;
  int64_t limit = 0;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->IntVar(&limit, "limit", 50, "maximum findings to list");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "redactions failed: open local store"));
  }
  auto findings = sqlite::ListRedactionFindings(archive->store(), limit <= 0 ? 50 : limit);
  if (!findings) {
    return base::Fail(base::Wrap(findings.error(), "redactions failed"));
  }
  out << "redaction findings: " << findings->size() << "\n";
  for (const sqlite::RedactionReview& f : *findings) {
    out << fmt::format("- {} session={} source={} rule={} severity={} status={} metadata={}\n",
                       f.ID, f.SessionID, f.SourceType, f.RuleID, f.Severity, f.Status,
                       safeRedactionMetadata(f.Metadata));
  }
  return base::Ok();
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

base::Status runRedactionsAck(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto parsed = parseRedactionIDArgs(args, "ack");
  if (!parsed) {
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "redactions failed")));
  }
  auto archive = lifecycle::openCLIStore(parsed->DataDir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "redactions failed: open local store"));
  }
  auto finding = sqlite::UpdateRedactionStatus(archive->store(), parsed->ID, "acked");
  if (!finding) {
    return base::Fail(base::Wrap(finding.error(), "redactions failed"));
  }
  out << fmt::format("acked {} session={} rule={} status={}\n", finding->ID, finding->SessionID,
                     finding->RuleID, finding->Status);
  return base::Ok();
}

base::Status runRedactionsPurge(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto parsed = parseRedactionIDArgs(args, "purge");
  if (!parsed) {
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "redactions failed")));
  }
  auto archive = lifecycle::openCLIStore(parsed->DataDir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "redactions failed: open local store"));
  }
  auto purged = sqlite::PurgeRedactionFinding(archive->store(), parsed->ID);
  if (!purged) {
    return base::Fail(base::Wrap(purged.error(), "redactions failed"));
  }
  const sqlite::RedactionReview& f = purged->Finding;
  out << fmt::format(
      "purged {} session={} rule={} status={} messages={} chunks={} raw_blobs=retained\n", f.ID,
      f.SessionID, f.RuleID, f.Status, purged->MessagesUpdated, purged->ChunksUpdated);
  return base::Ok();
}

base::Status runAuditEgress(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("audit egress", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  auto state = credentials::ensureCloudSyncState(data_dir);
  if (!state) {
    return base::Fail(base::Wrap(state.error(), "audit failed"));
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "audit failed: open local store"));
  }
  auto remote = sqlite::CountRemoteArtifacts(archive->store());
  if (!remote) {
    return base::Fail(base::Wrap(remote.error(), "audit failed"));
  }
  auto entries = sqlite::ListSyncQueueEntries(archive->store(), kAuditQueueEntries);
  if (!entries) {
    return base::Fail(base::Wrap(entries.error(), "audit failed"));
  }
  auto ledger = sqlite::ArtifactUploadStateCounts(archive->store());
  if (!ledger) {
    return base::Fail(base::Wrap(ledger.error(), "audit failed"));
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
  return base::Ok();
}

}  // namespace strovia::cli
