// Quarantine of malformed sources: a parser that reports a file malformed
// will report it again until the file changes, so the file is recorded as an
// import failure (with a kept copy or failure bundle when raw preservation is
// on) and its import state is pinned to the failing watermark.
#include <string>

#include "core/agents/agents.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/blobstore/blobstore.h"
#include "core/capture/reconciler.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture::internal {
namespace {

// Some databases are read again on every pass until they import, and
// nothing of them is kept.
bool rereadUntilImported(std::string_view source_type) {
  const agents::Agent* agent = agents::Find(source_type);
  return agent != nullptr && agent->Database != nullptr && agent->Database->RereadUntilImported;
}

// The text from the last "." of the last path element, dot included.
std::string fileExtension(std::string_view path) { return base::filepath::Ext(path); }

base::Result<KeptFailureSource> keepBundle(std::string_view blob_dir,
                                           const agents::FailureBundle& bundle,
                                           std::string_view what, std::string_view path) {
  base::Result<std::string> bytes = bundle.Build(path);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "build {} failure bundle", what));
  blobstore::Blob blob = TRY(blobstore::PutBytes(blob_dir, *bytes, ".json"));
  return KeptFailureSource{std::move(blob.ContentHash), std::move(blob.Path), blob.Bytes,
                           std::string(bundle.Format)};
}

}  // namespace

base::Result<KeptFailureSource> preserveFailureSource(std::string_view blob_dir,
                                                      std::string_view source_type,
                                                      std::string_view path) {
  // A session file with the files its parse reads, or a database with a
  // bundle format, is kept as one self-contained bundle; anything else as a
  // copy of the file.
  if (const agents::Agent* agent = agents::Find(source_type)) {
    const agents::SessionFileOps* files = agent->SessionFiles;
    if (files != nullptr && files->IsSessionFile(path))
      return keepBundle(blob_dir, files->Bundle, files->Label, path);
    const agents::DatabaseOps* database = agent->Database;
    if (database != nullptr && database->Bundle != nullptr) {
      return keepBundle(blob_dir, *database->Bundle, agent->DisplayName, path);
    }
  }
  blobstore::Blob blob = TRY(blobstore::CopyFile(blob_dir, path, fileExtension(path)));
  return KeptFailureSource{std::move(blob.ContentHash), std::move(blob.Path), blob.Bytes, ""};
}

base::Status quarantineFailure(const Reconciler& r, const SourceFile& file,
                               const base::Error& import_err, const base::Time& pass_time,
                               const sqlite::ImportState* stored, std::string_view parser_version) {
  const bool raw_on = !base::TrimSpace(r.BlobDir).empty();
  const bool reread = rereadUntilImported(file.SourceType);

  KeptFailureSource kept;
  if (raw_on && !reread) kept = TRY(preserveFailureSource(r.BlobDir, file.SourceType, file.Path));

  sqlite::ImportFailure failure;
  failure.SourceType = file.SourceType;
  failure.SourcePath = file.Path;
  failure.Watermark = file.Watermark;
  failure.Error = import_err.message();
  failure.BlobPath = kept.BlobPath;
  failure.ContentHash = kept.ContentHash;
  failure.Bytes = kept.Bytes;
  failure.FailedAt = pass_time;
  failure.Metadata = {
      {"kind", "parse_failure"},
      {"parser_version", std::string(parser_version)},
      {"account_hint", fileAccountHint(r, file)},
      {"machine_id", fileMachineID(r, file)},
  };
  if (!kept.BundleFormat.empty()) failure.Metadata["failure_bundle_format"] = kept.BundleFormat;
  TRY(sqlite::UpsertImportFailure(*r.Store, failure));
  if (reread) return base::Ok();

  // The stored session id stays, so a session imported before the file
  // went bad stays linked to it.
  sqlite::ImportState pinned;
  pinned.SourceType = file.SourceType;
  pinned.SourcePath = file.Path;
  pinned.Watermark = file.Watermark;
  pinned.ParserVersion = std::string(parser_version);
  if (stored != nullptr) {
    pinned.ParseOffset = stored->ParseOffset;
    pinned.PrefixHash = stored->PrefixHash;
    pinned.SessionID = stored->SessionID;
  }
  pinned.RawPreserved = raw_on;
  pinned.LastImportedAt = pass_time;
  return sqlite::UpsertImportState(*r.Store, pinned);
}

}  // namespace strovia::capture::internal
