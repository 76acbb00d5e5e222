// The errors of the restore runner: three sentinels, the codes that its
// plain errors carry as their whole text, and the one rule that turns any
// failure into the short code recorded on items, staging rows and manifests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::restore {

// Sentinels, tested by identity through wrapping.
extern const base::Error ErrRestoreUnavailable;       // "source-backed restore unavailable"
extern const base::Error ErrRestoreConflict;          // "source-backed restore conflict"
extern const base::Error ErrRestoreChecksumMismatch;  // "source-backed restore checksum mismatch"

// Codes, each the whole text of a plain error of the runner.
inline constexpr const char* kCodeArtifactMissing = "artifact_missing";
inline constexpr const char* kCodePathScope = "path_scope";
inline constexpr const char* kCodeStagingUnavailable = "staging_unavailable";
inline constexpr const char* kCodeStagingMissing = "staging_missing";
inline constexpr const char* kCodeStagingLimit = "staging_limit";
inline constexpr const char* kCodeDownloadUnavailable = "download_unavailable";
inline constexpr const char* kCodeDownloadExpired = "download_expired";
inline constexpr const char* kCodeSizeMismatch = "size_mismatch";
inline constexpr const char* kCodeChecksumMismatch = "checksum_mismatch";
inline constexpr const char* kCodeParserVersionMismatch = "parser_version_mismatch";
inline constexpr const char* kCodeSourceArchiveInvalid = "source_archive_invalid";
inline constexpr const char* kCodeParserUnsupported = "parser_unsupported";
inline constexpr const char* kCodeArtifactLimit = "artifact_limit";
inline constexpr const char* kCodeUnavailable = "unavailable";
inline constexpr const char* kCodeConflict = "conflict";
// A generation a backed-up chain needs is not in the manifest (or was
// refused): what comes before it is restored, nothing after it.
inline constexpr const char* kCodeGenerationMissing = "generation_missing";
// An id the selection named (an artifact, a session, a machine) that no
// entry of the manifest carries.
inline constexpr const char* kCodeNotInBackup = "not_in_backup";
// A skipped group: the archive holds this version of it, or a newer one.
inline constexpr const char* kCodeAlreadyRestored = "already_restored";
inline constexpr const char* kCodeManifestExpired = "manifest_expired";
inline constexpr const char* kCodeRestoreFailed = "restore_failed";
// This machine's disk refused a write: no space, a file-size limit, a
// read-only file system or a missing permission. Nothing of the cloud's.
inline constexpr const char* kCodeLocalWrite = "local_write_failed";

// A plain error whose text is the code, keeping `cause` (when given) for
// unwrapping without showing it.
base::Error codeError(const char* code);
base::Error codeError(const char* code, const base::Error& cause);

// "restore <id>: <code>".
base::Error itemFailure(std::string_view id, std::string_view code);

// What a failure to write this machine's disk names: the file ("" when it
// was the archive's own, whose path the caller knows) and what the system
// said ("write /d/x.part: file too large", "database or disk is full").
struct LocalWriteFailure {
  std::string Path;
  std::string Detail;
};
// The local write failure on the chain of `err`, if there is one: an
// operating-system error of no space, a file-size limit, a read-only file
// system or a missing permission, or the archive's own full, read-only or
// failing disk.
std::optional<LocalWriteFailure> localWriteFailure(const base::Error& err);

// The recorded code of a failure: "" for none; "checksum_mismatch" and
// "conflict" for the sentinels anywhere on the chain; "local_write_failed"
// for a local write failure (localWriteFailure); otherwise the first of
// "download_expired", "download_unavailable", "staging_limit",
// "staging_missing", "parser_version_mismatch", "parse_restore_source",
// "parser_unsupported", "source_archive_invalid", "artifact_limit",
// "size_mismatch", "generation_missing", "not_in_backup" found in the
// lower-cased text; otherwise "restore_failed".
std::string restoreErrorCode(const base::Error& err);
std::string restoreErrorCode(const base::Status& status);

}  // namespace strovia::restore
