// Blob maintenance: promotion of settled raw snapshots, then the collection
// of unreferenced blob files.
#include "core/capture/maintenance.h"

#include <unistd.h>

#include <set>
#include <string>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/blobstore/blobstore.h"
#include "core/capture/watermark.h"
#include "core/schema/schema.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture {
namespace {

std::string metaOr(const schema::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The text after the last dot of the file name, or none.
std::string snapshotExtension(std::string_view path) {
  const std::string name = base::filepath::Base(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Publishes one raw snapshot whose source has settled. Every check that
// fails, and every failing step, leaves the artifact as it was: the
// promotion is simply tried again on a later run.
bool promoteStableSnapshot(sqlite::Store& store, std::string_view blob_dir,
                           schema::Artifact artifact, const base::Time& now,
                           base::Duration min_age) {
  const std::string source_type = metaOr(artifact.Metadata, "source_type");
  const std::string source_path = metaOr(artifact.Metadata, "source_path");
  if (source_type.empty() || source_path.empty()) return false;

  // No state, or one that cannot be read, keeps the snapshot where it is.
  auto state = sqlite::GetImportState(store, source_type, source_path);
  if (!state || state->SessionID != artifact.SessionID) return false;
  if (now.Sub(state->LastImportedAt) < min_age) return false;
  // The source must not have changed since the import the snapshot follows.
  auto watermark = internal::fileWatermark(source_path);
  if (!watermark || *watermark != state->Watermark) return false;
  // A size that differs from the recorded one is an interrupted append.
  auto info = base::Stat(artifact.LocalPath);
  if (!info || !info->IsRegular() || info->size != artifact.Bytes) return false;

  // The recorded hash names the blob; the file is not hashed again.
  auto published = blobstore::StageSnapshot(blob_dir, artifact.LocalPath, artifact.ContentHash,
                                            snapshotExtension(artifact.LocalPath));
  if (!published) return false;
  const std::string raw_path = artifact.LocalPath;
  artifact.LocalPath = *published;
  artifact.Metadata.erase("raw_mutable");
  artifact.Metadata.erase("raw_hash_state");
  if (!sqlite::UpsertArtifacts(store, {artifact})) return false;
  // Only once the row points at the published blob may the raw file go; a
  // file left behind is collected later as unreferenced.
  if (raw_path != *published) (void)::unlink(raw_path.c_str());
  return true;
}

}  // namespace

MaintenanceResult RunMaintenance(const base::Context& ctx, sqlite::Store* store,
                                 std::string_view blob_dir, base::Duration min_age,
                                 const base::Clock& clock) {
  MaintenanceResult out;
  if (store == nullptr || base::TrimSpace(blob_dir).empty()) return out;
  if (min_age <= 0) min_age = kMaintenanceMinAge;
  const base::Time now = clock.Now();

  auto mutable_artifacts = sqlite::ListMutableRawArtifacts(*store);
  if (!mutable_artifacts) {
    out.Status = base::Fail(mutable_artifacts.error());
    return out;
  }
  for (schema::Artifact& artifact : *mutable_artifacts) {
    if (ctx.Done()) {
      out.Status = ctx.Err();
      return out;
    }
    if (promoteStableSnapshot(*store, blob_dir, std::move(artifact), now, min_age)) ++out.Promoted;
  }

  auto referenced = sqlite::ListReferencedBlobPaths(*store);
  if (!referenced) {
    out.Status = base::Fail(referenced.error());
    return out;
  }
  const std::set<std::string> keep(referenced->begin(), referenced->end());
  blobstore::GCResult gc = blobstore::GC(blob_dir, keep, kMaintenanceMinAge, clock);
  out.FilesRemoved = gc.Files;
  out.BytesRemoved = gc.Bytes;
  out.Status = gc.Status;
  return out;
}

}  // namespace strovia::capture
