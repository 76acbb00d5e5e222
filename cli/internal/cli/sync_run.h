// `sync run`: uploads the archive's planned sync-queue batches of redacted,
// normalized records, one batch per entry.
//
//   strovia sync run [--endpoint <url>] [--token <token>] [--data-dir <path>]
//
// The endpoint and token default to $STROVIA_CLOUD_ENDPOINT and
// $STROVIA_CLOUD_TOKEN; when either is blank the stored login fills in. The
// token never appears in any output, the usage text included. Each entry is
// printed as blocked, skipped, rejected or uploaded, then the counts.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/store.h"

namespace strovia::cli {

base::Status runSyncRun(const Args& args, std::ostream& out, std::ostream& err);

// What became of one entry's upload.
struct SyncUploadOutcome {
  std::string Status{};  // "uploaded" or "rejected"
  std::string Reason{};  // of a rejection
  std::string ServerWatermark{};
  int64_t AppliedCount = 0;
};

// Builds the entry's batch with `machine_id` as its client id and posts it.
// A watermark conflict that names the server's watermark is retried once
// with it as the previous server watermark. A redaction violation (on the
// first post or on the retry) records the entry as rejected with the
// violation reasons joined by "; "; an acceptance records it as uploaded.
// Errors: "build batch <id>: ...", "upload <id>: ..." (the entry stays as it
// was), "mark uploaded <id>: ...", and the store's error of recording a
// rejection unchanged. `http_client` absent: the sync client's own.
base::Result<SyncUploadOutcome> uploadQueueEntry(const base::Context& ctx, sqlite::Store& store,
                                                 std::string_view endpoint, std::string_view token,
                                                 const std::optional<http::Client>& http_client,
                                                 std::string_view machine_id,
                                                 const sqlite::SyncQueueEntry& entry);

}  // namespace strovia::cli
