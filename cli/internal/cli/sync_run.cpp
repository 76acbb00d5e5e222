#include "cli/internal/cli/sync_run.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/upload_consent.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/text.h"
#include "core/machine/identity.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/syncbatch/sync_batch.h"
#include "core/syncclient/client.h"

namespace strovia::cli {

namespace {

std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

SyncUploadOutcome rejected(const std::vector<std::string>& reasons) {
  const std::string joined = base::Join(reasons, "; ");
  return SyncUploadOutcome{
      .Status = "rejected",
      .Reason = joined.empty() ? "redaction violation" : "redaction violation: " + joined};
}

}  // namespace

base::Result<SyncUploadOutcome> uploadQueueEntry(const base::Context& ctx, sqlite::Store& store,
                                                 std::string_view endpoint, std::string_view token,
                                                 const std::optional<http::Client>& http_client,
                                                 std::string_view machine_id,
                                                 const sqlite::SyncQueueEntry& entry) {
  auto batch = sqlite::BuildSyncBatch(store, entry, machine_id);
  if (!batch) return base::Fail(base::Wrapf(batch.error(), "build batch {}", entry.ID));
  const syncclient::Client client{
      .Endpoint = std::string(endpoint), .Token = std::string(token), .HTTPClient = http_client};

  sqlite::SyncQueueEntry sent = entry;
  auto accepted = client.UploadBatch(ctx, *batch);
  if (!accepted) {
    if (const auto* conflict = base::As<syncclient::WatermarkConflict>(accepted.error());
        conflict != nullptr && !conflict->ServerWatermark.empty()) {
      sent.Metadata["server_watermark"] = conflict->ServerWatermark;
      batch->PreviousServerWatermark = conflict->ServerWatermark;
      accepted = client.UploadBatch(ctx, *batch);
    }
  }
  if (!accepted) {
    // A refusal for secrets is the entry's outcome, also when it came on the
    // retry: the records would be refused again whatever the watermark.
    if (const auto* violation = base::As<syncclient::RedactionViolation>(accepted.error())) {
      TRY(sqlite::MarkSyncQueueRejected(store, sent, base::Join(violation->Reasons, "; ")));
      return rejected(violation->Reasons);
    }
    return base::Fail(base::Wrapf(accepted.error(), "upload {}", entry.ID));
  }
  if (auto st = sqlite::MarkSyncQueueUploaded(store, sent, accepted->ServerWatermark,
                                              accepted->AppliedCount);
      !st)
    return base::Fail(base::Wrapf(st.error(), "mark uploaded {}", entry.ID));
  return SyncUploadOutcome{.Status = "uploaded",
                           .ServerWatermark = accepted->ServerWatermark,
                           .AppliedCount = accepted->AppliedCount};
}

base::Status runSyncRun(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("sync run", err);
  std::string data_dir, endpoint, token;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&endpoint, "endpoint", envValue(credentials::kCloudEndpointEnv),
                "Strovia cloud API endpoint");
  // The environment's token is taken after parsing, not as the flag's
  // default: the usage text prints defaults, and a token must never show.
  fs->StringVar(&token, "token", "", "Strovia cloud bearer token");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));
  if (!fs->IsSet("token")) token = envValue(credentials::kCloudTokenEnv);

  if (auto gate = credentials::requireCloudSyncEnabled(data_dir); !gate) {
    return base::Fail(base::Wrap(gate.error(), "sync failed"));
  }
  const base::Context ctx = base::Context::Background();
  auto cloud = credentials::resolveCloudCredentials(ctx, data_dir, endpoint, token);
  if (!cloud) return base::Fail(base::Wrap(cloud.error(), "sync failed"));
  // The resolution may have refreshed over the network; look again.
  if (auto gate = credentials::requireCloudSyncEnabled(data_dir); !gate) {
    return base::Fail(base::Wrap(gate.error(), "sync failed"));
  }
  if (base::TrimSpace(cloud->Endpoint).empty()) {
    return base::Fail(clibase::UsageError(
        "sync failed: --endpoint, STROVIA_CLOUD_ENDPOINT, or a stored login is required"));
  }
  if (auto consent = clibase::requireUploadConsent(data_dir); !consent) {
    return base::Fail(base::Wrap(consent.error(), "sync failed"));
  }

  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) return base::Fail(base::Wrap(archive.error(), "sync failed: open local store"));
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) return base::Fail(base::Wrap(identity.error(), "sync failed: machine identity"));
  auto entries = sqlite::PlanSyncQueue(archive->store());
  if (!entries) return base::Fail(base::Wrap(entries.error(), "sync failed"));

  int uploaded = 0, blocked = 0;
  for (const sqlite::SyncQueueEntry& entry : *entries) {
    if (entry.Status == "blocked" || entry.RedactionGate == "blocked") {
      out << "blocked " << entry.ID << " reason=redaction_gate\n";
      ++blocked;
      continue;
    }
    if (entry.Status == "uploaded" || entry.Status == "rejected") {
      out << fmt::format("skipped {} reason=already_{}\n", entry.ID, entry.Status);
      continue;
    }
    auto outcome = uploadQueueEntry(ctx, archive->store(), cloud->Endpoint, cloud->Token,
                                    std::nullopt, identity->ID, entry);
    if (!outcome) return base::Fail(base::Wrap(outcome.error(), "sync failed"));
    if (outcome->Status == "rejected") {
      out << fmt::format("rejected {} reason={}\n", entry.ID, outcome->Reason);
      ++blocked;
    } else {
      out << fmt::format("uploaded {} watermark={} applied={}\n", entry.ID,
                         outcome->ServerWatermark, outcome->AppliedCount);
      ++uploaded;
    }
  }
  out << fmt::format("sync run complete: uploaded={} blocked={}\n", uploaded, blocked);
  return base::Ok();
}

}  // namespace strovia::cli
