// Planning one file that is not a database: growing transcripts as segments
// that continue the previous one, Pi logs and other files whole.
#include <algorithm>

#include "core/agents/agents.h"
#include "core/artifactsync/file_hash.h"
#include "core/artifactsync/planner.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/tables/artifacts.h"

namespace strovia::artifactsync::internal {

namespace {

// Jobs this large are written as "hashing" while their bytes are hashed, so
// that a pass that stops meanwhile leaves a row that says so.
constexpr int64_t kHashingRowThreshold = 1048576;

// Retryable, so plan ends the pass on it instead of skipping the file.
base::Error sourceUnavailable(const base::Error& cause) {
  return newPlannerError("source_unavailable", true, cause);
}

bool needsProjection(const capture::SourceFile& file) {
  return agents::ArtifactKindFor(file.SourceType, file.Path) == agents::ArtifactKind::kProjection;
}

// A growing log that is uploaded whole (Pi's).
bool isGrowingWhole(const capture::SourceFile& file) {
  return agents::ArtifactKindFor(file.SourceType, file.Path) == agents::ArtifactKind::kGrowingWhole;
}

// The hex digest of a content hash, with or without "sha256:"; "" unless
// it is 64 hex digits.
std::string digestHex(std::string_view content_hash) {
  // Strips the seven characters of "sha256:". Letter case is kept here; preservedRawPrefix lowers
  // it so that it compares equal to stored digests.
  if (content_hash.starts_with("sha256:")) content_hash.remove_prefix(7);
  if (content_hash.size() != 64) return "";
  for (char c : content_hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return "";
  }
  return std::string(content_hash);
}

}  // namespace

// Answers from the row alone, without touching the file. The length must agree with the
// checkpoint: a segment from 100 to 250 needs a ByteLength of 150. Pi logs share the kind but have
// complete coverage, so they do not pass.
bool unchangedGrowingLogAlreadyPlanned(const std::optional<sqlite::ArtifactUpload>& latest,
                                       std::string_view watermark) {
  if (!latest || latest->Watermark != watermark) return false;
  if (latest->Kind != kKindGrowingLogSegment || latest->Coverage != kCoverageSegment) return false;
  if (latest->Checksum.empty()) return false;
  auto cp = parseByteCheckpointDetails(latest->Checkpoint);
  return cp && !cp->prefix_hash.empty() && latest->ByteLength == cp->end - cp->start;
}

std::string planner::preservedRawPrefix(const std::string& session_id, int64_t length) const {
  auto artifact = sqlite::GetArtifact(*config_.Store, session_id + ":artifact:raw-source");
  // The archived hash covers the whole copy, so it equals the prefix hash only if the copy ends
  // exactly there: for a prefix of 5000 bytes, a copy of 4800 gives "" and the caller hashes the
  // file itself.
  if (!artifact || artifact->Bytes != length) return "";
  return base::ToLower(digestHex(artifact->ContentHash));
}

base::Result<std::optional<sqlite::ArtifactUpload>> planner::planFile(
    const base::Context& ctx, const capture::SourceFile& file, const capture::SourceConfig& source,
    const sessionIndex& index) {
  auto session = sessionForFile(ctx, file.SourceType, file.Path, index);
  if (!session || !sessionInScope(*session, index)) {
    // Not retryable, so plan passes over the file and goes on.
    return base::Fail(newPlannerError("session_scope_blocked", false, errScopeBlocked));
  }
  const std::string source_id = sourceIdentity(file.SourceType, file.Path);
  std::optional<sqlite::ArtifactUpload> latest =
      TRY(sqlite::IfFound(sqlite::FindLatestArtifactUpload(*config_.Store, file.SourceType,
                                                           source_id, session->SourceSessionID)));
  // Must run before the branches below: they compare the newest job's watermark, coverage and
  // checkpoint, which takeLineage blanks when the job may not be continued.
  if (takeLineage(latest, file.Watermark)) return latest;

  if (isGrowingJSONL(file)) return planGrowingLog(file, source, *session, latest);
  if (isGrowingWhole(file)) return planWholeFile(file, source, *session, latest, true);
  if (needsProjection(file)) {
    // Only a hashed projection whose spool file is still usable is current; an unchanged source
    // with a lost file is projected again.
    if (latest && latest->Watermark == file.Watermark && !latest->Checksum.empty() &&
        spoolAvailable(*latest)) {
      return latest;
    }
    return planProjectionFile(ctx, file, source, *session, source_id, latest);
  }
  return planWholeFile(file, source, *session, latest, false);
}

// Plans the complete lines added since the previous segment. If that one was hashed and covered 0
// to 1000, and the file now has 1500 bytes with its last full line ending at 1400, the new segment
// runs from 1000 to 1400 with length 400, and the last 100 bytes wait.
base::Result<std::optional<sqlite::ArtifactUpload>> planner::planGrowingLog(
    const capture::SourceFile& file, const capture::SourceConfig& source,
    const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest) {
  if (unchangedGrowingLogAlreadyPlanned(latest, file.Watermark)) return latest;

  // The range (safe growing range).
  auto info = base::Stat(file.Path);
  if (!info) return base::Fail(sourceUnavailable(info.error()));
  const int64_t size = info->size;
  // Zero covers the file from its beginning, and stays when there is no earlier segment, the file
  // is shorter than that segment's end, its content no longer matches, or numberOnly cleared the
  // coverage. After a matching segment from 1000 to 1400 the start is 1400 if it was hashed, 1000
  // if not.
  int64_t start = 0;
  if (latest && latest->Coverage == kCoverageSegment) {
    auto prev = parseByteCheckpointDetails(latest->Checkpoint);
    if (prev && size >= prev->end) {
      bool continues = false;
      // The tail hash needs only a window before the old end; a checkpoint without one is proved
      // by hashing everything up to that end. A tail that cannot be read counts as no match, so
      // the start stays at 0.
      if (!prev->tail_hash.empty()) {
        auto tail = hashFileTail(file.Path, prev->end);
        continues = tail && *tail == base::ToLower(prev->tail_hash);
      } else {
        continues = hashFilePrefix(file.Path, prev->end) == base::ToLower(prev->prefix_hash);
      }
      // A newest segment that was never hashed is replaced by the next one,
      // so the next one must cover its range too.
      if (continues) start = latest->Checksum.empty() ? prev->start : prev->end;
    }
  }
  // Ending at a complete line keeps a line that is still being written from being cut between two
  // segments.
  auto last_line = lastCompleteLineOffset(file.Path);
  if (!last_line) return base::Fail(sourceUnavailable(last_line.error()));
  const int64_t end = *last_line;

  std::string prefix;
  bool prefix_from_file = false;
  // An archived copy of exactly this length saves reading the whole prefix again.
  if (latest) prefix = preservedRawPrefix(latest->SessionID, end);
  if (prefix.empty()) {
    // The checkpoint's prefix is what later segments and the offload prove
    // the file against: without it the segment cannot be planned.
    auto hashed = hashFileRange(file.Path, 0, end);
    if (!hashed) return base::Fail(sourceUnavailable(hashed.error()));
    // Fewer bytes than `end` means the file shrank after the line offset was taken, so the
    // checkpoint would describe bytes that are gone.
    if (hashed->bytes != end)
      return base::Fail(newPlannerError("source_changed", true, errSourceChanged));
    prefix = hashed->hex;
    prefix_from_file = true;
  }
  // The next pass compares this with the file at the same offset to decide whether the log was
  // only appended to.
  auto tail = hashFileTail(file.Path, end);
  if (!tail) return base::Fail(sourceUnavailable(tail.error()));
  const std::string checkpoint = formatByteCheckpoint(start, end, prefix, *tail);

  if (latest && latest->Watermark == file.Watermark && latest->Checkpoint == checkpoint &&
      !latest->Checksum.empty()) {
    return latest;
  }
  // No complete line has been added, for example when only half a line follows offset 1400, or the
  // file is empty. This must return before jobForGeneration, which can delete or change the newest
  // row.
  if (start >= end) return std::optional<sqlite::ArtifactUpload>();

  sqlite::ArtifactUpload job =
      jobForGeneration(file, source, session, latest, kKindGrowingLogSegment, checkpoint);
  job.Kind = kKindGrowingLogSegment;
  job.Coverage = kCoverageSegment;
  job.Checkpoint = checkpoint;
  job.ParserHint = importer::ParserVersionForPath(file.SourceType, file.Path);
  job.ContentType = contentTypeForFile(file.Path, kKindGrowingLogSegment);
  job.ByteLength = end - start;
  job.CapturedAt = now();
  job.State = kStatePlanned;
  // The first segment is the prefix itself, just read from the file.
  const std::string known = (start == 0 && prefix_from_file) ? prefix : "";
  // For a later segment `known` is empty, because the prefix hash covers the file from 0 and not
  // from `start`; the segment's own bytes are then hashed.
  return hashAndStore(std::move(job), start, file.Path, known);
}

base::Result<std::optional<sqlite::ArtifactUpload>> planner::planWholeFile(
    const capture::SourceFile& file, const capture::SourceConfig& source,
    const schema::Session& session, const std::optional<sqlite::ArtifactUpload>& latest,
    bool pi_log) {
  auto info = base::Stat(file.Path);
  if (!info) return base::Fail(sourceUnavailable(info.error()));
  const std::string checkpoint = formatWholeFileCheckpoint(info->size);
  // For a Pi log the same watermark and a checksum are enough. Other files must also match in size
  // through the checkpoint and pass spoolAvailable.
  if (latest && latest->Watermark == file.Watermark && !latest->Checksum.empty() &&
      (pi_log || (latest->Checkpoint == checkpoint && spoolAvailable(*latest)))) {
    return latest;
  }
  // A Pi log takes the segment kind but complete coverage, and each generation holds the whole
  // file: growth from 1000 to 1500 bytes gives a second job of 1500, not 500.
  const std::string_view kind = pi_log ? kKindGrowingLogSegment : kKindImmutableFile;
  sqlite::ArtifactUpload job = jobForGeneration(file, source, session, latest, kind, checkpoint);
  job.Kind = kind;
  job.Coverage = kCoverageComplete;
  job.Checkpoint = checkpoint;
  job.ParserHint = importer::ParserVersionForPath(file.SourceType, file.Path);
  job.ContentType = contentTypeForFile(file.Path, kind);
  // The size seen by Stat fixes the range, so bytes appended afterwards wait for a later pass.
  job.ByteLength = info->size;
  job.CapturedAt = now();
  job.State = kStatePlanned;
  return hashAndStore(std::move(job), 0, file.Path, "");
}

base::Result<sqlite::ArtifactUpload> planner::hashAndStore(sqlite::ArtifactUpload job,
                                                           int64_t offset, const std::string& path,
                                                           const std::string& known_checksum) {
  // From 1048576 bytes upward the row exists before hashing. If hashing then fails, it stays
  // "hashing" without a checksum, and the next jobForGeneration reuses or replaces it. A smaller
  // job is written only once its checksum is known.
  if (job.ByteLength >= kHashingRowThreshold) {
    TRY(sqlite::UpsertArtifactUpload(*config_.Store, job));
    job.State = kStateHashing;
    TRY(sqlite::UpsertArtifactUpload(*config_.Store, job));
  }
  std::string checksum = known_checksum;
  if (checksum.empty()) {
    auto hashed = hashFileRange(path, offset, job.ByteLength);
    if (!hashed) return base::Fail(sourceUnavailable(hashed.error()));
    // A short read means the file shrank since its length was taken; storing the hash would pair
    // it with a wrong length.
    if (hashed->bytes != job.ByteLength) {
      return base::Fail(newPlannerError("source_changed", true, errSourceChanged));
    }
    checksum = hashed->hex;
  }
  job.Checksum = checksum;
  job.State = kStatePlanned;
  // Written last, since later passes take a checksum in the row as the sign that the generation
  // was hashed to the end.
  TRY(sqlite::UpsertArtifactUpload(*config_.Store, job));
  return job;
}

}  // namespace strovia::artifactsync::internal
