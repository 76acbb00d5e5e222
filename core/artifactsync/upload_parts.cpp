/*
 * Turns an upload job and its plan into the facts an upload acts on: what the artifact is, how it
 * splits into parts and which parts are already held. Acknowledgements come in as bare numbers or
 * full receipts, and both end up in the job's AcknowledgedParts list. The readers of that list
 * filter it through one validity test, so a bare number reserves an entry without counting as a
 * held part. Part numbers start at 1, and the part count is the byte length divided by the part
 * size, rounded up.
 */
#include "core/artifactsync/upload_parts.h"

#include <algorithm>

#include "core/artifactsync/planner_identity.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Shared by acknowledgedSet and receiptsForCompletion, so a part that counts as held also gets a
// receipt. A placeholder already fails on its empty ETag.
bool validPart(const sqlite::ArtifactUploadPart& p) {
  return p.PartNumber > 0 && !p.ETag.empty() && validLocalChecksum(p.Checksum);
}

// Rounds up: 12 MiB in 5 MiB parts gives 3, the last one shorter. The division needs a part_size
// above 0, which both callers settle first.
int64_t partsFor(int64_t length, int64_t part_size) {
  if (length <= 0) return 0;
  return (length + part_size - 1) / part_size;
}

}  // namespace

Manifest manifestForJob(std::string_view machine_id, const sqlite::ArtifactUpload& job) {
  Manifest m;
  m.Identity = Identity{.MachineID = std::string(machine_id),
                        .SourceType = job.SourceType,
                        .SourceID = job.SourceID,
                        .SourceSessionID = job.SourceSessionID,
                        .SessionID = job.SessionID};
  m.ArtifactKind = job.Kind;
  m.Generation = job.Generation;
  m.Coverage.Mode = job.Coverage;
  m.Coverage.Checkpoint = job.Checkpoint;
  if (job.ParentGeneration != 0) m.Coverage.ParentGeneration = job.ParentGeneration;
  m.Coverage.Final = !(job.Coverage == kCoverageSegment && job.Kind != kKindSourceNativeProjection);
  m.ByteLength = job.ByteLength;
  m.Checksum = Checksum{.Algorithm = "sha256", .Value = job.Checksum};
  m.CapturedAt = job.CapturedAt;
  m.ParserHint.ParserKey = job.SourceType;
  m.ParserHint.ParserVersion = job.ParserHint;
  m.ParserHint.SourceFormat = job.Kind;
  // The kind alone is enough for a SQLite snapshot, so one labelled "application/json" still gets
  // no text encoding.
  const bool binary = job.ContentType == "application/x-tar" ||
                      job.ContentType == "application/octet-stream" ||
                      job.Kind == kKindSQLiteSnapshot;
  m.ParserHint.Encoding = binary ? "" : "utf-8";
  m.ContentType = job.ContentType;
  return m;
}

int64_t effectivePartSize(int64_t plan_part_size, const sqlite::ArtifactUpload& job) {
  if (plan_part_size > 0) return plan_part_size;
  if (job.PartSize > 0) return job.PartSize;
  // The comparison is strict: 5242880 bytes stay in one part, while one byte more gives two.
  return job.ByteLength > kDefaultPartSize ? kDefaultPartSize : 0;
}

bool validLocalChecksum(std::string_view checksum) {
  // The length test carries weight, because all_of alone would accept an empty text.
  return checksum.size() == 64 && std::all_of(checksum.begin(), checksum.end(), isHexDigit);
}

std::set<int64_t> acknowledgedSet(const sqlite::ArtifactUpload& job) {
  std::set<int64_t> out;
  for (const auto& p : job.AcknowledgedParts) {
    if (validPart(p)) out.insert(p.PartNumber);
  }
  return out;
}

void mergeAcknowledgedNumbers(sqlite::ArtifactUpload& job, const std::vector<int>& numbers) {
  for (int n : numbers) {
    if (n <= 0) continue;
    // An entry with a full receipt also counts as present, so a bare number cannot wipe its ETag
    // and checksum.
    const bool present = std::any_of(job.AcknowledgedParts.begin(), job.AcknowledgedParts.end(),
                                     [n](const auto& p) { return p.PartNumber == n; });
    if (!present)
      job.AcknowledgedParts.push_back(
          sqlite::ArtifactUploadPart{.PartNumber = n, .ETag = {}, .Checksum = {}, .Size = 0});
  }
}

void mergeAcknowledgedReceipts(sqlite::ArtifactUpload& job, const std::vector<Receipt>& receipts) {
  for (const Receipt& r : receipts) {
    // Trimming serves only this test; the ETag is stored as received. The checksum's algorithm
    // name is not looked at.
    if (r.PartNumber <= 0 || base::TrimSpace(r.ETag).empty() ||
        !validLocalChecksum(r.Checksum.Value))
      continue;
    upsertReceipt(job, sqlite::ArtifactUploadPart{.PartNumber = r.PartNumber,
                                                  .ETag = r.ETag,
                                                  .Checksum = r.Checksum.Value,
                                                  .Size = r.ByteLength});
  }
}

void upsertReceipt(sqlite::ArtifactUpload& job, sqlite::ArtifactUploadPart part) {
  for (auto& p : job.AcknowledgedParts) {
    if (p.PartNumber == part.PartNumber) {
      p = std::move(part);
      return;
    }
  }
  job.AcknowledgedParts.push_back(std::move(part));
}

std::vector<Receipt> receiptsForCompletion(const sqlite::ArtifactUpload& job) {
  std::vector<Receipt> out;
  for (const auto& p : job.AcknowledgedParts) {
    if (!validPart(p)) continue;
    out.push_back(Receipt{.PartNumber = static_cast<int>(p.PartNumber),
                          .ETag = p.ETag,
                          .ByteLength = p.Size,
                          .Checksum = Checksum{.Algorithm = "sha256", .Value = p.Checksum}});
  }
  return out;
}

bool completeSetReady(const sqlite::ArtifactUpload& job, const Plan& plan) {
  const int64_t part_size = effectivePartSize(plan.PartSize, job);
  const bool multipart =
      plan.UploadMode == "multipart" || part_size > 0 || plan.Operations.size() > 1;
  int64_t needed = 1;
  if (multipart) {
    if (part_size <= 0) return false;
    // With 0 bytes this gives 0, so the loop below has nothing to ask for.
    needed = partsFor(job.ByteLength, part_size);
  }
  const std::set<int64_t> held = acknowledgedSet(job);
  for (int64_t n = 1; n <= needed; ++n) {
    if (!held.contains(n)) return false;
  }
  return true;
}

std::vector<int> missingParts(int64_t part_size, std::string_view upload_mode,
                              const sqlite::ArtifactUpload& job) {
  // An empty result does not prove completion: a single-part upload gives one even while part 1 is
  // unsent, so completeSetReady has to decide that.
  if (part_size <= 0) part_size = job.PartSize;
  if (upload_mode != "multipart" && part_size <= 0) return {};
  const int64_t count = partsFor(job.ByteLength, part_size > 0 ? part_size : kDefaultPartSize);
  const std::set<int64_t> held = acknowledgedSet(job);
  std::vector<int> out;
  for (int64_t n = 1; n <= count; ++n) {
    if (!held.contains(n)) out.push_back(static_cast<int>(n));
  }
  return out;
}

}  // namespace strovia::artifactsync::internal
