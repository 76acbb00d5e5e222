// A pull as one call: fetch, open, apply; see pull.h.
#include "core/restore/pull.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/copies/copies.h"
#include "core/importer/importer.h"

namespace strovia::restore {

namespace {

base::Error Failed(const base::Error& cause, std::string context, PullFailure failure) {
  return base::WithPayload(fmt::format("{}: {}", context, cause.message()), std::move(failure),
                           cause);
}

// A session held here in a file is read again from that file, which unites
// it with every other copy of it, the pulled one among them. A restored
// copy is read under the session it was restored into.
base::Result<std::unique_ptr<sqlite::Unit>> DeriveFromFile(const base::Context& ctx,
                                                           sqlite::Store& archive,
                                                           const schema::Session& stored,
                                                           const syncrestore::FileCopy& file,
                                                           const sqlite::ImportState& pulled) {
  importer::ImportOptions options;
  options.SourceType = file.SourceType;
  options.Path = file.Path;
  options.Kind = file.Kind;
  options.MachineID = stored.MachineID;
  options.AccountHint = stored.AccountHint;
  if (file.Kind == copies::CopyKind::RestoredCopy) {
    options.SessionID = stored.ID;
    options.SourceSessionID = stored.SourceSessionID;
  }
  options.WithCopies = {pulled};
  return std::unique_ptr<sqlite::Unit>(TRY(importer::ImportUnit::New(ctx, archive, options)));
}

}  // namespace

base::Result<PullOutcome> Pull(const base::Context& ctx, const PullOptions& options) {
  const std::string id(base::TrimSpace(options.SessionID));
  PullFailure where;
  where.ReplyDir = options.DataDir;
  if (id.empty()) return base::Fail(base::NewError("session id is required"));
  if (!options.OpenArchive)
    return base::Fail(base::NewError("pull needs a way to open the archive"));

  // The snapshot is fetched before the archive is opened: a pull that
  // cannot reach the cloud leaves the archive as it was, neither created
  // nor migrated. The reply waits beside the archive (or in the temporary
  // directory while there is no data directory) until it has come whole.
  auto dir_info = base::Stat(options.DataDir);
  if (dir_info && dir_info->IsDir()) {
    // What a killed pull left is no one's; a failure to look is no reason
    // to stop this pull.
    (void)syncrestore::SweepAbandonedPulls(options.DataDir);
  } else {
    where.ReplyDir = options.TempDir.empty() ? "/tmp" : options.TempDir;
    where.ReplyInTempDir = true;
  }
  auto staged = options.Client.StageSessionSnapshot(ctx, id, where.ReplyDir);
  if (!staged) return base::Fail(Failed(staged.error(), "session " + id, where));

  auto opened = options.OpenArchive();
  if (!opened) {
    where.Step = PullStep::Open;
    return base::Fail(Failed(opened.error(), "open local store", where));
  }
  sqlite::Store& archive = **opened;
  const std::string applying = "apply session snapshot of " + id;
  syncrestore::ArchiveStore target(archive);
  auto begun = syncrestore::SessionPull::Begin(&target, id);
  if (!begun) {
    where.Step = PullStep::Begin;
    return base::Fail(Failed(begun.error(), applying, where));
  }
  PullOutcome out;
  if (!begun->Kept().empty()) {
    out.Kept = begun->Kept();
    return out;
  }
  auto imported = syncrestore::PullWhole(
      ctx, archive, *begun, [&](syncmodel::SnapshotSink& sink) { return staged->Replay(sink); },
      staged->ServerWatermark(), options.DataDir, DeriveFromFile);
  if (!imported) {
    where.Step = PullStep::Apply;
    return base::Fail(Failed(imported.error(), applying, where));
  }
  // Written meanwhile by another writer whose copy is the better one.
  out.Kept = begun->Kept();
  out.Imported = std::move(*imported);
  return out;
}

}  // namespace strovia::restore
