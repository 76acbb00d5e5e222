// The words and texts that name an artifact generation: kinds, coverages,
// job states, the source id and job id, the byte checkpoint of a growing log
// and the content type of a file. The uploader, storage optimization and
// restore read these texts, so their forms are a contract: never change one.
//
// Everything here is pure apart from normalizeLocalPath, which reads $HOME
// and the working directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/capture/discover.h"

namespace strovia::artifactsync::internal {

// Kinds and coverages of a job.
inline constexpr std::string_view kKindGrowingLogSegment = "growing_log_segment";
inline constexpr std::string_view kKindImmutableFile = "immutable_file";
inline constexpr std::string_view kKindSourceNativeProjection = "source_native_projection";
inline constexpr std::string_view kKindSQLiteSnapshot = "sqlite_snapshot";  // older rows only
inline constexpr std::string_view kCoverageSegment = "segment";
inline constexpr std::string_view kCoverageComplete = "complete";
inline constexpr std::string_view kCoverageProjection = "projection";

// Job states of the ledger.
inline constexpr std::string_view kStatePlanned = "planned";
inline constexpr std::string_view kStateHashing = "hashing";
inline constexpr std::string_view kStateUploading = "uploading";
inline constexpr std::string_view kStateUploaded = "uploaded";
inline constexpr std::string_view kStateVerified = "verified";
inline constexpr std::string_view kStateRetrying = "retrying";
inline constexpr std::string_view kStateBlocked = "blocked";
inline constexpr std::string_view kStateSuperseded = "superseded";
inline constexpr std::string_view kStateProcessing = "processing";  // from the cloud only
inline constexpr std::string_view kStateSearchable = "searchable";  // from the cloud only

// A ledger row of a generation the cloud holds under this machine's key that
// this data directory did not write (or of a key the cloud holds for an
// upload it never finished): superseded, only its number counts, and the
// next generation starts the source anew.
inline constexpr std::string_view kCodeAnotherCopy = "another_copy";

// A job whose artifact the cloud called verified while holding other bytes
// (another checksum or length): blocked, never a proof of a cloud copy.
inline constexpr std::string_view kCodeVerifiedArtifactMismatch = "verified_artifact_mismatch";

// Blank after trimming: "". Otherwise the path as given with a leading "~"
// or "~/" expanded, made absolute against the working directory and cleaned
// (only cleaned when it cannot be made absolute).
std::string normalizeLocalPath(std::string_view path);

// Whether `path` is `root` or lies below it, both normalized. A root that
// normalizes to "" holds nothing; the root "/" holds every absolute path.
bool pathWithin(std::string_view path, std::string_view root);

// Lower-case hex SHA-256 of: type, NUL, the normalized path.
std::string sourceIdentity(std::string_view source_type, std::string_view path);

// "artifact_" and the first 40 hex digits of the SHA-256 of: type, NUL,
// source id, NUL, source session id, NUL, the generation in decimal.
std::string artifactJobID(std::string_view source_type, std::string_view source_id,
                          std::string_view source_session_id, uint64_t generation);
// The id of a generation planned now: as above with NUL and the machine id
// after the generation, since two machines can hold one path (the same
// user name, a home copied to a new laptop) whose copies differ. A blank
// machine id gives the form above. Rows planned under that form keep their
// ids: the cloud knows them by it.
std::string machineArtifactJobID(std::string_view source_type, std::string_view source_id,
                                 std::string_view source_session_id, uint64_t generation,
                                 std::string_view machine_id);

// A database of its agent: backed up one projection per session. The agent
// registry's backup rules say which files are ("hermes", "t3_code",
// "conductor" with ".sqlite" or ".db"; "opencode" with ".db"; extensions in
// any case).
bool isDatabaseArtifact(const capture::SourceFile& file);
// A growing transcript backed up in segments ("codex" and "claude_code"
// files whose extension is ".jsonl" in any case).
bool isGrowingJSONL(const capture::SourceFile& file);

// "application/json" for a projection; otherwise by extension: ".jsonl"
// "application/x-ndjson", ".json" "application/json", ".md" "text/markdown",
// anything else "application/octet-stream".
std::string contentTypeForFile(std::string_view path, std::string_view kind);

// ---- byte checkpoints ----

// "bytes:<start>:<end>:prefix:<hash>", then ":tail:<hash>" when a tail hash
// is given. The segment covers [start, end); the prefix hash is that of
// [0, end), the tail hash that of [max(0, end - 65536), end).
std::string formatByteCheckpoint(int64_t start, int64_t end, std::string_view prefix_hash,
                                 std::string_view tail_hash);
// The short form "bytes:0:<size>" of whole files; it never parses.
std::string formatWholeFileCheckpoint(int64_t size);

struct ByteCheckpoint {
  int64_t start = 0;
  int64_t end = 0;
  std::string prefix_hash;
  std::string tail_hash;  // "" for the five-part form
};
// Parses the five- or seven-part form; anything else fails with "invalid
// checkpoint".
base::Result<ByteCheckpoint> parseByteCheckpointDetails(std::string_view text);

// The tail window that continuity between segments is tested on.
inline constexpr int64_t kTailWindow = 65536;

}  // namespace strovia::artifactsync::internal
