// Pulling one session's copy from the cloud into the archive: the cloud's
// normalized, redacted records of the session, fetched whole before the
// archive is opened, then written in one transaction.
//
//   std::optional<Archive> open;  // the caller's handle, closed when it goes
//   restore::PullOptions o{.SessionID = id, .DataDir = dir, .TempDir = tmp,
//                          .Client = client,
//                          .OpenArchive = [&]() -> base::Result<sqlite::Store*> { ... }};
//   auto pulled = restore::Pull(ctx, o);
//   if (!pulled) { const auto* f = base::As<restore::PullFailure>(pulled.error()); ... }
//   if (!pulled->Kept.empty()) ... the archive's copy stayed
//
// The cloud's messages are one copy of the session among the others
// (syncrestore::PullWhole): a session held here in a file is derived again
// from all its copies through the importer, the file's text before the
// cloud's; one with no such file left is kept when it is the better copy;
// any other is written from the records.
#pragma once

#include <functional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/store/sqlite/store.h"
#include "core/syncclient/client.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::restore {

struct PullOptions {
  std::string SessionID;  // trimmed; blank fails with "session id is required"
  // The archive's data directory. While it does not exist the cloud's
  // reply waits in TempDir instead ("/tmp" when blank).
  std::string DataDir;
  std::string TempDir;
  syncclient::Client Client;  // endpoint and token resolved
  // Opens the archive; called once the reply has come whole, never when
  // the fetch fails. The store stays the caller's to close.
  std::function<base::Result<sqlite::Store*>()> OpenArchive;
};

// The step of a pull that failed, carried by every error of Pull (found
// with base::As<PullFailure>).
enum class PullStep {
  Fetch,  // the cloud's reply: "session <id>: %w"
  Open,   // OpenArchive's error: "open local store: %w"
  Begin,  // reading the archive's session: "apply session snapshot of <id>: %w"
  Apply,  // the pulled copy and the archive's writes: "apply session snapshot of <id>: %w"
};
struct PullFailure {
  PullStep Step = PullStep::Fetch;
  // Where the reply waited: the data directory, or TempDir while there was
  // none (ReplyInTempDir).
  std::string ReplyDir;
  bool ReplyInTempDir = false;
};

struct PullOutcome {
  // Why the archive's copy stayed and nothing was written, e.g. "captured
  // from its source on this machine"; empty when the pull wrote.
  std::string Kept;
  syncrestore::SnapshotImportResult Imported;
};

// Fetches the session's snapshot (abandoned pulls' directories swept first
// when the data directory exists), opens the archive, and applies the
// snapshot: Begin, then PullWhole, which keeps the pulled copy beside the
// session's other copies and imports the held session's file again
// through the importer when it has one.
base::Result<PullOutcome> Pull(const base::Context& ctx, const PullOptions& options);

}  // namespace strovia::restore
