// The rules the restore runner applies to the files it keeps in the data
// directory: how names are derived from ids, which extension a restored
// artifact gets, how a path is kept inside its base directory, and how a
// staged file is verified against an artifact's size and checksum.
//
// Every name below the data directory is derived from ids through safeID, so
// no id from a manifest ever becomes a path element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/copies/copies.h"
#include "core/restore/records.h"

namespace strovia::restore {

// The data directory's entries that restore uses.
inline constexpr std::string_view kStagingDirName = "restore-staging";
inline constexpr std::string_view kStagingArtifactsDirName = "artifacts";
// The restored copies of sessions' sources, which pulls share.
inline constexpr std::string_view kRestoredArtifactsDirName = copies::kRestoredCopiesDir;
inline constexpr std::string_view kBlobsDirName = "blobs";

// The first 16 bytes of the SHA-256 of the text, as 32 lower-case hex digits.
std::string safeID(std::string_view text);

// The extension of durable files, assembled files and blob-store copies of
// an artifact: ".tar" for the content type "application/x-tar" (any case);
// ".jsonl" when the source format (trimmed, lower-cased) mentions "jsonl" or
// "json-lines"; ".db" when it mentions "sqlite" or the kind is
// "sqlite_snapshot"; ".md" for the content type "text/markdown" (a memory
// file), ".jsonl" for "application/x-ndjson", ".json" for an
// "application/json" file backed up whole ("immutable_file"); ".jsonl" for a
// source type whose agent writes JSON-lines transcripts
// (agents::Agent::Detection.ByRecord); ".json" otherwise.
std::string sourceExtension(const Artifact& artifact);

// Ok when `path` is `base` or lies below it, both made absolute and compared
// lexically (symbolic links are not resolved); otherwise "path_scope".
base::Status ensureWithin(std::string_view base, std::string_view path);

// The path's own status (a final symbolic link is not followed). Its failure
// is returned as it is; anything but a regular file is "not a regular local
// restore file".
base::Result<base::FileInfo> regularFile(std::string_view path);

// Ok when the file holds exactly `size` bytes whose SHA-256 is `checksum`
// (hex in either case, optionally after "sha256:"); an open or read failure
// is returned as it is; a wrong size, a wrong digest or an empty checksum is
// ErrRestoreChecksumMismatch. Reads at most size + 1 bytes.
base::Status verifyFile(std::string_view path, int64_t size, std::string_view checksum);

}  // namespace strovia::restore
