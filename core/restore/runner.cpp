// Building a runner, and the rows and paths its steps share.
#include "core/restore/runner.h"

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {

namespace fp = base::filepath;

base::Result<Runner> NewRunner(Options options) {
  if (options.Store == nullptr) return base::Fail(base::NewError("restore store is required"));
  if (base::TrimSpace(options.DataDir).empty())
    return base::Fail(base::NewError("restore data directory is required"));
  if (options.ConflictPolicy.empty()) options.ConflictPolicy = kConflictReject;
  if (options.ConflictPolicy != kConflictReject && options.ConflictPolicy != kConflictReplace)
    return base::Fail(base::NewError("restore conflict policy is invalid"));
  if (options.ParserVersionPolicy.empty()) options.ParserVersionPolicy = kParserReparseCurrent;
  if (options.ParserVersionPolicy != kParserReparseCurrent &&
      options.ParserVersionPolicy != kParserRequireManifest)
    return base::Fail(base::NewError("restore parser version policy is invalid"));

  if (auto st = base::MkdirAll(options.DataDir, base::kPrivateDirMode); !st)
    return base::Fail(base::Wrap(st.error(), "create restore data directory"));
  for (std::string_view name : {kStagingDirName, kRestoredArtifactsDirName, kBlobsDirName}) {
    if (auto st = base::MkdirAll(fp::Join(options.DataDir, name), base::kPrivateDirMode); !st)
      return base::Fail(base::Wrap(st.error(), "create restore data area"));
  }
  if (options.MaxArtifactBytes <= 0) options.MaxArtifactBytes = kDefaultMaxArtifactBytes;
  if (options.MaxStagingBytes <= 0) options.MaxStagingBytes = kDefaultMaxStagingBytes;
  if (!options.Now) options.Now = [] { return base::Now().UTC(); };
  return Runner(std::move(options));
}

std::string Runner::dataPath(std::string_view name) const {
  return fp::Join(options_.DataDir, name);
}

std::string Runner::scratchDir(std::string_view manifest_id) const {
  return fp::Join(options_.DataDir, kStagingDirName, safeID(manifest_id));
}

base::Result<std::string> Runner::durablePath(const Artifact& artifact) const {
  const std::string dir = dataPath(kRestoredArtifactsDirName);
  TRY(ensureWithin(options_.DataDir, dir));
  const std::string path =
      fp::Join(dir, fmt::format("{}-g{}{}", safeID(artifact.ArtifactID), artifact.Generation,
                                sourceExtension(artifact)));
  TRY(ensureWithin(dir, path));
  return path;
}

base::Status Runner::writeManifestRow(const Manifest& manifest, std::string_view state,
                                      std::string_view code) {
  std::string scope = TRY(json::Marshal(manifest.Scope));
  return sqlite::UpsertRestoreManifestState(*options_.Store,
                                            sqlite::RestoreManifestState{
                                                .ID = manifest.ManifestID,
                                                .RemoteManifestID = manifest.ManifestID,
                                                .State = std::string(state),
                                                .Scope = std::move(scope),
                                                .ErrorCode = std::string(code),
                                                .CreatedAt = manifest.CreatedAt,
                                                .UpdatedAt = now(),
                                                .ExpiresAt = manifest.ExpiresAt,
                                            });
}

base::Status Runner::markManifestFailed(const base::Context&, std::string_view code,
                                        const Manifest& manifest) {
  return writeManifestRow(manifest, kManifestFailed, code);
}

base::Result<StagedFile> Runner::stagedPath(const base::Context&, std::string_view manifest_id,
                                            const Entry& entry) {
  if (!entry.Artifact) return base::Fail(codeError(kCodeArtifactMissing));
  const Artifact& a = *entry.Artifact;
  auto row = sqlite::GetRestoreStagingState(*options_.Store, std::string(manifest_id), a.ArtifactID,
                                            a.Generation);
  if (!row || row->Path.empty()) return base::Fail(codeError(kCodeStagingMissing));
  const std::string& path = row->Path;
  TRY(ensureWithin(options_.DataDir, path));
  auto info = regularFile(path);
  if (!info) return base::Fail(codeError(kCodeStagingMissing, info.error()));
  return StagedFile{path, info->size};
}

base::Status Runner::markEntry(const base::Context& ctx, std::string_view manifest_id,
                               const Entry& entry, std::string_view state, std::string_view code) {
  if (!entry.Artifact) return base::Ok();
  const Artifact& a = *entry.Artifact;
  auto staged = stagedPath(ctx, manifest_id, entry);
  return sqlite::UpsertRestoreStagingState(*options_.Store,
                                           sqlite::RestoreStagingState{
                                               .RestoreID = std::string(manifest_id),
                                               .ArtifactID = a.ArtifactID,
                                               .Generation = a.Generation,
                                               .Path = staged ? staged->Path : std::string(),
                                               .ByteLength = a.ByteLength,
                                               .ReceivedBytes = a.ByteLength,
                                               .Checksum = a.Checksum,
                                               .State = std::string(state),
                                               .ErrorCode = std::string(code),
                                               .UpdatedAt = now(),
                                           });
}

}  // namespace strovia::restore
